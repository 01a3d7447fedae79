// The session controller's face: what it asks of the login window and the
// tray icon (the Qt window) or of the headless front-end. No Qt here.
//
// Threading: the controller calls every method on the front-end's own
// (user-interface) thread, the one that calls the controller. A front-end
// never calls back into the controller from inside one of these methods
// except where a method says so; timers fire later, through
// SessionController::OnTimer, on the same thread.
//
// Texts are the language strings the controller looked up (platform/lang),
// already formatted; the front-end shows them as given.
#pragma once

#include <cstdint>
#include <string>

namespace app {

// The timers the controller runs through its front-end.
enum class TimerId : int32_t {
  Status = 1000,     // TIMER_STATUS: every 2000 ms after a successful login
  AutoLogin = 1001,  // TIMER_AUTOLOGIN: once, 100 ms after start-up
};

// The login window's controls the controller may put the keyboard focus on.
enum class Control : int32_t {
  Password = 1004,
  UserName = 1006,
};

enum class MessageIcon : int32_t { Information, Error };

// The statusCode of a balloon that announces no service status.
inline constexpr int32_t kNotAStatus = -1;

class Frontend {
 public:
  virtual ~Frontend() = default;

  // A modal message box owned by the login window, the program's name as
  // title. Returns once the user has closed it (headless: at once).
  virtual void ShowMessage(MessageIcon icon, const std::wstring& text) = 0;
  // Puts the keyboard focus on a control of the login window.
  virtual void SetFocus(Control control) = 0;

  // Adds the tray icon (tooltip "ZARNO Tagwell") and hides the login window.
  // Where the desktop has no tray, minimise instead of hiding so the user
  // can always get back.
  virtual void AddTrayIconAndHide() = 0;
  // Removes the tray icon; nothing when there is none.
  virtual void RemoveTrayIcon() = 0;
  // A balloon on the tray icon (information icon). `statusCode` is the
  // service status it announces (session::ServiceStatusCode, possibly an
  // unknown code with an empty text), or kNotAStatus for the connection
  // count. With no tray icon the front-end still shows it where the user
  // can see it (desktop notification, log).
  virtual void ShowBalloon(const std::wstring& title, const std::wstring& text, int32_t timeoutMs,
                           int32_t statusCode) = 0;

  // Shows the login window again (after logout or a failed automatic login).
  virtual void ShowWindow() = 0;
  // Hides the login window (after an automatic login attempt).
  virtual void HideWindow() = 0;
  // Closes the login window: the program ends once the controller's call
  // that asked for it has returned.
  virtual void CloseWindow() = 0;

  // Starts (or restarts) a repeating timer; each expiry must call
  // SessionController::OnTimer(id) on the user-interface thread until
  // KillTimer. Killing a timer that does not run does nothing.
  virtual void StartTimer(TimerId id, int32_t periodMs) = 0;
  virtual void KillTimer(TimerId id) = 0;
};

}  // namespace app
