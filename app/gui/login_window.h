// The login window: user name (with the remembered users), password, the
// remember / start-at-boot / automatic-login boxes, and the buttons to log
// in, to exit and to the settings. Controls carry their ids as object names
// ("1006" the user-name box, "1004" the password, ...).
//
// The window only holds and shows; what the buttons do is wired by its owner
// (app/gui/window_app.h) through the signals.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "app/session_controller.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace app::gui {

class LoginWindow : public QDialog {
  Q_OBJECT

 public:
  explicit LoginWindow(QWidget* parent = nullptr);

  // Fills the user list and the boxes from the remembered users (newest
  // first) and sets the start-at-boot box.
  void InitData(const std::vector<state::UserRecord>& users, bool startAtBoot);
  // What the window holds now.
  LoginForm Form() const;
  // Disables the login button (and shows a busy cursor) while a login runs.
  void SetBusy(bool busy);
  void FocusControl(Control control);

  const std::wstring& serverUrl() const { return m_serverUrl; }
  void setServerUrl(const std::wstring& url) { m_serverUrl = url; }

 signals:
  void loginClicked();
  void exitClicked();
  void settingsClicked();

 protected:
  // The close box and Escape come to the exit button.
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnUserSelected(int index);
  void OnAutoLoginClicked(bool checked);
  // Inserts `name` keeping the list sorted, as the user-name box does.
  void AddSorted(const QString& name);
  void SelectName(const QString& name);

  QComboBox* m_userName;
  QLineEdit* m_password;
  QCheckBox* m_remember;
  QCheckBox* m_startAtBoot;
  QCheckBox* m_autoLogin;
  QPushButton* m_login;
  std::vector<state::UserRecord> m_users;
  std::wstring m_serverUrl;
};

}  // namespace app::gui
