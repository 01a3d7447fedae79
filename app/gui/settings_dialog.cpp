/*
 * Builds the settings and about dialogs in code, naming controls by id so TranslateWidgets can
 * replace their texts from the "Setting" and "AboutDialog" sections. The settings dialog keeps the
 * address it was given until Confirm accepts a new one. After exec returns Accepted, the owner
 * reads the address back through serverUrl.
 */
#include "app/gui/settings_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "cloud/http_url.h"
#include "state/server_config.h"

namespace app::gui {

SettingsDialog::SettingsDialog(const std::wstring& serverUrl, Saver save, MessageSink messages, QWidget* parent)
    : QDialog(parent), m_serverUrl(serverUrl), m_save(std::move(save)), m_messages(std::move(messages)) {
  setObjectName(QStringLiteral("132"));
  setWindowTitle(QStringLiteral("设置"));
  auto* group = new QGroupBox(QStringLiteral("服务器地址配置"));
  group->setObjectName(QStringLiteral("1007"));
  auto* label = new QLabel(QStringLiteral("服务器地址："));
  label->setObjectName(QStringLiteral("1008"));
  m_address = new QLineEdit(ToQString(serverUrl));
  m_address->setObjectName(QStringLiteral("1009"));
  // The field holds at most state::kMaxServerUrlLength characters.
  m_address->setMaxLength(static_cast<int>(state::kMaxServerUrlLength));
  auto* hint = new QLabel(QStringLiteral("配置完后请手动重启程序"));
  hint->setObjectName(QStringLiteral("1016"));
  auto* confirm = new QPushButton(QStringLiteral("确定"));
  confirm->setObjectName(QStringLiteral("1"));
  confirm->setDefault(true);

  auto* fields = new QGridLayout(group);
  fields->addWidget(label, 0, 0);
  fields->addWidget(m_address, 0, 1);
  fields->addWidget(hint, 1, 0, 1, 2);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(confirm);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  layout->addLayout(buttons);
  setMinimumWidth(420);

  TranslateWidgets(this, "Setting");
  connect(confirm, &QPushButton::clicked, this, &SettingsDialog::Confirm);
}

void SettingsDialog::Confirm() {
  const std::wstring address = m_address->text().toStdWString();
  std::wstring host;
  std::wstring path;
  int port = 0;
  // An empty address, or one that will not split into host, port and path, shows MSG_2000 and
  // returns without accepting. The dialog stays open for another try and m_serverUrl keeps its old
  // value.
  if (address.empty() || !cloud::SplitHttpUrl(address, host, port, path)) {
    m_messages(MessageIcon::Error, LanguageString(L"MSG_2000"));
    return;
  }
  m_serverUrl = address;
  // The address is taken once it has parsed. A non-zero save only adds the MSG_2001 notice, and a
  // zero save still accepts the dialog.
  if (m_save(address) != 0) m_messages(MessageIcon::Information, LanguageString(L"MSG_2001"));
  accept();
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("134"));
  setWindowTitle(QStringLiteral("关于Kivasto"));
  auto* icon = new QLabel;
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  auto* text = new QVBoxLayout;
  // These lines carry no object names, so the AboutDialog section can change only the caption and
  // the named button, not these texts.
  for (const char* line : {"Kivasto V1.0.1", "Release Date : 2018/10/27", "OPC DA bridge for Debian 12 (x86-64)"}) {
    text->addWidget(new QLabel(QString::fromUtf8(line)));
  }
  auto* confirm = new QPushButton(QStringLiteral("确定"));
  confirm->setObjectName(QStringLiteral("1"));
  confirm->setDefault(true);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(text);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(confirm);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
  TranslateWidgets(this, "AboutDialog");
  connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace app::gui
