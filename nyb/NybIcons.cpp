/*
 * Draws the panel's icons with QPainter onto transparent, antialiased pixmaps. The product icon is
 * one QIcon holding 16, 32 and 48 pixel renderings of the same shape. Each busy frame is a single
 * 16-pixel pixmap.
 */
#include "nyb/NybIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

QIcon NybProductIcon() {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(32, 96, 176));
    // The corner radius scales with the size: 16 gives about 2.67 pixels and 48 gives 8.
    p.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
    QPainterPath arrow;
    const double s = size;
    // Every point is a fraction of the side, so all three sizes draw the same arrow. At 16 the tip
    // sits at (8, 2.88).
    arrow.moveTo(s * 0.5, s * 0.18);
    arrow.lineTo(s * 0.8, s * 0.5);
    arrow.lineTo(s * 0.6, s * 0.5);
    arrow.lineTo(s * 0.6, s * 0.82);
    arrow.lineTo(s * 0.4, s * 0.82);
    arrow.lineTo(s * 0.4, s * 0.5);
    arrow.lineTo(s * 0.2, s * 0.5);
    arrow.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon NybBusyIcon(int index) {
  constexpr int kSize = 16;
  constexpr int kDots = 6;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < kDots; ++i) {
    // Subtracting π/2 puts dot 0 at the top. Because Qt's y axis points down, the dots then run
    // clockwise. The ring radius of 5.5 plus the dot radius of 2 reaches 15.5, still inside the
    // 16-pixel square.
    const double angle = 2 * M_PI * i / kDots - M_PI / 2;
    const QPointF centre(kSize / 2.0 + 5.5 * std::cos(angle), kSize / 2.0 + 5.5 * std::sin(angle));
    // Any index is folded into 0 to 5, negatives included: -1 gives ((-1 % 6) + 6) % 6 = 5, and 7
    // gives 1.
    p.setBrush(i == ((index % kDots) + kDots) % kDots ? QColor(32, 96, 176)
                                                      : QColor(176, 176, 176));
    p.drawEllipse(centre, 2.0, 2.0);
  }
  p.end();
  return QIcon(pixmap);
}
