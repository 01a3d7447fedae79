/*
 * Carries the login and the service session behind whichever Frontend the program uses. A login
 * trims and checks the typed name and password, signs in to the platform and saves the user.
 * ServiceHandle then fetches the catalogue, loads the data library, hands it the write callback
 * and the catalogue, and starts its server and the channel supervisor. Each outcome is stored in
 * session::serviceStatus, which the status timer, the tray double click and the headless loop
 * read. ExitHandle takes everything down in a fixed order, and each new service start runs it
 * first, so a session never starts over an old one.
 */
#include "app/session_controller.h"

#include <cwctype>
#include <regex>
#include <utility>

#include "app/bridge_session_link.h"
#include "cbl/process_log.h"
#include "cbl/utf8.h"
#include "channels/channel_runner.h"
#include "channels/write_back.h"
#include "cloud/full_fetch.h"
#include "cloud/platform_api.h"
#include "platform/lang/lang.h"
#include "session/session_state.h"
#include "state/server_config.h"
#include "state/startup_registration.h"

namespace app {
namespace {

// What ShowServiceStatus logs and shows per status code.
struct StatusText {
  const char* logLine;
  int level;  // cbl::WriteLog level
  const wchar_t* balloonKey;
};

// The table is indexed by the status code itself, so its rows must stay in code order. A code
// outside the table gives null and is neither logged nor given a text.
const StatusText* StatusTextOf(int32_t code) {
  static const StatusText kTexts[] = {
      {"SERVICE_LOGIN_SUCCESS!", 0, L"STR_1002"},
      {"SERVICE_HANDLE_SUCCESS!", 0, L"STR_1003"},
      {"SERVICE_LOGIN_ERROR!", 2, L"STR_1004"},
      {"SERVICE_REQ_MONITOR_ERROR!", 2, L"STR_1005"},
      {"SERVICE_DRIVER_LOAD_ERROR!", 2, L"STR_1006"},
      {"SERVICE_SET_CALLBACK_ERROR!", 2, L"STR_1007"},
      {"SERVICE_DRIVER_INIT_ERROR!", 2, L"STR_1008"},
      {"SERVICE_DRIVER_START_ERROR!", 2, L"STR_1009"},
      {"SERVICE_WEBSOCKET_CONN_ERROR!", 2, L"STR_1010"},
      {"SERVICE_WEBSOCKET_DISCONN_ERROR!", 2, L"STR_1011"},
      {"SERVICE_WEBSOCKET_CONN_SUCCESS!", 0, L"STR_1013"},
  };
  if (code < 0 || code >= static_cast<int32_t>(std::size(kTexts))) return nullptr;
  return &kTexts[code];
}

// The language text is not ours to trust as a printf format: only its first
// "%d" is replaced.
std::wstring WithCount(std::wstring text, int32_t count) {
  // Example: "%d clients" with 3 gives "3 clients". A second %d or any other format sign stays as
  // written.
  const auto at = text.find(L"%d");
  if (at != std::wstring::npos) text.replace(at, 2, std::to_wstring(count));
  return text;
}

}  // namespace

// Strips iswspace characters from both ends only: an all-space text becomes empty, and inner
// spaces stay.
std::wstring Trimmed(const std::wstring& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::iswspace(static_cast<wint_t>(text[begin]))) ++begin;
  while (end > begin && std::iswspace(static_cast<wint_t>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

NameCheck CheckUserName(const std::wstring& trimmedName) {
  if (trimmedName.empty()) return NameCheck::Empty;
  // A plain name is 1 to 20 ASCII letters, digits or underscores; anything else must pass as an
  // e-mail address. Example: "op_01" is valid, but "op 01" is not, since trimming leaves the inner
  // space.
  static const std::regex kPlainName("^[0-9a-zA-Z_]{1,20}$");
  static const std::regex kEmail(
      "^([a-z0-9A-Z]+[-|_\\.]?)+[a-z0-9A-Z]@([a-z0-9A-Z]+(-[a-z0-9A-Z]+)?\\.)+[a-zA-Z]{2,}$");
  const std::string name = cbl::WideToUtf8(trimmedName);
  // A name holding a zero never matches; the patterns would not see past it.
  if (name.find('\0') != std::string::npos) return NameCheck::Invalid;
  if (std::regex_match(name, kPlainName) || std::regex_match(name, kEmail)) return NameCheck::Valid;
  return NameCheck::Invalid;
}

SessionController::SessionController(Frontend& frontend, state::UserStore& users, std::string programFolder,
                                     ControllerSeams seams)
    : m_frontend(frontend), m_users(users), m_folder(std::move(programFolder)), m_seams(std::move(seams)) {
  // A caller that leaves this seam empty gets the real channel supervisor; ServiceHandle calls the
  // seam without checking it.
  if (!m_seams.startChannelSupervisor)
    m_seams.startChannelSupervisor = [] { return channels::StartChannelSupervisor(); };
  m_serverUrl = state::kDefaultServerUrl;
}

SessionController::~SessionController() {
  // Anything still started or loaded is taken down, so the library does not stay loaded past the
  // controller.
  if (m_serviceStarted || m_binding.handle != nullptr) ExitHandle();
}

WindowData SessionController::LoadWindowData() {
  WindowData data;
  cbl::WriteLog(0, "%s", "LoadUserInfo!");
  m_users.LoadUserInfo(data.users);
  cbl::WriteLog(0, "%s", "LoadServerURL!");
  // The callback stores any address the loader reports as the one later logins use.
  data.serverUrl = state::LoadServerURL(m_folder, [this](const std::wstring& url) { SetServerUrl(url); });
  cbl::WriteLog(0, "%s", "LoadProtocol!");
  state::LoadProtocol(m_folder, data.protocols);
  // One user with automatic login is enough to arm the timer once; when it fires, OnTimer runs the
  // login.
  for (const state::UserRecord& user : data.users) {
    if (user.login == 1) {
      m_frontend.StartTimer(TimerId::AutoLogin, kAutoLoginDelayMs);
      break;
    }
  }
  return data;
}

void SessionController::SetServerUrl(const std::wstring& url) {
  m_serverUrl = url;
}

bool SessionController::Validate(const LoginForm& form) {
  struct Failure {
    const char* logLine;
    const wchar_t* messageKey;
    Control focus;
  };
  const Failure* failure = nullptr;
  static const Failure kEmptyName{"strUserName is IsEmpty!", L"MSG_1001", Control::UserName};
  static const Failure kInvalidName{"strUserName is Invalid!", L"MSG_1005", Control::UserName};
  static const Failure kEmptyPassword{"strPassword is IsEmpty!", L"MSG_1002", Control::Password};
  // The name is judged first, and an empty password is reported only for a valid name, so at most
  // one message and one focus move come out.
  switch (CheckUserName(form.userName)) {
    case NameCheck::Empty:
      failure = &kEmptyName;
      break;
    case NameCheck::Invalid:
      failure = &kInvalidName;
      break;
    case NameCheck::Valid:
      if (form.password.empty()) failure = &kEmptyPassword;
      break;
  }
  if (failure == nullptr) return true;
  cbl::WriteLog(2, "%s", failure->logLine);
  m_frontend.ShowMessage(MessageIcon::Error, platform::lang::LA_GetString(failure->messageKey));
  m_frontend.SetFocus(failure->focus);
  return false;
}

void SessionController::ApplyStartAtBoot(bool wanted) {
  // Only a difference between the wish and the current registration changes anything, so the same
  // setting twice does nothing.
  const bool registered = state::IsStartupRegistered() != 0;
  if (wanted && !registered) state::RegisterStartup();
  if (!wanted && registered) state::RemoveStartupRegistration();
}

int32_t SessionController::LoginStep(const LoginForm& form, std::wstring& sid, int32_t& utype) {
  cloud::GetServerList(m_serverUrl);
  LoginSession login;
  login.serverUrl = m_serverUrl;
  int32_t result = 0;
  if (cloud::UserLogin(login, form.userName, form.password, form.remember) != 0) {
    cbl::WriteLog(2, "%s", "UserLogin Faild!");
    result = session::SERVICE_LOGIN_ERROR;
  } else {
    sid = login.sid;
    utype = login.utype;
  }
  // The status becomes 0 on success, so no failure code from an earlier attempt reaches the status
  // timer.
  session::serviceStatus.store(result, std::memory_order_relaxed);
  return result;
}

void SessionController::OnBnClickedOk(const LoginForm& typed) {
  cbl::WriteLog(0, "%s", "OnBnClickedOk!");
  // Killed first, so the automatic login cannot fire again while this one runs, even when
  // validation then fails.
  m_frontend.KillTimer(TimerId::AutoLogin);
  LoginForm form = typed;
  form.userName = Trimmed(typed.userName);
  form.password = Trimmed(typed.password);
  std::wstring sid;
  int32_t utype = 1;
  if (!Validate(form)) return;
  ApplyStartAtBoot(form.startAtBoot);

  // A login while a session still runs would start a second one over it.
  if (m_serviceStarted || m_binding.handle != nullptr) ExitHandle();

  cbl::WriteLog(0, "%s", "Login Start!");
  // After a failed login the window stays and no status timer starts; serviceStatus already holds
  // the login error.
  if (LoginStep(form, sid, utype) != 0) {
    cbl::WriteLog(2, "%s", "Login Faild!");
    m_frontend.ShowMessage(MessageIcon::Error, platform::lang::LA_GetString(L"MSG_1003"));
    return;
  }
  cbl::WriteLog(0, "%s", "Login Success!");
  // The status timer, tray icon and saved user all follow a good login but come before the service
  // start, so a failed start can still be reported through the tray.
  m_frontend.StartTimer(TimerId::Status, kStatusPeriodMs);
  cbl::WriteLog(0, "%s", "SaveUserInfo!");
  m_users.SaveUserInfo(form.userName, form.password, form.remember ? 1 : 0, form.autoLogin ? 1 : 0);
  m_frontend.AddTrayIconAndHide();
  m_trayShown = true;
  ShowServiceStatus(session::SERVICE_LOGIN_SUCCESS);
  cbl::WriteLog(0, "%s", "ServiceHandle Start!");
  const int32_t result = ServiceHandle(sid, utype);
  if (result == 1 || result == 0) {
    cbl::WriteLog(0, "%s", "ServiceHandle Start!");
  } else {
    cbl::WriteLog(2, "%s", "ServiceHandle Faild!");
  }
  // The final status, success or the first failing step, is shown once here; later changes come
  // through the status timer.
  ShowServiceStatus(result);
}

int32_t SessionController::ServiceHandle(const std::wstring& sid, int32_t utype) {
  // What a failed earlier start left (catalogue, write path, library) goes
  // first, so this start never adds to an old catalogue.
  if (m_serviceStarted || m_binding.handle != nullptr) ExitHandle();

  // Each step below runs only when all before it succeeded; the first failure decides the status
  // and the rest are skipped.
  int32_t result = session::SERVICE_HANDLE_SUCCESS;
  session::OpenWritePath();
  LoginSession login;
  login.serverUrl = m_serverUrl;
  login.sid = sid;
  login.utype = utype;
  session::SetLoginSession(login);
  m_link = std::make_shared<BridgeSessionLink>();
  channels::BindSessionLink(m_link);
  // Set before anything can fail, so ExitHandle also clears a half-done start: the write path, the
  // catalogue and the session link.
  m_serviceStarted = true;

  if (cloud::GetAllRealDataForUser(login, session::Catalogue()) != 0) {
    cbl::WriteLog(2, "%s", "GetAllRealDataForUser Faild!");
    result = session::SERVICE_REQ_MONITOR_ERROR;
  } else if (LoadLibaryFunc(m_binding, m_folder) == 0) {
    cbl::WriteLog(2, "%s", "LoadLibaryFunc Faild!");
    result = session::SERVICE_DRIVER_LOAD_ERROR;
  } else if (m_binding.SetCallBack == nullptr || m_binding.SetCallBack(&channels::WriteCallback) != 0) {
    cbl::WriteLog(2, "%s", "lpfnSETCALLBACK Faild!");
    result = session::SERVICE_SET_CALLBACK_ERROR;
  } else if (m_binding.InitData == nullptr || m_binding.InitData(&session::Catalogue()) != 0) {
    cbl::WriteLog(2, "%s", "lpfnINITDATA Faild!");
    result = session::SERVICE_DRIVER_INIT_ERROR;
  } else if (m_binding.StartServer == nullptr || m_binding.StartServer() != 0) {
    cbl::WriteLog(2, "%s", "lpfnSTARTSERVER Faild!");
    result = session::SERVICE_DRIVER_START_ERROR;
  } else {
    // The gateway is no part of the status: a failed start is only logged.
    m_ua.StartIfEnabled(m_folder);
    // The channels reach the library's write entry through this binding, and the stop flag is
    // cleared, before the supervisor starts them.
    session::BindWriteData(m_binding.WriteData);
    session::channelStopFlag.store(0, std::memory_order_relaxed);
    session::serviceRunning.store(1, std::memory_order_relaxed);
    // A supervisor that fails to start leaves the library's server running, reported as
    // SERVICE_WEBSOCKET_CONN_ERROR.
    if (!m_seams.startChannelSupervisor()) result = session::SERVICE_WEBSOCKET_CONN_ERROR;
  }
  session::serviceStatus.store(result, std::memory_order_relaxed);
  return result;
}

// With nothing started or loaded, the guarded steps are skipped and only the stops run. It returns
// 0 in every case.
int32_t SessionController::ExitHandle() {
  cbl::WriteLog(0, "%s", "ExitHandle start!");
  // No push is inside WriteData once this returns, and none starts.
  session::StopPushes();
  if (m_link) m_link->StopCatchUp();
  // The gateway leaves the OPC server before the server goes.
  m_ua.Stop();
  if (m_serviceStarted) {
    // A write callback blocked on the write lock or the sent event is
    // released now, before the library that called it is closed.
    session::CloseWritePath();
  }
  if (m_binding.handle != nullptr) {
    session::BindWriteData(nullptr);
    UnloadLibrary(m_binding);
  }
  // The catalogue is cleared only after the library that was given it has been unloaded.
  if (m_serviceStarted) {
    session::ClearCatalogue();
    channels::StopChannels();
    channels::BindSessionLink(nullptr);
    m_link.reset();
    m_serviceStarted = false;
  }
  cbl::WriteLog(0, "%s", "ExitHandle success!");
  return 0;
}

void SessionController::OnLogOut(const LoginForm& form) {
  cbl::WriteLog(0, "%s", "OnLogOut!");
  ExitHandle();
  m_frontend.RemoveTrayIcon();
  m_trayShown = false;
  m_frontend.KillTimer(TimerId::Status);
  // The user is saved with automatic login off, so the next start waits for a manual login.
  m_users.SaveUserInfo(Trimmed(form.userName), Trimmed(form.password), form.remember ? 1 : 0, 0);
  m_frontend.ShowWindow();
}

void SessionController::OnExit() {
  cbl::WriteLog(0, "%s", "OnExit!");
  ExitHandle();
  m_frontend.RemoveTrayIcon();
  m_trayShown = false;
  m_frontend.KillTimer(TimerId::Status);
  m_frontend.CloseWindow();
}

// Unlike OnExit, it neither removes the tray icon nor stops the status timer.
void SessionController::OnExitButton() {
  ExitHandle();
  m_frontend.CloseWindow();
}

void SessionController::OnTimer(TimerId id, const LoginForm& form) {
  if (id == TimerId::Status) {
    const int32_t status = session::serviceStatus.load(std::memory_order_relaxed);
    // The timer shows no success codes, and it shows any other code only once until the code
    // changes.
    if (status != session::SERVICE_LOGIN_SUCCESS && status != session::SERVICE_HANDLE_SUCCESS &&
        status != m_lastShownStatus) {
      ShowServiceStatus(status);
      m_lastShownStatus = status;
    }
    return;
  }
  // Every timer other than Status submits the form as a button click would.
  OnBnClickedOk(form);
  // Without a tray icon a hidden window could not be reached again.
  if (m_trayShown) {
    m_frontend.HideWindow();
  } else {
    m_frontend.ShowWindow();
  }
}

void SessionController::OnTrayDoubleClick() {
  const int32_t status = session::serviceStatus.load(std::memory_order_relaxed);
  // While the service is up, the balloon gives the client connection count instead of a status. It
  // is marked kNotAStatus so it is never taken for a status change.
  if (status == session::SERVICE_LOGIN_SUCCESS || status == session::SERVICE_HANDLE_SUCCESS ||
      status == session::SERVICE_WEBSOCKET_CONN_SUCCESS) {
    const int32_t count = GetClientConnNum();
    m_frontend.ShowBalloon(kConnectionCountTitle, WithCount(platform::lang::LA_GetString(L"STR_1012"), count),
                           kBalloonTimeoutMs, kNotAStatus);
    return;
  }
  ShowServiceStatus(status);
}

int32_t SessionController::GetClientConnNum() {
  // The slot stays set after an unload; only a loaded library is asked.
  const int32_t count = m_binding.handle != nullptr && m_binding.GetConnNum != nullptr ? m_binding.GetConnNum() : 0;
  cbl::WriteLog(0, "GetClientConnNum:%d", count);
  return count;
}

void SessionController::ShowServiceStatus(int32_t code) {
  const StatusText* text = StatusTextOf(code);
  if (text != nullptr) cbl::WriteLog(text->level, "%s", text->logLine);
  // A code with no table row still shows a balloon, with empty text.
  m_frontend.ShowBalloon(platform::lang::LA_GetString(L"STR_1001"),
                         text != nullptr ? platform::lang::LA_GetString(text->balloonKey) : L"", kBalloonTimeoutMs,
                         code);
}

}  // namespace app
