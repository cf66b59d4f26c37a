/*
 * Builds, runs and tears down a handle's context. Construct creates the sub-objects one by one; on
 * the first failure it calls PLOVContextDispose(c, 0), which releases them and resets the record
 * to a default-built one. The block protocol's connection slots are counted under connectionLock,
 * and waiters recheck every 16 ms so that changed limits and stop flags are seen. Worker counts
 * live under poolLock and statistics under statisticsLock. Shutdown sets stopRequested and then
 * waits for the poller and every worker to end.
 */
#include "plov/context/plov_ctx.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"

PLOV_MODULE(u"plov_ctx");

namespace {

// Byte sizes of the two raw arrays that Construct allocates.
constexpr uint32_t kCallbackEnvironmentSize = 40;
constexpr uint32_t kUrlPartsSize = 60;
// Longest single wait, in milliseconds, before a connection waiter checks the limit and the stop
// flags again.
constexpr uint32_t kConnectionRecheckMs = 16;

// Takes entries from index 0 one at a time and disposes each, until the list is empty or a call
// fails. It then frees the list and nulls the caller's pointer, so a second call does nothing.
template <typename T>
void FreeMessagingList(PLOVArrayList*& list, T dispose) {
  if (!list) return;
  void* m = nullptr;
  int32_t n = 0;
  while (PLOVArrayListSize(list, &n) && n > 0 && PLOVArrayListRemoveByIndex(list, 0, &m))
    dispose(static_cast<PLOVMessaging*>(m));
  PLOVArrayListDispose(list);
  list = nullptr;
}

// Nulls the pointer so that a repeated Dispose cannot close the same mutex twice.
void CloseLock(plov::sys::Mutex*& m) {
  if (m) plov::sys::CloseMutex(m);
  m = nullptr;
}

bool MakeLock(plov::sys::Mutex*& m, const char16_t* name) {
  m = plov::sys::CreateMutex(name);
  return m != nullptr;
}

// A list whose construction fails is freed here, so callers see only a ready list or null.
PLOVArrayList* MakeList() {
  PLOVArrayList* l = PLOVArrayListNew();
  if (l && !PLOVArrayListConstruct(l, kPLOVListStep)) {
    PLOVArrayListDispose(l);
    l = nullptr;
  }
  return l;
}

// Same pattern as MakeList: an initialized record or null.
PLOVTransferRecord* MakeRecord() {
  PLOVTransferRecord* r = PLOVTransferRecordNew();
  if (r && !PLOVTransferRecordInitialize(r)) {
    PLOVTransferRecordDispose(r);
    r = nullptr;
  }
  return r;
}

// Releases the block protocol's record: its polling thread ends (it has
// normally been stopped before), then the blocks it was filling give their
// ring space back.
void DisposeBlockProtocol(PLOVContext* c) {
  PLOVBlockProtocol* p = c->protocol;
  if (!p) return;
  // Joined first, so the polling thread no longer touches p while its blocks are freed.
  PLOVContextJoinPollingThread(c);
  // Cleared before p is freed. Later calls that read c->protocol then find null and return early.
  c->protocol = nullptr;
  PLOVCancelMarkRelease(p->letGo);
  PLOVBufferDispose(p->writeBlock);
  PLOVBufferDispose(p->readBlock);
  delete p;
}

}  // namespace

PLOVContext* PLOVContextNew() {
  PLOV_ENTER0();
  PLOVContext* c = plov::sys::NewRecord<PLOVContext>();
  if (!c) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(c);
}

BOOL PLOVContextInitialize(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  c->ring = nullptr;
  c->pool = nullptr;
  c->callbackEnvironment = nullptr;
  c->spare1 = 0;
  PLOV_RETURN(TRUE);
}

