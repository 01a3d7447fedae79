/*
 * Builds the login dialog in code and names each control by its id, so TranslateWidgets can
 * replace the built-in texts with those of the language section; the buttons are forwarded as
 * signals. InitData copies the remembered users into m_users, and OnUserSelected later searches
 * that copy to refill the password and remember box when a name is picked. Form reads the controls
 * back. reject and closeEvent turn every way of closing into exitClicked, so only the owner
 * decides whether the window goes.
 */
#include "app/gui/login_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/gui/texts.h"

namespace app::gui {
namespace {

// Sets the object name and returns the same widget, so a control can be created, named and stored
// in one expression.
template <typename Widget>
Widget* Named(Widget* widget, const char* id) {
  widget->setObjectName(QString::fromLatin1(id));
  return widget;
}

}  // namespace

LoginWindow::LoginWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Kivasto"));
  setWindowIcon(ProgramIcon());
  setObjectName(QStringLiteral("102"));

  auto* group = Named(new QGroupBox(QStringLiteral("用户登录")), "1000");
  m_userName = Named(new QComboBox, "1006");
  m_userName->setEditable(true);
  m_userName->setInsertPolicy(QComboBox::NoInsert);
  m_password = Named(new QLineEdit, "1004");
  m_password->setEchoMode(QLineEdit::Password);
  m_remember = Named(new QCheckBox(QStringLiteral("记住密码")), "1005");
  auto* settings = Named(new QPushButton(QStringLiteral("配置")), "1015");
  m_startAtBoot = Named(new QCheckBox(QStringLiteral("开机启动")), "1010");
  m_autoLogin = Named(new QCheckBox(QStringLiteral("自动登录")), "1011");
  m_login = Named(new QPushButton(QStringLiteral("登录")), "1");
  m_login->setDefault(true);
  auto* exit = Named(new QPushButton(QStringLiteral("退出")), "2");
  exit->setAutoDefault(false);
  settings->setAutoDefault(false);

  auto* fields = new QGridLayout(group);
  fields->addWidget(Named(new QLabel(QStringLiteral("用户名：")), "1001"), 0, 0);
  fields->addWidget(m_userName, 0, 1);
  fields->addWidget(Named(new QLabel(QStringLiteral("密   码：")), "1002"), 1, 0);
  fields->addWidget(m_password, 1, 1);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(m_remember);
  boxes->addStretch();
  boxes->addWidget(settings);
  fields->addLayout(boxes, 2, 0, 1, 2);
  auto* moreBoxes = new QHBoxLayout;
  moreBoxes->addWidget(m_startAtBoot);
  moreBoxes->addWidget(m_autoLogin);
  fields->addLayout(moreBoxes, 3, 0, 1, 2);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_login);
  buttons->addWidget(exit);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
  setMinimumWidth(320);

  // Must run after every control is created and named, because it finds the controls by object
  // name.
  TranslateWidgets(this, "LoginDialog");

  connect(m_userName, &QComboBox::activated, this, &LoginWindow::OnUserSelected);
  connect(m_autoLogin, &QCheckBox::clicked, this, &LoginWindow::OnAutoLoginClicked);
  connect(m_login, &QPushButton::clicked, this, &LoginWindow::loginClicked);
  connect(exit, &QPushButton::clicked, this, &LoginWindow::exitClicked);
  connect(settings, &QPushButton::clicked, this, &LoginWindow::settingsClicked);
}

void LoginWindow::AddSorted(const QString& name) {
  // A name that is already in the list, matched exactly and with case, is skipped, so each name
  // appears once.
  if (m_userName->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0) return;
  int at = 0;
  while (at < m_userName->count() && QString::compare(m_userName->itemText(at), name, Qt::CaseInsensitive) <= 0) ++at;
  m_userName->insertItem(at, name);
}

void LoginWindow::SelectName(const QString& name) {
  const int index = m_userName->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) m_userName->setCurrentIndex(index);
}

void LoginWindow::InitData(const std::vector<state::UserRecord>& users, bool startAtBoot) {
  m_users = users;
  // The first record selects its name and fills the password only when it remembers it. Any later
  // record with login set overrides the name, password and boxes, so the last such record wins.
  bool first = true;
  for (const state::UserRecord& user : users) {
    const QString name = ToQString(user.name);
    AddSorted(name);
    if (first) {
      SelectName(name);
      if (user.remember == 1) {
        m_password->setText(ToQString(user.password));
        m_remember->setChecked(true);
      }
      first = false;
    }
    if (user.login == 1) {
      SelectName(name);
      m_password->setText(ToQString(user.password));
      m_remember->setChecked(user.remember == 1);
      m_autoLogin->setChecked(true);
    }
  }
  m_startAtBoot->setChecked(startAtBoot);
}

// Looks the name up in m_users by exact wide-string match and takes the first match; a name that
// is not found leaves the password field as it was.
void LoginWindow::OnUserSelected(int index) {
  const std::wstring name = m_userName->itemText(index).toStdWString();
  for (const state::UserRecord& user : m_users) {
    if (user.name == name) {
      m_password->setText(ToQString(user.password));
      m_remember->setChecked(user.remember == 1);
      return;
    }
  }
}

void LoginWindow::OnAutoLoginClicked(bool checked) {
  // Automatic login needs the password remembered, so the remember box is forced on and locked
  // while automatic login is checked.
  if (checked) {
    m_remember->setChecked(true);
    m_remember->setEnabled(false);
  } else {
    m_remember->setEnabled(true);
  }
}

LoginForm LoginWindow::Form() const {
  LoginForm form;
  form.userName = m_userName->currentText().toStdWString();
  form.password = m_password->text().toStdWString();
  form.remember = m_remember->isChecked();
  form.startAtBoot = m_startAtBoot->isChecked();
  form.autoLogin = m_autoLogin->isChecked();
  return form;
}

void LoginWindow::SetBusy(bool busy) {
  m_login->setEnabled(!busy);
  if (busy) {
    // Qt stacks override cursors, so each SetBusy(true) needs exactly one SetBusy(false) to bring
    // the cursor back.
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void LoginWindow::FocusControl(Control control) {
  if (control == Control::Password) {
    m_password->setFocus();
    m_password->selectAll();
  } else {
    m_userName->setFocus();
    m_userName->lineEdit()->selectAll();
  }
}

void LoginWindow::reject() {
  emit exitClicked();
}

void LoginWindow::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open; the owner closes it through exitClicked if it
  // decides to.
  event->ignore();
  emit exitClicked();
}

}  // namespace app::gui
