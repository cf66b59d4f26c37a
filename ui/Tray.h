#pragma once
// The notification-area icon.
//
// How a program uses it: makes a QtTray (or takes the one its tests hand
// in), sets the icon and tip, gives it the context menu (its aboutToShow
// is the place to grey items) and a double-click handler, shows balloons,
// and removes the icon at exit. hasTray() tells whether a tray exists at
// all: without one (the offscreen platform, a desktop without a tray) every
// call is only recorded, and "minimise to tray" must leave the window
// minimised instead of hidden.
// How a test uses it: hands the code a FakeTray (testing/ui), which reports
// a tray or none as told, records every call and can play a double-click.
//
// Every tip, balloon and removal is recorded in records() and written to
// the transcript of the environment mode.

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/UiEnvironment.h"

class QSystemTrayIcon;

namespace ui {

class Tray {
 public:
  // The limits of the notification area, in UTF-16 units.
  static constexpr size_t kTipUnits = 127;
  static constexpr size_t kBalloonTitleUnits = 63;
  static constexpr size_t kBalloonTextUnits = 127;
  static constexpr int kBalloonMs = 1500;

  virtual ~Tray() = default;

  virtual bool hasTray() const = 0;

  // Adds the icon, or changes it; the tip is cut to 127 units.
  void setIcon(const QIcon& icon, std::u16string_view tip);
  // An information balloon for 1500 ms; title cut to 63 units, text to 127.
  void showBalloon(std::u16string_view title, std::u16string_view text);
  // Removes the icon.
  void remove();

  // The context menu (not owned) and the double-click action.
  void setMenu(QMenu* menu);
  QMenu* menu() const { return menu_; }
  void setDoubleClickHandler(std::function<void()> handler) { onDoubleClick_ = std::move(handler); }

  const std::vector<UiEvent>& records() const { return records_; }

 protected:
  virtual void showIcon(const QIcon& icon, const QString& tip) = 0;
  virtual void showMessage(const QString& title, const QString& text, int ms) = 0;
  virtual void hideIcon() = 0;
  virtual void useMenu(QMenu* menu) = 0;
  // The double-click handler, as a click on the icon calls it.
  void doubleClicked();

 private:
  void record(UiEvent event);
  std::vector<UiEvent> records_;
  QPointer<QMenu> menu_;
  std::function<void()> onDoubleClick_;
};

// The tray over QSystemTrayIcon.
class QtTray : public Tray {
 public:
  QtTray();
  ~QtTray() override;
  bool hasTray() const override;

 protected:
  void showIcon(const QIcon& icon, const QString& tip) override;
  void showMessage(const QString& title, const QString& text, int ms) override;
  void hideIcon() override;
  void useMenu(QMenu* menu) override;

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace ui
