// What a handle's polling thread asks its context each turn, and what the
// block exchanges report back: read acknowledgements, scatter sequences,
// gather children, messages, block removal, key and protocol version.

#include <algorithm>
#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/context/plov_ctx.h"

PLOV_MODULE(u"plov_ctx");

namespace {

// Removes and returns the first element, so items leave in the order PLOVArrayListAdd put them in.
// An empty list is not an error: it yields TRUE with *out null, and only a failing size or removal
// call yields FALSE.
BOOL TakeOldest(PLOVArrayList* list, PLOVMessaging** out) {
  *out = nullptr;
  int32_t n = 0;
  if (!PLOVArrayListSize(list, &n)) return FALSE;
  if (n == 0) return TRUE;
  void* m = nullptr;
  if (!PLOVArrayListRemoveByIndex(list, 0, &m)) return FALSE;
  *out = static_cast<PLOVMessaging*>(m);
  return TRUE;
}

}  // namespace

// Decides, under c->lock, whether a read acknowledgement should go out now. That needs three
// things: the application has read past what the server acknowledged, none is pending, and
// kPLOVReadAckIntervalMs has passed. Answering 1 also marks one pending and restamps the time, so
// later callers see 0 until PLOVContextUpdateReadAckNotification clears the mark.
BOOL PLOVContextIsRequireToNotifyReadAck(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3007]:Checking if a read acknowledgement is required (0x%p).", c);
  plov::sys::Guard g(c->lock);
  uint32_t now = plov::sys::GetTickCount();
  *out = 0;
  // The tick difference is unsigned, so it stays right across a counter wrap: last 0xFFFFFF00 and
  // now 0x00000100 give 0x200, that is 512 ms.
  if (c->applicationPosition > c->acknowledgedPosition && !c->readAckPending &&
      now - c->lastReadAck > kPLOVReadAckIntervalMs) {
    *out = 1;
    c->readAckPending = 1;
    c->lastReadAck = now;
  }
  PLOV_DEBUG(u"PLOV[3008]:Checking if a read acknowledgement is required is done (%u).",
             unsigned(*out));
  PLOV_RETURN(TRUE);
}

// acknowledgedPosition only moves forward, and only for a successful, advancing reply: with 1000
// acknowledged, a reply at 900 leaves 1000. clearPending lets the next acknowledgement be asked
// for whether or not this one succeeded.
BOOL PLOVContextUpdateReadAckNotification(PLOVContext* c, uint64_t position, uint8_t clearPending,
                                          uint8_t failed, uint8_t advance) {
  PLOV_ENTER(u"0x%p, %llu, %u, %u, %u", c, static_cast<unsigned long long>(position),
             unsigned(clearPending), unsigned(failed), unsigned(advance));
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[3009]:Updating a read acknowledgement (0x%p, %llu).", c,
             static_cast<unsigned long long>(position));
  plov::sys::Guard g(c->lock);
  if (!failed && advance && position > c->acknowledgedPosition) c->acknowledgedPosition = position;
  if (clearPending) c->readAckPending = 0;
  PLOV_DEBUG(u"PLOV[300A]:Updating a read acknowledgement is done (%llu).",
             static_cast<unsigned long long>(c->acknowledgedPosition));
  PLOV_RETURN(TRUE);
}

// Handles without a scatter never need a READ-AHEAD. Example: 4 threads and 65536-byte read blocks
// give 262144, so with 100000 known and the end unknown a READ-AHEAD may be due.
BOOL PLOVContextNeedToReadAhead(PLOVContext* c, uint8_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = 0;
  if (!c->scatter) PLOV_RETURN(TRUE);
  // A READ-AHEAD asks the server how far the stream goes. Once the end is
  // known there is nothing left to ask; while what is known past the
  // blocks already reserved would fill every request the handle may run,
  // reading it comes first. Asked more often, the READ-AHEADs would only
  // take the places of READs, and a server's answers would tell nothing.
  uint64_t known = 0;
  uint8_t endKnown = 0;
  if (!PLOVContextGetRemainingLengthToScatter(c, &known, &endKnown)) PLOV_FAIL_KEEP();
  // A thread maximum of 0 counts as one request, and the product is taken in 64 bits.
  const uint64_t requests = std::max<uint32_t>(1, c->threadMaximum.load());
  if (endKnown || known >= requests * c->readBlockSize) PLOV_RETURN(TRUE);
  const uint32_t now = plov::sys::GetTickCount();
  const uint32_t rtt = c->meanRtt.load();
  // The quiet wait is the mean round trip but never less than kPLOVReadAheadQuietMinMs, and it is
  // that minimum when no round trip has been measured.
  const uint32_t quiet =
      rtt != kPLOVNotSet && rtt > kPLOVReadAheadQuietMinMs ? rtt : kPLOVReadAheadQuietMinMs;
  plov::sys::Guard g(c->readAheadLock);
  // After an answer that told nothing new (or none), the server is asked
  // again a round trip later, not as fast as it answers.
  if (c->readAheadInFlight ||
      (c->readAheadQuietSince != kPLOVNotSet && now - c->readAheadQuietSince < quiet))
    PLOV_RETURN(TRUE);
  *out = 1;
  // Tested and set under readAheadLock, so at most one READ-AHEAD is outstanding until
  // PLOVContextEndReadAhead clears the mark.
  c->readAheadInFlight = 1;
  PLOV_RETURN(TRUE);
}

