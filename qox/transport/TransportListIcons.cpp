/*
 * Paints the transport list's pictures at run time instead of loading image files.
 * TransportLineIconImage maps a line-icon index to a 24-pixel arrow in the upload or download
 * colour, with two extra side strokes for an accelerated transfer. TransportSortIconImage paints
 * the header's 16-pixel sort triangle. Each picture is drawn anew on every call into a transparent
 * pixmap, so anything outside the shape shows the background beneath it.
 */
#include "qox/transport/TransportListIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

const QColor kUploadColor(56, 160, 88);
const QColor kDownloadColor(24, 88, 160);

// An arrow filling the square of side s, pointing up or down.
QPainterPath Arrow(double s, bool up) {
  // Fractions of the side: for s = 24 an up arrow has its tip at y 1.92, its shoulders at y 12 and
  // the shaft's end at y 22.08; a down arrow mirrors this vertically.
  const double tip = up ? s * 0.08 : s * 0.92;
  const double base = s * 0.5;
  const double end = up ? s * 0.92 : s * 0.08;
  QPainterPath p;
  p.moveTo(s * 0.5, tip);
  // The head spans 10 % to 90 % of the width and the shaft 34 % to 66 %; for s = 24 that is x 2.4
  // to 21.6 and x 8.16 to 15.84.
  p.lineTo(s * 0.9, base);
  p.lineTo(s * 0.66, base);
  p.lineTo(s * 0.66, end);
  p.lineTo(s * 0.34, end);
  p.lineTo(s * 0.34, base);
  p.lineTo(s * 0.1, base);
  p.closeSubpath();
  return p;
}

QIcon Painted(int size, const QColor& color, bool up, bool accelerated) {
  QPixmap pixmap(size, size);
  // Transparent first: a new QPixmap's contents are undefined, and the arrow covers only part of
  // the square.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The outline is the fill colour darkened by a factor of 1.4, so both arrows keep an edge on a
  // background close to their own colour.
  p.setPen(QPen(color.darker(140), 1));
  p.setBrush(color);
  p.drawPath(Arrow(size, up));
  if (accelerated) {
    // Two speed strokes beside the arrow.
    p.setPen(QPen(QColor(232, 160, 32), 2));
    p.drawLine(QPointF(size * 0.04, size * 0.3), QPointF(size * 0.04, size * 0.7));
    p.drawLine(QPointF(size * 0.96, size * 0.3), QPointF(size * 0.96, size * 0.7));
  }
  // The painter is ended before the pixmap is wrapped in the icon, so every stroke has been
  // written to the pixmap.
  p.end();
  return QIcon(pixmap);
}

}  // namespace

QIcon TransportLineIconImage(int index) {
  constexpr int kSize = 24;
  switch (index) {
    case kLineIconUpload:
      return Painted(kSize, kUploadColor, true, false);
    case kLineIconDownload:
      return Painted(kSize, kDownloadColor, false, false);
    case kLineIconAcceleratedUpload:
      return Painted(kSize, kUploadColor, true, true);
    case kLineIconAcceleratedDownload:
      return Painted(kSize, kDownloadColor, false, true);
    // Indexes 0 and 2, and any index outside the enum, give an empty icon, for which the delegate
    // then sets no decoration.
    default:
      return QIcon();
  }
}

QIcon TransportSortIconImage(bool ascending) {
  constexpr int kSize = 16;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(96, 96, 96));
  QPolygonF triangle;
  if (ascending) {
    // Apex at the top for ascending; the descending triangle has its apex at the bottom.
    triangle << QPointF(8, 4) << QPointF(13, 11) << QPointF(3, 11);
  } else {
    triangle << QPointF(3, 5) << QPointF(13, 5) << QPointF(8, 12);
  }
  p.drawPolygon(triangle);
  p.end();
  return QIcon(pixmap);
}
