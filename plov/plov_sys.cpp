#include "plov/plov_sys.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "platform/error.h"

namespace plov::sys {

namespace {

struct MutexObject {
  std::recursive_mutex m;
};

struct EventObject {
  std::mutex m;
  std::condition_variable cv;
  bool manual = true;
  bool signalled = false;
};

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}

// Named objects stay alive while any handle to them is open.
template <typename T>
std::shared_ptr<T> Named(std::map<std::u16string, std::weak_ptr<T>>& table, const char16_t* name,
                         bool* created) {
  std::lock_guard<std::mutex> g(RegistryLock());
  *created = false;
  auto& slot = table[name];
  if (auto sp = slot.lock()) return sp;
  auto sp = std::make_shared<T>();
  slot = sp;
  *created = true;
  return sp;
}

std::map<std::u16string, std::weak_ptr<MutexObject>>& Mutexes() {
  static std::map<std::u16string, std::weak_ptr<MutexObject>> t;
  return t;
}
std::map<std::u16string, std::weak_ptr<EventObject>>& Events() {
  static std::map<std::u16string, std::weak_ptr<EventObject>> t;
  return t;
}

std::atomic<uint64_t> g_failAt{0};
std::atomic<uint64_t> g_steps{0};

std::mutex g_hookLock;
std::function<uint32_t()> g_tickHook;

std::mutex g_randLock;
std::unique_ptr<std::mt19937_64> g_rand;

}  // namespace

struct Mutex {
  std::shared_ptr<MutexObject> obj;
};
struct Event {
  std::shared_ptr<EventObject> obj;
};

Mutex* CreateMutex(const char16_t* name) {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = new Mutex;
  bool created = true;
  h->obj = name ? Named(Mutexes(), name, &created) : std::make_shared<MutexObject>();
  return h;
}

void CloseMutex(Mutex* m) { delete m; }
void Lock(Mutex* m) { m->obj->m.lock(); }
void Unlock(Mutex* m) { m->obj->m.unlock(); }

Event* CreateEvent(const char16_t* name, bool manualReset, bool initialState) {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = new Event;
  bool created = true;
  h->obj = name ? Named(Events(), name, &created) : std::make_shared<EventObject>();
  if (created) {
    h->obj->manual = manualReset;
    h->obj->signalled = initialState;
  }
  return h;
}

void CloseEvent(Event* e) { delete e; }

void SetEvent(Event* e) {
  {
    std::lock_guard<std::mutex> g(e->obj->m);
    e->obj->signalled = true;
  }
  e->obj->cv.notify_all();
}

void ResetEvent(Event* e) {
  std::lock_guard<std::mutex> g(e->obj->m);
  e->obj->signalled = false;
}

uint32_t WaitEvent(Event* e, uint32_t ms) {
  std::unique_lock<std::mutex> g(e->obj->m);
  bool ok =
      e->obj->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return e->obj->signalled; });
  if (!ok) return platform::WAIT_TIMEOUT;
  if (!e->obj->manual) e->obj->signalled = false;
  return 0;
}

uint32_t GetTickCount() {
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    if (g_tickHook) return g_tickHook();
  }
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SetTickHook(std::function<uint32_t()> hook) {
  std::lock_guard<std::mutex> g(g_hookLock);
  g_tickHook = std::move(hook);
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool RandS(uint32_t* out) {
  {
    std::lock_guard<std::mutex> g(g_randLock);
    if (g_rand) {
      *out = static_cast<uint32_t>((*g_rand)());
      return true;
    }
  }
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    return platform::FailFromErrno(errno);
  }
  *out = v;
  return true;
}

void SetRandomSeedForTest(uint64_t seed) {
  std::lock_guard<std::mutex> g(g_randLock);
  g_rand = std::make_unique<std::mt19937_64>(seed);
}

void ClearRandomSeedForTest() {
  std::lock_guard<std::mutex> g(g_randLock);
  g_rand.reset();
}

void FailAfter(uint64_t n) {
  g_steps = 0;
  g_failAt = n;
}

uint64_t Steps() { return g_steps.load(); }

bool InjectFailure() {
  uint64_t step = ++g_steps;
  uint64_t at = g_failAt.load();
  return at != 0 && step == at;
}

std::u16string Mask(const char16_t* secret) {
  uint32_t n = 0;
  if (secret)
    while (secret[n]) ++n;
  return MaskBytes(secret, n);
}

std::u16string MaskBytes(const void* secret, uint32_t length) {
  if (!secret) return u"(null)";
  std::string s = "***(" + std::to_string(length) + ")";
  return std::u16string(s.begin(), s.end());
}

InternetSession* InternetOpen(const char16_t* agent) {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_INTERNET_OUT_OF_HANDLES);
    return nullptr;
  }
  auto* s = new (std::nothrow) InternetSession;
  if (!s) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (agent) s->agent = agent;
  return s;
}

void InternetClose(InternetSession* s) { delete s; }

ThreadPool* CreateThreadPool() {
  if (InjectFailure()) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return new (std::nothrow) ThreadPool;
}

void CloseThreadPool(ThreadPool* p) { delete p; }

}  // namespace plov::sys
