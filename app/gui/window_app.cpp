/*
 * Runs the login window and the tray on the Qt thread and the session controller on a worker
 * QThread, through m_workerContext, an object moved to that thread. Qt-side events queue work onto
 * the worker with OnWorker. The controller's Frontend calls come back through OnGuiAndWait, which
 * blocks the worker until the Qt thread has run them. Timers also live on the worker and read the
 * form through the Qt thread before calling OnTimer. Stop sets m_guiGone to cut off the Qt side,
 * then destroys the timers and the controller on the worker and ends that thread.
 */
#include "app/gui/window_app.h"

#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <thread>

#include "app/gui/settings_dialog.h"
#include "app/gui/texts.h"
#include "cbl/process_log.h"
#include "cbl/utf8.h"
#include "state/machine_keys.h"
#include "state/program_files.h"
#include "state/server_config.h"
#include "state/startup_registration.h"

namespace app::gui {

// What the controller asks of the window, called on the worker thread.
class WindowApp::Frontend : public app::Frontend {
 public:
  explicit Frontend(WindowApp& app) : m_app(app) {}

  void ShowMessage(MessageIcon icon, const std::wstring& text) override {
    cbl::WriteLog(icon == MessageIcon::Error ? 2 : 0, "message: %s", cbl::WideToUtf8(text).c_str());
    // The text is logged before the box is shown, and the worker waits until the user has closed
    // the box.
    m_app.OnGuiAndWait([this, icon, text] { MessageBoxSink (&m_app.m_window)(icon, ToQString(text)); });
  }
  void SetFocus(Control control) override {
    m_app.OnGuiAndWait([this, control] { m_app.m_window.FocusControl(control); });
  }
  void AddTrayIconAndHide() override {
    m_app.OnGuiAndWait([this] {
      if (m_app.m_tray.Show()) {
        m_app.m_window.hide();
      } else {
        m_app.m_window.showMinimized();
      }
    });
  }
  void RemoveTrayIcon() override {
    m_app.OnGuiAndWait([this] { m_app.m_tray.Hide(); });
  }
  // The status code is not used here; every balloon goes through TrayIcon::Balloon.
  void ShowBalloon(const std::wstring& title, const std::wstring& text, int32_t timeoutMs, int32_t) override {
    m_app.OnGuiAndWait(
        [this, title, text, timeoutMs] { m_app.m_tray.Balloon(ToQString(title), ToQString(text), timeoutMs); });
  }
  void ShowWindow() override {
    m_app.OnGuiAndWait([this] {
      m_app.m_window.showNormal();
      m_app.m_window.raise();
      m_app.m_window.activateWindow();
    });
  }
  void HideWindow() override {
    m_app.OnGuiAndWait([this] {
      // The window is hidden only while the tray icon shows; otherwise it is minimised so it stays
      // reachable.
      if (m_app.m_tray.visible()) {
        m_app.m_window.hide();
      } else {
        m_app.m_window.showMinimized();
      }
    });
  }
  void CloseWindow() override {
    // The event loop ends once the controller's call has returned.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
  void StartTimer(TimerId id, int32_t periodMs) override { m_app.StartTimer(id, periodMs); }
  void KillTimer(TimerId id) override { m_app.KillTimer(id); }

 private:
  WindowApp& m_app;
};

WindowApp::WindowApp(const std::string& folder, state::UserStore& users)
    : m_folder(folder), m_users(users), m_frontend(std::make_unique<Frontend>(*this)) {
  // The context object is moved before the thread starts, so work queued to it runs on the worker.
  m_workerContext.moveToThread(&m_thread);
  m_thread.setObjectName(QStringLiteral("controller"));
  m_thread.start();

  QObject::connect(&m_window, &LoginWindow::loginClicked, &m_window, [this] { Login(); });
  QObject::connect(&m_window, &LoginWindow::exitClicked, &m_window,
                   [this] { OnWorker([this] { m_controller->OnExitButton(); }); });
  QObject::connect(&m_window, &LoginWindow::settingsClicked, &m_window, [this] { Settings(false); });
  QObject::connect(&m_tray, &TrayIcon::aboutChosen, &m_window, [this] { About(); });
  QObject::connect(&m_tray, &TrayIcon::settingsChosen, &m_window, [this] { Settings(true); });
  QObject::connect(&m_tray, &TrayIcon::logoutChosen, &m_window, [this] {
    const LoginForm form = m_window.Form();
    OnWorker([this, form] { m_controller->OnLogOut(form); });
  });
  QObject::connect(&m_tray, &TrayIcon::exitChosen, &m_window, [this] { RequestExit(); });
  QObject::connect(&m_tray, &TrayIcon::doubleClicked, &m_window,
                   [this] { OnWorker([this] { m_controller->OnTrayDoubleClick(); }); });
}

WindowApp::~WindowApp() {
  Stop();
}

template <typename Work>
void WindowApp::OnWorker(Work work) {
  // Queued: returns at once, and the work runs later on the worker in the order it was posted.
  QMetaObject::invokeMethod(&m_workerContext, std::move(work), Qt::QueuedConnection);
}

template <typename Work>
void WindowApp::OnGuiAndWait(Work work) {
  // Once Stop has begun, the request is dropped instead of queued, so nothing new waits on the
  // window from the worker.
  if (m_guiGone.load()) return;
  // BlockingQueuedConnection waits for the Qt thread to run the work; called from the Qt thread
  // itself it would deadlock, so only the worker side uses it.
  QMetaObject::invokeMethod(&m_window, std::move(work), Qt::BlockingQueuedConnection);
}

void WindowApp::Start() {
  m_window.show();
  OnWorker([this] {
    // The controller is created on the worker, so it lives, is called and is destroyed on the same
    // thread.
    m_controller = std::make_unique<SessionController>(*m_frontend, m_users, m_folder);
    const WindowData data = m_controller->LoadWindowData();
    const bool registered = state::IsStartupRegistered() != 0;
    OnGuiAndWait([this, data, registered] {
      m_window.setServerUrl(data.serverUrl);
      cbl::WriteLog(0, "%s", "initData!");
      m_window.InitData(data.users, registered);
    });
  });
}

void WindowApp::RequestExit() {
  OnWorker([this] {
    if (m_controller) m_controller->OnExit();
  });
}

void WindowApp::StartTimer(TimerId id, int32_t periodMs) {
  // The reference into the map lets the first start create the timer in place; later starts reuse
  // the same timer and restart it.
  QTimer*& timer = m_timers[id];
  if (timer == nullptr) {
    // Parented to the worker context, so the timer belongs to the worker thread and its timeouts
    // run there.
    timer = new QTimer(&m_workerContext);
    QObject::connect(timer, &QTimer::timeout, &m_workerContext, [this, id] {
      LoginForm form;
      // form is captured by reference; this works because the blocking call has finished before
      // form is read.
      OnGuiAndWait([this, &form] { form = m_window.Form(); });
      if (m_controller) m_controller->OnTimer(id, form);
    });
  }
  timer->start(periodMs);
}

void WindowApp::KillTimer(TimerId id) {
  const auto found = m_timers.find(id);
  if (found != m_timers.end()) found->second->stop();
}

void WindowApp::Login() {
  const LoginForm form = m_window.Form();
  // The busy state is cleared by a queued call once OnBnClickedOk has returned on the worker.
  m_window.SetBusy(true);
  OnWorker([this, form] {
    m_controller->OnBnClickedOk(form);
    QMetaObject::invokeMethod(
        &m_window, [this] { m_window.SetBusy(false); }, Qt::QueuedConnection);
  });
}

void WindowApp::Settings(bool fromMenu) {
  if (fromMenu) cbl::WriteLog(0, "%s", "OnSetting!");
  auto save = [this](const std::wstring& url) {
    return state::SaveServerURL(m_folder, url, [this](const std::wstring& taken) {
      OnWorker([this, taken] { m_controller->SetServerUrl(taken); });
    });
  };
  SettingsDialog dialog(m_window.serverUrl(), save, MessageBoxSink(&m_window), &m_window);
  if (dialog.exec() == QDialog::Accepted) m_window.setServerUrl(dialog.serverUrl());
}

void WindowApp::About() {
  cbl::WriteLog(0, "%s", "OnAbout!");
  AboutDialog dialog(&m_window);
  dialog.exec();
}

void WindowApp::Stop() {
  // A call after the worker has already quit returns here, so the destructor does nothing more
  // after an explicit Stop.
  if (!m_thread.isRunning()) return;
  // From here on the controller's requests to the window are dropped; the
  // controller itself goes on the worker, where it lived.
  m_guiGone = true;
  OnWorker([this] {
    for (auto& [id, timer] : m_timers) delete timer;
    m_timers.clear();
    m_controller.reset();
    m_thread.quit();
  });
  // A request already waiting for the Qt thread still gets its answer.
  while (!m_thread.wait(5)) QCoreApplication::processEvents();
}

namespace {

// SIGTERM and SIGINT (blocked in every thread by main) end the program as the
// tray's Exit does.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(WindowApp& app) : m_thread([this, &app] { Watch(app); }) {}
  ~StopSignalWatcher() {
    m_stop = true;
    m_thread.join();
  }

