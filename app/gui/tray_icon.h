// The notification-area icon: tooltip "ZARNO Tagwell", balloons, and the
// right-click menu About, Settings, Logout, Exit (actions named by their
// command ids "32773", "32774", "32776", "32775").
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace app::gui {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  explicit TrayIcon(QObject* parent = nullptr);

  // Shows the icon; false when the desktop has no tray to show it in.
  bool Show();
  void Hide();
  bool visible() const { return m_icon.isVisible(); }
  // On the icon when it shows; otherwise a desktop notification. Always logged.
  void Balloon(const QString& title, const QString& text, int timeoutMs);

  QMenu& menu() { return m_menu; }

 signals:
  void aboutChosen();
  void settingsChosen();
  void logoutChosen();
  void exitChosen();
  void doubleClicked();

 private:
  QMenu m_menu;
  QSystemTrayIcon m_icon;
};

}  // namespace app::gui
