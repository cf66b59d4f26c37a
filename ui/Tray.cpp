/*
 * Tray's public calls cut texts to the notification-area limits and pass the cut text to the
 * protected virtuals. They then record each call as a UiEvent, both in records() and in the
 * transcript. QtTray implements the virtuals over one QSystemTrayIcon and shows the icon or a
 * balloon only when a system tray exists.
 */
#include "ui/Tray.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace ui {

namespace {
QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }
}  // namespace

void Tray::record(UiEvent event) {
  Transcribe(event);
  records_.push_back(std::move(event));
}

void Tray::setIcon(const QIcon& icon, std::u16string_view tip) {
  UiEvent e;
  e.kind = "tip";
  // The same cut text is both shown and recorded; a 200-unit tip, for example, becomes its first
  // 127 units.
  e.text = CutUnits(tip, kTipUnits);
  showIcon(icon, Q(e.text));
  record(std::move(e));
}

void Tray::showBalloon(std::u16string_view title, std::u16string_view text) {
  UiEvent e;
  e.kind = "balloon";
  e.caption = CutUnits(title, kBalloonTitleUnits);
  e.text = CutUnits(text, kBalloonTextUnits);
  showMessage(Q(e.caption), Q(e.text), kBalloonMs);
  record(std::move(e));
}

void Tray::remove() {
  hideIcon();
  UiEvent e;
  e.kind = "trayRemove";
  record(std::move(e));
}

void Tray::setMenu(QMenu* menu) {
  // menu_ is a QPointer, so menu() returns null once the menu has been destroyed elsewhere.
  menu_ = menu;
  useMenu(menu);
}

void Tray::doubleClicked() {
  if (onDoubleClick_) onDoubleClick_();
}

QtTray::QtTray() : icon_(std::make_unique<QSystemTrayIcon>()) {
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     // Only double-clicks reach the handler; other activation reasons are ignored
                     // here.
                     if (reason == QSystemTrayIcon::DoubleClick) doubleClicked();
                   });
}

QtTray::~QtTray() = default;

bool QtTray::hasTray() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTray::showIcon(const QIcon& icon, const QString& tip) {
  icon_->setIcon(icon);
  icon_->setToolTip(tip);
  // Without a tray the icon and tip are still set on the object but never shown.
  if (hasTray()) icon_->show();
}

void QtTray::showMessage(const QString& title, const QString& text, int ms) {
  if (hasTray()) icon_->showMessage(title, text, QSystemTrayIcon::Information, ms);
}

void QtTray::hideIcon() { icon_->hide(); }

void QtTray::useMenu(QMenu* menu) { icon_->setContextMenu(menu); }

}  // namespace ui
