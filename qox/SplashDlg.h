#pragma once
// The picture box shown at start-up: frameless, top-most, centred on the
// screen. Its timer 10 (armed by the start-up with 1500 ms) closes it; the
// box then deletes itself and clears the process-wide splash pointer.
//
// How a program uses it: new CSplashDlg, show(), Start(1500); never delete
// it. How a test uses it: timers().period(10), timers().fire(10).

#include <QPointer>
#include <QWidget>
#include <cstdint>

#include "ui/IdTimers.h"

class CSplashDlg : public QWidget {
 public:
  static constexpr uint32_t kTimerClose = 10;

  CSplashDlg();

  // Centres the box and keeps it above other windows.
  bool OnInitDialog();
  // Arms timer 10.
  void Start(uint32_t ms);

  ui::IdTimers& timers() { return m_timers; }

  // The splash box while it exists, else null.
  static CSplashDlg* Current();

 private:
  void OnTimer(uint32_t id);

  ui::IdTimers m_timers;
};
