// Texts and the program icon for the windows: the language library's
// sections applied to a window's controls, and wide-text conversion.
#pragma once

#include <QIcon>
#include <QString>
#include <functional>
#include <string>

#include "app/frontend.h"

class QWidget;

namespace app::gui {

inline QString ToQString(const std::wstring& text) {
  return QString::fromStdWString(text);
}

// The language string `key` ("MSG_2000") as shown to the user.
QString LanguageString(const wchar_t* key);

// Replaces the texts of `root`'s controls (found by their object name, the
// control id) and, under the key "caption", its title with the texts of the
// language section `section`. Controls the section does not name keep theirs.
void TranslateWidgets(QWidget* root, const std::string& section);

// The program's icon, drawn in the sizes desktops ask for (16 to 256).
QIcon ProgramIcon();

// Shows a message box owned by a window; tests replace it with a recorder.
using MessageSink = std::function<void(MessageIcon icon, const QString& text)>;
// A modal QMessageBox over `parent` with the program's name as title.
MessageSink MessageBoxSink(QWidget* parent);

}  // namespace app::gui
