// Handle liveness: access stamps and time-out, keep-alive, exponential
// back-off, and the local and remote error signals.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/wire/plov_codec.h"

PLOV_MODULE(u"plov_ctx");

namespace {

// This is the release run when no hook is set. It ends pending requests, shuts the pooler down and
// waits for it, and then leaves disposal to the system context until the handle is no longer in
// use.
void DefaultRelease(PLOVContext* c) {
  PLOVContextEndRequests(c);
  PLOVShutdownPoolerAndWait(c);
  PLOVSystemContextDisposeWhenUnused(c, [](PLOVContext* x) { PLOVContextDispose(x, 1); });
}

std::atomic<void (*)(PLOVContext*)> g_release{DefaultRelease};

// Threads that release handles, kept so that clean-up can join them;
// finished ones are joined whenever a new one starts. A release may start
// while clean-up runs (the acknowledgement read by a worker of a handle that
// clean-up is stopping): clean-up joins until none is left.
struct ReleaseThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
// At process exit, releases nobody waited for are left to end by
// themselves (a joinable thread must not be destroyed).
struct ReleaseThreads : std::vector<ReleaseThread> {
  ~ReleaseThreads() {
    for (auto& r : *this)
      if (r.thread.joinable()) r.thread.detach();
  }
};
std::mutex g_releasesLock;
ReleaseThreads g_releases;

// Threads already marked done are moved out under the lock and joined after the new thread starts.
// Each one has at most its final flag store left to run, so these joins return almost at once and
// the list does not grow without bound.
void StartRelease(void (*release)(PLOVContext*), PLOVContext* c) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<ReleaseThread> finished;
  std::lock_guard lock(g_releasesLock);
  for (auto it = g_releases.begin(); it != g_releases.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = g_releases.erase(it);
    } else {
      ++it;
    }
  }
  // done is set only after release returns, so a thread marked done has finished its work and is
  // safe to join.
  g_releases.push_back(ReleaseThread{std::thread([release, c, done] {
                                       release(c);
                                       done->store(true);
                                     }),
                                     done});
  for (auto& r : finished) r.thread.join();
}

uint32_t Timeout(PLOVContext* c) { return PLOVContextHandleTimeout(c); }

// Decides whether a quiet data path counts toward the data time-out. A write handle with bytes in
// the ring is busy. A scatter read handle is busy until the ending sequence is known and reached,
// and any other read handle until its position reaches fileSize. For example, position 100 with
// fileSize 100 is not busy.
bool Busy(PLOVContext* c, uint32_t used) {
  if (c->writeHandle && used > 0) return true;
  if (c->readHandle) {
    uint64_t pos = c->applicationPosition;
    if (c->scatter) return c->endingSequence == kPLOVNotSet64 || pos < c->endingSequence;
    return pos < c->fileSize;
  }
  return false;
}

}  // namespace

uint32_t PLOVContextHandleTimeout(PLOVContext* c) {
  // options.handleTimeout is read through atomic_ref, so it can be read safely while other threads
  // change it.
  return std::atomic_ref<uint32_t>(c->options.handleTimeout).load();
}

bool PLOVContextIsCancelled(const PLOVContext* c) {
  return c && PLOVCancelMarkIsSet(c->options.cancel);
}

bool PLOVContextPause(PLOVContext* c, uint32_t ms) {
  return PLOVCancelMarkPause(c ? c->options.cancel : nullptr, ms);
}

void PLOVContextSetReleaseHook(void (*release)(PLOVContext*)) {
  // A null hook restores DefaultRelease, so g_release always holds a callable function.
  g_release = release ? release : DefaultRelease;
}

void PLOVContextJoinReleases() {
  PLOV_FN();
  // The loop swaps the whole list out and joins it, then looks again, because a release being
  // joined can start another one. It returns only when a swap finds the list empty.
  for (;;) {
    // No lock is held while joining: a release takes it to start another.
    std::vector<ReleaseThread> all;
    {
      std::lock_guard lock(g_releasesLock);
      all.swap(static_cast<std::vector<ReleaseThread>&>(g_releases));
    }
    if (all.empty()) return;
    uint32_t running = 0;
    for (const auto& r : all)
      if (!r.done->load()) ++running;
    if (running) PLOV_WARN(u"Waiting for handles being released (%u).", running);
    for (auto& r : all) {
      if (!r.thread.joinable()) continue;
      if (r.thread.get_id() == std::this_thread::get_id())
        r.thread.detach();  // a release never waits for itself
      else
        r.thread.join();
    }
  }
}

