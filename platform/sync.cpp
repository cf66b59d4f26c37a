#include "platform/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"

namespace platform {

namespace {

// Waits on `cv` until `ready` holds or the time-out passes.
template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t timeoutMs,
             Pred ready) {
  if (timeoutMs == kInfinite) {
    cv.wait(lock, ready);
    return true;
  }
  // A poll: no timed wait, which would enter the kernel to time out at once.
  if (timeoutMs == 0) return ready();
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

// Set once the calling thread's list below is destroyed. A mutex taken after
// that (by an exit handler of the main thread, whose thread-local objects go
// before the static ones) is no longer tracked; the list is never touched
// again. Trivially destructible, so it outlives the list.
thread_local bool t_ownedGone = false;

// The mutexes the calling thread owns; when the thread ends, each one still
// held is abandoned so that the next waiter can take it.
class OwnedMutexes {
 public:
  ~OwnedMutexes() {
    t_ownedGone = true;
    for (auto& weak : owned_) {
      if (auto m = weak.lock()) m->Abandon(threadId_);
    }
  }
  void Add(const std::weak_ptr<Mutex>& m) {
    if (threadId_ == 0) threadId_ = GetCurrentThreadId();
    owned_.push_back(m);
  }
  // Forgets `m`, and any mutex that no longer exists.
  void Remove(const Mutex* m) {
    std::erase_if(owned_, [&](const std::weak_ptr<Mutex>& w) {
      auto s = w.lock();
      return s == nullptr || s.get() == m;
    });
  }

 private:
  uint32_t threadId_ = 0;
  std::vector<std::weak_ptr<Mutex>> owned_;
};

thread_local OwnedMutexes t_owned;

// The process-wide table of named objects. It is never destroyed, so that
// objects released during exit still find it.
struct Registry {
  std::mutex m;
  std::unordered_map<std::u16string, std::weak_ptr<WaitObject>> byName;
  size_t sweepAt = 64;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Drops the entries whose objects are gone once the table has grown.
void SweepLocked(Registry& r) {
  if (r.byName.size() < r.sweepAt) return;
  std::erase_if(r.byName, [](const auto& entry) { return entry.second.expired(); });
  r.sweepAt = std::max<size_t>(64, r.byName.size() * 2);
}

template <class T, class Make>
std::shared_ptr<T> CreateNamed(std::u16string_view name, Make make) {
  if (name.empty()) {
    SetLastError(ERROR_SUCCESS);
    return make();
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.m);
  auto it = r.byName.find(std::u16string(name));
  if (it != r.byName.end()) {
    if (auto existing = it->second.lock()) {
      auto typed = std::dynamic_pointer_cast<T>(existing);
      SetLastError(typed ? ERROR_ALREADY_EXISTS : ERROR_INVALID_HANDLE);
      return typed;
    }
  }
  SweepLocked(r);
  auto made = make();
  r.byName[std::u16string(name)] = made;
  SetLastError(ERROR_SUCCESS);
  return made;
}

template <class T>
std::shared_ptr<T> OpenNamed(std::u16string_view name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.m);
  auto it = r.byName.find(std::u16string(name));
  std::shared_ptr<WaitObject> existing = it != r.byName.end() ? it->second.lock() : nullptr;
  if (existing == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<T>(existing);
  if (typed == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return typed;
}

}  // namespace

Mutex::~Mutex() = default;

uint32_t Mutex::Wait(uint32_t timeoutMs) {
  const uint32_t self = GetCurrentThreadId();
  std::unique_lock lock(m_);
  if (owner_ == self) {
    ++count_;
    return kWaitObject0;
  }
  if (owner_ != 0) {
    ++waiters_;
    const bool free = WaitFor(lock, cv_, timeoutMs, [&] { return owner_ == 0; });
    --waiters_;
    if (!free) return kWaitTimeout;
  }
  owner_ = self;
  count_ = 1;
  if (!t_ownedGone) t_owned.Add(weak_from_this());
  if (abandoned_) {
    abandoned_ = false;
    return kWaitAbandoned;
  }
  return kWaitObject0;
}

// The waiter is woken after the lock is let go, or it would only block on
// that lock again. It may then take the mutex and destroy it at once, so
// the wake-up holds a reference of its own.
bool Mutex::Release() {
  std::shared_ptr<Mutex> keep;
  {
    std::lock_guard lock(m_);
    if (owner_ != GetCurrentThreadId()) return Fail(ERROR_NOT_OWNER);
    if (--count_ != 0) return true;
    owner_ = 0;
    if (!t_ownedGone) t_owned.Remove(this);
    if (waiters_ == 0) return true;
    keep = weak_from_this().lock();
    if (!keep) {
      cv_.notify_one();
      return true;
    }
  }
  cv_.notify_one();
  return true;
}

void Mutex::Abandon(uint32_t threadId) {
  std::lock_guard lock(m_);
  if (owner_ != threadId) return;
  owner_ = 0;
  count_ = 0;
  abandoned_ = true;
  cv_.notify_one();
}

uint32_t Event::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(m_);
  if (!WaitFor(lock, cv_, timeoutMs, [&] { return signalled_; })) return kWaitTimeout;
  if (!manual_) signalled_ = false;
  return kWaitObject0;
}

// Waking happens under the lock: a woken waiter may destroy the object as
// soon as it returns, so the waker must be done with it by then.
void Event::Set() {
  std::lock_guard lock(m_);
  signalled_ = true;
  if (manual_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lock(m_);
  signalled_ = false;
}

uint32_t Semaphore::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(m_);
  if (!WaitFor(lock, cv_, timeoutMs, [&] { return count_ > 0; })) return kWaitTimeout;
  --count_;
  return kWaitObject0;
}

bool Semaphore::Release(int32_t count, int32_t* previous) {
  if (count <= 0) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(m_);
  if (count > max_ - count_) return Fail(ERROR_TOO_MANY_POSTS);
  if (previous != nullptr) *previous = count_;
  count_ += count;
  if (count == 1) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  return true;
}

bool WaitOnAddress(const uint32_t* address, uint32_t compare, uint32_t timeoutMs) {
  // An atomic read: other threads change the word while this one looks.
  if (__atomic_load_n(address, __ATOMIC_ACQUIRE) != compare) return true;
  if (timeoutMs == 0) return Fail(ERROR_TIMEOUT);
  timespec limit{};
  const timespec* wait = nullptr;
  if (timeoutMs != kInfinite) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_nsec = long(timeoutMs % 1000) * 1000000L;
    wait = &limit;
  }
  // The kernel compares the word again before it sleeps, so a change and
  // its wake-up between the check above and the call are not lost.
  if (syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, compare, wait, nullptr, 0) == 0) return true;
  return errno == ETIMEDOUT ? Fail(ERROR_TIMEOUT) : true;
}

