// Session set-up (OPEN with retries, the round-trip probe, threads and block
// sizes by round-trip time) and the polling thread with its work items.

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/threadpool.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_tls.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_net");

namespace {

struct Rule {
  uint32_t atMost;  // round-trip time, ms
  uint32_t size;
};
constexpr uint32_t kAnyRtt = 0xFFFFFFFFu;
// The polling thread's longest pause when it has nothing to hand out; a
// block queued or a request ended wakes it at once.
constexpr uint32_t kIdlePauseMs = 16;

constexpr Rule kReadSizes[] = {{24, 262144}, {66, 196608},    {108, 131072}, {162, 98304},
                               {216, 65536}, {270, 57344},    {324, 49152},  {378, 40960},
                               {432, 32768}, {kAnyRtt, 16384}};
constexpr Rule kWriteSizes[] = {{54, 262144},  {216, 196608}, {270, 180224},
                                {432, 131072}, {864, 65536},  {kAnyRtt, 32768}};

// Callers size the ring by the largest block a round trip can choose.
constexpr uint32_t LargestOf(const Rule* rules, size_t n) {
  uint32_t most = 0;
  for (size_t i = 0; i < n; ++i) most = rules[i].size > most ? rules[i].size : most;
  return most;
}
static_assert(LargestOf(kReadSizes, std::size(kReadSizes)) == PLOV_BLOCK_SIZE_MOST_BY_RTT);
static_assert(LargestOf(kWriteSizes, std::size(kWriteSizes)) == PLOV_BLOCK_SIZE_MOST_BY_RTT);

uint32_t SizeByRtt(const Rule* rules, size_t n, uint32_t rtt) {
  for (size_t i = 0; i < n; ++i)
    if (rtt <= rules[i].atMost) return rules[i].size;
  return rules[n - 1].size;
}

// The shortest round trip on which granted blocks are fitted to the ring.
constexpr uint32_t kFitLeastRttMs = 10;

// The shortest round trip on which write blocks are spread over it.
constexpr uint32_t kSpreadLeastRttMs = 10;

uint32_t Elapsed(uint32_t since) { return plov::sys::GetTickCount() - since; }

// A block size halved while the ring holds fewer than two such blocks per
// request in flight, but never below `floor` (and never raised).
uint32_t BlockForRing(uint32_t block, uint32_t floor, uint64_t ring, uint32_t requests) {
  while (block / 2 >= floor && uint64_t{block} * 2 * requests > ring) block /= 2;
  return block;
}

// The ring is consumed in order: a block's space comes back only once every
// block before it has arrived. With one block per request in flight (1 MiB
// blocks for 32 requests under a server's 32 MiB cap), a request that ends
// finds no room for the next block until the oldest one ends, so requests
// go out in waves and the link drains between them, waiting for the slowest
// block of each wave. Blocks larger than the round-trip table would choose
// are made smaller until the ring holds two per request, so that the blocks
// that arrive while the oldest is still on its way leave room for the next.
// Only on a path of kFitLeastRttMs or more: on a short one the ring's waves
// drain within a fraction of a millisecond, while halved blocks cost CPU for
// every byte (twice the requests; on loopback with the fast grants, 2.4-3.0
// CPU s per GiB instead of 1.8-2.2, and slower downloads).
void BlocksForRing(PLOVContext* c, uint32_t requests) {
  PLOV_FN();
  if (!c->ring || requests == 0 || c->meanRtt == kPLOVNotSet || c->meanRtt < kFitLeastRttMs) return;
  const uint64_t ring = c->ring->size;
  auto fit = [&](uint32_t& block, uint32_t byRtt, const char16_t* direction) {
    const uint32_t b = BlockForRing(block, byRtt, ring, requests);
    if (b != block)
      PLOV_INFO(u"PLOV[0059]:A block size to %s is fitted to the ring buffer (0x%p, %u, %u, %u).",
                direction, c, block, b, requests);
    block = b;
  };
  uint32_t byRtt = 0;
  if (c->readBlockSize != kPLOVNotSet && PLOVGetReadBlockSize(c->meanRtt, &byRtt))
    fit(c->readBlockSize, byRtt, u"read");
  if (c->writeBlockSize != kPLOVNotSet && PLOVGetWriteBlockSize(&byRtt, c->meanRtt))
    fit(c->writeBlockSize, byRtt, u"write");
}

// The requests that count against the thread maximum: every work item but
// the READs whose last bytes are already on their way.
uint32_t RequestsInFlight(PLOVContext* c) {
  const uint32_t workers = PLOVContextWorkerCount(c);
  const uint32_t ending = c->protocol->endingReads.load();
  return workers > ending ? workers - ending : 0;
}

// Runs one work item on the handle's pool; the item is counted while it is
// queued or running, and a cancelled item is uncounted without running.
bool Submit(PLOVContext* c, std::function<void()> work) {
  PLOVCountWorker(c);
  auto run = [c, work = std::move(work)] {
    PLOVContextEnterWorkerThread(c);
    work();
    PLOVContextLeaveWorkerThread();
    PLOVDecountWorker(c);
  };
  if (!c->pool || !c->pool->Submit(run, [c] { PLOVDecountWorker(c); })) {
    PLOVDecountWorker(c);
    return false;
  }
  return true;
}

// The records one MSG request sends, freed with the last copy of its work
// item: after the request, or when the pool drops the item unrun.
struct MessagingItem {
  PLOVMessaging* text = nullptr;
  PLOVMessaging* ack = nullptr;
  MessagingItem(PLOVMessaging* t, PLOVMessaging* a) : text(t), ack(a) {}
  MessagingItem(const MessagingItem&) = delete;
  MessagingItem& operator=(const MessagingItem&) = delete;
  ~MessagingItem() {
    PLOVMessagingDispose(text);
    PLOVMessagingDispose(ack);
  }
};

void DataWork(PLOVContext* c, PLOVBuffer* block) {
  PLOV_FN();
  uint32_t start = plov::sys::GetTickCount();
  int32_t code = -1;
  bool writing = block->writing;
  BOOL ok = writing ? PLOVWriteBlock(c, block, &code) : PLOVReadBlock(c, block, &code);
  uint32_t took = Elapsed(start);
  if (ok) {
    if (took > 5000)
      PLOV_INFO(writing ? u"PLOV[0806]:Writing a block to the server is taken in a long time "
                          u"(0x%p, 0x%p, %d, %u msec)."
                        : u"PLOV[0885]:Reading a block to the server is taken in a long time "
                          u"(0x%p, 0x%p, %d, %u msec).",
                c, block, code, took);
    PLOVContextResetExpBackOffCount(c);
  } else {
    if (took > 1000)
      PLOV_INFO(writing ? u"PLOV[0843]:Writing a block to the server is failed (0x%p, 0x%p, %d, "
                          u"%u msec)."
                        : u"PLOV[08C5]:Reading a block to the server is failed (0x%p, 0x%p, %d, "
                          u"%u msec).",
                c, block, code, took);
    // A request refused after the server confirmed CLOSE is no failure of
    // the link.
    if (!c->stopRequested && !PLOVContextIsClosed(c)) PLOVContextExpBackOff(c);
  }
}

void PollingLoop(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  PLOV_INFO(u"PLOV[0034]:Running a polling thread (0x%p).", c);
  uint64_t blocks = 0;
  uint32_t lastDataTick = 0;  // when the last data block was handed out
  while (!c->stopRequested) {
    // Taken before looking for work: whatever moves after it ends a wait.
    const uint64_t seen = c->protocol->progress.Seen();
    if (!c->opened || !c->proxyPassed) {
      plov::sys::Sleep(16);
      continue;
    }
    // Nothing is handed out while every allowed request is in flight: the
    // thread maximum, within the connection limit.
    uint32_t maximum = std::max<uint32_t>(
        1, std::min({c->threadMaximum.load(), kPLOVMaxThreads, PLOVContextConnectionLimit(c)}));
    // A shutdown signal's time runs out whether or not a MSG can carry it.
    PLOVContextExpireErrorSignal(c);
    if (RequestsInFlight(c) >= maximum) {
      c->protocol->progress.Wait(seen, kIdlePauseMs);
      continue;
    }
    // Once a reply has carried the server's shutdown, the session takes no
    // more data: every further block, read acknowledgement, read-ahead or
    // keep-alive would only be refused again, at the rate requests end.
    // What still goes out is the messaging that acknowledges the shutdown;
    // the CLOSE comes from the application's thread.
    uint8_t shutDown = 0;
    PLOVContextIsHandleShutdownByRemote(c, &shutDown);
    uint8_t due = 0;
    if (c->readHandle) {
      if (!shutDown && PLOVContextIsRequireToNotifyReadAck(c, &due) && due)
        Submit(c, [c] {
          int32_t code;
          PLOVReadAckBlock(c, &code);
        });
      uint32_t removed = 0;
      PLOVNetRemoveReadIfDue(c, &removed);
    } else if (c->writeHandle) {
      PLOVCheckWriteBufferTooWait(c);
      PLOVNetRemoveAckedIfDue(c);
    }
    if (!shutDown && PLOVContextNeedToKeepAlive(c, &due) && due) {
      if (!Submit(c, [c] {
            uint32_t d;
            uint8_t s;
            int32_t code;
            PLOVNopBlock(&d, c, &s, &code);
          }))
        PLOVContextKeepAliveDone(c);
    }
    PLOVMessaging* text = nullptr;
    PLOVMessaging* ack = nullptr;
    PLOVMessage* local = nullptr;
    PLOVMessage* remote = nullptr;
    if (PLOVContextNeedToMessaging(c, &due, &text, &ack, &local, &remote) && due)
      PLOVNetSubmitMessaging(c, text, ack, local, remote != nullptr);
    // A data block waits while the control requests above fill the limit,
    // so that the data requests in flight never pass it.
    if (shutDown || RequestsInFlight(c) >= maximum) {
      c->protocol->progress.Wait(seen, kIdlePauseMs);
      continue;
    }
    // On a long path the write blocks go out spread over the round trip, one
    // every round trip / thread maximum. Handed out as fast as requests end,
    // they leave in bursts and queue together at the narrowest link of the
    // path; the replies of a burst come back together, so the next blocks
    // leave together again, and each block waits behind the whole burst (at
    // 200 ms, 16 blocks of 192 KiB take 130 ms to cross 200 Mbit/s). The
    // rate the spacing allows, the thread maximum per round trip, is what
    // the bound on requests in flight allows already. Reads are not spread:
    // their 64 KiB replies at 200 ms queue for little, and under loss their
    // requests end in clusters after a stall, where spreading the next ones
    // held downloads back by about a tenth.
    if (uint32_t gap = c->writeHandle ? PLOVWriteBlockSpacing(c->meanRtt, maximum) : 0;
        gap != 0 && blocks != 0) {
      uint32_t since = Elapsed(lastDataTick);
      if (since < gap) {
        c->protocol->progress.Wait(seen, gap - since);
        continue;
      }
    }
    PLOVBuffer* block = nullptr;
    if (!PLOVBufferListPeek(c->blocks, &block) || !block) {
      // A READ-AHEAD takes only a place that no data block waits for: handed
      // out before them, it would take the last free place each time one
      // came free, and with one connection no READ would ever go.
      if (c->readHandle && PLOVContextNeedToReadAhead(c, &due) && due && !Submit(c, [c] {
            int32_t code;
            PLOVReadAheadBlock(c, &code);
          }))
        PLOVContextEndReadAhead(c, false);
      c->protocol->progress.Wait(seen, kIdlePauseMs);
      continue;
    }
    if (!Submit(c, [c, block] { DataWork(c, block); })) {
      block->inTransfer = 0;
      continue;
    }
    lastDataTick = plov::sys::GetTickCount();
    if (c->options.flowControl == kPLOVFlowControlFull) PLOVHandleQoSControl(c);
    if (++blocks % 10 == 0)
      PLOV_DEBUG(u"PLOV[0035]:Number of blocks is processed in a polling thread (0x%p, %llu).", c,
                 (unsigned long long)blocks);
  }
  c->pollerStopped = 1;
  PLOV_WARN(u"PLOV[0036]:Running a polling thread is done.");
  PLOV_RETURN_VOID();
}

}  // namespace