// A limit of 0 is refused. With a handle the limit applies to that handle alone; with a null
// handle it sets the process-wide limit through the system context.
BOOL PLOVSetInetMaxConnections(uint32_t n, PLOVContext* handle) {
  PLOV_ENTER(u"%u, 0x%p", n, handle);
  if (n == 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[000A]:Setting up a maximum connections in WinINet (0x%p, %u).", handle, n);
  if (handle) {
    std::atomic_ref<uint32_t>(handle->options.maxConnections).store(n);
    // Requests waiting for a connection look at the new limit at once.
    if (PLOVBlockProtocol* p = handle->protocol) {
      std::lock_guard lock(p->connectionLock);
      p->connectionFreed.notify_all();
    }
  } else {
    PLOVSystemContextSetConnectionLimit(n);
  }
  PLOV_WARN(u"PLOV[000B]:Setting up a maximum connections in WinINet is done (0x%p, %u, %u).",
            handle, n, std::min(n, kPLOVProxyConnectionsCap));
  PLOV_RETURN(TRUE);
}

// The handle's own limit wins unless it is unset or 0: own 4 gives 4, own kPLOVNotSet gives the
// process limit. c must not be null.
uint32_t PLOVContextConnectionLimit(PLOVContext* c) {
  uint32_t own = std::atomic_ref<uint32_t>(c->options.maxConnections).load();
  if (own != kPLOVNotSet && own != 0) return own;
  return PLOVSystemContextConnectionLimit();
}

// Takes one request slot of the block protocol; a handle without a protocol passes without
// counting. With a limit of 2 and 2 slots in use, this waits until a PLOVContextGiveConnection
// brings the count to 1.
BOOL PLOVContextTakeConnection(PLOVContext* c) {
  PLOVBlockProtocol* p = c ? c->protocol : nullptr;
  if (!p) return TRUE;
  std::unique_lock lock(p->connectionLock);
  // The process's limit may change without a word to the handle, so the
  // wait looks again now and then.
  while (p->closed || p->closing || p->connectionsInUse >= PLOVContextConnectionLimit(c)) {
    // A closed protocol or a stop request fails at once with ERROR_OPERATION_ABORTED, instead of
    // waiting forever.
    if (c->stopRequested || p->closed) {
      platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    p->connectionFreed.wait_for(lock, std::chrono::milliseconds(kConnectionRecheckMs));
  }
  ++p->connectionsInUse;
  return TRUE;
}

void PLOVContextGiveConnection(PLOVContext* c) {
  PLOVBlockProtocol* p = c ? c->protocol : nullptr;
  if (!p) return;
  std::lock_guard lock(p->connectionLock);
  // Never goes below zero. All waiters are woken: ordinary takers as well as a closer waiting for
  // the count to drain.
  if (p->connectionsInUse > 0) --p->connectionsInUse;
  p->connectionFreed.notify_all();
}

// Takes the CLOSE slot. It first waits for any other CLOSE still in progress, then sets closing so
// that no new request gets a slot, then waits for requests in flight to drain to zero. Only then
// does it count itself in.
BOOL PLOVContextTakeConnectionToClose(PLOVContext* c) {
  PLOVBlockProtocol* p = c ? c->protocol : nullptr;
  if (!p) return TRUE;
  std::unique_lock lock(p->connectionLock);
  // One CLOSE at a time; a repeated one after the confirmation may go.
  while (p->closing && !p->closed) {
    if (c->stopRequested) {
      platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    p->connectionFreed.wait_for(lock, std::chrono::milliseconds(kConnectionRecheckMs));
  }
  p->closing = true;
  while (p->connectionsInUse != 0) {
    if (c->stopRequested) {
      // On a stop while draining, closing is dropped again unless the close was already confirmed,
      // and waiters are woken so ordinary takers can go on.
      if (!p->closed) p->closing = false;
      p->connectionFreed.notify_all();
      platform::SetLastError(platform::ERROR_OPERATION_ABORTED);
      return FALSE;
    }
    p->connectionFreed.wait_for(lock, std::chrono::milliseconds(kConnectionRecheckMs));
  }
  ++p->connectionsInUse;
  return TRUE;
}

// A confirmed CLOSE sets closed for good, and from then on TakeConnection always fails. Without
// confirmation closing is cleared, so requests and a repeated CLOSE may proceed.
void PLOVContextGiveConnectionAfterClose(PLOVContext* c, uint8_t confirmed) {
  PLOVBlockProtocol* p = c ? c->protocol : nullptr;
  if (!p) return;
  std::lock_guard lock(p->connectionLock);
  if (p->connectionsInUse > 0) --p->connectionsInUse;
  if (confirmed) p->closed = true;
  if (!p->closed) p->closing = false;
  p->connectionFreed.notify_all();
}

bool PLOVContextIsClosed(PLOVContext* c) {
  PLOVBlockProtocol* p = c ? c->protocol : nullptr;
  // Without a block protocol the handle never counts as closed.
  if (!p) return false;
  std::lock_guard lock(p->connectionLock);
  return p->closed;
}

// Builds every part of c from options, and takes sequences, message ids and the key from previous
// when one is given. On any failure c is reset but not freed, and the caller still owns the
// record.
BOOL PLOVContextConstruct(PLOVContext* c, const PLOVOptions* options, PLOVContext* previous) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", c, options, previous);
  if (!c || !options) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  {
    // Texts as the log may show them (secrets masked).
    auto text = [options](uint32_t id) { return PLOVOptionLogText(options, id); };
    PLOV_DEBUG(
        u"PLOV[3000]:Constructing a context by options (0x%p, 0x%p[options[%u, %u, %u, %u, "
        u"%u, %d, %d, %u, %u, %u, %u, %u, %u, %u, %llu, %llu, %s, %s, %d, %s, %s, %s, %d, %s, "
        u"%s, %llu, %s, %s, %s]]).",
        c, options, options->connectTimeout, options->sendTimeout, options->receiveTimeout,
        options->securityFlags, options->securityFlagsMode, int(options->maxConnections),
        int(options->maxThreads), options->maxRingBufferSize, options->ringBufferSize,
        options->writeBlockSize, options->readBlockSize, options->setupTimeout,
        options->handleTimeout, options->flowControl,
        static_cast<unsigned long long>(options->qosLimit),
        static_cast<unsigned long long>(options->qosGuarantee), text(PLOVOptionAgent).c_str(),
        text(PLOVOptionProxyUserName).c_str(), options->userHeadersMaxLength,
        text(PLOVOptionUserHeaders).c_str(), text(PLOVOptionOpenUserHeaders).c_str(),
        text(PLOVOptionCloseUserHeaders).c_str(), options->spareTextMaxLength,
        text(PLOVOptionSpareText32).c_str(), text(PLOVOptionOpenText).c_str(),
        static_cast<unsigned long long>(options->openNumber),
        text(PLOVOptionOpenNumberText).c_str(), text(PLOVOptionLogFile).c_str(),
        text(PLOVOptionProxyPassword).c_str());
  }
  // One tick value is used for every starting timestamp below, so those times all begin equal.
  const uint32_t now = plov::sys::GetTickCount();
  uint32_t error = platform::ERROR_NOT_ENOUGH_MEMORY;
  // Logs the failing line with the code and returns FALSE after disposing everything built so far.
  auto fail = [&](uint32_t code) {
    error = code;
    PLOVContextDispose(c, 0);
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, error);
    return FALSE;
  };
  auto failKeep = [&]() { return fail(platform::GetLastError()); };

  // The protocol version manager.
  c->versions = PLOVProtocolVersionManagerNew();
  if (!c->versions) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!PLOVProtocolVersionManagerConstruct(c->versions)) return failKeep();
  // The handle's own options: its connection limit and the server's values
  // start not set.
  if (!PLOVOptionsCopyForHandle(options, &c->options)) return failKeep();
  // The HTTP session and its time-outs.
  c->session = plov::sys::InternetOpen(c->options.agent);
  if (!c->session) return failKeep();
  plov::sys::SetTimeouts(c->session, c->options.connectTimeout, c->options.sendTimeout,
                         c->options.receiveTimeout);
  // The general lock, the pool and its lock, the block protocol's record.
  if (!MakeLock(c->lock, u"PLOVContext#Mutex")) return failKeep();
  c->callbackEnvironment = plov::sys::NewArray<uint8_t>(kCallbackEnvironmentSize);
  if (!c->callbackEnvironment) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  c->pool = plov::sys::CreateThreadPool();
  if (!c->pool) return failKeep();
  if (!MakeLock(c->poolLock, u"PLOVContext#MutexForThreadPool")) return failKeep();
  c->workerCount = 0;
  c->threadMaximum = kPLOVNotSet;
  c->threadsByRtt = kPLOVNotSet;
  c->serverThreadLimit = kPLOVNotSet;
  c->protocol = plov::sys::NewRecord<PLOVBlockProtocol>();
  if (!c->protocol) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  c->protocol->letGo = PLOVCancelMarkNew();
  if (!c->protocol->letGo) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  // Must come after the pool exists, which it resizes, and after serverThreadLimit is set to not
  // set, so that the server check inside lets the option's value through.
  if (!PLOVContextSetMaximumNumberOfThreads(c, c->options.maxThreads)) return failKeep();
  // The block list, the outgoing queue and the message lists.
  c->blocks = PLOVBufferListNew();
  if (!c->blocks) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!PLOVBufferListConstruct(c->blocks)) return failKeep();
  c->outgoing = PLOVMessagingQueueNew();
  if (!c->outgoing) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!PLOVMessagingQueueConstruct(c->outgoing)) return failKeep();
  c->received = MakeList();
  if (!c->received) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  c->acksToSend = MakeList();
  if (!c->acksToSend) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  // Room for the URL's parts.
  c->urlParts = plov::sys::NewArray<uint8_t>(kUrlPartsSize);
  if (!c->urlParts) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  // Sequences and message ids, taken over from a previous handle.
  c->nextSequence = 0;
  if (!MakeLock(c->inboundIdLock, u"PLOVContext#MutexForLastInboundMessagingId")) return failKeep();
  c->lastInboundMessageId = kPLOVNotSet;
  c->previousNextSequence = 0;
  c->previousMessageId = 0;
  c->previousInboundMessageId = kPLOVNotSet;
  if (previous) {
    c->previousNextSequence = previous->nextSequence;
    c->previousInboundMessageId = previous->lastInboundMessageId;
    int32_t id = 0;
    // id stays 0 when previous has no queue or its current id cannot be read, and the new queue
    // then goes on from 0.
    if (previous->outgoing && PLOVMessagingQueueGetCurrentId(previous->outgoing, &id))
      c->previousMessageId = static_cast<uint32_t>(id);
    // The next handle goes on the previous one's server session, which has
    // seen the previous ids and names them in its answers: ids go on from
    // there, so that an answer can only ever mean the message of that id.
    if (!PLOVMessagingQueueContinueIds(c->outgoing, id)) return failKeep();
  }
  // The local and remote signals.
  if (!MakeLock(c->errorSignalLock, u"PLOVContext#MutexToErrorSignal")) return failKeep();
  c->localSignalSetTime = c->localSignalLastSent = 0;
  c->localSignalFinished = 0;
  if (!MakeLock(c->remoteSignalLock, u"PLOVContext#MutexToErrorSignalByRemote")) return failKeep();
  c->remoteSignalAcknowledged = 0;
  c->remoteSignalLastTaken = now;
  if (!MakeLock(c->remoteResetLock, u"PLOVContext#MutexToErrorSignalByRemoteReset"))
    return failKeep();
  // The descriptor, positions, block sizes and handle kinds.
  c->descriptor = -1;
  c->openMode = 0;
  c->closeWord = 0;
  c->lastRemoveAcked = now;
  c->writeBlockSize = c->options.writeBlockSize;
  c->fileSize = 0;
  c->applicationPosition = 0;
  c->acknowledgedPosition = 0;
  c->readAckPending = 0;
  c->lastRemoveRead = now;
  c->lastScatterReceive = now;
  c->readAheadInFlight = 0;
  c->readAheadQuietSince = kPLOVNotSet;
  if (!MakeLock(c->readAheadLock, u"PLOVContext#MutexToReadAhead")) return failKeep();
  c->readBlockSize = c->options.readBlockSize;
  c->gather = c->scatter = c->find = c->readHandle = c->writeHandle = 0;
  c->meanRtt = kPLOVNotSet;
  c->spare2 = 0;
  // The session key.
  if (previous)
    memcpy(c->key, previous->key, kPLOVKeyLength);
  else
    memset(c->key, 0, kPLOVKeyLength);
  // Liveness and back-off.
  c->pullRequested = 0;
  if (!MakeLock(c->timeoutLock, u"PLOVContext#MutexToHandleTimeout")) return failKeep();
  c->backOffEvent =
      plov::sys::CreateEvent(u"PLOVContext#EventWhenExpBackOffCountReset", true, false);
  if (!c->backOffEvent) return failKeep();
  c->timedOut = 0;
  c->lastAccess = c->lastKeepAlive = c->lastDataAccess = now;
  c->keepAliveInFlight = 0;
  if (!MakeLock(c->backOffLock, u"PLOVContext#MutexForExpBackOff")) return failKeep();
  c->backOffStep = 0;
  c->backOffCount = kPLOVBackOffCount;
  // Doubles per step from 16: the table reads 16, 32, 64, and so on.
  for (uint32_t i = 0; i < kPLOVBackOffCount; ++i) c->backOffTable[i] = 16u << i;
  // Writing, the file pointer and the statistics.
  if (!MakeLock(c->writeLock, u"PLOVContext#MutexToWrite")) return failKeep();
  if (!MakeLock(c->filePointerLock, u"PLOVContext#MutexToSetFilePointer")) return failKeep();
  c->filePointerFlag = 1;
  if (!MakeLock(c->statisticsLock, u"PLOVContext#MutexStatistics")) return failKeep();
  c->statistics = PLOVStatistics{};
  // Transfer records.
  if (!(c->qosRecord = MakeRecord())) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!(c->writeRecord = MakeRecord())) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!(c->readRecord = MakeRecord())) return fail(platform::ERROR_NOT_ENOUGH_MEMORY);
  // Throughput control and children.
  c->qos = PLOVQoSState{};
  c->childCount = 0;
  c->children = nullptr;
  c->nextChildToWrite = 0;
  c->scatterWord = 0;
  // Scatter state.
  if (!MakeLock(c->scatterLock, u"PLOVContext#MutexUpdateSequenceInScatter")) return failKeep();
  c->readAheadSequence = 0;
  c->endingSequence = kPLOVNotSet64;
  c->receivingPosition = 0;
  c->scatterValues[0] = 0;
  c->scatterValues[1] = kPLOVNotSet64;
  {
    const PLOVOptions* o = &c->options;
    auto text = [o](uint32_t id) { return PLOVOptionLogText(o, id); };
    PLOV_INFO(
        u"PLOV[3001]:Constructing a context by options is done (0x%p, 0x%p, 0x%p, %u, 0x%p, "
        u"0x%p, 0x%p, 0x%p, 0x%p, 0x%p, options[%u, %u, %u, %u, %u, %d, %u, %u, %u, %u, %u, "
        u"%u, %llu, %llu, %s, %s, %d, %s, %s, %s, %d, %s, %s, %llu, %s]).",
        c, c->session, c->pool, c->workerCount, c->blocks, c->outgoing, c->acksToSend, c->received,
        c->versions, c->urlParts, o->connectTimeout, o->sendTimeout, o->receiveTimeout,
        o->securityFlags, o->securityFlagsMode, int(o->maxConnections), o->maxThreads,
        o->maxRingBufferSize, o->ringBufferSize, o->writeBlockSize, o->readBlockSize,
        o->handleTimeout, static_cast<unsigned long long>(o->qosLimit),
        static_cast<unsigned long long>(o->qosGuarantee), text(PLOVOptionAgent).c_str(),
        text(PLOVOptionProxyUserName).c_str(), o->userHeadersMaxLength,
        text(PLOVOptionUserHeaders).c_str(), text(PLOVOptionOpenUserHeaders).c_str(),
        text(PLOVOptionCloseUserHeaders).c_str(), o->spareTextMaxLength,
        text(PLOVOptionSpareText32).c_str(), text(PLOVOptionOpenText).c_str(),
        static_cast<unsigned long long>(o->openNumber), text(PLOVOptionOpenNumberText).c_str());
  }
  PLOV_RETURN(TRUE);
}

