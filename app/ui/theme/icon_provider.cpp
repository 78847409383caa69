/*
 * Turns an icon address into a tinted image. requestImage splits the id and settles the size, then
 * Render checks the parts, rasterises the SVG and recolours it. Each failure ends in a null image,
 * which requestImage logs.
 */
#include "app/ui/theme/icon_provider.h"

#include <QDebug>
#include <QFile>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>

namespace kavora {
namespace {

constexpr int kDefaultSize = 24;

// Set names are lower case letters, digits, '_' and '-': nothing that could leave the
// icons folder.
bool ValidName(const QString& name) {
  // A hyphen passes only in a final "-fill": "home-fill" matches, "a-b" does not.
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9_]+(-fill)?$"));
  return pattern.match(name).hasMatch();
}

}  // namespace

QImage IconProvider::Render(const QString& name, const QColor& colour, QSize size) {
  if (!ValidName(name) || !colour.isValid() || size.isEmpty()) return QImage();
  QFile file(QStringLiteral(":/kavora/ui/icons/") + name + QStringLiteral(".svg"));
  if (!file.open(QIODevice::ReadOnly)) return QImage();
  QSvgRenderer renderer(file.readAll());
  if (!renderer.isValid()) return QImage();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels; leftover alpha would be painted as part of the icon.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  // The set draws in black; keep its shape as coverage and paint the colour through it.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // SourceIn multiplies the colour by the alpha already there: a half-covered edge stays half
  // transparent, an empty pixel stays empty.
  painter.fillRect(image.rect(), colour);
  painter.end();
  return image;
}

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requested) {
  const qsizetype slash = id.indexOf(QLatin1Char('/'));
  const QString name = slash < 0 ? id : id.left(slash);
  const QColor colour =
      slash < 0 ? QColor(Qt::black) : QColor::fromString(QLatin1Char('#') + id.mid(slash + 1));
  QSize target = requested;
  // A missing side copies the other: (18, 0) gives 18x18, (0, 32) gives 32x32 and (0, 0) the
  // default 24x24. Width is settled first because height may copy it.
  if (target.width() <= 0) target.setWidth(target.height() > 0 ? target.height() : kDefaultSize);
  if (target.height() <= 0) target.setHeight(target.width());
  const QImage image = Render(name, colour, target);
  if (image.isNull()) qWarning().noquote() << "[ui] no icon" << id;
  if (size != nullptr) *size = image.size();
  return image;
}

}  // namespace kavora
