// The settings window: the platform address. Confirming checks the address,
// saves it and keeps the window open when it is not a usable http:// URL.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "app/gui/texts.h"

class QLineEdit;

namespace app::gui {

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // `save` stores an address and takes it into use (state::SaveServerURL
  // with the controller's address as sink); non-zero when the file was written.
  using Saver = std::function<int(const std::wstring& url)>;

  SettingsDialog(const std::wstring& serverUrl, Saver save, MessageSink messages, QWidget* parent = nullptr);

  std::wstring serverUrl() const { return m_serverUrl; }

  // The confirm button: accepted when the address was usable (saved or not).
  void Confirm();

 private:
  QLineEdit* m_address;
  std::wstring m_serverUrl;
  Saver m_save;
  MessageSink m_messages;
};

// About: the program's name, version and release date.
class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace app::gui