// Releases everything c holds. With freeRecord 0 the record is destroyed in place and rebuilt
// default, so every pointer reads null again and Construct may run on it once more.
void PLOVContextDispose(PLOVContext* c, uint8_t freeRecord) {
  PLOV_ENTER(u"0x%p, %u", c, unsigned(freeRecord));
  if (!c) PLOV_RETURN_VOID();
  // Joins the polling thread before any list, ring or lock it may use is released.
  DisposeBlockProtocol(c);
  plov::sys::InternetClose(c->session);
  plov::sys::CloseThreadPool(c->pool);
  delete[] static_cast<uint8_t*>(c->callbackEnvironment);
  delete[] static_cast<uint8_t*>(c->urlParts);
  // Blocks give their areas back to the ring, so the list goes first.
  PLOVBufferListDispose(c->blocks);
  PLOVRingBufferDispose(c->ring);
  PLOVMessagingQueueDispose(c->outgoing);
  FreeMessagingList(c->received, PLOVMessagingDispose);
  FreeMessagingList(c->acksToSend, PLOVMessagingDispose);
  PLOVProtocolVersionManagerDispose(c->versions);
  PLOVSubContextDispose(c->currentChild);
  PLOVFreeArray(c->url);
  PLOVFreeArray(c->hostName);
  PLOVFreeArray(c->objectName);
  PLOVFreeArray(c->scheme);
  for (plov::sys::Mutex** m :
       {&c->lock, &c->inboundIdLock, &c->poolLock, &c->errorSignalLock, &c->remoteSignalLock,
        &c->remoteResetLock, &c->writeLock, &c->timeoutLock, &c->backOffLock, &c->filePointerLock,
        &c->statisticsLock, &c->scatterLock, &c->readAheadLock})
    CloseLock(*m);
  if (c->backOffEvent) plov::sys::CloseEvent(c->backOffEvent);
  PLOVOptionsFreeTexts(&c->options);
  for (uint32_t i = 0; c->children && i < c->childCount; ++i) PLOVSubContextDispose(c->children[i]);
  delete[] c->children;
  PLOVSubBufferHeaderDispose(c->readParser);
  PLOVSubBufferHeaderDispose(c->receiveParser);
  PLOVTransferRecordDispose(c->qosRecord);
  PLOVTransferRecordDispose(c->writeRecord);
  PLOVTransferRecordDispose(c->readRecord);
  PLOVMessageDispose(c->localSignal.load());
  PLOVMessageDispose(c->remoteSignal.load());
  PLOVMessageDispose(c->remoteReset.load());
  if (freeRecord) {
    delete c;
  } else {
    // The record stays allocated: destroy in place, then construct a default one at the same
    // address.
    c->~PLOVContext();
    new (c) PLOVContext{};
  }
  PLOV_RETURN_VOID();
}

