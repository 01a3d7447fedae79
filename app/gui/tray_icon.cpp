/*
 * Wraps a QSystemTrayIcon and its context menu and turns menu choices and double clicks into
 * signals for the owner. Balloons are cut to the lengths below and logged. They then go to the
 * tray icon when it is visible, and otherwise to the desktop notification service over the session
 * D-Bus.
 */
#include "app/gui/tray_icon.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include "app/gui/texts.h"
#include "cbl/process_log.h"
#include "platform/lang/lang.h"

namespace app::gui {
namespace {

// Text and title are cut where a balloon's record would cut them.
constexpr int kMaxBalloonText = 255;
constexpr int kMaxBalloonTitle = 63;

// Through the desktop's notification service, for desktops without a tray.
void DesktopNotification(const QString& title, const QString& text, int timeoutMs) {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // The arguments follow the freedesktop Notify call: application name, replaces-id 0 for a new
  // notification, icon name, summary, body, no actions, no hints, and the expiry in milliseconds.
  call << QStringLiteral("Tagwell") << 0u << QStringLiteral("dialog-information") << title << text << QStringList()
       << QVariantMap() << timeoutMs;
  // NoBlock sends the call without waiting for a reply, so a slow or absent notification service
  // does not hold up the Qt thread.
  QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

}  // namespace

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  struct Item {
    const char* id;
    const char* text;
    void (TrayIcon::*chosen)();
  };
  const Item items[] = {{"32773", "关于", &TrayIcon::aboutChosen},
                        {"32774", "设置", &TrayIcon::settingsChosen},
                        {"32776", "注销", &TrayIcon::logoutChosen},
                        {"32775", "退出", &TrayIcon::exitChosen}};
  // Menu texts come from the LoginDialog section, keyed by command id; an id that the section
  // lacks keeps the built-in text.
  const auto texts = platform::lang::LA_SectionStrings("LoginDialog");
  for (const Item& item : items) {
    const auto translated = texts.find(item.id);
    const QString text = translated != texts.end() ? ToQString(translated->second) : QString::fromUtf8(item.text);
    QAction* action = m_menu.addAction(text);
    action->setObjectName(QString::fromLatin1(item.id));
    connect(action, &QAction::triggered, this, item.chosen);
  }
  m_icon.setIcon(ProgramIcon());
  m_icon.setToolTip(QStringLiteral("ZARNO Tagwell"));
  m_icon.setContextMenu(&m_menu);
  connect(&m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a double click is forwarded; Qt handles the context menu itself.
    if (reason == QSystemTrayIcon::DoubleClick) emit doubleClicked();
  });
}

bool TrayIcon::Show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    cbl::WriteLog(1, "%s", "no system tray: the window is minimised instead");
    return false;
  }
  m_icon.show();
  return true;
}

void TrayIcon::Hide() {
  m_icon.hide();
}

void TrayIcon::Balloon(const QString& title, const QString& text, int timeoutMs) {
  const QString shortTitle = title.left(kMaxBalloonTitle);
  const QString shortText = text.left(kMaxBalloonText);
  cbl::WriteLog(0, "balloon: %s: %s", shortTitle.toUtf8().constData(), shortText.toUtf8().constData());
  if (m_icon.isVisible()) {
    m_icon.showMessage(shortTitle, shortText, QSystemTrayIcon::Information, timeoutMs);
  } else {
    DesktopNotification(shortTitle, shortText, timeoutMs);
  }
}

}  // namespace app::gui
