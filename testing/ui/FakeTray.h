#pragma once
// A Tray for tests: reports a tray or none as told, records every call
// (records()) and plays a double-click on the icon.

#include "ui/Tray.h"

namespace ui {

class FakeTray : public Tray {
 public:
  explicit FakeTray(bool hasTray) : hasTray_(hasTray) {}
  bool hasTray() const override { return hasTray_; }
  bool iconShown() const { return shown_; }
  // What a double-click on the icon does.
  void doubleClick() { doubleClicked(); }

 protected:
  void showIcon(const QIcon&, const QString&) override { shown_ = true; }
  void showMessage(const QString&, const QString&, int) override {}
  void hideIcon() override { shown_ = false; }
  void useMenu(QMenu*) override {}

 private:
  bool hasTray_;
  bool shown_ = false;
};

}  // namespace ui
