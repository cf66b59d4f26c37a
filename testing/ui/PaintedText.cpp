/*
 * Collects the texts a widget paints without producing pixels. PaintedTexts renders the widget and
 * its children onto a RecordingDevice, whose metrics copy the widget's size and resolution so that
 * fonts lay out as on the screen. The device's RecordingEngine ignores every primitive except text
 * items. It maps each one through the painter's current transform and appends it to the caller's
 * vector. FindPainted then searches that vector in drawing order.
 */
#include "testing/ui/PaintedText.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTransform>
#include <climits>

namespace ui {

namespace {

// Draws nothing; keeps every text item with its place.
class RecordingEngine : public QPaintEngine {
 public:
  // AllFeatures keeps QPainter from emulating features itself, so text reaches drawTextItem as
  // text items. out_ is the caller's vector and must outlive the engine.
  explicit RecordingEngine(std::vector<PaintedText>& out)
      : QPaintEngine(QPaintEngine::AllFeatures), out_(out) {}

  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  Type type() const override { return QPaintEngine::User; }

  void updateState(const QPaintEngineState& state) override {
    if (state.state() & QPaintEngine::DirtyTransform) transform_ = state.transform();
  }

  // Example: an item drawn at (4, 12) under a translation of (100, 30) is recorded at left 104,
  // baseline 42. The width is scaled only by m11, the horizontal scale factor.
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    const QPointF at = transform_.map(p);
    out_.push_back({item.text(), at.x(), at.y(), item.width() * transform_.m11()});
  }

  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
  void drawRects(const QRectF*, int) override {}
  void drawRects(const QRect*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawLines(const QLine*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawEllipse(const QRect&) override {}
  void drawPoints(const QPointF*, int) override {}
  void drawPoints(const QPoint*, int) override {}

 private:
  std::vector<PaintedText>& out_;
  QTransform transform_;
};

// A device of the widget's size and resolution, so that fonts come out as
// they do on the screen.
class RecordingDevice : public QPaintDevice {
 public:
  RecordingDevice(const QWidget& widget, std::vector<PaintedText>& out)
      : widget_(widget), engine_(out) {}
  QPaintEngine* paintEngine() const override { return &engine_; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
        return widget_.width();
      case PdmHeight:
        return widget_.height();
      case PdmWidthMM:
        // Millimetres are pixels divided by dpi, times 25.4. For example, 960 pixels at 96 dpi
        // give 960*254/(10*96) = 254. Integer division truncates.
        return widget_.width() * 254 / (10 * widget_.logicalDpiX());
      case PdmHeightMM:
        return widget_.height() * 254 / (10 * widget_.logicalDpiY());
      case PdmDpiX:
      case PdmPhysicalDpiX:
        return widget_.logicalDpiX();
      case PdmDpiY:
      case PdmPhysicalDpiY:
        return widget_.logicalDpiY();
      case PdmDepth:
        return 32;
      case PdmNumColors:
        return INT_MAX;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      default:
        return 0;
    }
  }

 private:
  const QWidget& widget_;
  mutable RecordingEngine engine_;
};

}  // namespace

std::vector<PaintedText> PaintedTexts(QWidget& widget) {
  std::vector<PaintedText> texts;
  RecordingDevice device(widget, texts);
  widget.render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  return texts;
}

// A substring test where the first match wins. The pointer stays valid only while texts lives and
// is unchanged.
const PaintedText* FindPainted(const std::vector<PaintedText>& texts, const QString& part) {
  for (const PaintedText& t : texts) {
    if (t.text.contains(part)) return &t;
  }
  return nullptr;
}

}  // namespace ui
