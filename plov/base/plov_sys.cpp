/*
 * Wraps the platform services. A mutex or event handle holds a shared reference to a platform
 * object and forwards waits, sets and releases to it. CreateMutex, CreateEvent, InternetOpen and
 * CreateThreadPool each ask InjectFailure first. InjectFailure counts steps and fails the one
 * FailAfter chose, and these callers then set a last error as a real shortage would. Progress lets
 * a thread sleep on the address of its 32-bit count until Notify bumps it or the time runs out.
 * Sessions come from the double installed with SetInternet, or else from the system's layer.
 */
#include "plov/base/plov_sys.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mask.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "plov/base/plov_util.h"

namespace plov::sys {

namespace {
// The step number that fails; 0 means injection is off.
std::atomic<uint64_t> g_failAt{0};
// Counts failable steps since the last FailAfter, whether or not injection is on.
std::atomic<uint64_t> g_steps{0};
std::atomic<platform::http::Internet*> g_internet{nullptr};
}  // namespace

// Closing a handle deletes it and drops its one reference to the platform object.
struct Mutex {
  std::shared_ptr<platform::Mutex> obj;
};
struct Event {
  std::shared_ptr<platform::Event> obj;
};

Mutex* CreateMutex(const char16_t* name) {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto obj = platform::CreateMutex(name ? std::u16string_view(name) : std::u16string_view());
  if (!obj) return nullptr;
  return new Mutex{std::move(obj)};
}

void CloseMutex(Mutex* m) { delete m; }
// The wait result is ignored.
void Lock(Mutex* m) { m->obj->Wait(platform::kInfinite); }
bool TryLock(Mutex* m) {
  const uint32_t r = m->obj->Wait(0);
  // An abandoned wait also hands the mutex over, so it counts as taken.
  return r == platform::kWaitObject0 || r == platform::kWaitAbandoned;
}
void Unlock(Mutex* m) { m->obj->Release(); }

Event* CreateEvent(const char16_t* name, bool manualReset, bool initialState) {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto obj = platform::CreateEvent(name ? std::u16string_view(name) : std::u16string_view(),
                                   manualReset, initialState);
  if (!obj) return nullptr;
  return new Event{std::move(obj)};
}

void CloseEvent(Event* e) { delete e; }
void SetEvent(Event* e) { e->obj->Set(); }
void ResetEvent(Event* e) { e->obj->Reset(); }

uint32_t WaitEvent(Event* e, uint32_t ms) {
  uint32_t r = e->obj->Wait(ms);
  // Any result other than kWaitObject0 passes through as the platform gave it.
  return r == platform::kWaitObject0 ? 0 : r;
}

uint32_t GetTickCount() { return platform::GetTickCount(); }
void Sleep(uint32_t ms) { platform::Sleep(ms); }

uint64_t Progress::Seen() { return count_.load(); }

// The count moves before the waiters are looked at, and a waiter is counted
// before it looks at the count: either it sees the move, or the notice sees
// it (and the kernel's own compare covers the step in between).
void Progress::Notify() {
  count_.fetch_add(1);
  // The kernel is entered only when some thread is counted as waiting.
  if (waiters_.load() != 0) platform::WakeByAddressAll(reinterpret_cast<uint32_t*>(&count_));
}

void Progress::Wait(uint64_t seen, uint32_t ms) {
  if (platform::IsSleepHookedForTesting()) {
    platform::Sleep(ms);
    return;
  }
  // WaitOnAddress needs the count to be a lock-free 32-bit word.
  static_assert(sizeof(count_) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  const auto* word = reinterpret_cast<const uint32_t*>(&count_);
  // One deadline for the whole wait, so wakes that find no change do not lengthen it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Counted before the count is checked, as the comment above Notify needs.
  waiters_.fetch_add(1);
  while (count_.load() == uint32_t(seen)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Leaves on timeout or when WaitOnAddress returns false; a wake with the count unchanged
    // loops.
    if (left.count() <= 0 || !platform::WaitOnAddress(word, uint32_t(seen), uint32_t(left.count())))
      break;
  }
  waiters_.fetch_sub(1);
}

// The platform call returns 0 on success.
bool RandS(uint32_t* out) { return platform::RandS(out) == 0; }

void FailAfter(uint64_t n) {
  // Example: after FailAfter(3), the third following step fails and later steps pass.
  g_steps = 0;
  g_failAt = n;
}

uint64_t Steps() { return g_steps.load(); }

bool InjectFailure() {
  uint64_t at = g_failAt.load();
  // Pre-increment, so the first step is 1 and step == at matches only once.
  uint64_t step = ++g_steps;
  return at != 0 && step == at;
}

#if defined(TESSARO_TEST_SEAMS)
namespace {
std::atomic<uint32_t> g_pinnedRtt{kPLOVNotSet};
}  // namespace

void PinRoundTripForTesting(uint32_t ms) { g_pinnedRtt = ms; }

uint32_t PinnedRoundTripForTesting() { return g_pinnedRtt.load(); }
#endif

std::u16string Mask(const char16_t* secret) {
  // Null shows as "(null)".
  if (!secret) return u"(null)";
  return platform::MaskSecret(std::u16string_view(secret));
}

void SetInternet(platform::http::Internet* internet) { g_internet = internet; }

InternetSession* InternetOpen(const char16_t* agent) {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_INTERNET_OUT_OF_HANDLES);
    return nullptr;
  }
  platform::http::Internet* net = g_internet.load();
  if (!net) net = &platform::http::SystemInternet();
  auto http = net->openSession(agent ? std::u16string_view(agent) : std::u16string_view());
  if (!http) return nullptr;
  auto* s = new (std::nothrow) InternetSession;
  if (!s) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s->http = std::move(http);
  return s;
}

void InternetClose(InternetSession* s) { delete s; }

void SetTimeouts(InternetSession* s, uint32_t connect, uint32_t send, uint32_t receive) {
  // Starts from the session's own values, so kPLOVNotSet keeps a field as it is.
  platform::http::Timeouts t = s->http->timeouts();
  if (connect != kPLOVNotSet) t.connectMs = connect;
  if (send != kPLOVNotSet) t.sendMs = send;
  if (receive != kPLOVNotSet) t.receiveMs = receive;
  s->http->setTimeouts(t);
}

ThreadPool* CreateThreadPool() {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return new (std::nothrow) ThreadPool();
}

void CloseThreadPool(ThreadPool* p) { delete p; }

}  // namespace plov::sys
