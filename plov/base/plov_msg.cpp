/*
 * Defines the text message record and the queue that sends it. Encoding packs id, childId, value
 * and extraValue as four 32-bit words ahead of the UTF-8 text into the payload of a text-type
 * PLOVMessage, with bit31 and bit30 in the top bits of its flags; decoding reverses this. The
 * queue keeps two doubly linked lists under its lock: waiting records sorted by Before, and sent
 * records that were handed out but not yet acknowledged, at most kPLOVMessagingWindow of them. Add
 * inserts into the waiting list, Poll moves the waiting head to the sent list or re-offers an
 * overdue sent record and returns a copy, and Ack frees a sent record by id; count covers both
 * lists.
 */
#include "plov/base/plov_msg.h"

#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_message.h"
#include "plov/base/plov_util.h"
#include "plov/wire/plov_codec.h"

PLOV_MODULE(u"plov_msg");

namespace {

// Repairs the neighbours or the list ends, then clears m's links so it can be appended to another
// list.
void Unlink(PLOVMessaging*& head, PLOVMessaging*& tail, PLOVMessaging* m) {
  if (m->previous)
    m->previous->next = m->next;
  else
    head = m->next;
  if (m->next)
    m->next->previous = m->previous;
  else
    tail = m->previous;
  m->previous = m->next = nullptr;
}

void Append(PLOVMessaging*& head, PLOVMessaging*& tail, PLOVMessaging* m) {
  m->next = nullptr;
  m->previous = tail;
  if (tail)
    tail->next = m;
  else
    head = m;
  tail = m;
}

// Bit-30 messages first, ids rising within each group, equal keys in
// arrival order.
bool Before(const PLOVMessaging* a, const PLOVMessaging* b) {
  if (a->bit30 != b->bit30) return a->bit30 > b->bit30;
  return a->id < b->id;
}

// Reads next before disposing each record, since disposal frees it.
void FreeList(PLOVMessaging* m) {
  while (m) {
    PLOVMessaging* next = m->next;
    PLOVMessagingDispose(m);
    m = next;
  }
}

}  // namespace

PLOVMessaging* PLOVMessagingNew() {
  PLOV_ENTER0();
  PLOVMessaging* m = plov::sys::NewRecord<PLOVMessaging>();
  if (!m) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(m);
}

BOOL PLOVMessagingConstruct(PLOVMessaging* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  r->previous = r->next = nullptr;
  r->id = r->childId = -1;
  r->value = 0xFFFFFFFFu;
  r->extraValue = 0;
  r->bit31 = 1;
  r->bit30 = 0;
  r->text = nullptr;
  r->polled = 0;
  r->pollTime = 0;
  PLOV_RETURN(TRUE);
}

void PLOVMessagingDispose(PLOVMessaging* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_RETURN_VOID();
  PLOVFreeArray(r->text);
  delete r;
  PLOV_RETURN_VOID();
}

