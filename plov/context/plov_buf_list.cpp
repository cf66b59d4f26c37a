/*
 * Keeps a handle's transfer blocks in a doubly linked list in stream order. Add links a block at
 * the tail, and Peek hands out the first block that still needs sending or filling. RemoveAcked
 * and RemoveRead then unlink finished blocks from the front and free them. ReadTo copies filled
 * bytes straight to a caller. The scatter functions instead feed the same bytes through a
 * PLOVSubBufferHeader parser that is kept across calls: FindNext describes the next file from its
 * header and extension, ScatterTo copies that file's data, and ScatterReceiving steps over whole
 * entries. Every function except RemoveInMutexLock, Unlink and Contains takes list->lock itself.
 */
#include "plov/context/plov_buf_list.h"

#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_cnv.h"
#include "plov/base/plov_log.h"
#include "plov/context/plov_ctx.h"

PLOV_MODULE(u"plov_buf_list");

namespace {

// Detaches b by patching its neighbours, or head and tail when b is at an end. It then clears b's
// own links and lowers count, and also ioErrorCount for a block flagged ioError, never below zero.
// The block is not freed.
void Unlink(PLOVBufferList* list, PLOVBuffer* b) {
  if (b->previous)
    b->previous->next = b->next;
  else
    list->head = b->next;
  if (b->next)
    b->next->previous = b->previous;
  else
    list->tail = b->previous;
  b->previous = b->next = nullptr;
  --list->count;
  if (b->ioError && list->ioErrorCount > 0) --list->ioErrorCount;
}

// Half-open range test: a block with sequence 8192 and length 4096 holds positions 8192 to 12287,
// and 12288 is already the next block's.
bool Contains(const PLOVBuffer* b, uint64_t pos) {
  return b->sequence <= pos && pos < b->sequence + b->length;
}

// Removes the blocks at the front that satisfy done(); stops at the first
// that does not, and fails when two removed neighbours do not join.
template <typename Done>
BOOL RemoveFront(PLOVBufferList* list, uint32_t* outRemoved, Done done) {
  // The difference between this and the final count is what reaches outRemoved, so an early stop
  // still reports what was freed.
  uint32_t before = list->count;
  PLOVBuffer* b = list->head;
  // A block still out with a request, or on a second read, holds back everything behind it, even
  // finished blocks.
  while (b && done(b) && !b->inTransfer && !b->secondRead) {
    uint64_t end = b->sequence + b->length;
    PLOVBuffer* next = b->next;
    // Runs under the caller's guard, which is why the variant that does not lock is used here.
    if (!PLOVBufferListRemoveInMutexLock(list, b)) return FALSE;
    PLOVBufferDispose(b);
    if (!next) break;
    // Checked only after b is gone. A removed block covering 0 to 4095 must be followed by one at
    // 4096, or the call fails with the earlier blocks already freed.
    if (end != next->sequence) {
      platform::SetLastError(platform::ERROR_INTERNAL_ERROR);
      return FALSE;
    }
    b = next;
  }
  if (outRemoved) *outRemoved = before - list->count;
  return TRUE;
}

}  // namespace

// Allocates the record only; PLOVBufferListConstruct must run before any other call.
PLOVBufferList* PLOVBufferListNew() {
  PLOV_ENTER0();
  PLOVBufferList* l = plov::sys::NewRecord<PLOVBufferList>();
  if (!l) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(l);
}

// Creates the lock first, so a failure leaves the list without one. Dispose and Count both check
// for that.
BOOL PLOVBufferListConstruct(PLOVBufferList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  list->lock = plov::sys::CreateMutex(u"PLOVBufferList#Mutex");
  if (!list->lock) PLOV_RETURN(FALSE);
  list->head = list->tail = nullptr;
  list->count = list->ioErrorCount = 0;
  PLOV_RETURN(TRUE);
}

// Blocks are freed only when a lock exists, that is, when Construct got at least that far; the
// record itself is always deleted.
void PLOVBufferListDispose(PLOVBufferList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_RETURN_VOID();
  if (list->lock) {
    PLOVBufferListRemoveAll(list);
    plov::sys::CloseMutex(list->lock);
  }
  delete list;
  PLOV_RETURN_VOID();
}