BOOL PLOVContextUpdateLastDataAccessed(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->ring) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint32_t now = plov::sys::GetTickCount();
  // Unsigned subtraction keeps the idle time right across a tick-count wrap. Within the time-out
  // the stamp is refreshed. Past it, the handle times out only if the ring is empty; with data
  // still buffered, neither the stamp nor the flag changes.
  if (now - c->lastDataAccess <= Timeout(c)) {
    c->lastDataAccess = now;
  } else if (PLOVRingBufferUsed(c->ring) == 0) {
    c->timedOut = 1;
    PLOV_INFO(u"PLOV[300E]:A handle becomes timed out (0x%p, %u, %u, %u, %u).", c, now,
              c->lastAccess, c->lastDataAccess, Timeout(c));
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextUpdateLastAccessed(PLOVContext* c, uint8_t dataFlag) {
  PLOV_ENTER(u"0x%p, %u", c, unsigned(dataFlag));
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[300B]:Updating a last access status (0x%p, %u).", c, unsigned(dataFlag));
  plov::sys::Guard g(c->timeoutLock);
  uint32_t now = plov::sys::GetTickCount();
  // Once past the time-out, lastAccess is not refreshed, so a handle that has timed out stays
  // timed out. For example, T 30000, last 1000 and now 32000 gives 31000, which is over.
  if (now - c->lastAccess > Timeout(c))
    c->timedOut = 1;
  else
    c->lastAccess = now;
  // Called with timeoutLock already held; UpdateLastDataAccessed takes no lock of its own.
  if (dataFlag && !PLOVContextUpdateLastDataAccessed(c)) PLOV_FAIL_KEEP();
  PLOV_DEBUG(u"PLOV[300C]:Updating a last access status is done (%u, %u).",
             unsigned(c->timedOut.load()), c->lastAccess);
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextIsHandleTimedOut(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->ring) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_DEBUG(u"PLOV[300D]:Checking if a handle is timed out (0x%p).", c);
  plov::sys::Guard g(c->timeoutLock);
  uint32_t now = plov::sys::GetTickCount();
  uint32_t T = Timeout(c);
  uint32_t used = PLOVRingBufferUsed(c->ring);
  bool busy = Busy(c, used);
  uint32_t idle = now - c->lastAccess, idleData = now - c->lastDataAccess;
  if (!c->timedOut) {
    // Widened to 64 bits so that adding the 1000 ms margin cannot wrap when idle is near the top
    // of the range. These lines only log when a handle is within one second of timing out.
    if (uint64_t{T} < uint64_t{idle} + 1000)
      PLOV_INFO(u"PLOV[3058]:Time without access is close to a timeout (%u [%u]).", idle,
                c->lastAccess);
    if (uint64_t{T} < uint64_t{idleData} + 1000)
      PLOV_INFO(
          u"PLOV[3059]:Time without data access is close to a timeout (%d, %u [%u, %d, %d, "
          u"%d, %u, %llu, %llu, %llu]).",
          int(busy), idleData, c->lastDataAccess, int(c->scatter), int(c->readHandle),
          int(c->writeHandle), used, static_cast<unsigned long long>(c->applicationPosition.load()),
          static_cast<unsigned long long>(c->fileSize),
          static_cast<unsigned long long>(c->endingSequence));
  }
  // timedOut is sticky. Otherwise the handle times out when it has been idle past T, or when it is
  // busy and has moved no data for longer than T.
  if (c->timedOut) {
    *out = 1;
  } else if (idle > T || (busy && idleData > T)) {
    c->timedOut = 1;
    *out = 1;
    PLOV_INFO(u"PLOV[300E]:A handle becomes timed out (0x%p, %u, %u, %u, %u).", c, now,
              c->lastAccess, c->lastDataAccess, T);
  } else {
    *out = 0;
  }
  PLOV_DEBUG(u"PLOV[300F]:Checking if a handle is timed out is done (%u).", unsigned(*out));
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextNeedToKeepAlive(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3010]:Checking keep alive (0x%p).", c);
  *out = 0;
  plov::sys::Guard g(c->timeoutLock);
  if (!c->keepAliveInFlight) {
    uint32_t now = plov::sys::GetTickCount();
    // A keep-alive is due after a sixteenth of the time-out with no access and no earlier
    // keep-alive. For example, T 32000 gives 2000 ms. Only one can be in flight until
    // KeepAliveDone clears the flag.
    uint32_t sixteenth = Timeout(c) / 16;
    uint32_t rtt = c->meanRtt;
    // A scatter handle also sends one when nothing has been received for the larger of mean RTT
    // plus 16 ms and kPLOVScatterKeepAliveMinMs.
    uint32_t scatterIdle =
        rtt + 16 > kPLOVScatterKeepAliveMinMs ? rtt + 16 : kPLOVScatterKeepAliveMinMs;
    if (!c->timedOut && now - c->lastAccess > sixteenth && now - c->lastKeepAlive > sixteenth) {
      *out = 1;
      c->lastKeepAlive = now;
      c->keepAliveInFlight = 1;
    } else if (c->scatter && now - c->lastScatterReceive > scatterIdle) {
      *out = 1;
      c->lastScatterReceive = now;
      c->keepAliveInFlight = 1;
    }
  }
  PLOV_DEBUG(u"PLOV[3011]:Checking keep alive is done (%u).", unsigned(*out));
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextKeepAliveDone(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->timeoutLock);
  c->keepAliveInFlight = 0;
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextGetExpBackOff(uint32_t* out, PLOVContext* c, uint32_t index) {
  PLOV_ENTER(u"0x%p, 0x%p, %u", out, c, index);
  if (!out || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = c->backOffTable[index < c->backOffCount ? index : c->backOffCount - 1];
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextBackOffCountInRange(uint32_t index, PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"%u, 0x%p, 0x%p", index, c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = index < c->backOffCount ? 1 : 0;
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextNextExpBackOffWait(PLOVContext* c, uint32_t* outWait) {
  PLOV_ENTER(u"0x%p, 0x%p", c, outWait);
  if (!c || !outWait) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->backOffLock);
  uint32_t wait = 0;
  PLOVContextGetExpBackOff(&wait, c, c->backOffStep);
  // The table value is capped at both a sixteenth of the handle time-out and kPLOVBackOffCapMs,
  // whichever is smaller.
  if (wait > Timeout(c) / 16) wait = Timeout(c) / 16;
  if (wait > kPLOVBackOffCapMs) wait = kPLOVBackOffCapMs;
  // The first step clears the event, so a wait starts unsignalled. Only ResetExpBackOffCount can
  // cut it short.
  if (c->backOffStep == 0) plov::sys::ResetEvent(c->backOffEvent);
  // The step advances until it reaches the last table index and then stays there.
  if (c->backOffStep + 1 < c->backOffCount) ++c->backOffStep;
  *outWait = wait;
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextExpBackOff(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A stop request skips the wait and succeeds.
  if (c->stopRequested) PLOV_RETURN(TRUE);
  uint32_t wait = 0;
  if (!PLOVContextNextExpBackOffWait(c, &wait)) PLOV_FAIL_KEEP();
  PLOV_INFO(u"PLOV[3053]:Doing back-off exponentially (0x%p, %u).", c, wait);
  uint32_t r = plov::sys::WaitEvent(c->backOffEvent, wait);
  // Both a signalled event (0) and a full wait count as success; any other wait result fails.
  PLOV_RETURN(r == 0 || r == platform::WAIT_TIMEOUT ? TRUE : FALSE);
}

BOOL PLOVContextResetExpBackOffCount(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  bool reset = false;
  {
    plov::sys::Guard g(c->backOffLock);
    // A reset sets the event, so a thread sleeping in ExpBackOff wakes at once. Nothing happens
    // when the step is already 0.
    if (c->backOffStep != 0) {
      c->backOffStep = 0;
      plov::sys::SetEvent(c->backOffEvent);
      reset = true;
    }
  }
  if (reset) PLOV_INFO(u"PLOV[3052]:Exponential back-off is reset (0x%p).", c);
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextIsHandleShutdownByLocal(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = c->localSignal.load() ? 1 : 0;
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextIsHandleShutdownByRemote(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = c->remoteSignal.load() ? 1 : 0;
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextIsHandleShutdownByRemoteReset(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = c->remoteReset.load() ? 1 : 0;
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextSetErrorSignal(PLOVContext* c, uint32_t code, const char16_t* text,
                               uint32_t limit) {
  PLOV_ENTER(u"0x%p, %u, %s, %u", c, code, text, limit);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3042]:Setting an error signal (0x%p, %u, %u).", c, code, limit);
  plov::sys::Guard g(c->errorSignalLock);
  // Only one local signal is ever set; a second attempt fails with invalid state.
  if (c->localSignal.load()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOVMessage* m = PLOVMessageNew();
  if (!m) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOVMessageConstruct(m);
  m->type = plov::codec::kMessageTypeErrorSignal;
  m->flags = 0;
  m->word = code;
  int32_t n = 0;
  uint8_t* utf8 = nullptr;
  // With no text, utf8 stays null and n stays 0, so the payload is set empty.
  if (text && !PLOVToUTF8Byte(text, static_cast<int32_t>(PLOVStringLength(text)), &n, &utf8)) {
    PLOVMessageDispose(m);
    PLOV_FAIL_KEEP();
  }
  BOOL ok = PLOVMessageSetPayload(m, utf8, static_cast<uint32_t>(n));
  PLOVFreeArray(utf8);
  if (!ok) {
    PLOVMessageDispose(m);
    PLOV_FAIL_KEEP();
  }
  c->localSignalSetTime = plov::sys::GetTickCount();
  // Marking the last send as not set lets the signal be treated as never sent yet, with limit
  // bounding its sending.
  c->localSignalLastSent = kPLOVNotSet;
  c->localSignalLimit = limit;
  c->localSignalFinished = 0;
  // The signal pointer is stored last, so any thread that loads it also sees the fields set just
  // before.
  c->localSignal = m;
  PLOV_DEBUG(u"PLOV[3043]:Setting an error signal is done (0x%p, 0x%p).", c, m);
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextAckErrorSignal(PLOVContext* c, PLOVMessage* message) {
  PLOV_ENTER(u"0x%p, 0x%p", c, message);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A null message is a no-op success and leaves the signal unfinished.
  if (!message) PLOV_RETURN(TRUE);
  PLOV_DEBUG(u"PLOV[3044]:Confirming an acknowledgement of an error signal (0x%p, 0x%p).", c,
             message);
  c->localSignalFinished = 1;
  uint8_t removed = 0;
  if (!PLOVSystemContextUnegisterContext(c, &removed)) PLOV_FAIL_KEEP();
  if (removed) {
    // The caller is a worker of this handle and keeps using the context;
    // the release waits for the workers and so runs on a thread of its own.
    StartRelease(g_release.load(), c);
  }
  PLOV_DEBUG(u"PLOV[3045]:Confirming an acknowledgement of an error signal is done (%u).",
             unsigned(removed));
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextSetErrorSignalByRemote(PLOVContext* c, PLOVMessage* message) {
  PLOV_ENTER(u"0x%p, 0x%p", c, message);
  if (!c || !message) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3046]:Setting an error signal by remote application (0x%p, 0x%p).", c, message);
  plov::sys::Guard g(c->remoteSignalLock);
  // Only the first remote signal is kept; later ones succeed without change.
  if (c->remoteSignal.load()) PLOV_RETURN(TRUE);
  PLOVMessage* copy = nullptr;
  if (!PLOVMessageDuplicate(message, &copy)) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  // The last-taken stamp is backdated by one kPLOVRemoteAckIntervalMs, so an elapsed-interval test
  // against it holds immediately.
  c->remoteSignalLastTaken = plov::sys::GetTickCount() - kPLOVRemoteAckIntervalMs;
  c->remoteSignal = copy;
  int32_t chars = 0;
  char16_t* text = nullptr;
  // A failed conversion only leaves the logged text null; the signal is already stored.
  if (copy->payload &&
      !PLOVToWCharByte(copy->payload, static_cast<int32_t>(copy->length), &chars, &text))
    text = nullptr;
  PLOV_WARN(u"PLOV[3047]:Setting an error signal by remote application is done (0x%p, %d, %s).", c,
            int(copy->word), text);
  PLOVFreeArray(text);
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextSetErrorSignalByRemoteReset(PLOVContext* c, uint32_t status) {
  PLOV_ENTER(u"0x%p, %u", c, status);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->remoteResetLock);
  // Like the remote signal, only the first reset status is recorded.
  if (c->remoteReset.load()) PLOV_RETURN(TRUE);
  PLOVMessage* m = PLOVMessageNew();
  if (!m) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOVMessageConstruct(m);
  m->type = plov::codec::kMessageTypeErrorSignal;
  m->word = status;
  c->remoteReset = m;
  PLOV_WARN(u"PLOV[3057]:Setting an error signal by remote reset is done (0x%p, %d).", c,
            int(status));
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextTakeErrorSingalByRemoteToAck(PLOVContext* c, PLOVMessage** out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[304C]:Taking an error signal by remote to acknowledge (0x%p).", c);
  *out = c->remoteSignalAcknowledged ? nullptr : c->remoteSignal.load();
  PLOV_DEBUG(u"PLOV[304D]:Taking an error signal by remote to acknowledge is done (0x%p).", *out);
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextAckErrorSignalByRemote(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3050]:Acknowledging an error signal by remote (0x%p).", c);
  c->remoteSignalAcknowledged = 1;
  PLOV_DEBUG(u"PLOV[3051]:Acknowledging an error signal by remote is done (0x%p).", c);
  PLOV_RETURN(TRUE);
}