// Creates the ring once and fails if one already exists. Without a configured size, the size is
// the larger block size times maxThreads + 1. For example, blocks of 65536 and 131072 with 4
// threads give 655360. Any size is then capped at maxRingBufferSize.
BOOL PLOVContextSetupRingBuffer(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (c->ring) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint32_t w = c->writeBlockSize, r = c->readBlockSize;
  uint64_t size = c->options.ringBufferSize;
  if (c->options.ringBufferSize == kPLOVNotSet) {
    // Both block sizes must be known.
    if (w == kPLOVNotSet || r == kPLOVNotSet) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    size = uint64_t{w > r ? w : r} * (uint64_t{c->options.maxThreads} + 1);
  }
  if (size > c->options.maxRingBufferSize) size = c->options.maxRingBufferSize;
  PLOVRingBuffer* ring = PLOVRingBufferNew();
  if (!ring) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!PLOVRingBufferConstruct(ring, static_cast<uint32_t>(size))) {
    uint32_t e = platform::GetLastError();
    PLOVRingBufferDispose(ring);
    PLOV_FAIL(e);
  }
  // A ring that cannot hold one whole block would leave writers waiting for
  // room that never comes. Only the blocks of the directions the handle
  // moves take room: a download never writes a block (a handle of no
  // direction yet is held to both).
  const bool both = !c->readHandle && !c->writeHandle;
  uint32_t largest = 0;
  if (w != kPLOVNotSet && (c->writeHandle || both)) largest = w;
  if (r != kPLOVNotSet && (c->readHandle || both) && r > largest) largest = r;
  // ring->size is checked, not the requested size, since the ring may have been built with a
  // different size than asked for.
  if (ring->size < largest) {
    PLOVRingBufferDispose(ring);
    PLOV_FAIL(platform::ERROR_INVALID_STATE);
  }
  c->ring = ring;
  PLOV_INFO(
      u"PLOV[304A]:A ring buffer is set up (0x%p[ctx[%u, %u, %d, %u, %u]], 0x%p[rbuf[%u, %u]]).", c,
      c->options.ringBufferSize, c->options.maxRingBufferSize, int(c->options.maxThreads), w, r,
      ring, static_cast<uint32_t>(size), ring->size);
  PLOV_RETURN(TRUE);
}

