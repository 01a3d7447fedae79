// The session controller without a platform: the login validation, the
// status timer and tray double-click, the library binding, the language
// files and the headless retry pauses.
#include "app/session_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/headless.h"
#include "app/library_binding.h"
#include "cbl/process_log.h"
#include "platform/lang/lang.h"
#include "session/session_state.h"
#include "state/machine_keys.h"
#include "tests/app/recording_frontend.h"
#include "tests/support/ports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_process.h"

namespace {

using app::Control;
using app::TimerId;
using app_test::RecordingFrontend;
namespace fs = std::filesystem;

// Looks the key up in whichever language was loaded last, so expectations follow SetUp's choice of
// en.
std::wstring Text(const wchar_t* key) {
  return platform::lang::LA_GetString(key);
}

// Lines of `text` whose message is exactly `message`.
int CountMessage(const std::string& text, const std::string& message) {
  // A line counts only when it ends in exactly "] " followed by the message. For message "x!", the
  // line "] bad x!" does not count, because the two characters before "x!" are "d ", not "] ".
  // getline has already removed the newline.
  int count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= message.size() + 2 && line.compare(line.size() - message.size(), message.size(), message) == 0 &&
        line.compare(line.size() - message.size() - 2, 2, "] ") == 0) {
      ++count;
    }
  }
  return count;
}

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own config folder, inside its own temporary folder.
    setenv("XDG_CONFIG_HOME", m_dir.file("config").c_str(), 1);
    // Sends the process log to this test's folder, with 64 << 20 = 67108864 as the size limit and
    // 2 as the file count argument; Log() reads that file.
    cbl::ProcessLog().limit(m_dir.file("Log/service.log"), 64 << 20, 2, cbl::CLogFileBase::FLAG_FILE);
    ASSERT_NE(platform::lang::LA_Initialise(std::string(TAGWELL_SOURCE_DIR) + "/lang", "en"), 0);
    // serviceStatus is process-wide and keeps its value between tests, so it is reset here.
    session::serviceStatus = 0;
    // The URL names a loopback port nothing listens on, so every login that passes validation
    // fails with MSG_1003.
    m_controller.SetServerUrl(L"http://127.0.0.1:" + std::to_wstring(test_support::UnusedLoopbackPort()));
  }

  std::string Log() const {
    std::ifstream in(m_dir.file("Log/service.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are built in declaration order: m_users needs m_dir and m_keys, and m_controller needs
  // the frontend, the store and the folder, all declared above it.
  test_support::TempDir m_dir{"app-test"};
  RecordingFrontend m_frontend;
  state::SystemMachineKeySource m_keys;
  state::UserStore m_users{m_dir.file("userinfo.db"), m_keys};
  app::SessionController m_controller{m_frontend, m_users, m_dir.path()};
};

TEST_F(Controller, LoginValidationTable) {
  struct Case {
    std::wstring name;
    std::wstring password;
    const char* logLine;        // nullptr: the name and password pass
    const wchar_t* messageKey;  // what the user is told
    Control focus;
  };
  const std::wstring twentyOne = L"abcdefghijklmnopqrstu";
  // A refused entry names the field to focus. An accepted name reaches the login, which fails
  // against the unused port and sets no focus. The 21-letter name is one letter past the 20-letter
  // name that is still accepted. Surrounding blanks are trimmed, so a blank-only name or password
  // counts as empty.
  const Case cases[] = {
      {L"", L"pw", "strUserName is IsEmpty!", L"MSG_1001", Control::UserName},
      {L" \t ", L"pw", "strUserName is IsEmpty!", L"MSG_1001", Control::UserName},
      {twentyOne, L"pw", "strUserName is Invalid!", L"MSG_1005", Control::UserName},
      {L"two words", L"pw", "strUserName is Invalid!", L"MSG_1005", Control::UserName},
      {L"user@host", L"pw", "strUserName is Invalid!", L"MSG_1005", Control::UserName},
      {L"a@b.c", L"pw", "strUserName is Invalid!", L"MSG_1005", Control::UserName},
      {L"王五", L"pw", "strUserName is Invalid!", L"MSG_1005", Control::UserName},
      {L"bad!name", L"pw", "strUserName is Invalid!", L"MSG_1005", Control::UserName},
      {L"demo", L"", "strPassword is IsEmpty!", L"MSG_1002", Control::Password},
      {L"demo", L"   ", "strPassword is IsEmpty!", L"MSG_1002", Control::Password},
      // Accepted names go on to the login, which fails here (no platform).
      {L"abcdefghijklmnopqrst", L"pw", nullptr, L"MSG_1003", Control::UserName},
      {L"  demo_1  ", L"pw", nullptr, L"MSG_1003", Control::UserName},
      {L"first.last@example.com", L"pw", nullptr, L"MSG_1003", Control::UserName},
      {L"a-b_c.d@mail.example.org", L"pw", nullptr, L"MSG_1003", Control::UserName},
      {L"a.very.long.name.with.many.parts.and.more.parts@some.quite.long.domain.example.org", L"pw", nullptr,
       L"MSG_1003", Control::UserName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cbl::WideToUtf8(c.name) + " / " + cbl::WideToUtf8(c.password));
    // A fresh recorder for each case, so messages and focus hold only this case's calls.
    m_frontend = RecordingFrontend();
    // The log is only appended to, so the text past the old length is this case's output.
    const std::string before = Log();
    app::LoginForm form;
    form.userName = c.name;
    form.password = c.password;
    m_controller.OnBnClickedOk(form);
    const std::string added = Log().substr(before.size());
    // Every case, refused or accepted, shows exactly one error message and never adds the tray
    // icon.
    ASSERT_EQ(m_frontend.messages.size(), 1u);
    EXPECT_EQ(m_frontend.messages[0], Text(c.messageKey));
    EXPECT_EQ(m_frontend.lastIcon, app::MessageIcon::Error);
    EXPECT_FALSE(m_frontend.trayIcon);
    if (c.logLine != nullptr) {
      EXPECT_EQ(CountMessage(added, c.logLine), 1) << added;
      EXPECT_EQ(m_frontend.focus, std::vector<Control>{c.focus});
      EXPECT_EQ(CountMessage(added, "Login Start!"), 0) << "no platform call for a refused entry";
    } else {
      EXPECT_EQ(CountMessage(added, "Login Start!"), 1) << added;
      EXPECT_EQ(CountMessage(added, "UserLogin Faild!"), 1);
      // The failed platform login leaves the process-wide status at SERVICE_LOGIN_ERROR.
      EXPECT_EQ(session::serviceStatus.load(), session::SERVICE_LOGIN_ERROR);
      EXPECT_TRUE(m_frontend.focus.empty());
    }
  }
}

TEST_F(Controller, StatusTimerAnnouncesEachChangeOnce) {
  // The timer announced 9, 10 and then 9 again, and nothing for 0, for 1, or for any value equal
  // to the previous one. The repeated 9 and the repeated 10 stay silent.
  const int32_t sequence[] = {0, 1, 9, 9, 10, 10, 9, 1};
  for (int32_t status : sequence) {
    session::serviceStatus = status;
    m_controller.OnTimer(TimerId::Status);
  }
  std::vector<int32_t> shown;
  for (const auto& balloon : m_frontend.balloons) {
    shown.push_back(balloon.statusCode);
    // Every status balloon carries the STR_1001 title.
    EXPECT_EQ(balloon.title, Text(L"STR_1001"));
  }
  EXPECT_EQ(shown, (std::vector<int32_t>{9, 10, 9}));
  EXPECT_EQ(m_frontend.balloons[0].text, Text(L"STR_1011"));
  EXPECT_EQ(m_frontend.balloons[1].text, Text(L"STR_1013"));
  const std::string log = Log();
  // Two disconnect lines, one for each 9 balloon. The "[ERROR" tag shows that at least one line
  // was logged at error level.
  EXPECT_EQ(CountMessage(log, "SERVICE_WEBSOCKET_DISCONN_ERROR!"), 2);
  EXPECT_EQ(CountMessage(log, "SERVICE_WEBSOCKET_CONN_SUCCESS!"), 1);
  EXPECT_NE(log.find("[ERROR"), std::string::npos);
}

TEST_F(Controller, TrayDoubleClickShowsTheCountOnlyWhenHealthy) {
  struct Case {
    int32_t status;
    bool count;
  };
  // Statuses 0, 1 and 10 show the connection count balloon. Statuses 9, 3 and 2 show the status
  // balloon with that code instead.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{10, true}, Case{9, false}, Case{3, false}, Case{2, false}}) {
    m_frontend.balloons.clear();
    session::serviceStatus = c.status;
    m_controller.OnTrayDoubleClick();
    ASSERT_EQ(m_frontend.balloons.size(), 1u) << c.status;
    const auto& balloon = m_frontend.balloons[0];
    if (c.count) {
      EXPECT_EQ(balloon.title, app::kConnectionCountTitle);
      EXPECT_EQ(balloon.statusCode, app::kNotAStatus);
      EXPECT_EQ(balloon.text, L"OPC clients connected: 0");
    } else {
      EXPECT_EQ(balloon.title, Text(L"STR_1001"));
      EXPECT_EQ(balloon.statusCode, c.status);
    }
  }
  // Unknown codes log nothing and show an empty text.
  m_controller.ShowServiceStatus(42);
  EXPECT_EQ(m_frontend.balloons.back().text, L"");
  // Three count lines, one per healthy case above; the call with 42 adds none.
  EXPECT_EQ(CountMessage(Log(), "GetClientConnNum:0"), 3);
}

TEST_F(Controller, ExitWithoutSessionOnlyLogsAndAFailedAutoLoginShowsTheWindow) {
  // With no session, ExitHandle still returns 0 and logs its start and success lines, and a second
  // call does the same.
  EXPECT_EQ(m_controller.ExitHandle(), 0);
  EXPECT_EQ(m_controller.ExitHandle(), 0);
  EXPECT_EQ(CountMessage(Log(), "ExitHandle start!"), 2);
  EXPECT_EQ(CountMessage(Log(), "ExitHandle success!"), 2);

  // A remembered user with automatic login arms the timer once.
  ASSERT_TRUE(m_users.SaveUserInfo(L"older", L"pw1", 1, 1));
  ASSERT_TRUE(m_users.SaveUserInfo(L"newer", L"pw2", 1, 1));
  const app::WindowData data = m_controller.LoadWindowData();
  ASSERT_EQ(data.users.size(), 2u);
  // Loading the window data with a remembered auto-login user starts the auto-login timer with
  // kAutoLoginDelayMs.
  EXPECT_EQ(m_frontend.timers.at(TimerId::AutoLogin), app::kAutoLoginDelayMs);
  app::LoginForm form;
  form.userName = L"older";
  form.password = L"pw1";
  // The tick removes its own timer. The login then fails against the unused port, so the window is
  // shown with MSG_1003 rather than hidden into the tray.
  m_controller.OnTimer(TimerId::AutoLogin, form);
  EXPECT_EQ(m_frontend.timers.count(TimerId::AutoLogin), 0u);  // at most once
  EXPECT_EQ(m_frontend.messages, std::vector<std::wstring>{Text(L"MSG_1003")});
  EXPECT_TRUE(m_frontend.windowShown);
  EXPECT_FALSE(m_frontend.trayIcon);
}

TEST_F(Controller, BindingLoadsOnlyFromTheProgramFolderAndKeepsAPartialBinding) {
  // A copy in the working folder is not used.
  test_support::TempDir cwd("app-cwd");
  fs::copy_file(test_support::BinPath("libtagdepot.so"), cwd.file("libtagdepot.so"));
  const fs::path saved = fs::current_path();
  // current_path is process-wide, so it is put back right after the load, before any later step.
  fs::current_path(cwd.path());
  app::LibraryBinding missing;
  // Only m_dir is searched, and it holds no library yet, so the load returns 0 even with a copy in
  // the working folder.
  EXPECT_EQ(app::LoadLibaryFunc(missing, m_dir.path()), 0);
  fs::current_path(saved);
  EXPECT_EQ(missing.handle, nullptr);
  EXPECT_EQ(missing.InitData, nullptr);
  EXPECT_NE(missing.lastError.find("libtagdepot.so"), std::string::npos) << missing.lastError;
  const std::string log = Log();
  // The full path tried is logged, then one error line with 0 and one with the loader's message.
  EXPECT_EQ(CountMessage(log, "LoadLibrary " + m_dir.file("libtagdepot.so")), 1);
  EXPECT_EQ(CountMessage(log, "GetLastError 0"), 1);
  EXPECT_EQ(CountMessage(log, "GetLastError " + missing.lastError), 1);

  // Without GetConnNum: loaded, the six names before it bound.
  fs::copy_file(test_support::BinPath("libfake_tagdepot_no_getconnnum.so"), m_dir.file("libtagdepot.so"));
  app::LibraryBinding partial;
  // The fake lacks GetConnNum. The library stays loaded and the six functions before it are bound,
  // but the result is still 0.
  EXPECT_EQ(app::LoadLibaryFunc(partial, m_dir.path()), 0);
  EXPECT_NE(partial.handle, nullptr);
  EXPECT_NE(partial.InitData, nullptr);
  EXPECT_NE(partial.StartServer, nullptr);
  EXPECT_NE(partial.CloseServer, nullptr);
  EXPECT_NE(partial.ReadData, nullptr);
  EXPECT_NE(partial.WriteData, nullptr);
  EXPECT_NE(partial.SetCallBack, nullptr);
  EXPECT_EQ(partial.GetConnNum, nullptr);
  // Unloading clears the handle and every bound function.
  app::UnloadLibrary(partial);
  EXPECT_EQ(partial.handle, nullptr);
  EXPECT_EQ(partial.CloseServer, nullptr);

  // The real library binds all seven.
  fs::remove(m_dir.file("libtagdepot.so"));
  // copy_file does not overwrite an existing file, hence the remove just before.
  fs::copy_file(test_support::BinPath("libtagdepot.so"), m_dir.file("libtagdepot.so"));
  app::LibraryBinding whole;
  EXPECT_EQ(app::LoadLibaryFunc(whole, m_dir.path()), 1);
  EXPECT_NE(whole.GetConnNum, nullptr);
  // No OPC client is connected, so the count is 0.
  EXPECT_EQ(whole.GetConnNum(), 0);
  app::UnloadLibrary(whole);
}

TEST(LanguageFiles, EveryKeyInBothLanguagesAndTheLocaleChoosesOne) {
  const std::string folder = std::string(TAGWELL_SOURCE_DIR) + "/lang";
  const wchar_t* keys[] = {L"STR_1000", L"STR_1001", L"STR_1002", L"STR_1003", L"STR_1004", L"STR_1005", L"STR_1006",
                           L"STR_1007", L"STR_1008", L"STR_1009", L"STR_1010", L"STR_1011", L"STR_1012", L"STR_1013",
                           L"MSG_1000", L"MSG_1001", L"MSG_1002", L"MSG_1003", L"MSG_1005", L"MSG_2000", L"MSG_2001"};
  for (const char* language : {"zh_CN", "en"}) {
    test_support::TempDir alone("lang-test");
    // Each file alone, so no key comes from the fall-back.
    fs::copy_file(folder + "/" + language + ".ini", alone.file(std::string(language) + ".ini"));
    // Only this one file is in the folder, so every key checked below must come from it.
    ASSERT_NE(platform::lang::LA_Initialise(alone.path(), language), 0) << language;
    EXPECT_EQ(platform::lang::LA_Language(), language);
    for (const wchar_t* key : keys) {
      const std::wstring text = platform::lang::LA_GetString(key);
      EXPECT_FALSE(text.empty()) << language << " " << cbl::WideToUtf8(key);
      // A missing key comes back as the key text itself, so text equal to the key means the key is
      // missing.
      EXPECT_NE(text, key) << language << " " << cbl::WideToUtf8(key);
    }
    const std::wstring count = platform::lang::LA_GetString(L"STR_1012");
    // STR_1012 must hold exactly one %, and it must be a %d, so formatting it with one integer is
    // well defined.
    EXPECT_EQ(std::count(count.begin(), count.end(), L'%'), 1);
    EXPECT_NE(count.find(L"%d"), std::wstring::npos);
    for (const char* section : {"LoginDialog", "Setting", "AboutDialog"}) {
      EXPECT_FALSE(platform::lang::LA_SectionStrings(section).empty()) << language << " " << section;
    }
    // The LoginDialog section must contain the entry keyed 32776.
    EXPECT_EQ(platform::lang::LA_SectionStrings("LoginDialog").count("32776"), 1u);
  }
  ASSERT_NE(platform::lang::LA_Initialise(folder, "en"), 0);
  // With the full folder loaded, an unknown key returns its own text.
  EXPECT_STREQ(platform::lang::LA_GetString(L"NO_SUCH_KEY"), L"NO_SUCH_KEY");
  test_support::TempDir empty("lang-none");
  // A folder with no language file makes initialisation return 0.
  EXPECT_EQ(platform::lang::LA_Initialise(empty.path(), "en"), 0);

  struct LocaleCase {
    const char* locale;
    const char* language;
  };
  // Both Chinese locales listed, zh_CN.UTF-8 and zh_TW, map to zh_CN. C, en_US.UTF-8, de_DE and
  // the empty locale map to en.
  for (const LocaleCase c : {LocaleCase{"zh_CN.UTF-8", "zh_CN"}, LocaleCase{"zh_TW", "zh_CN"}, LocaleCase{"C", "en"},
                             LocaleCase{"en_US.UTF-8", "en"}, LocaleCase{"de_DE", "en"}, LocaleCase{"", "en"}}) {
    EXPECT_EQ(platform::lang::LanguageForLocale(c.locale), c.language) << c.locale;
  }
}

TEST(HeadlessRetry, PauseDoublesFromOneSecondUpToAMinute) {
  // The pause is 2^failures seconds, capped at 60. For example, 5 failures give 32 s, while 6
  // would give 64 and is clamped to 60, as is 1000.
  const std::pair<int, int> table[] = {{0, 1}, {1, 2}, {2, 4}, {5, 32}, {6, 60}, {7, 60}, {1000, 60}};
  for (const auto& [failures, seconds] : table) EXPECT_EQ(app::RetryPause(failures).count(), seconds) << failures;
}

}  // namespace
