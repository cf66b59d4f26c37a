/*
 * A reference-counted cancellation flag whose setting wakes paused threads and cancels the HTTP
 * requests registered on it. One mutex serialises setting the flag, adding and removing requests,
 * and the condition-variable wait, so no request or pause can slip past a Set. The flag is also
 * atomic so IsSet can read it without the lock.
 */
#include "plov/base/plov_cancel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "platform/clock.h"

struct PLOVCancelMark {
  std::atomic<uint32_t> holders{1};
  std::atomic<bool> set{false};
  std::mutex lock;  // guards requests and the pauses' wake-up
  std::condition_variable changed;
  std::vector<platform::http::Request*> requests;
};

PLOVCancelMark* PLOVCancelMarkNew() { return new (std::nothrow) PLOVCancelMark(); }

void PLOVCancelMarkHold(PLOVCancelMark* mark) {
  if (mark) mark->holders.fetch_add(1);
}

void PLOVCancelMarkRelease(PLOVCancelMark* mark) {
  // fetch_sub returns the count before the decrement, so a result of 1 means this call dropped the
  // last holder.
  if (mark && mark->holders.fetch_sub(1) == 1) delete mark;
}

void PLOVCancelMarkSet(PLOVCancelMark* mark) {
  if (!mark) return;
  std::lock_guard guard(mark->lock);
  // Set under the lock so that a pause checking its predicate cannot miss the change between its
  // check and its wait.
  mark->set = true;
  // Under the lock: a request leaves the list before it is destroyed, and
  // that waits for the lock.
  for (platform::http::Request* request : mark->requests) request->cancel();
  mark->changed.notify_all();
}

bool PLOVCancelMarkIsSet(const PLOVCancelMark* mark) { return mark && mark->set.load(); }

bool PLOVCancelMarkPause(PLOVCancelMark* mark, uint32_t ms) {
  if (!mark || platform::IsSleepHookedForTesting()) {
    platform::Sleep(ms);
    return !PLOVCancelMarkIsSet(mark);
  }
  std::unique_lock guard(mark->lock);
  // wait_for with a predicate returns true once the mark is set, so the negation reports a full,
  // uncancelled pause. A spurious wake-up just waits again.
  return !mark->changed.wait_for(guard, std::chrono::milliseconds(ms),
                                 [mark] { return mark->set.load(); });
}

bool PLOVCancelMarkAddRequest(PLOVCancelMark* mark, platform::http::Request* request) {
  if (!mark) return true;
  std::lock_guard guard(mark->lock);
  // This check and Set share the lock, so a request can never be added after Set has cancelled the
  // list.
  if (mark->set) return false;
  mark->requests.push_back(request);
  return true;
}

void PLOVCancelMarkRemoveRequest(PLOVCancelMark* mark, platform::http::Request* request) {
  if (!mark) return;
  std::lock_guard guard(mark->lock);
  auto& list = mark->requests;
  // Erase-remove drops every occurrence of the request; a request that is not in the list is
  // ignored.
  list.erase(std::remove(list.begin(), list.end(), request), list.end());
}
