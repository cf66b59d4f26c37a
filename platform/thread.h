#pragma once
// Threads: ids, and a thread object that can be waited on with a time-out
// and asked to stop.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace platform {

// The kernel's id of the calling thread (as ps and the logs show it) and
// of the process.
uint32_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();

inline constexpr uint32_t kStillActive = 259;

// The kernel's ids of this process's threads whose name is `name` (a thread
// that is ending is listed until it has gone).
std::vector<uint32_t> ProcessThreadsNamed(std::string_view name);
// Waits, polling, until none of the threads is listed any more; false when
// timeoutMs passed first.
bool WaitForThreadsToEnd(const std::vector<uint32_t>& ids, uint32_t timeoutMs);

// One thread running a body that receives a stop token; the body's result is
// the exit code. The destructor asks the body to stop and joins it; when the
// thread itself drops its last reference, it detaches instead.
class Thread : public WaitObject {
 public:
  using Body = std::function<uint32_t(std::stop_token)>;

  Thread();
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts the body. False with ERROR_INVALID_STATE when already started,
  // or ERROR_NOT_ENOUGH_MEMORY when no thread can be made.
  bool Start(Body body);

  // kWaitObject0 once the body has returned, else kWaitTimeout. A thread
  // waiting for itself, or a thread never started, fails with
  // ERROR_INVALID_STATE.
  uint32_t Wait(uint32_t timeoutMs) override;

  // Waits and then releases the thread's resources; false on time-out.
  bool Join(uint32_t timeoutMs = kInfinite);

  void RequestStop();
  bool StopRequested() const;

  // The id of the started thread (0 before Start).
  uint32_t Id() const;
  // The body's result, or kStillActive while it runs.
  uint32_t ExitCode() const;

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    uint32_t id = 0;
    bool started = false;
    bool finished = false;
    uint32_t exitCode = kStillActive;
  };
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace platform
