/*
 * Provides kernel thread ids, a lookup of this process's threads by name under /proc/self/task,
 * and a Thread that runs one body on a std::jthread. Thread and its body share a State through
 * shared_ptr. Under its mutex the body records its id, and later its exit code and finished flag,
 * each time waking the condition variable that Start and Wait sleep on.
 */
#include "platform/thread.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/error.h"

namespace platform {

uint32_t GetCurrentThreadId() {
  // The syscall runs once per thread; later calls read that thread's own cached copy.
  thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::vector<uint32_t> ProcessThreadsNamed(std::string_view name) {
  std::vector<uint32_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // A thread that ended after readdir leaves no comm file to read, so getline fails and the
    // thread is skipped; getline also drops the trailing newline before the compare.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      ids.push_back(static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
    }
  }
  ::closedir(tasks);
  return ids;
}

bool WaitForThreadsToEnd(const std::vector<uint32_t>& ids, uint32_t timeoutMs) {
  // There is one deadline for the whole list, so timeoutMs bounds the total wait, not each
  // thread's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (uint32_t id : ids) {
    const std::string task = "/proc/self/task/" + std::to_string(id);
    while (::access(task.c_str(), F_OK) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

Thread::Thread() : state_(std::make_shared<State>()) {}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  // Joining from the thread itself would throw, so it detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.request_stop();
  thread_.join();
}

bool Thread::Start(Body body) {
  {
    std::lock_guard lock(state_->m);
    if (state_->started) return Fail(ERROR_INVALID_STATE);
    state_->started = true;
  }
  // The body holds its own reference to State, so it can still record its result after the Thread
  // object is gone.
  auto state = state_;
  try {
    thread_ = std::jthread([state, body = std::move(body)](std::stop_token stop) {
      {
        std::lock_guard lock(state->m);
        state->id = GetCurrentThreadId();
        state->cv.notify_all();
      }
      const uint32_t code = body(stop);
      std::lock_guard lock(state->m);
      state->exitCode = code;
      state->finished = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // Clearing started lets a later Start try again.
    std::lock_guard lock(state_->m);
    state_->started = false;
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // The id is known once the thread runs, as callers expect it at once.
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->id != 0; });
  return true;
}

uint32_t Thread::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(state_->m);
  // A thread waiting for itself would never see finished, which is set only after its own body
  // returns.
  if (!state_->started || state_->id == GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_STATE);
    return kWaitFailed;
  }
  auto done = [&] { return state_->finished; };
  if (timeoutMs == kInfinite) {
    state_->cv.wait(lock, done);
    return kWaitObject0;
  }
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done) ? kWaitObject0
                                                                               : kWaitTimeout;
}

bool Thread::Join(uint32_t timeoutMs) {
  if (Wait(timeoutMs) != kWaitObject0) return false;
  // After a successful wait the body has returned, so join only waits for the thread to exit; a
  // second Join finds it no longer joinable.
  if (thread_.joinable()) thread_.join();
  return true;
}

void Thread::RequestStop() { thread_.request_stop(); }

bool Thread::StopRequested() const { return thread_.get_stop_token().stop_requested(); }

uint32_t Thread::Id() const {
  std::lock_guard lock(state_->m);
  return state_->id;
}

uint32_t Thread::ExitCode() const {
  std::lock_guard lock(state_->m);
  return state_->exitCode;
}

}  // namespace platform
