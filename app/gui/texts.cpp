/*
 * Supplies the pieces the windows share: language lookups converted to QString, and a pass that
 * applies a language section to a window's named controls. It also draws the program icon in code
 * and caches it, and provides the default message sink, which shows a modal QMessageBox.
 */
#include "app/gui/texts.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

#include "platform/lang/lang.h"

namespace app::gui {

QString LanguageString(const wchar_t* key) {
  return QString::fromWCharArray(platform::lang::LA_GetString(key));
}

void TranslateWidgets(QWidget* root, const std::string& section) {
  for (const auto& [id, text] : platform::lang::LA_SectionStrings(section)) {
    const QString value = ToQString(text);
    if (id == "caption") {
      root->setWindowTitle(value);
      continue;
    }
    const QString name = QString::fromStdString(id);
    // Every child with that object name gets the text: buttons and labels through setText, group
    // boxes as their title. Other widget kinds with a matching name are left alone.
    for (QWidget* control : root->findChildren<QWidget*>(name)) {
      if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(value);
      } else if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(value);
      } else if (auto* group = qobject_cast<QGroupBox*>(control)) {
        group->setTitle(value);
      }
    }
  }
}

namespace {

// A rounded blue tile with a white tag and three rising bars: the bridge from
// tagged cloud points to OPC items.
QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Every coordinate is a fraction of the side, so one drawing serves every size.
  const qreal s = size;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x1f, 0x6f, 0xb5));
  painter.drawRoundedRect(QRectF(0.04 * s, 0.04 * s, 0.92 * s, 0.92 * s), 0.18 * s, 0.18 * s);
  QPainterPath tag;
  tag.moveTo(0.18 * s, 0.22 * s);
  tag.lineTo(0.55 * s, 0.22 * s);
  tag.lineTo(0.72 * s, 0.38 * s);
  tag.lineTo(0.55 * s, 0.54 * s);
  tag.lineTo(0.18 * s, 0.54 * s);
  tag.closeSubpath();
  painter.setBrush(Qt::white);
  painter.drawPath(tag);
  painter.setBrush(QColor(0x1f, 0x6f, 0xb5));
  painter.drawEllipse(QPointF(0.56 * s, 0.38 * s), 0.045 * s, 0.045 * s);
  painter.setBrush(QColor(0xff, 0xc1, 0x07));
  const qreal bar = 0.14 * s;
  for (int i = 0; i < 3; ++i) {
    const qreal height = (0.12 + 0.08 * i) * s;
    // Each bar is 0.14 of the side wide, with 0.06 gaps, and is 0.08 taller than the one before,
    // all standing on 0.84. At 100 px the third bar is 28 px tall and spans x 62 to 76.
    painter.drawRect(QRectF(0.22 * s + i * (bar + 0.06 * s), 0.84 * s - height, bar, height));
  }
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  // A function-local static, initialised once and thread-safely by C++, so later calls return the
  // same icon without drawing again.
  static const QIcon icon = [] {
    QIcon made;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) made.addPixmap(DrawIcon(size));
    return made;
  }();
  return icon;
}

MessageSink MessageBoxSink(QWidget* parent) {
  return [parent](MessageIcon icon, const QString& text) {
    QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QStringLiteral("Tagwell"), text, QMessageBox::Ok, parent);
    box.exec();
  };
}

}  // namespace app::gui
