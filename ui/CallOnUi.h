#pragma once
// Calls onto the user-interface thread, for workers that need a box, a
// sign-in or a list update. Widgets live on the UI thread only.
//
// How a program uses it:
//   - a worker calls CallOnUi(fn): fn runs on the UI thread (queued to its
//     event loop) while the worker waits; on the UI thread fn runs at once;
//   - before the UI thread joins a worker (deleting a transfer, stopping the
//     counting thread), it holds a UiCallsCancelled for that worker's
//     thread id (platform::Thread::Id, platform::GetCurrentThreadId): the
//     worker's pending and later calls return "cancelled" at once, so the
//     join cannot wait for a UI thread that waits for the join;
//   - at quit, before any worker is joined, BeginUiShutdown() does the same
//     for every worker for good, and ends the boxes and dialogs still open.
//   Cancelled means: a box answers 2 (IDCANCEL), a picker nothing, a
//   sign-in cancel. A cancelled fn that already runs finishes on the UI
//   thread, but its answer is dropped; fn therefore owns what it uses
//   (capture by value), never the worker's stack.
// How a test uses it: a worker thread of the test calls CallOnUi while the
// test's UI thread runs an event loop (QEventLoop, QTest::qWait), or holds a
// UiCallsCancelled while it joins the worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ui {

// True on the thread that runs the application's event loop (the thread
// that created the QApplication).
bool IsUiThread();

// Runs fn on the UI thread and waits for it. False when the call was
// cancelled (then fn may not have run, or runs on without the caller).
bool CallOnUi(std::function<void()> fn);

// The same for a function with a result (CallOnUi<int>(...)); nothing when
// cancelled.
template <class R>
std::optional<R> CallOnUi(std::function<R()> fn) {
  if (IsUiThread()) return fn();
  auto result = std::make_shared<std::optional<R>>();
  if (!CallOnUi([result, fn = std::move(fn)] { *result = fn(); })) return std::nullopt;
  return std::move(*result);
}

// Cancels the pending and later calls of one worker thread, from now until
// AllowUiCalls for the same id (after the worker has been joined, since
// thread ids are used again). Call on the UI thread.
void CancelUiCalls(uint32_t workerThreadId);
void AllowUiCalls(uint32_t workerThreadId);

// CancelUiCalls for the scope's life.
class UiCallsCancelled {
 public:
  explicit UiCallsCancelled(uint32_t workerThreadId);
  ~UiCallsCancelled();
  UiCallsCancelled(const UiCallsCancelled&) = delete;
  UiCallsCancelled& operator=(const UiCallsCancelled&) = delete;

 private:
  uint32_t id_;
};

// Cancels every pending and later call of every worker, for good, and ends
// the modal boxes and dialogs that are open (they answer 2). Call on the UI
// thread before joining or waiting for any worker at quit.
void BeginUiShutdown();
bool UiShuttingDown();

namespace detail {
// Told on the UI thread when calls are cancelled: the worker's thread id,
// or 0 for the shutdown of all. Returns an id for RemoveCancelListener.
int AddCancelListener(std::function<void(uint32_t workerThreadId)> listener);
void RemoveCancelListener(int id);
// Clears the shutdown state and every cancelled id (tests that run several
// cases in one process).
void ResetUiCallsForTests();
}  // namespace detail

}  // namespace ui