// A reply that told something new clears the quiet mark, so the next READ-AHEAD may go at once;
// otherwise the quiet wait starts now.
void PLOVContextEndReadAhead(PLOVContext* c, bool told) {
  plov::sys::Guard g(c->readAheadLock);
  c->readAheadInFlight = 0;
  c->readAheadQuietSince = told ? kPLOVNotSet : plov::sys::GetTickCount();
}

// The list parses from receivingPosition and reports how many bytes it consumed, and the position
// advances by exactly that, so no byte is fed twice.
BOOL PLOVContextUpdateScatterReceiving(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks || !c->receiveParser) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  // Workers finish READs at once; one at a time moves the receiving parser
  // and its position, or two would parse the same bytes.
  plov::sys::Guard g(c->scatterLock);
  uint32_t consumed = 0;
  if (!PLOVBufferListScatterReceiving(c->blocks, c->receivingPosition, &consumed, c->receiveParser,
                                      c))
    PLOV_FAIL_KEEP();
  c->receivingPosition += consumed;
  PLOV_RETURN(TRUE);
}

// readAheadSequence and endingSequence only grow, and the end is taken the first time it is
// reported. Example: with 10 known and no end, a reply of 12 with isEnd sets both and counts as
// told; a later 11 changes neither.
BOOL PLOVContextUpdateSequenceInScatter(PLOVContext* c, uint64_t sequence, uint8_t isEnd,
                                        uint8_t fromReadAhead) {
  PLOV_ENTER(u"0x%p, %llu, %u, %u", c, static_cast<unsigned long long>(sequence), unsigned(isEnd),
             unsigned(fromReadAhead));
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->scatter) PLOV_RETURN(TRUE);
  bool told = false;  // the reply named more of the stream than was known
  {
    plov::sys::Guard g(c->scatterLock);
    if (sequence > c->readAheadSequence) {
      told = true;
      c->readAheadSequence = sequence;
      PLOV_DEBUG(u"PLOV[303D]:A reading ahead sequence of a handle is set (0x%p, %llu).", c,
                 static_cast<unsigned long long>(sequence));
    }
    c->lastScatterReceive = plov::sys::GetTickCount();
    if (isEnd && (c->endingSequence == kPLOVNotSet64 || sequence > c->endingSequence)) {
      told = true;
      c->endingSequence = sequence;
      PLOV_INFO(u"PLOV[301D]:The ending sequence of a handle is set (0x%p, %llu).", c,
                static_cast<unsigned long long>(sequence));
    }
  }
  // Runs after scatterLock is released, so readAheadLock is taken here alone.
  if (fromReadAhead) {
    PLOVContextEndReadAhead(c, told);
    PLOV_DEBUG(u"PLOV[3049]:A reading ahead sequence of a handle is set by READ_AHD (0x%p, %llu).",
               c, static_cast<unsigned long long>(sequence));
  }
  // PLOVContextUpdateScatterReceiving takes scatterLock itself, so it must come after the guarded
  // block above has ended.
  if (c->receiveParser && !PLOVContextUpdateScatterReceiving(c)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// Counts up to the ending sequence once it is known, else up to the furthest read-ahead sequence,
// and never goes below 0. Example: ending 10 and next 7 give 3 with the end known, while next 12
// gives 0. Handles without a scatter fail here.
BOOL PLOVContextGetRemainingLengthToScatter(PLOVContext* c, uint64_t* out, uint8_t* outEndKnown) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", c, out, outEndKnown);
  if (!c || !out || !outEndKnown || !c->scatter) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->scatterLock);
  bool known = c->endingSequence != kPLOVNotSet64;
  if (known) {
    *out = c->endingSequence > c->nextSequence ? c->endingSequence - c->nextSequence : 0;
  } else {
    *out = c->readAheadSequence > c->nextSequence ? c->readAheadSequence - c->nextSequence : 0;
  }
  *outEndKnown = known ? 1 : 0;
  PLOV_RETURN(TRUE);
}

