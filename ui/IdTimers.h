#pragma once
// Window timers by id, one id space per owner (the main dialog's timers and
// the tray window's are separate IdTimers). A timer fires every period
// until it is killed; setting an id that runs restarts it with the new
// period. A handler may kill or set its own timer, and timers fire inside
// modal boxes and dialogs as well, since those run the event loop. Periods
// below 10 ms run at 10 ms. UI thread only.
//
// How a program uses it: an IdTimers member with one handler that switches
// on the id; setTimer(13, 1000), killTimer(13).
// How a test uses it: fire(id) runs the handler of a running timer at once,
// so that no test waits out a 10 s or 60 s period; period(id) and
// history() tell what was set.

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QTimer;

namespace ui {

class IdTimers {
 public:
  using Handler = std::function<void(uint32_t id)>;
  static constexpr uint32_t kMinimumPeriodMs = 10;

  explicit IdTimers(Handler handler = {});
  ~IdTimers();
  IdTimers(const IdTimers&) = delete;
  IdTimers& operator=(const IdTimers&) = delete;

  void setHandler(Handler handler) { handler_ = std::move(handler); }

  void setTimer(uint32_t id, uint32_t periodMs);
  // False when the timer was not running.
  bool killTimer(uint32_t id);

  bool isActive(uint32_t id) const;
  // The period as asked for, while the timer runs.
  std::optional<uint32_t> period(uint32_t id) const;

  // Runs the handler of a running timer now, as if its period had passed
  // (the timer goes on as before). False when it is not running.
  bool fire(uint32_t id);

  // Every set (period > 0, as asked) and kill (period 0), in order.
  struct Change {
    uint32_t id;
    uint32_t periodMs;
  };
  const std::vector<Change>& history() const { return history_; }

 private:
  struct Slot {
    QTimer* timer = nullptr;
    uint32_t periodMs = 0;
  };
  void elapsed(uint32_t id);

  Handler handler_;
  QObject owner_;
  std::map<uint32_t, Slot> slots_;
  std::vector<Change> history_;
};

}  // namespace ui