BOOL PLOVGetNumberOfThreadsByRtt(uint32_t rtt, uint32_t* out) {
  PLOV_ENTER(u"%u, 0x%p", rtt, out);
  if (rtt == kPLOVNotSet || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(
      u"PLOV[0030]:Getting a number of threads to be applied subject to a specified RTT "
      u"(%u).",
      rtt);
  double r = rtt;
  if (rtt < 200)
    *out = uint32_t(r * 13 / 200 + 3);
  else if (rtt < 400)
    *out = uint32_t(r * 3 / 50 + 4);
  else if (rtt < 800)
    *out = uint32_t(r / 20 + 8);
  else if (rtt < 1200)
    *out = uint32_t(r / 25 + 16);
  else
    *out = kPLOVMaxThreads;
  PLOV_DEBUG(
      u"PLOV[0031]:Getting a number of threads to be applied subject to a specified RTT is "
      u"done (%u).",
      *out);
  PLOV_RETURN(TRUE);
}

BOOL PLOVGetReadBlockSize(uint32_t rtt, uint32_t* out) {
  PLOV_ENTER(u"%u, 0x%p", rtt, out);
  if (!out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = SizeByRtt(kReadSizes, std::size(kReadSizes), rtt);
  PLOV_RETURN(TRUE);
}

BOOL PLOVGetWriteBlockSize(uint32_t* out, uint32_t rtt) {
  PLOV_ENTER(u"0x%p, %u", out, rtt);
  if (!out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = SizeByRtt(kWriteSizes, std::size(kWriteSizes), rtt);
  PLOV_RETURN(TRUE);
}

uint32_t PLOVWriteBlockSpacing(uint32_t rtt, uint32_t maximum) {
  if (rtt == kPLOVNotSet || rtt < kSpreadLeastRttMs || maximum == 0) return 0;
  return rtt / maximum;
}

BOOL PLOVSetupConnection(int32_t descriptor, PLOVContext* c) {
  PLOV_ENTER(u"%d, 0x%p", descriptor, c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[0004]:Setting up a PLOV session (0x%p, %d, %d).", c, descriptor,
             int(c->options.maxThreads));
  if (!PLOVNetSession(c)) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  const uint32_t setupLimit = c->options.setupTimeout;
  // Opening, retried with growing pauses until option 14 runs out. The
  // cancel mark ends the pauses and the OPEN in flight.
  uint32_t start = plov::sys::GetTickCount();
  uint32_t pause = kPLOVOpenPauseStartMs;
  for (;;) {
    if (PLOVContextIsCancelled(c)) PLOV_FAIL(platform::ERROR_CANCELLED);
    if (Elapsed(start) > setupLimit) PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
    uint8_t succeeded = 0;
    int32_t code = -1;
    uint32_t duration = 0;
    PLOVOpenBlock(c, &succeeded, &code, &duration, descriptor);
    if (!succeeded) {
      PLOVContextPause(c, pause);
      pause = std::min(pause * 2, kPLOVOpenPauseCapMs);
    }
    switch (code) {
      case 301:
        PLOV_FAIL(platform::ERROR_BUSY);
      case 302:
        PLOV_FAIL(platform::ERROR_CONNECTION_REFUSED);
      case 300:
      case 303:
      case 304:
      case 306:
      case 308:
      case 400: {
        PLOVTlsAPICaller* record = nullptr;
        PLOVTlsAPICallerGetValue(&record);
        if (!record) PLOV_FAIL(platform::ERROR_INVALID_STATE);
        PLOVTlsAPICallerSetErrorSignalByRemoteReset(uint32_t(code), record);
        PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
      }
      case 305: {
        PLOVTlsAPICaller* record = nullptr;
        PLOVTlsAPICallerGetValue(&record);
        if (!record) PLOV_FAIL(platform::ERROR_INVALID_STATE);
        PLOVMessage* copy = nullptr;
        PLOVMessage* signal = c->remoteSignal.load();
        if (!signal) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
        if (!PLOVMessageDuplicate(signal, &copy)) PLOV_FAIL_KEEP();
        PLOVTlsAPICallerSetErrorSignalByRemote(record, copy);
        PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
      }
      default:
        break;
    }
    if (succeeded) break;
  }
  // The round-trip probe: the estimate is the shortest answered NOP, from
  // at least two answers, and a third while the probe is under 200 ms old.
  // A lost and resent request only lengthens its own sample, so one slow
  // answer cannot raise the estimate. Option 14 bounds the probe: without
  // any answer by then the set-up fails, after one answer that one counts.
  platform::http::Session* session = PLOVNetSession(c);
  platform::http::Timeouts saved = session->timeouts();
  platform::http::Timeouts probe = saved;
  if (setupLimit != 0 && (probe.receiveMs == 0 || probe.receiveMs > setupLimit))
    probe.receiveMs = setupLimit;
  session->setTimeouts(probe);
  uint32_t probeStart = plov::sys::GetTickCount();
  uint32_t count = 0;
  uint32_t shortest = 0;
  for (;;) {
    if (count >= kPLOVProbeLeastSamples &&
        (count >= kPLOVProbeSamples || Elapsed(probeStart) > kPLOVProbeWindowMs))
      break;
    if (PLOVContextIsCancelled(c)) {
      session->setTimeouts(saved);
      PLOV_FAIL(platform::ERROR_CANCELLED);
    }
    if (Elapsed(probeStart) > setupLimit) {
      if (count != 0) break;
      session->setTimeouts(saved);
      PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
    }
    uint32_t duration = 0;
    uint8_t answered = 0;
    int32_t code = -1;
    PLOVNopBlock(&duration, c, &answered, &code);
    if (answered) {
      shortest = count == 0 ? duration : std::min(shortest, duration);
      ++count;
    } else {
      PLOVContextPause(c, 16);
    }
  }
  session->setTimeouts(saved);
#if defined(TESSARO_TEST_SEAMS)
  if (const uint32_t pinned = plov::sys::PinnedRoundTripForTesting(); pinned != kPLOVNotSet) {
    PLOV_WARN(u"PLOV[005A]:The round trip is pinned for testing (0x%p, %u, %u).", c, pinned,
              shortest);
    shortest = pinned;
  }
#endif
  c->meanRtt = shortest;
  // Threads and block sizes by round-trip time.
  uint32_t byRtt = 0;
  PLOVGetNumberOfThreadsByRtt(c->meanRtt, &byRtt);
  c->threadsByRtt = byRtt;
  if (c->readBlockSize == kPLOVNotSet) {
    PLOVGetReadBlockSize(c->meanRtt, &c->readBlockSize);
    PLOV_INFO(
        u"PLOV[0056]:Setting up a block size to read in a PLOV session by RTT (0x%p, %d, "
        u"%u, %u).",
        c, c->descriptor.load(), c->meanRtt.load(), c->readBlockSize);
  }
  if (c->writeBlockSize == kPLOVNotSet) {
    PLOVGetWriteBlockSize(&c->writeBlockSize, c->meanRtt);
    PLOV_INFO(
        u"PLOV[0056]:Setting up a block size to write in a PLOV session by RTT (0x%p, %d, "
        u"%u, %u).",
        c, c->descriptor.load(), c->meanRtt.load(), c->writeBlockSize);
  }
  // The ring buffer.
  if (!c->ring && !PLOVContextSetupRingBuffer(c)) PLOV_FAIL_KEEP();
  // Threads: option 8, lowered by round-trip time under flow control, and
  // never above the connection limit or the library's maximum.
  uint32_t n = c->options.maxThreads;
  if (c->options.flowControl != kPLOVFlowControlOff && byRtt < n) {
    n = byRtt;
    PLOV_DEBUG(
        u"PLOV[0005]:Setting up number of connections in a PLOV session by RTT (0x%p, %d, "
        u"%d, %u).",
        c, c->descriptor.load(), int(c->options.maxThreads), byRtt);
  }
  n = std::min({n, kPLOVMaxThreads, PLOVContextConnectionLimit(c)});
  BlocksForRing(c, n);
  // The handle's liveness and statistics start now.
  {
    // The handle's liveness starts now: a set-up that took longer than the
    // handle's time-out does not leave it timed out before its first use.
    plov::sys::Guard g(c->timeoutLock);
    c->lastAccess = c->lastDataAccess = plov::sys::GetTickCount();
    c->timedOut = 0;
  }
  {
    plov::sys::Guard g(c->statisticsLock);
    c->statistics.setupDoneTick = plov::sys::GetTickCount();
  }
  if (n == 0) PLOV_RETURN(TRUE);
  if (!PLOVContextSetMaximumNumberOfThreads(c, n)) PLOV_FAIL_KEEP();
  if (c->options.flowControl == kPLOVFlowControlFull && !PLOVSetupQoSControl(c, n))
    PLOV_FAIL_KEEP();
  PLOV_INFO(u"PLOV[0006]:Setting up a PLOV session is done (0x%p, %d).", c, c->descriptor.load());
  PLOV_RETURN(TRUE);
}

BOOL PLOVNetSubmitMessaging(PLOVContext* c, PLOVMessaging* text, PLOVMessaging* ack,
                            PLOVMessage* localSignal, bool acknowledgeRemote) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, 0x%p, %d", c, text, ack, localSignal, int(acknowledgeRemote));
  auto item = std::make_shared<MessagingItem>(text, ack);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!Submit(c, [c, item, localSignal, acknowledgeRemote] {
        int32_t code;
        if (!PLOVMsgBlock(item->text, item->ack, c, localSignal, acknowledgeRemote ? 1 : 0,
                          &code) &&
            item->ack && !c->stopRequested) {
          // No reply answered the request that carried the acknowledgement
          // of the server's message: it goes again with a later MSG. (The
          // text message stays queued until answered; the signals are
          // offered again until the server takes them.)
          if (PLOVContextAddMessagingAck(item->ack, c)) item->ack = nullptr;
        }
      }))
    PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_RETURN(TRUE);
}

BOOL PLOVStartPollingThread(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_INFO(u"PLOV[0032]:Starting a polling thread (0x%p).", c);
  PLOVBlockProtocol* p = c->protocol;
  if (!p) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  std::lock_guard lock(p->pollerLock);
  if (p->poller.joinable()) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  c->pollerStopped = 0;
  c->pollerStarted = 1;
  try {
    p->poller = std::thread(PollingLoop, c);
  } catch (...) {
    c->pollerStarted = 0;
    PLOV_ERR(u"PLOV[0208]:Starting polling thread is failed (0x%p, %d).", c,
             int(platform::ERROR_NOT_ENOUGH_MEMORY));
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  PLOV_INFO(u"PLOV[0033]:Starting a polling thread is done.");
  PLOV_RETURN(TRUE);
}

BOOL PLOVNetStop(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_INFO(
      u"PLOV[0008]:Shutting down a pooler for a PLOV session and Waiting for it (0x%p, %d, "
      u"%u).",
      c, c->descriptor.load(), PLOVContextWorkerCount(c));
  c->stopRequested = 1;
  PLOVContextResetExpBackOffCount(c);
  PLOVContextJoinPollingThread(c);
  // Queued items are cancelled; running ones see the stop flag and end.
  if (c->pool && !c->pool->IsPoolThread()) c->pool->Shutdown();
  if (!PLOVShutdownPoolerAndWait(c)) PLOV_FAIL_KEEP();
  PLOV_INFO(
      u"PLOV[0009]:Shutting down a pooler for a PLOV session and Waiting for it is done "
      u"(0x%p, %d, %d, %u).",
      c, c->descriptor.load(), 0, 0u);
  PLOV_RETURN(TRUE);
}