// Marks completed every child from the block's first to its last ending child, both included. A
// negative first index means the block ends none, and indices past childCount or empty slots are
// skipped.
BOOL PLOVContextUpdateSequenceInGather(PLOVBuffer* block, PLOVContext* c, uint64_t sequence) {
  PLOV_ENTER(u"0x%p, 0x%p, %llu", block, c, static_cast<unsigned long long>(sequence));
  if (!block || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->gather) PLOV_RETURN(TRUE);
  if (block->firstEndingChild >= 0) {
    for (int32_t i = block->firstEndingChild; i <= block->lastEndingChild; ++i) {
      if (static_cast<uint32_t>(i) < c->childCount && c->children[i])
        c->children[i]->state = kPLOVChildStateCompleted;
    }
  }
  PLOV_RETURN(TRUE);
}

// Searches the children after index nextChildToWrite for the first present one in state 0 and
// moves the mark to it; *out stays null when none is left. If wanted is given and differs from
// that child, the call fails and the mark stays.
BOOL PLOVContextNextSubContextToWrite(PLOVSubContext* wanted, PLOVContext* c,
                                      PLOVSubContext** out) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", wanted, c, out);
  if (!c || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = nullptr;
  uint32_t i = c->nextChildToWrite;
  if (i >= c->childCount) PLOV_RETURN(TRUE);
  for (uint32_t k = i + 1; k < c->childCount; ++k) {
    PLOVSubContext* child = c->children[k];
    if (!child || child->state != 0) continue;
    if (wanted && wanted != child) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    *out = child;
    c->nextChildToWrite = k;
    break;
  }
  PLOV_RETURN(TRUE);
}

// Leaves *inOut in place when it is one of the handle's children, else nulls it. In find mode only
// currentChild counts; otherwise the whole children array is searched.
BOOL PLOVContextFindSubContext(PLOVContext* c, PLOVSubContext** inOut) {
  PLOV_ENTER(u"0x%p, 0x%p", c, inOut);
  if (!c || !inOut) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVSubContext* wanted = *inOut;
  *inOut = nullptr;
  if (!wanted) PLOV_RETURN(TRUE);
  if (c->find) {
    if (wanted == c->currentChild) *inOut = wanted;
  } else {
    for (uint32_t k = 0; k < c->childCount; ++k)
      if (c->children[k] == wanted) *inOut = wanted;
  }
  PLOV_RETURN(TRUE);
}