// A value above the server's limit is ignored, and the call still returns TRUE with threadMaximum
// unchanged. Otherwise the pool allows 2 * n threads, for example 16 for n = 8.
BOOL PLOVContextSetMaximumNumberOfThreads(PLOVContext* c, uint32_t n) {
  PLOV_ENTER(u"0x%p, %u", c, n);
  if (!c || n == 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3004]:Setting a maximum number of threads (0x%p, %u).", c, n);
  uint32_t limit = c->serverThreadLimit;
  if (limit != kPLOVNotSet && limit != 0 && n > limit) {
    PLOV_INFO(
        u"PLOV[3048]:A new maximum number of threads is ignored since the input one is over "
        u"the one permitted by the server (0x%p, %u, %u).",
        c, n, limit);
    PLOV_RETURN(TRUE);
  }
  // Room for a READ that is ending beside each request in flight
  // (PLOVBlockProtocol::endingReads).
  if (c->pool && !c->pool->SetMaximum(2 * n)) PLOV_FAIL_KEEP();
  c->threadMaximum = n;
  // The requests in flight stay within the connection limit, however many
  // threads there are (PLOVContextTakeConnection).
  uint32_t connections = std::min(PLOVContextConnectionLimit(c), n);
  PLOV_INFO(u"PLOV[3005]:New maximum number of threads is set (0x%p, 0x%p, 0x%p, %d, %u, %u).", c,
            c->pool, c->session, int(n), connections, limit);
  PLOV_DEBUG(u"PLOV[3006]:Setting a maximum number of threads is done (0x%p).", c);
  PLOV_RETURN(TRUE);
}