 private:
  void Watch(WindowApp& app) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    // Each wait lasts 200 ms, so the loop sees m_stop within that time after the destructor sets
    // it.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!m_stop.load()) {
      // On timeout sigtimedwait returns -1, and the loop simply checks m_stop again.
      const int got = sigtimedwait(&wanted, nullptr, &tick);
      if (got == SIGTERM || got == SIGINT) {
        cbl::WriteLog(0, "signal %d", got);
        app.RequestExit();
      }
    }
  }

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace

int RunWindow(const std::string& folder) {
  state::SystemMachineKeySource keys;
  state::UserStore store(state::FileIn(folder, state::kUserDatabaseFile), keys);
  WindowApp app(folder, store);
  // Store messages are queued to the Qt thread instead of blocking, so the caller does not wait
  // for the box to be closed.
  store.setMessageHook([&app](const std::wstring& text) {
    cbl::WriteLog(0, "message: %s", cbl::WideToUtf8(text).c_str());
    QMetaObject::invokeMethod(
        &app.window(), [&app, text] { MessageBoxSink (&app.window())(MessageIcon::Information, ToQString(text)); },
        Qt::QueuedConnection);
  });
  // Declared after app, so it is destroyed first and its thread is joined before the window app
  // goes.
  StopSignalWatcher stopWatcher(app);
  app.Start();
  const int code = QApplication::exec();
  return code;
}

}  // namespace app::gui
