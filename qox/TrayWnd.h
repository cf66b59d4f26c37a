#pragma once
// A hidden window that owns a notification-area icon: it adds, changes and
// removes the icon, shows balloons, and turns the icon's clicks into
// actions. The icon itself is the UI layer's Tray (a QtTray in the program,
// a FakeTray in tests); without a tray every call is only recorded.
//
// Qt reports a double-click on the icon itself, so no timer tells a single
// click from a double one; a single click does nothing. The right-click
// action runs just before the icon's menu opens.

#include <QIcon>
#include <QWidget>
#include <string_view>

#include "ui/Tray.h"

class CTrayWnd : public QWidget {
 public:
  // What NotifyIcon does with the icon.
  static constexpr int kNotifyAdd = 0;
  static constexpr int kNotifyModify = 1;
  static constexpr int kNotifyDelete = 2;

  // The tray is not owned and must outlive the window.
  explicit CTrayWnd(ui::Tray& tray);
  ~CTrayWnd() override;

  // Adds or changes the icon (with its tip, at most 127 units), or removes
  // it. An empty icon keeps the one shown.
  void NotifyIcon(int message, const QIcon& icon, std::u16string_view tip);
  // An information balloon for 1500 ms (title at most 63 units, text 127).
  void ShowBalloon(std::u16string_view title, std::u16string_view text);

  ui::Tray& tray() { return m_tray; }
  bool hasTray() const { return m_tray.hasTray(); }

 protected:
  // The icon's menu (owned by this window); null: none.
  void SetMenu(QMenu* menu);
  virtual void OnTrayRightClick() {}
  virtual void OnTrayDoubleClick() {}

 private:
  ui::Tray& m_tray;
  QIcon m_icon;
};