// Advances nextSequence by length without taking any lock, so callers must serialise.
BOOL PLOVContextNextSequence(PLOVContext* c, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u", c, length);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3002]:Taking the next sequence (0x%p, %u, ctx[%llu]).", c, length,
             static_cast<unsigned long long>(c->nextSequence));
  const uint64_t next = c->nextSequence += length;
  PLOV_DEBUG(u"PLOV[3003]:Taking the next sequence is done (void, ctx[%llu]).",
             static_cast<unsigned long long>(next));
  PLOV_RETURN(TRUE);
}

// Converts objectName from UTF-16 to UTF-8, URL-encodes it and converts it back, freeing each
// intermediate on every path. The name is replaced only when every step succeeds; a null or empty
// name is left as it is.
BOOL PLOVContextUrlEncodeObjectName(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->objectName || !c->objectName[0]) PLOV_RETURN(TRUE);
  PLOV_DEBUG(u"PLOV[304E]:Encoding an object name (0x%p, %s).", c, c->objectName);
  int32_t utf8Length = 0;
  uint8_t* utf8 = nullptr;
  if (!PLOVToUTF8Byte(c->objectName, static_cast<int32_t>(PLOVStringLength(c->objectName)),
                      &utf8Length, &utf8))
    PLOV_FAIL_KEEP();
  int32_t encodedLength = 0;
  uint8_t* encoded = nullptr;
  BOOL ok = PLOVUrlEncode(utf8, utf8Length, &encodedLength, &encoded);
  PLOVFreeArray(utf8);
  if (!ok) PLOV_FAIL_KEEP();
  int32_t chars = 0;
  char16_t* wide = nullptr;
  ok = PLOVToWCharByte(encoded, encodedLength, &chars, &wide);
  PLOVFreeArray(encoded);
  if (!ok) PLOV_FAIL_KEEP();
  // A changed length means at least one character was escaped.
  if (encodedLength != utf8Length)
    PLOV_INFO(u"PLOV[304B]:A path in a url is encoded (%d, %s).", encodedLength, wide);
  PLOVFreeArray(c->objectName);
  c->objectName = wide;
  PLOV_DEBUG(u"PLOV[304F]:Encoding an object name is done (0x%p).", c);
  PLOV_RETURN(TRUE);
}

