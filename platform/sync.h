#pragma once
// Kernel-object stand-ins: mutexes, events and semaphores, named or not,
// and critical sections.
//
// Objects are shared through std::shared_ptr; a shared_ptr plays the part of
// a handle. Named objects live in one process-wide registry: creating or
// opening a name that is alive gives the same object, and the name is free
// again once the last holder lets go. Mutexes, events and semaphores share
// one namespace; names are case-sensitive. Nothing here crosses processes.
//
// Waits take a time-out in milliseconds (kInfinite waits for ever) and
// return kWaitObject0, kWaitAbandoned (a mutex whose owner thread ended
// without releasing it; the caller now owns it), kWaitTimeout, or
// kWaitFailed with the last-error value set.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// Anything a thread can wait for.
class WaitObject {
 public:
  virtual ~WaitObject() = default;
  virtual uint32_t Wait(uint32_t timeoutMs) = 0;
};

// A recursive mutex owned by a thread: the owner may take it again and must
// release it as often as it took it.
class Mutex : public WaitObject, public std::enable_shared_from_this<Mutex> {
 public:
  Mutex() = default;
  ~Mutex() override;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  uint32_t Wait(uint32_t timeoutMs) override;
  // False with ERROR_NOT_OWNER when the calling thread does not own it.
  bool Release();

  // Called when an owner thread ends while it still holds the mutex.
  void Abandon(uint32_t threadId);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint32_t owner_ = 0;  // thread id, 0 = free
  uint32_t count_ = 0;
  uint32_t waiters_ = 0;
  bool abandoned_ = false;
};

// A manual-reset event stays signalled until reset and releases every
// waiter; an auto-reset event releases one waiter and resets itself.
class Event : public WaitObject {
 public:
  Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  uint32_t Wait(uint32_t timeoutMs) override;
  void Set();
  void Reset();
  bool IsManualReset() const { return manual_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const bool manual_;
  bool signalled_;
};

// A counting semaphore with a maximum count.
class Semaphore : public WaitObject {
 public:
  Semaphore(int32_t initial, int32_t maximum) : count_(initial), max_(maximum) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  uint32_t Wait(uint32_t timeoutMs) override;
  // Adds `count` (> 0); false with ERROR_TOO_MANY_POSTS when that would pass
  // the maximum (nothing changes then). `previous` receives the count
  // before the call.
  bool Release(int32_t count = 1, int32_t* previous = nullptr);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int32_t count_;
  const int32_t max_;
};

// Creation and opening. An empty name makes an unnamed object. Creating a
// name that is alive returns the existing object with the last-error value
// ERROR_ALREADY_EXISTS (the other arguments are then ignored); a new object
// leaves ERROR_SUCCESS. A name held by an object of another kind gives null
// with ERROR_INVALID_HANDLE. Opening a name that is not alive gives null with
// ERROR_FILE_NOT_FOUND. Invalid arguments give null with
// ERROR_INVALID_PARAMETER.
std::shared_ptr<Mutex> CreateMutex(std::u16string_view name, bool initialOwner = false);
std::shared_ptr<Mutex> OpenMutex(std::u16string_view name);
std::shared_ptr<Event> CreateEvent(std::u16string_view name, bool manualReset, bool initialState);
std::shared_ptr<Event> OpenEvent(std::u16string_view name);
std::shared_ptr<Semaphore> CreateSemaphore(std::u16string_view name, int32_t initial,
                                           int32_t maximum);
std::shared_ptr<Semaphore> OpenSemaphore(std::u16string_view name);

// Waits on any object; a null object fails with ERROR_INVALID_HANDLE.
uint32_t WaitForSingleObject(WaitObject* object, uint32_t timeoutMs);
inline uint32_t WaitForSingleObject(const std::shared_ptr<WaitObject>& object, uint32_t timeoutMs) {
  return WaitForSingleObject(object.get(), timeoutMs);
}

// Address waits on a 32-bit word. WaitOnAddress sleeps while *address still
// holds `compare`, up to timeoutMs (kInfinite: no limit); it returns false
// with ERROR_TIMEOUT once the time passed, true when woken or when the
// value differs already. Wakes may be spurious: the caller checks the value
// again. WakeByAddressAll wakes every thread waiting on the address.
bool WaitOnAddress(const uint32_t* address, uint32_t compare, uint32_t timeoutMs);
void WakeByAddressAll(const uint32_t* address);

// A recursive lock for code that re-enters its own critical sections. Also
// usable with std::lock_guard / std::unique_lock.
class CriticalSection {
 public:
  void Enter() { m_.lock(); }
  bool TryEnter() { return m_.try_lock(); }
  void Leave() { m_.unlock(); }

  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

}  // namespace platform