BOOL PLOVBufferListAdd(PLOVBufferList* list, PLOVBuffer* block) {
  PLOV_ENTER(u"0x%p, 0x%p", list, block);
  if (!list || !block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4804]:Adding a buffer to a list (0x%p, 0x%p).", list, block);
  plov::sys::Guard g(list->lock);
  // An empty list has both ends null, and the block becomes the only one.
  if (!list->head && !list->tail) {
    list->head = list->tail = block;
    block->previous = block->next = nullptr;
  } else if (!list->head || !list->tail) {
    PLOV_FAIL(platform::ERROR_INVALID_STATE);
  } else if (block == list->tail) {
    PLOV_ALERT(
        u"PLOV[4C01]:Adding a buffer is illegal since the address of it is the same to one "
        u"of the tail (0x%p, 0x%p).",
        list->tail, block);
    PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  } else {
    list->tail->next = block;
    block->previous = list->tail;
    block->next = nullptr;
    list->tail = block;
  }
  // Counted under the guard, together with the link change.
  ++list->count;
  PLOV_DEBUG(u"PLOV[4805]:Adding a buffer to a list is done (%u).", list->count);
  PLOV_RETURN(TRUE);
}

// Returns TRUE with *out null when no block is waiting, so callers must test the pointer and not
// the result.
BOOL PLOVBufferListPeek(PLOVBufferList* list, PLOVBuffer** out) {
  PLOV_ENTER(u"0x%p, 0x%p", list, out);
  if (!list || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4802]:Peeking a buffer (0x%p).", list);
  plov::sys::Guard g(list->lock);
  *out = nullptr;
  for (PLOVBuffer* b = list->head; b; b = b->next) {
    // A write block waits until it is acknowledged and a read block until it is filled. Either
    // kind is skipped while inTransfer is set, so a block is handed to only one request at a time.
    bool needs = b->writing ? (!b->inTransfer && !b->acknowledged) : (!b->inTransfer && !b->filled);
    if (needs) {
      b->inTransfer = 1;
      // A READ is late from the moment it is handed out.
      b->readSince = plov::sys::GetTickCount();
      *out = b;
      break;
    }
  }
  PLOV_DEBUG(u"PLOV[4803]:Peeking a buffer is done (0x%p).", *out);
  PLOV_RETURN(TRUE);
}

