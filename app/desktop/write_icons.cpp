// Build step: writes the program icon as PNG files in the sizes desktops ask
// for, FOLDER/<n>x<n>/apps/tagwell.png, for `cmake --install`.
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>

#include "app/gui/texts.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tagwell-write-icons FOLDER\n", stderr);
    return 64;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString sub = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
    const QString file = sub + QStringLiteral("/tagwell.png");
    if (!QDir().mkpath(sub) || !app::gui::ProgramIcon().pixmap(size, size).save(file, "PNG")) {
      std::fprintf(stderr, "tagwell-write-icons: cannot write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
