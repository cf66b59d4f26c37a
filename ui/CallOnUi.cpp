#include "ui/CallOnUi.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/thread.h"

namespace ui {

namespace {

enum class CallState { kPending, kRunning, kDone, kCancelled };

struct Call {
  uint32_t worker = 0;
  CallState state = CallState::kPending;
  std::function<void()> fn;
};

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  bool shutdown = false;
  std::multiset<uint32_t> cancelled;
  std::list<std::shared_ptr<Call>> pending;
  std::map<int, std::function<void(uint32_t)>> listeners;
  int nextListener = 1;
};

Registry& Reg() {
  static Registry* r = new Registry;  // lives to the very end: workers may call late
  return *r;
}

// Runs on the UI thread: every call still pending, oldest first. The
// calls travel through the registry under its lock, never inside the posted
// event, so that the hand-over is ordered by our own lock.
void RunPendingCalls() {
  Registry& r = Reg();
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard<std::mutex> lock(r.m);
      for (auto& c : r.pending) {
        if (c->state == CallState::kPending) {
          call = c;
          call->state = CallState::kRunning;
          break;
        }
      }
    }
    if (!call) return;
    call->fn();
    {
      std::lock_guard<std::mutex> lock(r.m);
      if (call->state == CallState::kRunning) call->state = CallState::kDone;
    }
    r.cv.notify_all();
  }
}

// Workers wake the UI thread through an eventfd that a socket notifier of
// the application watches; the calls themselves travel through the
// registry. Nothing the worker allocates is handed over inside Qt's own
// event queue, whose locking the thread checker cannot see.
int WakeFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void WakeUiThread() {
  const uint64_t one = 1;
  (void)!::write(WakeFd(), &one, sizeof one);
}

// On the UI thread, once its event loop runs.
void WatchWakeFd() {
  auto* notifier =
      new QSocketNotifier(WakeFd(), QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    uint64_t count;
    (void)!::read(WakeFd(), &count, sizeof count);
    RunPendingCalls();
  });
}

// Runs in the constructor of every QCoreApplication, on the UI thread.
std::atomic<uint32_t> g_uiThread{0};

void OnApplicationStart() {
  g_uiThread = platform::GetCurrentThreadId();
  QMetaObject::invokeMethod(QCoreApplication::instance(), &WatchWakeFd, Qt::QueuedConnection);
}

// Marks the matching calls cancelled (all when id is 0); r.m held.
void CancelLocked(Registry& r, uint32_t id) {
  for (auto& call : r.pending) {
    if (id == 0 || call->worker == id) {
      if (call->state == CallState::kPending || call->state == CallState::kRunning) {
        call->state = CallState::kCancelled;
      }
    }
  }
}

void TellListeners(uint32_t id) {
  std::vector<std::function<void(uint32_t)>> listeners;
  {
    std::lock_guard<std::mutex> lock(Reg().m);
    for (auto& [key, fn] : Reg().listeners) listeners.push_back(fn);
  }
  for (auto& fn : listeners) fn(id);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(OnApplicationStart)

bool IsUiThread() {
  return QCoreApplication::instance() != nullptr &&
         platform::GetCurrentThreadId() == g_uiThread.load();
}

bool CallOnUi(std::function<void()> fn) {
  if (IsUiThread()) {
    fn();
    return true;
  }
  Registry& r = Reg();
  auto call = std::make_shared<Call>();
  call->worker = platform::GetCurrentThreadId();
  call->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> lock(r.m);
    if (r.shutdown || r.cancelled.count(call->worker) != 0) return false;
    r.pending.push_back(call);
  }
  const bool posted = QCoreApplication::instance() != nullptr && WakeFd() >= 0;
  if (posted) WakeUiThread();
  std::unique_lock<std::mutex> lock(r.m);
  if (!posted) call->state = CallState::kCancelled;
  r.cv.wait(lock, [&] {
    return call->state == CallState::kDone || call->state == CallState::kCancelled;
  });
  r.pending.remove(call);
  return call->state == CallState::kDone;
}

void CancelUiCalls(uint32_t workerThreadId) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> lock(r.m);
    r.cancelled.insert(workerThreadId);
    CancelLocked(r, workerThreadId);
  }
  r.cv.notify_all();
  TellListeners(workerThreadId);
}

void AllowUiCalls(uint32_t workerThreadId) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lock(r.m);
  auto it = r.cancelled.find(workerThreadId);
  if (it != r.cancelled.end()) r.cancelled.erase(it);
}

UiCallsCancelled::UiCallsCancelled(uint32_t workerThreadId) : id_(workerThreadId) {
  CancelUiCalls(id_);
}

UiCallsCancelled::~UiCallsCancelled() { AllowUiCalls(id_); }

void BeginUiShutdown() {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> lock(r.m);
    r.shutdown = true;
    CancelLocked(r, 0);
  }
  r.cv.notify_all();
  TellListeners(0);
}

bool UiShuttingDown() {
  std::lock_guard<std::mutex> lock(Reg().m);
  return Reg().shutdown;
}

namespace detail {

int AddCancelListener(std::function<void(uint32_t)> listener) {
  std::lock_guard<std::mutex> lock(Reg().m);
  const int id = Reg().nextListener++;
  Reg().listeners.emplace(id, std::move(listener));
  return id;
}

void RemoveCancelListener(int id) {
  std::lock_guard<std::mutex> lock(Reg().m);
  Reg().listeners.erase(id);
}

void ResetUiCallsForTests() {
  std::lock_guard<std::mutex> lock(Reg().m);
  Reg().shutdown = false;
  Reg().cancelled.clear();
}

}  // namespace detail

}  // namespace ui