// Searches from the head and returns FALSE, without setting an error code, when block is not
// linked. The caller keeps ownership of the detached block and must hold list->lock.
BOOL PLOVBufferListRemoveInMutexLock(PLOVBufferList* list, PLOVBuffer* block) {
  PLOV_ENTER(u"0x%p, 0x%p", list, block);
  if (!list || !block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4808]:Removing a buffer from a list (0x%p, 0x%p).", list, block);
  PLOVBuffer* b = list->head;
  while (b && b != block) b = b->next;
  if (!b) PLOV_RETURN(FALSE);
  Unlink(list, b);
  PLOV_DEBUG(u"PLOV[4809]:Removing a buffer from a list is done (%u).", list->count);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferListRemoveAcked(PLOVBufferList* list, uint32_t* outRemoved) {
  PLOV_ENTER(u"0x%p, 0x%p", list, outRemoved);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[480A]:Removing acknowledged buffers (0x%p).", list);
  plov::sys::Guard g(list->lock);
  // Frees acknowledged write blocks from the front, up to the first block not yet acknowledged.
  if (!RemoveFront(list, outRemoved, [](PLOVBuffer* b) { return b->acknowledged.load() != 0; }))
    PLOV_FAIL_KEEP();
  PLOV_DEBUG(u"PLOV[480B]:Removing acknowledged buffers is done (%u).", list->count);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferListRemoveRead(PLOVBufferList* list, uint32_t* outRemoved) {
  PLOV_ENTER(u"0x%p, 0x%p", list, outRemoved);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[480C]:Removing read buffers (0x%p).", list);
  plov::sys::Guard g(list->lock);
  // A read block may go only when it is both filled and fully read out by the application.
  if (!RemoveFront(list, outRemoved,
                   [](PLOVBuffer* b) { return b->filled.load() != 0 && b->readOut.load() != 0; }))
    PLOV_FAIL_KEEP();
  PLOV_DEBUG(u"PLOV[480D]:Removing read buffers is done (%u).", list->count);
  PLOV_RETURN(TRUE);
}

// Frees every block, including any still marked inTransfer.
BOOL PLOVBufferListRemoveAll(PLOVBufferList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[480E]:Removing all buffers (0x%p, %u).", list, list->count);
  plov::sys::Guard g(list->lock);
  while (PLOVBuffer* b = list->head) {
    Unlink(list, b);
    PLOVBufferDispose(b);
  }
  PLOV_DEBUG(u"PLOV[480F]:Removing all buffers is done (0x%p).", list);
  PLOV_RETURN(TRUE);
}

// Copies up to length filled bytes, starting at stream position, into destination. Copying stops
// at the first unfilled block, and blocks already read out are passed over.
BOOL PLOVBufferListReadTo(PLOVBufferList* list, uint64_t position, uint8_t* destination,
                          uint32_t length, uint32_t* outCopied) {
  PLOV_ENTER(u"0x%p, %llu, 0x%p, %u, 0x%p", list, static_cast<unsigned long long>(position),
             destination, length, outCopied);
  if (!list || !destination || !outCopied) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4810]:Reading buffers (0x%p, %llu, %u).", list,
             static_cast<unsigned long long>(position), length);
  plov::sys::Guard g(list->lock);
  uint32_t remaining = length;
  for (PLOVBuffer* b = list->head; b && remaining > 0; b = b->next) {
    if (!b->filled) break;
    if (b->readOut) continue;
    // The caller's position must be exactly where this block's unread part begins; any gap or
    // overlap fails.
    if (b->sequence + b->read != position) {
      PLOV_ALERT(u"PLOV[4C00]:A starting position to read is invalid (%llu, buf[%llu, %u]).",
                 static_cast<unsigned long long>(position),
                 static_cast<unsigned long long>(b->sequence), b->read);
      PLOV_FAIL(platform::ERROR_INVALID_STATE);
    }
    // The smaller of the block's unread bytes and what is still wanted. With length 10000 and a
    // 4096-byte block read to 1000, n is 3096 and lands at destination offset 0.
    uint32_t n = b->length - b->read < remaining ? b->length - b->read : remaining;
    if (!PLOVBufferRead(b, b->read, destination, length - remaining, n)) PLOV_FAIL_KEEP();
    position += n;
    remaining -= n;
  }
  *outCopied = length - remaining;
  PLOV_DEBUG(u"PLOV[4811]:Reading buffers is done (%u).", *outCopied);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferListIncrementCountIOErrorBuffers(PLOVBufferList* list) {
  PLOV_ENTER(u"0x%p", list);
  if (!list) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(list->lock);
  ++list->ioErrorCount;
  PLOV_RETURN(TRUE);
}

// Reads 0 for a null list or one without a lock, rather than failing.
uint32_t PLOVBufferListCount(PLOVBufferList* list) {
  if (!list || !list->lock) return 0;
  plov::sys::Guard g(list->lock);
  return list->count;
}

// Copies only the data bytes of the current entry into destination. Header bytes met on the way go
// into parser->raw, and the parser's state carries over between calls.
BOOL PLOVBufferListScatterTo(PLOVBufferList* list, uint64_t position, uint8_t* destination,
                             uint32_t length, uint32_t* outCopied, uint32_t* outConsumed,
                             int32_t childId, uint64_t childSequence, PLOVSubBufferHeader* parser,
                             PLOVContext* context) {
  PLOV_ENTER(u"0x%p, %llu, 0x%p, %u, 0x%p, 0x%p, %d, %llu, 0x%p, 0x%p", list,
             static_cast<unsigned long long>(position), destination, length, outCopied, outConsumed,
             childId, static_cast<unsigned long long>(childSequence), parser, context);
  if (!list || !destination || !outCopied || !outConsumed || !parser || !context)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4812]:Scattering buffers (0x%p, %llu, %u, %d, %llu).", list,
             static_cast<unsigned long long>(position), length, childId,
             static_cast<unsigned long long>(childSequence));
  plov::sys::Guard g(list->lock);
  uint32_t remaining = length;
  uint64_t pos = position;
  // Copied counts data bytes only, while consumed counts every stream byte passed. An entry with
  // an H-byte header and 100 data bytes gives copied 100 and consumed H + 100.
  auto done = [&]() {
    *outCopied = length - remaining;
    *outConsumed = static_cast<uint32_t>(pos - position);
  };
  PLOVBuffer* b = list->head;
  while (b) {
    if (!b->filled) break;
    // More bytes written than the block's length means the block is corrupt, so the whole read is
    // refused.
    if (b->length < b->written) {
      PLOV_INFO(
          u"PLOV[4C02]:A buffer which is miss-filled in reading is found (0x%p, 0x%p, %d, %u, "
          u"%u, %u).",
          context, b, static_cast<int>(b->sequence), b->length, b->written, b->read);
      PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
    }
    if (b->readOut) {
      b = b->next;
      continue;
    }
    if (b->sequence + b->read != pos) {
      PLOV_ALERT(u"PLOV[4C00]:A starting position to read is invalid (%llu, buf[%llu, %u]).",
                 static_cast<unsigned long long>(pos), static_cast<unsigned long long>(b->sequence),
                 b->read);
      PLOV_FAIL(platform::ERROR_INVALID_STATE);
    }
    if (!parser->headerParsed) {
      // A header may be split across blocks: only the missing bytes are taken, capped by what this
      // block still holds.
      uint32_t e = kPLOVBlockHeaderSize - parser->headerReceived;
      if (b->length - b->read < e) e = b->length - b->read;
      if (!PLOVBufferRead(b, b->read, parser->raw, parser->headerReceived, e)) PLOV_FAIL_KEEP();
      pos += e;
      if (!PLOVSubBufferHeaderUpdateParsed(e, parser)) PLOV_FAIL_KEEP();
      // Header still incomplete, so this block is used up and the next one supplies the rest.
      if (!parser->headerParsed) {
        b = b->next;
        continue;
      }
      // A child id that reads as negative when taken as int32 is refused.
      if (static_cast<int32_t>(parser->childId) < 0) {
        PLOV_INFO(
            u"PLOV[4C03]:Unexpected header in scatter is found (0x%p, 0x%p, %d, %u, %llu, %u, "
            u"%u, %u).",
            context, b, static_cast<int32_t>(parser->childId), parser->headerLength,
            static_cast<unsigned long long>(parser->offset), parser->lengthWord,
            parser->headerReceived, parser->dataConsumed);
        PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
      }
    }
    // The header of the next file of a find stream: its description is
    // FindNext's to read, so the data read stops in front of it.
    if (parser->headerLength > 16 && !parser->extensionParsed) break;
    // n is the smallest of the block's unread bytes, the room left in destination and the entry's
    // remaining data. For example 4096, 1000 and 300 give 300.
    uint32_t dataLeft = PLOVSubBufferHeaderDataLength(parser) - parser->dataConsumed;
    uint32_t n = b->length - b->read;
    if (remaining < n) n = remaining;
    if (dataLeft < n) n = dataLeft;
    if (n > 0 && !PLOVBufferRead(b, b->read, destination, length - remaining, n)) PLOV_FAIL_KEEP();
    pos += n;
    remaining -= n;
    if (!PLOVSubBufferHeaderUpdateDataRead(parser, n)) PLOV_FAIL_KEEP();
    // The entry is finished: its child's scatter sequence moves to offset + dataConsumed, and the
    // parser is reset for the next header.
    if (parser->dataComplete) {
      PLOVSubContext* child = nullptr;
      if (!PLOVContextGetSubContext(context, &child, static_cast<int32_t>(parser->childId)) ||
          !child)
        PLOV_FAIL(platform::ERROR_INVALID_STATE);
      if (!PLOVSubContextUpdateSequenceReadScatter(child, parser->offset + parser->dataConsumed))
        PLOV_FAIL_KEEP();
      PLOVSubBufferHeaderInitToParse(parser);
    }
    if (remaining == 0) break;
    // The block stays current while it still has unread bytes, for example when an entry ended
    // inside it.
    if (b->readOut) b = b->next;
  }
  done();
  PLOV_DEBUG(u"PLOV[4813]:Scattering buffers is done (%u, %u).", *outCopied, *outConsumed);
  PLOV_RETURN(TRUE);
}

