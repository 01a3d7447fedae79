// The login, settings and tray rules on an offscreen display, with the
// English language file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <functional>
#include <memory>

#include "app/gui/login_window.h"
#include "app/gui/settings_dialog.h"
#include "app/gui/tray_icon.h"
#include "app/gui/window_app.h"
#include "cbl/process_log.h"
#include "platform/lang/lang.h"
#include "state/machine_keys.h"
#include "state/program_files.h"
#include "state/server_config.h"
#include "tests/app/bridge_fixture.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace {

using app::gui::LoginWindow;
using state::UserRecord;

// One QApplication for the whole run, gone before the process ends (Qt's
// objects must not outlive it into the static destructors).
class QtEnvironment : public ::testing::Environment {
 public:
  // The offscreen platform has to be chosen before QApplication is built, and the language file
  // loaded before any window reads its texts; a zero result from LA_Initialise stops the run.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    m_application = std::make_unique<QApplication>(m_argc, m_argv);
    ASSERT_NE(platform::lang::LA_Initialise(TAGWELL_SOURCE_DIR "/lang", "en"), 0);
  }
  void TearDown() override { m_application.reset(); }

 private:
  int m_argc = 1;
  // QApplication keeps argc by reference and may read argv for its whole life, so both are members
  // rather than locals; the name fills all 16 characters plus its terminator.
  char m_name[17] = "gui_windows_test";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_application;
};
// Registering during static initialisation makes gtest run SetUp once before the first test, and
// gtest owns and deletes the environment.
const auto* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class Windows : public ::testing::Test {
 protected:
  template <typename Widget>
  static Widget* Control(QWidget& window, const char* id) {
    auto* control = window.findChild<Widget*>(QString::fromLatin1(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
  }
};

QStringList Entries(QComboBox* box) {
  QStringList entries;
  for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
  return entries;
}

// Each InitData record is name, password, remember flag and automatic-login flag, listed newest
// first; the user with automatic login is selected even though it is not the newest.
TEST_F(Windows, TheOlderUserWithAutomaticLoginIsSelectedThoughTheListSortsItFirst) {
  LoginWindow window;
  // Newest first: "zora" saved last without automatic login, "anna" before with it.
  window.InitData({{L"zora", L"zora-pw", 1, 0}, {L"anna", L"anna-pw", 1, 1}}, false);
  auto* names = Control<QComboBox>(window, "1006");
  EXPECT_EQ(Entries(names), (QStringList{"anna", "zora"}));
  EXPECT_EQ(names->currentText(), "anna");
  EXPECT_EQ(Control<QLineEdit>(window, "1004")->text(), "anna-pw");
  EXPECT_TRUE(Control<QCheckBox>(window, "1011")->isChecked());
  EXPECT_TRUE(Control<QCheckBox>(window, "1005")->isChecked());
  EXPECT_FALSE(Control<QCheckBox>(window, "1010")->isChecked());

  // Form reads the same controls back, so the selection also decides what a login would submit.
  const app::LoginForm form = window.Form();
  EXPECT_EQ(form.userName, L"anna");
  EXPECT_EQ(form.password, L"anna-pw");
  EXPECT_TRUE(form.remember && form.autoLogin && !form.startAtBoot);
}

TEST_F(Windows, SelectingAUserShowsItsOwnPasswordAndRememberFlag) {
  LoginWindow window;
  // The second InitData argument is true here, and it shows as box 1010 being checked.
  window.InitData({{L"Bob", L"", 0, 0}, {L"carl", L"carl-pw", 1, 0}, {L"alice", L"alice-pw", 1, 0}}, true);
  auto* names = Control<QComboBox>(window, "1006");
  auto* password = Control<QLineEdit>(window, "1004");
  auto* remember = Control<QCheckBox>(window, "1005");
  // Sorted without regard to case; the newest ("Bob", not remembered) selected.
  EXPECT_EQ(Entries(names), (QStringList{"alice", "Bob", "carl"}));
  EXPECT_EQ(names->currentText(), "Bob");
  EXPECT_EQ(password->text(), "");
  EXPECT_FALSE(remember->isChecked());
  EXPECT_FALSE(Control<QCheckBox>(window, "1011")->isChecked());
  EXPECT_TRUE(Control<QCheckBox>(window, "1010")->isChecked());

  window.show();
  // Key presses need a shown window; each move of the selection reloads the password and remember
  // box from that user's record.
  QTest::keyClick(names, Qt::Key_Down);  // the user picks "carl"
  EXPECT_EQ(names->currentText(), "carl");
  EXPECT_EQ(password->text(), "carl-pw");
  EXPECT_TRUE(remember->isChecked());
  QTest::keyClick(names, Qt::Key_Up);  // and back to "Bob"
  EXPECT_EQ(password->text(), "");
  EXPECT_FALSE(remember->isChecked());
}

TEST_F(Windows, AutomaticLoginChecksAndLocksRememberUntilUnchecked) {
  LoginWindow window;
  window.show();
  auto* remember = Control<QCheckBox>(window, "1005");
  auto* autoLogin = Control<QCheckBox>(window, "1011");
  ASSERT_FALSE(remember->isChecked());
  // Checking automatic login forces remember on and disables it; unchecking enables it again but
  // leaves it checked.
  QTest::mouseClick(autoLogin, Qt::LeftButton);
  EXPECT_TRUE(autoLogin->isChecked());
  EXPECT_TRUE(remember->isChecked());
  EXPECT_FALSE(remember->isEnabled());
  QTest::mouseClick(autoLogin, Qt::LeftButton);
  EXPECT_FALSE(autoLogin->isChecked());
  EXPECT_TRUE(remember->isEnabled());
  EXPECT_TRUE(remember->isChecked());
}

TEST_F(Windows, TextsComeFromTheLanguageFileAndClosingAsksTheExitButton) {
  LoginWindow window;
  EXPECT_EQ(window.windowTitle(), "Kivasto");
  EXPECT_EQ(Control<QGroupBox>(window, "1000")->title(), "Sign in");
  EXPECT_EQ(Control<QCheckBox>(window, "1005")->text(), "Remember password");
  EXPECT_EQ(Control<QPushButton>(window, "1")->text(), "Sign in");
  EXPECT_TRUE(Control<QPushButton>(window, "1")->isDefault());

  // Escape and the close box each emit exitClicked instead of closing, so two signals arrive and
  // the window stays visible.
  QSignalSpy exits(&window, &LoginWindow::exitClicked);
  window.show();
  QTest::keyClick(&window, Qt::Key_Escape);
  window.close();
  EXPECT_EQ(exits.count(), 2);
  EXPECT_TRUE(window.isVisible()) << "the controller closes the window, not the close box";
}

TEST_F(Windows, SettingsSaveOnlyAnAddressTheUrlSplitterAccepts) {
  struct Case {
    const char* address;
    bool accepted;
  };
  // Only an address with the http scheme and a host passes; an empty string, another scheme, a
  // bare host and port or a scheme with no host are refused.
  const Case cases[] = {
      {"", false},        {"ftp://127.0.0.1:21", false},   {"127.0.0.1:18080", false},
      {"http://", false}, {"http://127.0.0.1:9999", true}, {"http://[::1]:8080/api", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // A fresh folder for each case, so every case starts from the default address with no file
    // left by another.
    test_support::TempDir folder("settings");
    std::vector<std::wstring> taken;
    // Saving goes through the real SaveServerURL so the test checks what reaches the file; `taken`
    // records each URL passed to its callback.
    auto save = [&](const std::wstring& url) {
      return state::SaveServerURL(folder.path(), url, [&](const std::wstring& u) { taken.push_back(u); });
    };
    std::vector<std::pair<app::MessageIcon, QString>> messages;
    auto record = [&](app::MessageIcon icon, const QString& text) { messages.emplace_back(icon, text); };
    app::gui::SettingsDialog dialog(L"http://127.0.0.1:18080", save, record);
    EXPECT_EQ(dialog.windowTitle(), "Settings");
    dialog.show();
    auto* address = Control<QLineEdit>(dialog, "1009");
    address->setText(QString::fromUtf8(c.address));
    QTest::mouseClick(Control<QPushButton>(dialog, "1"), Qt::LeftButton);

    // Exactly one message in either case: information after a save, an error when the address is
    // refused.
    ASSERT_EQ(messages.size(), 1u);
    const std::wstring saved = state::LoadServerURL(folder.path(), [](const std::wstring&) {});
    if (c.accepted) {
      EXPECT_EQ(messages[0].first, app::MessageIcon::Information);
      EXPECT_EQ(messages[0].second, "The server address has been saved.");
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      EXPECT_FALSE(dialog.isVisible());
      EXPECT_EQ(taken, std::vector<std::wstring>{QString::fromUtf8(c.address).toStdWString()});
      EXPECT_EQ(saved, QString::fromUtf8(c.address).toStdWString());
      EXPECT_EQ(dialog.serverUrl(), saved);
    } else {
      EXPECT_EQ(messages[0].first, app::MessageIcon::Error);
      EXPECT_TRUE(messages[0].second.startsWith("Please enter a valid server address"))
          << messages[0].second.toStdString();
      EXPECT_TRUE(dialog.isVisible());
      EXPECT_TRUE(taken.empty());
      // A refused address writes nothing, so loading falls back to the default and the dialog
      // keeps its starting URL.
      EXPECT_EQ(saved, state::kDefaultServerUrl);
      EXPECT_EQ(dialog.serverUrl(), L"http://127.0.0.1:18080");
    }
  }
}

TEST_F(Windows, SettingsClosedWithEscapeSaveNothing) {
  test_support::TempDir folder("settings");
  int saves = 0;
  app::gui::SettingsDialog dialog(
      L"http://127.0.0.1:18080", [&](const std::wstring&) { return ++saves; }, [](app::MessageIcon, const QString&) {});
  dialog.show();
  Control<QLineEdit>(dialog, "1009")->setText("http://127.0.0.1:1");
  // Escape rejects the dialog before any save, so the counting callback is never called.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(saves, 0);
}

TEST_F(Windows, TrayMenuOffersAboutSettingsLogoutExitInThatOrder) {
  app::gui::TrayIcon tray;
  QStringList ids;
  QStringList texts;
  for (QAction* action : tray.menu().actions()) {
    ids << action->objectName();
    texts << action->text();
  }
  // Actions are checked by object name and text in menu order, so index 2 below is Sign out.
  EXPECT_EQ(ids, (QStringList{"32773", "32774", "32776", "32775"}));
  EXPECT_EQ(texts, (QStringList{"About", "Settings", "Sign out", "Exit"}));

  QSignalSpy logout(&tray, &app::gui::TrayIcon::logoutChosen);
  QSignalSpy exit(&tray, &app::gui::TrayIcon::exitChosen);
  tray.menu().actions()[2]->trigger();
  EXPECT_EQ(logout.count(), 1);
  EXPECT_EQ(exit.count(), 0);
  // Offscreen there is no tray: Show says so and the balloon still goes out.
  EXPECT_FALSE(tray.Show());
  EXPECT_FALSE(tray.visible());
}

// A login takes seconds when the platform is slow: it runs beside the
// window, which keeps handling events with its login button disabled.
TEST_F(Windows, TheWindowKeepsHandlingEventsWhileASlowLoginRuns) {
  app_test::BridgeFolder folder;
  app_test::DemoSim sim;
  // The process log goes into the test folder so the app's steps can be awaited by searching its
  // text.
  cbl::ProcessLog().limit(folder.file("Log/service.log"), 64 << 20, 2, cbl::CLogFileBase::FLAG_FILE);
  std::ofstream(folder.file("sevconf.ini")) << "[SERVER]\nSERVER_URL=" << sim.baseUrl() << "\n";
  // The fault makes the simulator hold back the next request on any path for two seconds, long
  // enough that a login blocking the event loop would show.
  sim.Post("/sim/faults", R"({"path":"*","kind":"delay","delayMs":2000,"count":1})");
  state::SystemMachineKeySource keys;
  state::UserStore store(state::FileIn(folder.path(), state::kUserDatabaseFile), keys);
  // Polling alone would not let queued Qt events run, so each check first processes pending
  // events.
  const auto pumpUntil = [](const std::function<bool()>& condition) {
    return test_support::PollUntil([&] {
      QCoreApplication::processEvents();
      return condition();
    });
  };
  {
    app::gui::WindowApp app(folder.path(), store);
    LoginWindow& window = app.window();
    app.Start();
    // The initData! line is awaited before typing, so the test does not race the window's own
    // setup.
    ASSERT_TRUE(pumpUntil([&] { return folder.log().find("initData!") != std::string::npos; }));
    Control<QComboBox>(window, "1006")->setEditText("demo");
    Control<QLineEdit>(window, "1004")->setText("demo123");
    auto* login = Control<QPushButton>(window, "1");
    QTest::mouseClick(login, Qt::LeftButton);

    // The click has returned while the platform still holds the login back.
    EXPECT_FALSE(login->isEnabled());
    bool handled = false;
    // A zero-delay timer fires only when the event loop runs, so `handled` proves that events are
    // processed while the login is pending.
    QTimer::singleShot(0, &window, [&] { handled = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(handled);
    // The delayed request has not been answered yet, so the success line must still be absent.
    EXPECT_EQ(folder.log().find("SERVICE_HANDLE_SUCCESS"), std::string::npos);

    // Done: no tray offscreen, so the window is minimised, not hidden.
    ASSERT_TRUE(pumpUntil([&] { return login->isEnabled(); }));
    EXPECT_NE(folder.log().find("SERVICE_HANDLE_SUCCESS"), std::string::npos);
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(window.isVisible());
    // Exit is requested and the scope ends only after the exit line is logged, so the app object
    // is destroyed after its shutdown has finished.
    app.RequestExit();
    ASSERT_TRUE(pumpUntil([&] { return folder.log().find("ExitHandle success!") != std::string::npos; }));
  }
  EXPECT_NE(folder.log().find("balloon: "), std::string::npos) << "balloons reach the log without a tray";
}

}  // namespace