// In find mode only currentChild can be got, and only by its own id. Otherwise the index addresses
// the children array, and a missing slot is an invalid state.
BOOL PLOVContextGetSubContext(PLOVContext* c, PLOVSubContext** out, int32_t index) {
  PLOV_ENTER(u"0x%p, 0x%p, %d", c, out, index);
  if (!c || !out || index < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = nullptr;
  if (c->find) {
    if (!c->currentChild || c->currentChild->id != index) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    *out = c->currentChild;
    PLOV_RETURN(TRUE);
  }
  if (static_cast<uint32_t>(index) >= c->childCount || !c->children[index])
    PLOV_FAIL(platform::ERROR_INVALID_STATE);
  *out = c->children[index];
  PLOV_RETURN(TRUE);
}

// Takes ownership of the new array and its children. The old children are disposed and their array
// deleted with delete[], so the array passed must come from new[]. A zero count with null children
// empties the handle, and the write mark restarts at 0.
BOOL PLOVContextSetSubContexts(PLOVContext* c, PLOVSubContext** children, uint32_t count) {
  PLOV_ENTER(u"0x%p, 0x%p, %u", c, children, count);
  if (!c || (!children && count)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  for (uint32_t i = 0; c->children && i < c->childCount; ++i) PLOVSubContextDispose(c->children[i]);
  delete[] c->children;
  c->children = children;
  c->childCount = count;
  c->nextChildToWrite = 0;
  PLOV_RETURN(TRUE);
}

// The new child is installed before the old one is disposed, so currentChild never points at a
// disposed child; no lock is taken here.
void PLOVContextReplaceCurrentChild(PLOVContext* c, PLOVSubContext* child) {
  PLOVSubContext* old = c->currentChild;
  c->currentChild = child;
  PLOVSubContextDispose(old);
}

// Gathers what one polling turn is to send: a queued message, the oldest pending acknowledgement,
// a local error signal due again and a remote signal to acknowledge. *outDue is 1 when any of
// these or a pull request is present, and that request is then consumed. The taken message and
// acknowledgement pass to the caller.
BOOL PLOVContextNeedToMessaging(PLOVContext* c, uint8_t* outDue, PLOVMessaging** outMessage,
                                PLOVMessaging** outAck, PLOVMessage** outLocalSignal,
                                PLOVMessage** outRemoteSignal) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, 0x%p, 0x%p, 0x%p", c, outDue, outMessage, outAck, outLocalSignal,
             outRemoteSignal);
  if (!c || !outDue || !outMessage || !outAck || !outLocalSignal || !outRemoteSignal)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outDue = 0;
  *outMessage = *outAck = nullptr;
  *outLocalSignal = *outRemoteSignal = nullptr;
  uint32_t rtt = c->meanRtt;
  if (!PLOVMessagingQueuePoll(c->outgoing, outMessage, rtt)) PLOV_FAIL_KEEP();
  // The message already taken is disposed, so a failed call hands nothing out; the error is read
  // first so that disposal cannot overwrite it.
  if (!PLOVContextTakeMessagingAck(c, outAck)) {
    uint32_t e = platform::GetLastError();
    PLOVMessagingDispose(*outMessage);
    *outMessage = nullptr;
    PLOV_FAIL(e);
  }
  // Expiry runs first, so a signal past its limit is acknowledged rather than offered again.
  PLOVContextExpireErrorSignal(c);
  uint32_t now = plov::sys::GetTickCount();
  {
    plov::sys::Guard g(c->errorSignalLock);
    now = plov::sys::GetTickCount();
    PLOVMessage* local = c->localSignal.load();
    if (local && !c->localSignalFinished) {
      // Offers are spaced a round trip plus 16 ms apart, but at least kPLOVSignalOfferMinMs: with
      // that minimum at 100, rtt 40 gives 100 and rtt 200 gives 216.
      uint32_t interval = rtt + 16 > kPLOVSignalOfferMinMs ? rtt + 16 : kPLOVSignalOfferMinMs;
      if (c->localSignalLastSent == kPLOVNotSet || now - c->localSignalLastSent > interval) {
        *outLocalSignal = local;
        c->localSignalLastSent = now;
      }
    }
  }
  // Remote signals are taken at most once per kPLOVRemoteAckIntervalMs. The time is restamped only
  // when one was taken, so an empty check does not delay the next.
  if (now - c->remoteSignalLastTaken > kPLOVRemoteAckIntervalMs) {
    PLOVContextTakeErrorSingalByRemoteToAck(c, outRemoteSignal);
    if (*outRemoteSignal) c->remoteSignalLastTaken = now;
  }
  bool pull = c->pullRequested != 0;
  if (*outMessage || *outAck || pull || *outLocalSignal || *outRemoteSignal) {
    *outDue = 1;
    c->pullRequested = 0;
  }
  PLOV_RETURN(TRUE);
}

// Acknowledges the local error signal on the server's behalf once it was set with a limit and that
// limit has passed unfinished.
BOOL PLOVContextExpireErrorSignal(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVMessage* expired = nullptr;
  {
    plov::sys::Guard g(c->errorSignalLock);
    // The time is taken under the lock: taken before it, it could be older
    // than a signal set meanwhile, and the signal would look long expired.
    const uint32_t now = plov::sys::GetTickCount();
    PLOVMessage* local = c->localSignal.load();
    if (local && !c->localSignalFinished && c->localSignalLimit != kPLOVNotSet &&
        now - c->localSignalSetTime > c->localSignalLimit)
      expired = local;
  }
  // The server never took the shutdown within its limit: the handle is
  // released as if it had, so that it does not stay behind for ever.
  if (expired) PLOVContextAckErrorSignal(c, expired);
  PLOV_RETURN(TRUE);
}