BOOL PLOVMessagingDuplicate(PLOVMessaging* r, PLOVMessaging** outCopy) {
  PLOV_ENTER(u"0x%p, 0x%p", r, outCopy);
  if (!r || !outCopy) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVMessaging* c = PLOVMessagingNew();
  if (!c) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  *c = *r;
  c->text = nullptr;
  if (r->text && !PLOVMakeString(r->text, PLOVStringLength(r->text), &c->text)) {
    PLOVMessagingDispose(c);
    PLOV_FAIL_KEEP();
  }
  *outCopy = c;
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingEncode(PLOVMessaging* r, uint8_t** outText) {
  PLOV_ENTER(u"0x%p, 0x%p", r, outText);
  if (!r || !outText) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outText = nullptr;
  PLOV_DEBUG(u"PLOV[1C02]:Encoding a message (%d, %d, %u, %u, %u, %u, %s).", r->id, r->childId,
             r->value, r->extraValue, unsigned(r->bit31), unsigned(r->bit30), r->text);
  PLOVMessage* m = PLOVMessageNew();
  if (!m) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  int32_t u = 0;
  uint8_t* utf8 = nullptr;
  // The length passed excludes any terminator, so u is the UTF-8 byte count of the text alone; a
  // null text leaves u at 0.
  if (r->text &&
      !PLOVToUTF8Byte(r->text, static_cast<int32_t>(PLOVStringLength(r->text)), &u, &utf8)) {
    PLOVMessageDispose(m);
    PLOV_FAIL_KEEP();
  }
  m->type = plov::codec::kMessageTypeText;
  m->flags = (r->bit31 ? 0x80000000u : 0) | (r->bit30 ? 0x40000000u : 0);
  m->word = 0;
  // Example: text u"hi" gives u = 2 and a payload length of 18; a null text gives 16.
  uint32_t length = static_cast<uint32_t>(u) + 16;
  uint8_t* payload = PLOVCharArrayNew(length + 1);
  if (!payload) {
    PLOVFreeArray(utf8);
    PLOVMessageDispose(m);
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  plov::codec::PutU32(payload, static_cast<uint32_t>(r->id));
  plov::codec::PutU32(payload + 4, static_cast<uint32_t>(r->childId));
  plov::codec::PutU32(payload + 8, r->value);
  plov::codec::PutU32(payload + 12, r->extraValue);
  if (u > 0) memcpy(payload + 16, utf8, static_cast<size_t>(u));
  PLOVFreeArray(utf8);
  // The payload now belongs to m, so PLOVMessageDispose below frees it together with m.
  m->payload = payload;
  m->length = length;
  uint8_t* text = nullptr;
  uint32_t textLength = 0;
  BOOL ok = PLOVMessageEncode(m, &text, &textLength);
  PLOVMessageDispose(m);
  if (!ok) PLOV_FAIL_KEEP();
  *outText = text;
  PLOV_DEBUG(u"PLOV[1C03]:Encoding a message is done (%u).", textLength);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingDecode(PLOVMessaging* r, PLOVMessage* m) {
  PLOV_ENTER(u"0x%p, 0x%p", r, m);
  if (!r || !m) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A text message carries at least its four numbers.
  if (m->length < 16 || !m->payload) PLOV_FAIL(platform::ERROR_INVALID_DATA);
  PLOV_DEBUG(u"PLOV[1C04]:Decoding a message (0x%p, %u, %u).", m, m->length, m->flags);
  char16_t* text = nullptr;
  int32_t chars = 0;
  // The text is converted first, and r changes only after that succeeds, so a failed conversion
  // leaves r untouched; the old text is freed only when it is replaced.
  if (!PLOVToWCharByte(m->payload + 16, static_cast<int32_t>(m->length - 16), &chars, &text))
    PLOV_FAIL_KEEP();
  r->bit31 = (m->flags & 0x80000000u) ? 1 : 0;
  r->bit30 = (m->flags & 0x40000000u) ? 1 : 0;
  // The words are read from the offsets PLOVMessagingEncode writes them to, and the ids are cast
  // back to signed.
  r->id = static_cast<int32_t>(plov::codec::GetU32(m->payload));
  r->childId = static_cast<int32_t>(plov::codec::GetU32(m->payload + 4));
  r->value = plov::codec::GetU32(m->payload + 8);
  r->extraValue = plov::codec::GetU32(m->payload + 12);
  PLOVFreeArray(r->text);
  r->text = text;
  PLOV_DEBUG(u"PLOV[1C05]:Decoding a message is done (%d, %d).", r->id, r->childId);
  PLOV_RETURN(TRUE);
}

PLOVMessagingQueue* PLOVMessagingQueueNew() {
  PLOV_ENTER0();
  PLOVMessagingQueue* q = plov::sys::NewRecord<PLOVMessagingQueue>();
  if (!q) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(q);
}

BOOL PLOVMessagingQueueConstruct(PLOVMessagingQueue* q) {
  PLOV_ENTER(u"0x%p", q);
  if (!q) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1C06]:Constructing a message queue (0x%p).", q);
  // If the mutex cannot be created, FALSE is returned and the other fields are left unset.
  q->lock = plov::sys::CreateMutex(u"PLOVMessagingQueue#Mutex");
  if (!q->lock) PLOV_RETURN(FALSE);
  q->waitingHead = q->waitingTail = q->sentHead = q->sentTail = nullptr;
  q->nextId = 0;
  q->capacity = kPLOVMessagingQueueCapacity;
  q->count = q->sentCount = 0;
  PLOV_DEBUG(u"PLOV[1C07]:Constructing a message queue is done (%d).", q->capacity);
  PLOV_RETURN(TRUE);
}

void PLOVMessagingQueueDispose(PLOVMessagingQueue* q) {
  PLOV_ENTER(u"0x%p", q);
  if (!q) PLOV_RETURN_VOID();
  // The queue owns the records in both lists and frees them here; the lock is closed last.
  FreeList(q->waitingHead);
  FreeList(q->sentHead);
  if (q->lock) plov::sys::CloseMutex(q->lock);
  delete q;
  PLOV_RETURN_VOID();
}

BOOL PLOVMessagingQueueTakeId(PLOVMessagingQueue* q, int32_t* outId) {
  PLOV_ENTER(u"0x%p, 0x%p", q, outId);
  if (!q || !outId) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1C08]:Taking an id of a message (0x%p).", q);
  plov::sys::Guard g(q->lock);
  // Ids never wrap: the last one is refused rather than handed out twice.
  if (q->nextId == INT32_MAX) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  *outId = q->nextId;
  // Stored atomically because PLOVMessagingQueueGetCurrentId reads nextId without the lock.
  // Example: nextId 7 hands out 7 and leaves 8.
  __atomic_store_n(&q->nextId, q->nextId + 1, __ATOMIC_RELAXED);
  PLOV_DEBUG(u"PLOV[1C09]:Taking an id of a message is done (%d).", *outId);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingQueueContinueIds(PLOVMessagingQueue* q, int32_t id) {
  PLOV_ENTER(u"0x%p, %d", q, id);
  if (!q || id < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(q->lock);
  // Only before the first id is taken: an id handed out is never taken again.
  if (q->nextId != 0 || q->count != 0) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  __atomic_store_n(&q->nextId, id, __ATOMIC_RELAXED);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingQueueGetCurrentId(PLOVMessagingQueue* q, int32_t* outId) {
  PLOV_ENTER(u"0x%p, 0x%p", q, outId);
  if (!q || !outId) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outId = __atomic_load_n(&q->nextId, __ATOMIC_RELAXED);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingQueueCount(PLOVMessagingQueue* q, int32_t* outCount) {
  PLOV_ENTER(u"0x%p, 0x%p", q, outCount);
  if (!q || !outCount) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(q->lock);
  *outCount = q->count;
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingQueueAdd(PLOVMessagingQueue* q, PLOVMessaging* r) {
  PLOV_ENTER(u"0x%p, 0x%p", q, r);
  if (!q || !r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1C0C]:Adding a message to a queue (0x%p, %d).", q, r->id);
  // Stale links are cleared before the record enters a list.
  r->previous = r->next = nullptr;
  // Lock and Unlock are paired by hand so that the lock is released before the busy failure
  // returns.
  plov::sys::Lock(q->lock);
  // A full queue takes nothing: the caller waits for room as its handle's
  // other waits do, so that a time-out, a cancel or a stop ends it.
  if (q->count >= q->capacity) {
    plov::sys::Unlock(q->lock);
    PLOV_FAIL(platform::ERROR_BUSY);
  }
  // Finds the first record that r must precede; equal keys never precede, so r goes after them.
  // Example: with waiting ids 3 (bit30 set), 1, 5, a new id 4 without bit30 passes 3 and 1 and
  // lands before 5.
  PLOVMessaging* at = q->waitingHead;
  while (at && !Before(r, at)) at = at->next;
  if (!at) {
    Append(q->waitingHead, q->waitingTail, r);
  } else {
    r->next = at;
    r->previous = at->previous;
    if (at->previous)
      at->previous->next = r;
    else
      q->waitingHead = r;
    at->previous = r;
  }
  // On success the queue owns r; on the busy failure the caller keeps it.
  ++q->count;
  // Copied under the lock for the log line written after unlocking.
  int32_t count = q->count;
  plov::sys::Unlock(q->lock);
  PLOV_DEBUG(u"PLOV[1C0D]:Adding a message to a queue is done (%d).", count);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingQueuePoll(PLOVMessagingQueue* q, PLOVMessaging** out, uint32_t rtt) {
  PLOV_ENTER(u"0x%p, 0x%p, %u", q, out, rtt);
  if (!q || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *out = nullptr;
  PLOV_DEBUG(u"PLOV[1C10]:Polling a message (0x%p).", q);
  // interval is max(rtt + 16, 300) in unsigned arithmetic. Example: rtt 100 gives 300 and rtt 400
  // gives 416, while rtt 0xFFFFFFFF wraps rtt + 16 to 15, so 300 applies.
  uint32_t interval = rtt + 16 > kPLOVMessagingReofferMinMs ? rtt + 16 : kPLOVMessagingReofferMinMs;
  // Read before the lock is taken. now - pollTime is unsigned, so the difference holds across a
  // wrap of the tick count.
  uint32_t now = plov::sys::GetTickCount();
  plov::sys::Guard g(q->lock);
  PLOVMessaging* pick = nullptr;
  // A message handed out and not acknowledged in time is offered again.
  for (PLOVMessaging* m = q->sentHead; m; m = m->next) {
    // The first overdue record in sent order is taken, and only one is re-offered per call.
    if (now - m->pollTime > interval) {
      pick = m;
      break;
    }
  }
  // A new record is taken only when none is overdue, fewer than kPLOVMessagingWindow are out and
  // one is waiting; it moves from the waiting head to the sent tail.
  if (!pick && q->sentCount < kPLOVMessagingWindow && q->waitingHead) {
    pick = q->waitingHead;
    Unlink(q->waitingHead, q->waitingTail, pick);
    Append(q->sentHead, q->sentTail, pick);
    pick->polled = 1;
    ++q->sentCount;
  }
  if (pick) {
    // Restarts the record's timer, so it is not offered again until another interval has passed.
    pick->pollTime = now;
    // The caller gets its own copy: an acknowledgement may free the queued
    // record while the copy is still being sent.
    PLOVMessaging* copy = nullptr;
    // If the copy fails, the record stays in the sent list with its new pollTime and is re-offered
    // later. On success the caller owns the copy and frees it with PLOVMessagingDispose.
    if (!PLOVMessagingDuplicate(pick, &copy)) PLOV_FAIL_KEEP();
    copy->previous = copy->next = nullptr;
    *out = copy;
  }
  PLOV_DEBUG(u"PLOV[1C11]:Polling a message is done (0x%p, %d).", *out, q->sentCount);
  PLOV_RETURN(TRUE);
}

BOOL PLOVMessagingQueueAck(PLOVMessagingQueue* q, int32_t id) {
  PLOV_ENTER(u"0x%p, %d", q, id);
  if (!q || id < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[1C0A]:Acknowledging a message (0x%p, %d).", q, id);
  plov::sys::Guard g(q->lock);
  // Only the message with this id is answered. A server names the highest
  // id it has seen, which says nothing of a lower one whose request failed
  // or is still on its way: that one stays, and is offered again. A
  // message still waiting was never sent, so no reply can answer it.
  PLOVMessaging* m = q->sentHead;
  while (m && m->id != id) m = m->next;
  // An id not in the sent list, including a waiting one, returns TRUE and changes nothing. A
  // record that is found is unlinked, both counts drop and it is freed.
  if (m) {
    Unlink(q->sentHead, q->sentTail, m);
    --q->sentCount;
    --q->count;
    PLOVMessagingDispose(m);
  }
  PLOV_DEBUG(u"PLOV[1C0B]:Acknowledging a message is done (%d, %d).", q->count, q->sentCount);
  PLOV_RETURN(TRUE);
}
