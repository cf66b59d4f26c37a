/*
 * Paints the product's pictures at run time with QPainter. PaintIcon draws a blue rounded square
 * with a white up arrow and a light green down arrow into any rectangle it is given;
 * QoxProductIcon calls it once per pixmap size, and QoxSplashPicture calls it once beside the
 * title text on a gradient.
 */
#include "qox/QoxIcons.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kBlue(24, 88, 160);
const QColor kGreen(56, 160, 88);

// An arrow in the square (x, y, s) pointing up or down.
QPainterPath Arrow(double x, double y, double w, double h, bool up) {
  // Traced for up: the tip sits at y, the shoulders at y + 0.45h, and the shaft runs between 0.3w
  // and 0.7w down to y + h; for down the same points mirror around the middle.
  QPainterPath p;
  const double tip = up ? y : y + h;
  const double base = up ? y + h * 0.45 : y + h * 0.55;
  const double end = up ? y + h : y;
  p.moveTo(x + w * 0.5, tip);
  p.lineTo(x + w, base);
  p.lineTo(x + w * 0.7, base);
  p.lineTo(x + w * 0.7, end);
  p.lineTo(x + w * 0.3, end);
  p.lineTo(x + w * 0.3, base);
  p.lineTo(x, base);
  p.closeSubpath();
  return p;
}

void PaintIcon(QPainter& p, const QRectF& r) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawRoundedRect(r, r.width() / 6.0, r.height() / 6.0);
  // Only the width scales both axes, so the rectangle is taken as square; at 48 px each arrow is
  // 16.32 wide, spanning x 5.76 to 22.08 and 25.92 to 42.24.
  const double s = r.width();
  p.setBrush(Qt::white);
  p.drawPath(Arrow(r.x() + s * 0.12, r.y() + s * 0.15, s * 0.34, s * 0.7, true));
  p.setBrush(kGreen.lighter(150));
  p.drawPath(Arrow(r.x() + s * 0.54, r.y() + s * 0.15, s * 0.34, s * 0.7, false));
}

}  // namespace

QIcon QoxProductIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    PaintIcon(p, QRectF(0, 0, size, size));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QPixmap QoxSplashPicture(qreal devicePixelRatio) {
  constexpr int kWidth = 400;
  constexpr int kHeight = 200;
  // A non-positive ratio falls back to 1; at 1.5 the pixmap is 600 x 300 device pixels while the
  // painter still draws in the 400 x 200 space.
  const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // Device pixels; the painter draws in device-independent ones.
  QPixmap pixmap(qRound(kWidth * ratio), qRound(kHeight * ratio));
  pixmap.setDevicePixelRatio(ratio);
  QPainter p(&pixmap);
  QLinearGradient background(0, 0, 0, kHeight);
  background.setColorAt(0, QColor(236, 242, 250));
  background.setColorAt(1, QColor(196, 214, 238));
  p.fillRect(0, 0, kWidth, kHeight, background);
  PaintIcon(p, QRectF(32, 56, 88, 88));
  p.setPen(kBlue.darker(130));
  QFont title = p.font();
  title.setPixelSize(40);
  title.setBold(true);
  p.setFont(title);
  p.drawText(QRectF(140, 48, kWidth - 150, 52), Qt::AlignLeft | Qt::AlignVCenter, "Tessaro");
  QFont sub = p.font();
  sub.setPixelSize(24);
  sub.setBold(false);
  p.setFont(sub);
  p.drawText(QRectF(140, 100, kWidth - 150, 40), Qt::AlignLeft | Qt::AlignVCenter, "Wendmoor");
  p.setPen(QColor(96, 96, 96));
  QFont small = p.font();
  small.setPixelSize(12);
  p.setFont(small);
  p.drawText(QRectF(0, kHeight - 28, kWidth - 12, 20), Qt::AlignRight | Qt::AlignVCenter,
             "2.0.2.Rev.000");
  p.end();
  return pixmap;
}
