#pragma once
// What a widget really writes when it paints: every text it draws, with
// where, as the user would read it (an elided text with its ellipsis, a
// cell's text only as far as it was drawn). The offscreen platform renders
// fonts, so a test can check that a column shows its text whole, or cut
// with an ellipsis, without comparing pixels.
//
//   const auto texts = ui::PaintedTexts(*list->viewport());
//   const ui::PaintedText* t = ui::FindPainted(texts, u"Critical");
//   EXPECT_LE(t->right(), cellRight);

#include <QRectF>
#include <QString>
#include <QWidget>
#include <vector>

namespace ui {

struct PaintedText {
  QString text;
  // Left end of the text's baseline and its advance, in the widget's
  // coordinates.
  double left = 0;
  double baseline = 0;
  double width = 0;
  double right() const { return left + width; }
};

// Renders the widget (and its children) and returns the texts drawn, in
// drawing order. A text drawn in several runs (a change of script or font)
// gives several entries.
std::vector<PaintedText> PaintedTexts(QWidget& widget);

// The first text that contains `part`, or null.
const PaintedText* FindPainted(const std::vector<PaintedText>& texts, const QString& part);

}  // namespace ui