// Walks the received stream by position, not by read offsets, without copying any data. For each
// whole header it jumps over that entry's extension and data, and returns in outConsumed how far
// pos moved.
BOOL PLOVBufferListScatterReceiving(PLOVBufferList* list, uint64_t position, uint32_t* outConsumed,
                                    PLOVSubBufferHeader* parser, PLOVContext* context) {
  PLOV_ENTER(u"0x%p, %llu, 0x%p, 0x%p, 0x%p", list, static_cast<unsigned long long>(position),
             outConsumed, parser, context);
  if (!list || !outConsumed || !parser || !context) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4814]:Receiving scattered buffers (0x%p, %llu).", list,
             static_cast<unsigned long long>(position));
  plov::sys::Guard g(list->lock);
  uint64_t pos = position;
  for (PLOVBuffer* b = list->head; b; b = b->next) {
    while (Contains(b, pos)) {
      // Stops at the first block not yet filled, keeping any partial header in parser for the next
      // call.
      if (!b->filled) {
        *outConsumed = static_cast<uint32_t>(pos - position);
        PLOV_RETURN(TRUE);
      }
      if (!parser->headerParsed) {
        // Bytes from pos to this block's end, which caps how much header can be taken here.
        uint32_t inBlock = static_cast<uint32_t>(b->sequence + b->length - pos);
        uint32_t e = kPLOVBlockHeaderSize - parser->headerReceived;
        if (inBlock < e) e = inBlock;
        if (!PLOVBufferGetDataFrom(b, static_cast<uint32_t>(pos - b->sequence), parser->raw,
                                   parser->headerReceived, e))
          PLOV_FAIL_KEEP();
        pos += e;
        if (!PLOVSubBufferHeaderUpdateParsed(e, parser)) PLOV_FAIL_KEEP();
        // Partial header: pos is now at the block's end, so the outer loop continues with the next
        // block.
        if (!parser->headerParsed) break;
        // An end header marks its child as ending, except on a find handle, where FindNext deals
        // with such headers.
        if (PLOVSubBufferHeaderIsEnd(parser) && !context->find) {
          PLOVSubContext* child = nullptr;
          if (!PLOVContextGetSubContext(context, &child, static_cast<int32_t>(parser->childId)) ||
              !child)
            PLOV_FAIL(platform::ERROR_INVALID_STATE);
          child->state = kPLOVChildStateEnding;
        }
      }
      // Skip the extension and the data behind the header.
      pos +=
          static_cast<uint64_t>(parser->headerLength - 16) + PLOVSubBufferHeaderDataLength(parser);
      PLOVSubBufferHeaderInitToParse(parser);
    }
  }
  *outConsumed = static_cast<uint32_t>(pos - position);
  PLOV_DEBUG(u"PLOV[4815]:Receiving scattered buffers is done (%u).", *outConsumed);
  PLOV_RETURN(TRUE);
}