void WakeByAddressAll(const uint32_t* address) {
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

std::shared_ptr<Mutex> CreateMutex(std::u16string_view name, bool initialOwner) {
  // The initial ownership applies only to a new object, which no other
  // thread can see yet, so taking it cannot block.
  return CreateNamed<Mutex>(name, [&] {
    auto m = std::make_shared<Mutex>();
    if (initialOwner) m->Wait(kInfinite);
    return m;
  });
}

std::shared_ptr<Mutex> OpenMutex(std::u16string_view name) { return OpenNamed<Mutex>(name); }

std::shared_ptr<Event> CreateEvent(std::u16string_view name, bool manualReset, bool initialState) {
  return CreateNamed<Event>(name,
                            [&] { return std::make_shared<Event>(manualReset, initialState); });
}

std::shared_ptr<Event> OpenEvent(std::u16string_view name) { return OpenNamed<Event>(name); }

std::shared_ptr<Semaphore> CreateSemaphore(std::u16string_view name, int32_t initial,
                                           int32_t maximum) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<Semaphore>(name,
                                [&] { return std::make_shared<Semaphore>(initial, maximum); });
}

std::shared_ptr<Semaphore> OpenSemaphore(std::u16string_view name) {
  return OpenNamed<Semaphore>(name);
}

uint32_t WaitForSingleObject(WaitObject* object, uint32_t timeoutMs) {
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kWaitFailed;
  }
  return object->Wait(timeoutMs);
}

}  // namespace platform
