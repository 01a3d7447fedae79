// The window front-end: the login window and tray icon on the Qt thread, the
// session controller on a thread of its own.
//
// The controller's login and logout block for seconds (the platform login,
// the catalogue fetch, the channels stopping), so it runs on a worker thread
// with its own event loop: button clicks are posted to it, and what it asks
// of the window (app::Frontend) is run on the Qt thread and waited for. The
// Qt thread never waits for the worker, so the window keeps painting while a
// login runs; its login button is disabled until the login has returned.
#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "app/gui/login_window.h"
#include "app/gui/tray_icon.h"
#include "app/session_controller.h"

class QTimer;

namespace app::gui {

class WindowApp {
 public:
  // `folder` is the program folder; `users` outlives this object.
  WindowApp(const std::string& folder, state::UserStore& users);
  // Takes the session down (on the worker) and stops the worker.
  ~WindowApp();
  WindowApp(const WindowApp&) = delete;
  WindowApp& operator=(const WindowApp&) = delete;

  // Shows the login window and loads its data; the automatic login follows.
  void Start();
  // Asks the controller to end the program as the tray's Exit does (for
  // SIGTERM and SIGINT). Callable from any thread.
  void RequestExit();

  LoginWindow& window() { return m_window; }
  TrayIcon& tray() { return m_tray; }

 private:
  class Frontend;

  // Runs `work` on the controller's thread, later.
  template <typename Work>
  void OnWorker(Work work);
  // Runs `work` on the Qt thread and waits for it (from the worker).
  template <typename Work>
  void OnGuiAndWait(Work work);
  void StartTimer(TimerId id, int32_t periodMs);
  void KillTimer(TimerId id);

  void Login();
  void Settings(bool fromMenu);
  void About();
  void Stop();

  std::string m_folder;
  state::UserStore& m_users;
  LoginWindow m_window;
  TrayIcon m_tray;
  QThread m_thread;
  QObject m_workerContext;  // lives on m_thread
  std::unique_ptr<Frontend> m_frontend;
  // Owned and used on the worker thread only.
  std::unique_ptr<SessionController> m_controller;
  std::map<TimerId, QTimer*> m_timers;
  std::atomic<bool> m_guiGone{false};
};

// The whole window mode: runs until the window closes; returns the exit code.
int RunWindow(const std::string& folder);

}  // namespace app::gui
