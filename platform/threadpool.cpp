#include "platform/threadpool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"

namespace platform {

struct ThreadPool::Core {
  struct Item {
    Work work;
    Work onCancel;
  };

  mutable std::mutex m;
  std::condition_variable workCv;  // workers wait here for items
  std::condition_variable doneCv;  // shutdown and WaitIdle wait here
  std::deque<Item> queue;
  uint32_t maximum = kDefaultMaximum;
  uint32_t minimum = 0;
  uint32_t idleTimeoutMs = 10000;
  size_t threads = 0;  // worker loops alive
  size_t running = 0;  // items running
  bool stopping = false;
  // Handles of live workers, and of workers that have left their loop and
  // wait to be joined.
  std::unordered_map<std::thread::id, std::thread> live;
  std::vector<std::thread> finished;
};

namespace {

thread_local const ThreadPool::Core* t_pool = nullptr;

using Core = ThreadPool::Core;

void WorkerMain(std::shared_ptr<Core> core);

// Starts workers until every queued and running item has a thread (within
// the maximum) and the minimum is met. Called with the lock held. False when
// no thread could be started and none is alive.
bool SpawnLocked(const std::shared_ptr<Core>& core) {
  const size_t wanted = std::max<size_t>(
      core->minimum, std::min<size_t>(core->maximum, core->running + core->queue.size()));
  while (core->threads < wanted) {
    try {
      std::thread t(WorkerMain, core);
      const auto id = t.get_id();
      core->live.emplace(id, std::move(t));
      ++core->threads;
    } catch (const std::system_error&) {
      return core->threads > 0;
    }
  }
  return true;
}

void WorkerMain(std::shared_ptr<Core> core) {
  t_pool = core.get();
  std::unique_lock lock(core->m);
  while (!core->stopping && core->threads <= core->maximum) {
    if (!core->queue.empty()) {
      Core::Item item = std::move(core->queue.front());
      core->queue.pop_front();
      ++core->running;
      lock.unlock();
      item.work();
      item = {};  // free what the item holds outside the lock
      lock.lock();
      --core->running;
      if (core->running == 0 && core->queue.empty()) core->doneCv.notify_all();
      continue;
    }
    const bool woke = core->workCv.wait_for(
        lock, std::chrono::milliseconds(core->idleTimeoutMs),
        [&] { return core->stopping || !core->queue.empty() || core->threads > core->maximum; });
    if (!woke && core->threads > core->minimum) break;
  }
  // Leave the loop: hand the own handle over to be joined (it is gone when
  // shutdown ran on this thread and detached it).
  auto self = core->live.find(std::this_thread::get_id());
  if (self != core->live.end()) {
    core->finished.push_back(std::move(self->second));
    core->live.erase(self);
  }
  --core->threads;
  core->doneCv.notify_all();
  t_pool = nullptr;
}

// Joins the workers that have left their loops.
void Reap(Core& core) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(core.m);
    done.swap(core.finished);
  }
  for (auto& t : done) t.join();
}

}  // namespace

ThreadPool::ThreadPool(uint32_t maximum, uint32_t minimum) : core_(std::make_shared<Core>()) {
  core_->maximum = maximum == 0 ? 1 : maximum;
  core_->minimum = std::min(minimum, core_->maximum);
  std::lock_guard lock(core_->m);
  SpawnLocked(core_);
}

ThreadPool::~ThreadPool() { Shutdown(); }

bool ThreadPool::Submit(Work work, Work onCancel) {
  if (!work) return Fail(ERROR_INVALID_PARAMETER);
  Reap(*core_);
  {
    std::lock_guard lock(core_->m);
    if (core_->stopping) return Fail(ERROR_INVALID_STATE);
    core_->queue.push_back({std::move(work), std::move(onCancel)});
    if (!SpawnLocked(core_)) {
      core_->queue.pop_back();
      return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  // Outside the lock, which the woken worker takes first thing.
  core_->workCv.notify_one();
  return true;
}

bool ThreadPool::SetMaximum(uint32_t maximum) {
  if (maximum == 0) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(core_->m);
  core_->maximum = maximum;
  if (core_->minimum > maximum) core_->minimum = maximum;
  // Idle threads above the new maximum end; new threads take queued work.
  core_->workCv.notify_all();
  if (!core_->stopping) SpawnLocked(core_);
  return true;
}

bool ThreadPool::SetMinimum(uint32_t minimum) {
  std::lock_guard lock(core_->m);
  core_->minimum = minimum;
  if (core_->maximum < minimum) core_->maximum = minimum;
  if (!core_->stopping && !SpawnLocked(core_)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  return true;
}

uint32_t ThreadPool::Maximum() const {
  std::lock_guard lock(core_->m);
  return core_->maximum;
}

uint32_t ThreadPool::Minimum() const {
  std::lock_guard lock(core_->m);
  return core_->minimum;
}

void ThreadPool::SetIdleTimeout(uint32_t ms) {
  std::lock_guard lock(core_->m);
  core_->idleTimeoutMs = ms;
  core_->workCv.notify_all();
}

size_t ThreadPool::Pending() const {
  std::lock_guard lock(core_->m);
  return core_->queue.size() + core_->running;
}

size_t ThreadPool::Running() const {
  std::lock_guard lock(core_->m);
  return core_->running;
}

size_t ThreadPool::Threads() const {
  std::lock_guard lock(core_->m);
  return core_->threads;
}

bool ThreadPool::IsPoolThread() const { return t_pool == core_.get(); }

bool ThreadPool::WaitIdle(uint32_t timeoutMs) {
  if (IsPoolThread()) return Fail(ERROR_INVALID_STATE);
  std::unique_lock lock(core_->m);
  auto idle = [&] { return core_->queue.empty() && core_->running == 0; };
  if (timeoutMs == kInfinite) {
    core_->doneCv.wait(lock, idle);
    return true;
  }
  if (core_->doneCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle)) return true;
  return Fail(ERROR_TIMEOUT);
}

size_t ThreadPool::Shutdown() {
  const bool onPoolThread = IsPoolThread();
  std::deque<Core::Item> cancelled;
  {
    std::unique_lock lock(core_->m);
    if (core_->stopping) return 0;
    core_->stopping = true;
    cancelled.swap(core_->queue);
    core_->workCv.notify_all();
    if (onPoolThread) {
      // This thread cannot join itself: it ends by itself once its item
      // returns, holding the pool's state until then.
      auto self = core_->live.find(std::this_thread::get_id());
      if (self != core_->live.end()) {
        self->second.detach();
        core_->live.erase(self);
      }
    }
    const size_t remaining = onPoolThread ? 1 : 0;
    core_->doneCv.wait(lock, [&] { return core_->threads == remaining; });
  }
  Reap(*core_);
  for (auto& item : cancelled) {
    if (item.onCancel) item.onCancel();
  }
  return cancelled.size();
}

}  // namespace platform
