#include "gui/Pictures.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <array>

// Resources of a static library are registered by hand; this must be outside any namespace.
static void RegisterPictures() {
  Q_INIT_RESOURCE(tarnwatch);
}

namespace tw::Pictures {
namespace {

void EnsureRegistered() {
  static const bool registered = [] {
    RegisterPictures();
    return true;
  }();
  (void)registered;
}

// `alsoSelected`: the same picture in the selected mode too, where a view would otherwise
// tint it with the selection colour.
QIcon IconAt(const QString& path, int size, bool alsoSelected = false) {
  QIcon icon;
  for (qreal ratio : {1.0, 2.0}) {
    QPixmap pixmap = Render(path, size, size, ratio);
    if (pixmap.isNull()) continue;
    icon.addPixmap(pixmap);
    if (alsoSelected) icon.addPixmap(pixmap, QIcon::Selected);
  }
  return icon;
}

}  // namespace

QString ToolbarImagePath(int number) {
  static const std::array<const char*, kToolbarImageCount> names = {
      "block",           "block-on", "record", "record-on", "rules",  "clear",
      "listing-stopped", "listing",  "help",   "wizard",    "details"};
  if (number < 0 || number >= kToolbarImageCount) return {};
  return QStringLiteral(":/toolbar/%1.svg").arg(names[static_cast<std::size_t>(number)]);
}

QIcon ToolbarImage(int number) {
  return IconAt(ToolbarImagePath(number), 48);
}

QIcon StateImage(int number) {
  if (number < 1 || number > 8) return {};
  // The disc's colour is the line's state, on a selected line too.
  return IconAt(QStringLiteral(":/state/state%1.svg").arg(number), 16, true);
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    icon.addPixmap(Render(QStringLiteral(":/tarnwatch.svg"), size, size));
  }
  return icon;
}

QPixmap Render(const QString& path, int width, int height, qreal pixelRatio) {
  EnsureRegistered();
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  QPixmap pixmap(QSize(width, height) * pixelRatio);
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
  }
  pixmap.setDevicePixelRatio(pixelRatio);
  return pixmap;
}

}  // namespace tw::Pictures