BOOL PLOVCountWorker(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !c->poolLock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->poolLock);
  ++c->workerCount;
  PLOV_RETURN(TRUE);
}

// Fails rather than wrapping below zero when no worker is counted.
BOOL PLOVDecountWorker(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !c->poolLock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->poolLock);
  if (c->workerCount == 0) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  --c->workerCount;
  // Under the lock: once the count reads 0 the context may go.
  if (c->protocol) c->protocol->progress.Notify();
  PLOV_RETURN(TRUE);
}

// Reads 0 while poolLock is missing, before Construct has made it or after Dispose.
uint32_t PLOVContextWorkerCount(PLOVContext* c) {
  if (!c || !c->poolLock) return 0;
  plov::sys::Guard g(c->poolLock);
  return c->workerCount;
}

// Counts an access start and raises the peak when it is passed: 3 in progress against a peak of 2
// sets the peak to 3.
BOOL PLOVCountAccess(PLOVContext* c, uint8_t writing, uint32_t bytes) {
  PLOV_ENTER(u"0x%p, %u, %u", c, unsigned(writing), bytes);
  if (!c || !c->statisticsLock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->statisticsLock);
  PLOVStatistics& s = c->statistics;
  ++s.accessesInProgress;
  if (s.accessesInProgress > s.accessesPeak) s.accessesPeak = s.accessesInProgress;
  if (writing) {
    ++s.writeAccesses;
    s.writeBytes += bytes;
  } else {
    ++s.readAccesses;
    s.readBytes += bytes;
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVDecountAccess(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c || !c->statisticsLock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->statisticsLock);
  if (c->statistics.accessesInProgress > 0) --c->statistics.accessesInProgress;
  PLOV_RETURN(TRUE);
}

BOOL PLOVCountCompleted(PLOVContext* c, uint8_t writing, uint32_t bytes) {
  PLOV_ENTER(u"0x%p, %u, %u", c, unsigned(writing), bytes);
  if (!c || !c->statisticsLock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVTransferRecord* record = writing ? c->writeRecord : c->readRecord;
  // Read before statisticsLock is taken, so the throughput query does not run under that lock.
  uint64_t now = record ? PLOVTransferRecordGetThroughput(record, 1000) : 0;
  plov::sys::Guard g(c->statisticsLock);
  PLOVStatistics& s = c->statistics;
  if (writing) {
    ++s.writeCompleted;
    s.writeBytesCompleted += bytes;
    // Peak rates only rise; a slower sample leaves them unchanged.
    if (now > s.writePeakRate) s.writePeakRate = now;
  } else {
    ++s.readCompleted;
    s.readBytesCompleted += bytes;
    if (now > s.readPeakRate) s.readPeakRate = now;
  }
  PLOV_RETURN(TRUE);
}

namespace {
// The context whose worker the current thread is. Set and cleared by the two functions below, and
// read by PLOVShutdownPoolerAndWait.
thread_local PLOVContext* t_workerOf = nullptr;
}

void PLOVContextEnterWorkerThread(PLOVContext* c) { t_workerOf = c; }
void PLOVContextLeaveWorkerThread() { t_workerOf = nullptr; }

// Moves the thread out under pollerLock, so only one caller joins it. It then sets the stop flag
// and wakes the poller. A call from the poller itself detaches, since a std::thread cannot join
// itself.
void PLOVContextJoinPollingThread(PLOVContext* c) {
  PLOVBlockProtocol* p = c ? c->protocol : nullptr;
  if (!p) return;
  std::thread poller;
  {
    std::lock_guard lock(p->pollerLock);
    poller = std::move(p->poller);
  }
  if (!poller.joinable()) return;
  c->stopRequested = 1;
  p->progress.Notify();  // ends its pause for work at once
  if (poller.get_id() == std::this_thread::get_id())
    poller.detach();  // the thread ends itself once it returns
  else
    poller.join();
}

void PLOVContextEndRequests(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_RETURN_VOID();
  PLOV_INFO(u"Ending the requests in flight of a handle being let go (0x%p, %u).", c,
            PLOVContextWorkerCount(c));
  // The stop flag first: a request that fails from here on is no failure
  // of the link, and its worker does not back off.
  c->stopRequested = 1;
  if (PLOVBlockProtocol* p = c->protocol) {
    PLOVCancelMarkSet(p->letGo);
    p->progress.Notify();
  }
  PLOVContextResetExpBackOffCount(c);
  PLOV_RETURN_VOID();
}

// Sets the stop flag and polls every 16 ms, with no time limit, until a started poller has stopped
// and no worker is counted.
BOOL PLOVShutdownPoolerAndWait(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A worker of this handle waiting for the workers to end would wait for
  // itself.
  if (t_workerOf == c) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  c->stopRequested = 1;
  PLOVContextResetExpBackOffCount(c);
  while ((c->pollerStarted && !c->pollerStopped) || PLOVContextWorkerCount(c) != 0)
    plov::sys::Sleep(16);
  PLOV_RETURN(TRUE);
}