// A zero flag leaves an earlier request standing; only PLOVContextNeedToMessaging clears it, once
// a turn is due.
BOOL PLOVContextUpdateToPullMessage(uint8_t flag, PLOVContext* c) {
  PLOV_ENTER(u"%u, 0x%p", unsigned(flag), c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (flag) c->pullRequested = 1;
  PLOV_RETURN(TRUE);
}

// Queues a message received from the server; PLOVContextTakeMessaging hands them out oldest first.
BOOL PLOVContextAddMessaging(PLOVMessaging* message, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", message, c);
  if (!message || !c || !c->received) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!PLOVArrayListAdd(c->received, message)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextTakeMessaging(PLOVContext* c, PLOVMessaging** out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out || !c->received) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!TakeOldest(c->received, out)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// Queues an acknowledgement to send; PLOVContextNeedToMessaging takes one per turn, oldest first.
BOOL PLOVContextAddMessagingAck(PLOVMessaging* ack, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", ack, c);
  if (!ack || !c || !c->acksToSend) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!PLOVArrayListAdd(c->acksToSend, ack)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextTakeMessagingAck(PLOVContext* c, PLOVMessaging** out) {
  PLOV_ENTER(u"0x%p, 0x%p", c, out);
  if (!c || !out || !c->acksToSend) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!TakeOldest(c->acksToSend, out)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// Negative ids carry no acknowledgement and are ignored.
BOOL PLOVContextUpdateMessagingAck(int32_t id, PLOVContext* c) {
  PLOV_ENTER(u"%d, 0x%p", id, c);
  if (!c || !c->outgoing) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (id < 0) PLOV_RETURN(TRUE);
  if (!PLOVMessagingQueueAck(c->outgoing, id)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// Due when kPLOVRemoveIntervalMs has passed since the last removal and the list holds blocks.
BOOL PLOVContextNeedToInvokeRemovingAcked(uint8_t* out, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", out, c);
  if (!out || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint32_t now = plov::sys::GetTickCount();
  *out = (now - c->lastRemoveAcked > kPLOVRemoveIntervalMs && PLOVBufferListCount(c->blocks) != 0);
  PLOV_RETURN(TRUE);
}

// The time is stamped before the removal, so a failed removal also waits a full interval before
// the next try.
BOOL PLOVContextRemoveAcked(PLOVContext* c, uint32_t* outCount) {
  PLOV_ENTER(u"0x%p, 0x%p", c, outCount);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  c->lastRemoveAcked = plov::sys::GetTickCount();
  if (!PLOVBufferListRemoveAcked(c->blocks, outCount)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextNeedToInvokeRemovingRead(uint8_t* out, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", out, c);
  if (!out || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint32_t now = plov::sys::GetTickCount();
  *out = (now - c->lastRemoveRead > kPLOVRemoveIntervalMs && PLOVBufferListCount(c->blocks) != 0);
  PLOV_RETURN(TRUE);
}

BOOL PLOVContextRemoveRead(PLOVContext* c, uint32_t* outCount) {
  PLOV_ENTER(u"0x%p, 0x%p", c, outCount);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  c->lastRemoveRead = plov::sys::GetTickCount();
  if (!PLOVBufferListRemoveRead(c->blocks, outCount)) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// exchange lets the flag change from 0 to 1 only once, so the list's error count rises once per
// block however often, or from however many threads, the error is reported.
BOOL PLOVContextUpdateBufferIOErrorAndCountInList(PLOVBuffer* block, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", block, c);
  if (!block || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  if (block->ioError.exchange(1) == 0 && !PLOVBufferListIncrementCountIOErrorBuffers(c->blocks))
    PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

// Copies kPLOVKeyLength bytes, so key must hold at least that many.
BOOL PLOVContextUpdateKey(const uint8_t* key, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", key, c);
  if (!key || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  memcpy(c->key, key, kPLOVKeyLength);
  PLOV_RETURN(TRUE);
}

// The version logged is the one the manager holds as current after accepting the server's.
BOOL PLOVContextUpdateByCounterVersion(const PLOVProtocolVersion* version, PLOVContext* c) {
  PLOV_ENTER(u"0x%p, 0x%p", version, c);
  if (!version || !c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->versions) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  if (!PLOVProtocolVersionManagerUpdate(version, c->versions)) PLOV_FAIL_KEEP();
  const PLOVProtocolVersion* v = c->versions->current;
  PLOV_DEBUG(u"PLOV[303C]:Updating a version by a counter version is done (%u.%u.%u).", v->major,
             v->minor, v->patch);
  PLOV_RETURN(TRUE);
}