// Reads the next file's header and extension and describes the file in outFind. It also installs a
// new sub-context for that file as the context's current child. Data behind the extension is left
// for ScatterTo, and outNone stays 1 when no complete description is found.
BOOL PLOVBufferListFindNext(PLOVBufferList* list, uint64_t position, uint32_t* outConsumed,
                            PLOVSubBufferHeader* parser, PLOVContext* context,
                            PLOVFindData* outFind, uint8_t* outNone) {
  PLOV_ENTER(u"0x%p, %llu, 0x%p, 0x%p, 0x%p, 0x%p, 0x%p", list,
             static_cast<unsigned long long>(position), outConsumed, parser, context, outFind,
             outNone);
  if (!list || !outConsumed || !parser || !context || !outFind || !outNone)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4816]:Finding the next file in buffers (0x%p, %llu).", list,
             static_cast<unsigned long long>(position));
  *outNone = 1;
  plov::sys::Guard g(list->lock);
  uint64_t pos = position;
  auto consumed = [&]() { *outConsumed = static_cast<uint32_t>(pos - position); };
  if (!list->head) {
    *outConsumed = 0;
    PLOV_RETURN(TRUE);
  }
  uint8_t complete = 0;
  PLOVSubBufferHeaderIsParsed(parser, &complete);
  // A parser left complete by the last entry is reset, so that parsing starts on a fresh header.
  if (complete) PLOVSubBufferHeaderInitToParse(parser);
  for (PLOVBuffer* b = list->head; b; b = b->next) {
    while (Contains(b, pos)) {
      if (!b->filled) {
        consumed();
        PLOV_RETURN(TRUE);
      }
      if (b->sequence + b->read != pos) {
        PLOV_ALERT(u"PLOV[4C00]:A starting position to read is invalid (%llu, buf[%llu, %u]).",
                   static_cast<unsigned long long>(pos),
                   static_cast<unsigned long long>(b->sequence), b->read);
        PLOV_FAIL(platform::ERROR_INVALID_STATE);
      }
      if (!parser->headerParsed) {
        uint32_t e = kPLOVBlockHeaderSize - parser->headerReceived;
        if (b->length - b->read < e) e = b->length - b->read;
        if (!PLOVBufferRead(b, b->read, parser->raw, parser->headerReceived, e)) PLOV_FAIL_KEEP();
        pos += e;
        if (!PLOVSubBufferHeaderUpdateParsed(e, parser)) PLOV_FAIL_KEEP();
        if (!parser->headerParsed) break;
        // A header with no extension here must be an end header. Any other such header fails the
        // call.
        if (parser->headerLength == 16) {
          if (!PLOVSubBufferHeaderIsEnd(parser)) {
            PLOV_INFO(
                u"PLOV[4C03]:Unexpected header in scatter is found (0x%p, 0x%p, %d, %u, %llu, "
                u"%u, %u, %u).",
                context, b, static_cast<int32_t>(parser->childId), parser->headerLength,
                static_cast<unsigned long long>(parser->offset), parser->lengthWord,
                parser->headerReceived, parser->dataConsumed);
            PLOV_FAIL(platform::ERROR_INVALID_STATE);
          }
          // A closing header: pass over it.
          PLOVSubBufferHeaderInitToParse(parser);
          // Loops again over the same block from the advanced pos.
          continue;
        }
        if (!PLOVSubBufferHeaderPrepareExtension(parser)) PLOV_FAIL_KEEP();
      }
      // When parsing resumes in a later call or block, the header is already parsed but the
      // extension buffer may not exist yet.
      if (!parser->extension && !PLOVSubBufferHeaderPrepareExtension(parser)) PLOV_FAIL_KEEP();
      // The extension is whatever follows the first 16 header bytes, and it may also arrive over
      // several blocks.
      uint32_t extLeft = parser->headerLength - 16 - parser->extensionReceived;
      uint32_t e = b->length - b->read < extLeft ? b->length - b->read : extLeft;
      if (!PLOVBufferRead(b, b->read, parser->extension, parser->extensionReceived, e))
        PLOV_FAIL_KEEP();
      pos += e;
      if (!PLOVSubBufferHeaderUpdateExtParsed(e, parser)) PLOV_FAIL_KEEP();
      if (!parser->extensionParsed) continue;

      // Fields not set below stay zero, and cFileName stays empty when the parser holds no name.
      memset(outFind, 0, sizeof *outFind);
      outFind->dwFileAttributes = parser->attributes;
      outFind->ftCreationTime = {parser->creationLow, parser->creationHigh};
      outFind->ftLastAccessTime = {parser->accessLow, parser->accessHigh};
      outFind->ftLastWriteTime = {parser->writeLow, parser->writeHigh};
      // The 64-bit size and reserved values are split into the high and low 32-bit halves of the
      // find record.
      PLOVulltodw(parser->fileSize, &outFind->nFileSizeHigh, &outFind->nFileSizeLow);
      PLOVulltodw(parser->reserved, &outFind->dwReserved0, &outFind->dwReserved1);
      if (parser->name) {
        // At most 259 units and the terminator.
        uint32_t i = 0;
        for (; i < PLOV_MAX_PATH - 1 && parser->name[i]; ++i)
          outFind->cFileName[i] = parser->name[i];
        outFind->cFileName[i] = 0;
      }
      PLOVSubContext* child = PLOVSubContextNew();
      if (!child) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
      // The child is built from the copied name, so a long name is already cut to fit.
      if (!PLOVSubContextConstruct(outFind->cFileName, static_cast<int32_t>(parser->childId),
                                   child)) {
        PLOVSubContextDispose(child);
        PLOV_FAIL_KEEP();
      }
      child->size = parser->fileSize;
      child->state = 0;
      PLOVContextReplaceCurrentChild(context, child);
      *outNone = 0;
      // Counts header and extension bytes only.
      consumed();
      PLOV_DEBUG(u"PLOV[4817]:Finding the next file in buffers is done (%u, %u).", *outConsumed,
                 unsigned(*outNone));
      PLOV_RETURN(TRUE);
    }
  }
  consumed();
  PLOV_DEBUG(u"PLOV[4817]:Finding the next file in buffers is done (%u, %u).", *outConsumed,
             unsigned(*outNone));
  PLOV_RETURN(TRUE);
}
