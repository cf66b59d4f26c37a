/*
 * Keeps one QTimer per id, made on the first set and reused after that, each parented to owner_ so
 * that they go with it. Each timeout calls the single handler with its id, and every set and kill
 * is appended to history.
 */
#include "ui/IdTimers.h"

#include <QTimer>
#include <algorithm>

namespace ui {

IdTimers::IdTimers(Handler handler) : handler_(std::move(handler)) {}

IdTimers::~IdTimers() {
  for (auto& [id, slot] : slots_) slot.timer->stop();
}

void IdTimers::setTimer(uint32_t id, uint32_t periodMs) {
  Slot& slot = slots_[id];
  if (!slot.timer) {
    slot.timer = new QTimer(&owner_);
    QObject::connect(slot.timer, &QTimer::timeout, &owner_, [this, id] { elapsed(id); });
  }
  slot.periodMs = periodMs;
  // The period asked for is kept and logged, but the timer runs clamped: setTimer(7, 3) runs every
  // 10 ms while period(7) still answers 3.
  slot.timer->start(static_cast<int>(std::clamp<uint32_t>(periodMs, kMinimumPeriodMs, INT32_MAX)));
  history_.push_back({id, periodMs});
}

bool IdTimers::killTimer(uint32_t id) {
  auto it = slots_.find(id);
  if (it == slots_.end() || !it->second.timer->isActive()) return false;
  // The QTimer stays: a handler may be killing the very timer that called it.
  it->second.timer->stop();
  history_.push_back({id, 0});
  return true;
}

bool IdTimers::isActive(uint32_t id) const {
  auto it = slots_.find(id);
  return it != slots_.end() && it->second.timer->isActive();
}

std::optional<uint32_t> IdTimers::period(uint32_t id) const {
  if (!isActive(id)) return std::nullopt;
  return slots_.at(id).periodMs;
}

bool IdTimers::fire(uint32_t id) {
  if (!isActive(id)) return false;
  elapsed(id);
  return true;
}

void IdTimers::elapsed(uint32_t id) {
  if (handler_) handler_(id);
}

}  // namespace ui
