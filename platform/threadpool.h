#pragma once
// A pool of worker threads that run submitted work items.
//
// The maximum number of threads can change while the pool runs: raising it
// starts threads for queued work at once; lowering it lets surplus threads
// end after their current item. Threads above the minimum end after an idle
// time. Shutdown cancels the queued items and waits for the running ones;
// called on one of the pool's own threads (a work item that closes its own
// pool), it waits for every other thread and leaves the calling one to end
// by itself once its item returns. The pool's state outlives the pool
// object while any of its threads still runs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class ThreadPool {
 public:
  using Work = std::function<void()>;

  static constexpr uint32_t kDefaultMaximum = 512;

  explicit ThreadPool(uint32_t maximum = kDefaultMaximum, uint32_t minimum = 0);
  ~ThreadPool();  // Shutdown()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `work`. `onCancel`, when given, runs instead if shutdown cancels
  // the item before it started (so that what the item owns can be freed).
  // False with ERROR_INVALID_STATE after shutdown, ERROR_INVALID_PARAMETER
  // for empty work, ERROR_NOT_ENOUGH_MEMORY when no thread can run it.
  bool Submit(Work work, Work onCancel = {});

  // Limits. A maximum of 0 is refused (ERROR_INVALID_PARAMETER). A maximum
  // below the minimum lowers the minimum; a minimum above the maximum
  // raises the maximum.
  bool SetMaximum(uint32_t maximum);
  bool SetMinimum(uint32_t minimum);
  uint32_t Maximum() const;
  uint32_t Minimum() const;
  // How long a thread above the minimum waits for work before it ends.
  void SetIdleTimeout(uint32_t ms);

  // Items queued plus items running.
  size_t Pending() const;
  size_t Running() const;
  size_t Threads() const;

  // Waits until nothing is queued or running; false on time-out, or with
  // ERROR_INVALID_STATE when called on one of the pool's threads.
  bool WaitIdle(uint32_t timeoutMs);

  // Cancels queued items and waits for running ones. Returns the number of
  // items cancelled. Later calls do nothing and return 0.
  size_t Shutdown();

  // True on a thread of this pool.
  bool IsPoolThread() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform
