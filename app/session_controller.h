// The session controller: turns a login into a running bridge (catalogue
// fetched, libtagdepot.so loaded and serving, push channels connected) and
// takes it down again. One controller per process; its front-end (the Qt
// login window and tray, or the headless mode) calls every method on its
// user-interface thread, and the controller answers through app::Frontend.
//
// How a front-end drives it:
//   start-up:  LoadWindowData() fills the window (users, address, protocols)
//              and starts TimerId::AutoLogin when a user logs in by itself.
//   login:     OnBnClickedOk(form) with the window's current contents.
//   timers:    OnTimer(id) whenever a timer the controller started expires.
//   tray:      OnTrayDoubleClick(); menu Logout -> OnLogOut(form);
//              menu Exit -> OnExit(); the window's exit button -> OnExitButton().
// Blocking: OnBnClickedOk runs the whole login and catalogue fetch (seconds
// for a large catalogue); OnLogOut and OnExit wait for the channels to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/frontend.h"
#include "app/library_binding.h"
#include "app/ua_gateway.h"
#include "session/login_session.h"
#include "state/protocol_config.h"
#include "state/user_store.h"

namespace app {

// What the login window holds when a login or logout runs.
struct LoginForm {
  std::wstring userName;
  std::wstring password;
  bool remember = false;     // "remember password" (control 1005)
  bool startAtBoot = false;  // "start at boot" (control 1010)
  bool autoLogin = false;    // "automatic login" (control 1011)
};

// What the window shows at start-up.
struct WindowData {
  std::vector<state::UserRecord> users;  // newest save first
  std::wstring serverUrl;
  std::vector<state::ProtocolEntry> protocols;
};

// The user-name validation of the login action.
enum class NameCheck { Valid, Empty, Invalid };
// `trimmedName` is the name with surrounding white space removed; the check
// runs on its UTF-8 bytes: "^[0-9a-zA-Z_]{1,20}$" or an e-mail address.
NameCheck CheckUserName(const std::wstring& trimmedName);
// Removes leading and trailing white space.
std::wstring Trimmed(const std::wstring& text);

inline constexpr int32_t kStatusPeriodMs = 2000;
inline constexpr int32_t kAutoLoginDelayMs = 100;
inline constexpr int32_t kBalloonTimeoutMs = 3000;
// The balloon title of the connection count (not a language string).
inline constexpr wchar_t kConnectionCountTitle[] = L"ZARNO Tagwell";

// Steps a test may replace; each defaults to the real one.
struct ControllerSeams {
  // Starts the channel supervisor thread (channels::StartChannelSupervisor
  // with the session's link). False when the thread could not be started.
  std::function<bool()> startChannelSupervisor;
};

class SessionController {
 public:
  // `programFolder` holds libtagdepot.so, sevconf.ini and protocolconf.ini;
  // `users` is the remembered-user store. Both outlive the controller.
  SessionController(Frontend& frontend, state::UserStore& users, std::string programFolder, ControllerSeams seams = {});
  // Runs ExitHandle when a session is still up.
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // Loads the remembered users, the server address (taken into use at once)
  // and the protocol list; starts TimerId::AutoLogin when a user has its
  // login flag set.
  WindowData LoadWindowData();
  // The address the next login uses; the settings window's save calls it.
  void SetServerUrl(const std::wstring& url);
  std::wstring ServerUrl() const { return m_serverUrl; }

  // The login action: validates, logs in, saves the user, adds the tray icon,
  // hides the window and starts the service.
  void OnBnClickedOk(const LoginForm& form);
  // The service start after a successful login: 1, or the status 3 to 8 of
  // the failing step. Stores its result in session::serviceStatus.
  int32_t ServiceHandle(const std::wstring& sid, int32_t utype);
  // Takes the session down; always 0, safe without a session.
  int32_t ExitHandle();

  // Tray menu Logout: ExitHandle, tray icon removed, status timer killed,
  // the user saved with automatic login off, window shown again.
  void OnLogOut(const LoginForm& form);
  // Tray menu Exit: ExitHandle, tray icon removed, window closed.
  void OnExit();
  // The window's exit button: ExitHandle, window closed.
  void OnExitButton();

  // TimerId::Status announces a changed status; TimerId::AutoLogin runs the
  // login with `form` (what the window holds) once, then hides the window
  // (or shows it when the login did not get as far as the tray icon).
  void OnTimer(TimerId id, const LoginForm& form = {});
  // Connection count when the status is healthy, else the status balloon.
  void OnTrayDoubleClick();

  // Number of OPC clients attached; 0 when the library is not bound.
  int32_t GetClientConnNum();
  // The status's log line and balloon.
  void ShowServiceStatus(int32_t code);

  // The OPC UA gateway child, when sevconf.ini enables it.
  const UaGateway& uaGateway() const { return m_ua; }

  // For the front-end and tests: the binding, the login in use, and whether
  // the tray icon is shown (a login step succeeded and no logout since).
  const LibraryBinding& binding() const { return m_binding; }
  bool trayShown() const { return m_trayShown; }
  int32_t lastShownStatus() const { return m_lastShownStatus; }

 private:
  // 0 logged in (sid and utype set), 2 refused.
  int32_t LoginStep(const LoginForm& form, std::wstring& sid, int32_t& utype);
  bool Validate(const LoginForm& form);
  void ApplyStartAtBoot(bool wanted);

  Frontend& m_frontend;
  state::UserStore& m_users;
  std::string m_folder;
  ControllerSeams m_seams;
  std::wstring m_serverUrl;
  LibraryBinding m_binding;
  // Set by a ServiceHandle that got past its first step; the catalogue, write
  // path and channels then need taking down even without a loaded library.
  bool m_serviceStarted = false;
  bool m_trayShown = false;
  int32_t m_lastShownStatus = 0;
  std::shared_ptr<class BridgeSessionLink> m_link;
  UaGateway m_ua;
};

}  // namespace app
