// Buffering behind the file functions: the application's bytes go into
// write blocks of the handle's ring, and downloads reserve read blocks that
// the polling thread fetches and the application copies out.

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_net");

namespace {

constexpr uint32_t kRingFullPauseMs = 16;

// The block the handle is filling now (write) or reserving into (read);
// neither is in the block list yet.
PLOVBuffer*& WriteBlock(PLOVContext* c) { return c->protocol->writeBlock; }
PLOVBuffer*& ReadBlock(PLOVContext* c) { return c->protocol->readBlock; }

// Closes the block for filling and queues it for the polling thread.
bool Queue(PLOVContext* c, PLOVBuffer* block) {
  if (!PLOVBufferFixAllocation(block) || !PLOVBufferListAdd(c->blocks, block)) return false;
  c->protocol->progress.Notify();  // the polling thread hands it out at once
  return true;
}

// A new block on the handle's ring, or null with the last error set.
PLOVBuffer* NewBlock(PLOVContext* c, uint8_t writing) {
  if (!c || !c->ring || !c->protocol) {
    platform::SetLastError(platform::ERROR_INVALID_STATE);
    return nullptr;
  }
  PLOVBuffer* b = PLOVBufferNew();
  if (!b) return nullptr;
  if (!PLOVBufferConstruct(b, c->ring, writing)) {
    uint32_t e = platform::GetLastError();
    PLOVBufferDispose(b);
    platform::SetLastError(e);
    return nullptr;
  }
  return b;
}

// Waits for ring space without the write lock, which the caller holds: at
// most the pause, and no longer than until a request of the handle ends
// (an acknowledged block frees its space) after `seen`.
void PauseUnlocked(PLOVContext* c, uint64_t seen) {
  plov::sys::Unlock(c->writeLock);
  c->protocol->progress.Wait(seen, kRingFullPauseMs);
  plov::sys::Lock(c->writeLock);
}

}  // namespace

PLOVBuffer* PLOVMakeWriteBuffer(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  PLOVBuffer* b = NewBlock(c, 1);
  if (!b) PLOV_FAIL_PTR(platform::GetLastError());
  WriteBlock(c) = b;
  PLOV_RETURN_PTR(b);
}

PLOVBuffer* PLOVMakeReadBuffer(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  PLOVBuffer* b = NewBlock(c, 0);
  if (!b) PLOV_FAIL_PTR(platform::GetLastError());
  ReadBlock(c) = b;
  PLOV_RETURN_PTR(b);
}

BOOL PLOVWriteToBuffer(PLOVContext* c, const uint8_t* bytes, uint32_t length, uint32_t* written,
                       uint8_t wait) {
  PLOV_ENTER(u"0x%p, 0x%p, %u, 0x%p, %u", c, bytes, length, written, unsigned(wait));
  if (!c || !bytes || !written) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks || !c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_DEBUG(u"PLOV[001E]:Writing data to a buffer (0x%p, 0x%p, %u, %d).", c, bytes, length,
             int(wait));
  *written = 0;
  PLOVBuffer* block = WriteBlock(c) ? WriteBlock(c) : PLOVMakeWriteBuffer(c);
  if (!block) PLOV_FAIL_KEEP();
  uint32_t done = 0;
  while (done < length) {
    uint32_t room = c->writeBlockSize - block->length;
    uint32_t piece = std::min(length - done, room);
    const uint64_t seen = c->protocol->progress.Seen();
    if (PLOVBufferAllocate(block, c->nextSequence, piece)) {
      PLOVContextNextSequence(c, piece);
      if (!PLOVBufferWrite(block, block->length - piece, bytes, done, piece)) PLOV_FAIL_KEEP();
      done += piece;
      if (block->length >= c->writeBlockSize) {
        if (!Queue(c, block)) PLOV_FAIL_KEEP();
        block = PLOVMakeWriteBuffer(c);
        if (!block) PLOV_FAIL_KEEP();
      }
      continue;
    }
    if (platform::GetLastError() != platform::ERROR_NOT_ENOUGH_MEMORY) PLOV_FAIL_KEEP();
    if (!wait) {
      // The pause lets go of the write lock, so that the polling thread can
      // queue the block being filled meanwhile.
      *written = done;
      PauseUnlocked(c, seen);
      PLOV_RETURN(TRUE);
    }
    if (PLOVContextIsCancelled(c)) {
      *written = done;
      PLOV_FAIL(platform::ERROR_CANCELLED);
    }
    uint8_t flag = 0;
    if ((PLOVContextIsHandleShutdownByRemote(c, &flag) && flag) ||
        (PLOVContextIsHandleShutdownByRemoteReset(c, &flag) && flag)) {
      *written = done;
      PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
    }
    if (PLOVContextIsHandleTimedOut(c, &flag) && flag) {
      *written = done;
      PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
    }
    PauseUnlocked(c, seen);
    PLOVBuffer* now = WriteBlock(c) ? WriteBlock(c) : PLOVMakeWriteBuffer(c);
    if (!now) PLOV_FAIL_KEEP();
    if (now != block)
      PLOV_INFO(u"PLOV[0058]:A buffer to write a block was switched (0x%p, 0x%p, 0x%p).", c, block,
                now);
    block = now;
  }
  *written = done;
  PLOV_RETURN(TRUE);
}

BOOL PLOVCheckWriteBufferTooWait(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  // The caller holds the lock only while it copies into the block, and a
  // block being filled is not waiting: it is looked at again next round,
  // rather than this thread sleeping until the copy ends.
  if (!plov::sys::TryLock(c->writeLock)) PLOV_RETURN(TRUE);
  plov::sys::Guard g(c->writeLock, std::adopt_lock);
  PLOVBuffer* block = WriteBlock(c);
  uint8_t tooLong = 0;
  if (block && PLOVBufferIsTooWait(block, &tooLong) && tooLong) {
    if (!Queue(c, block)) PLOV_FAIL_KEEP();
    WriteBlock(c) = nullptr;
    PLOV_DEBUG(u"PLOV[0057]:A buffer to write a block is too wait (0x%p, 0x%p, 0x%p).", c, block,
               PLOVMakeWriteBuffer(c));
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVPrepareToClose(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard g(c->writeLock);
  PLOVBuffer* block = WriteBlock(c);
  uint32_t held = block ? block->length : 0;
  if (block) {
    if (block->length > 0 && !block->fixed) {
      if (!Queue(c, block)) PLOV_FAIL_KEEP();
    } else if (block->length == 0) {
      PLOVBufferDispose(block);
    }
  }
  WriteBlock(c) = nullptr;
  PLOV_DEBUG(u"PLOV[0007]:Preparing to close a PLOV session is done (0x%p, %d, %u).", c,
             c->descriptor.load(), held);
  PLOV_RETURN(TRUE);
}

namespace {

// Reserves read blocks at the file pointer for the bytes still to come
// (remaining() answers them and whether they reach the end); a full ring
// ends the reservation without failing.
template <typename Remaining>
bool ReserveReadBlocks(PLOVContext* c, Remaining remaining, uint64_t* reserved) {
  for (;;) {
    uint64_t left = 0;
    bool end = false;
    if (!remaining(&left, &end)) return false;
    if (left == 0) {
      // The end reached: a partly reserved block goes out as it is.
      PLOVBuffer* block = ReadBlock(c);
      if (end && block && block->length > 0) {
        if (!Queue(c, block)) return false;
        ReadBlock(c) = nullptr;
      }
      return true;
    }
    PLOVBuffer* block = ReadBlock(c) ? ReadBlock(c) : PLOVMakeReadBuffer(c);
    if (!block) return false;
    uint32_t room = c->readBlockSize - block->length;
    uint32_t piece = uint32_t(std::min<uint64_t>(room, left));
    if (!PLOVBufferAllocate(block, c->nextSequence, piece))
      return platform::GetLastError() == platform::ERROR_NOT_ENOUGH_MEMORY;  // ring full
    PLOVContextNextSequence(c, piece);
    *reserved += piece;
    if (block->length >= c->readBlockSize || (end && piece == left)) {
      if (!Queue(c, block)) return false;
      ReadBlock(c) = nullptr;
    }
  }
}

}  // namespace

BOOL PLOVRequestToRead(PLOVContext* c, uint64_t end) {
  PLOV_ENTER(u"0x%p, %llu", c, (unsigned long long)end);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks || !c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint64_t reserved = 0;
  auto remaining = [c, end](uint64_t* left, bool* atEnd) {
    *left = c->nextSequence < end ? end - c->nextSequence : 0;
    *atEnd = true;
    return true;
  };
  if (!ReserveReadBlocks(c, remaining, &reserved)) PLOV_FAIL_KEEP();
  PLOV_DEBUG(u"PLOV[0023]:Requesting to scatter data is done (%llu).",
             (unsigned long long)reserved);
  PLOV_RETURN(TRUE);
}

BOOL PLOVRequestToScatter(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks || !c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint64_t reserved = 0;
  auto remaining = [c](uint64_t* left, bool* atEnd) {
    uint8_t known = 0;
    if (!PLOVContextGetRemainingLengthToScatter(c, left, &known)) return false;
    *atEnd = known != 0;
    return true;
  };
  if (!ReserveReadBlocks(c, remaining, &reserved)) PLOV_FAIL_KEEP();
  PLOV_DEBUG(u"PLOV[0023]:Requesting to scatter data is done (%llu).",
             (unsigned long long)reserved);
  PLOV_RETURN(TRUE);
}

BOOL PLOVWriteEndBlockGather(PLOVContext* c, PLOVSubContext* child, PLOVSubContext** current,
                             uint8_t last) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, %u", c, child, current, unsigned(last));
  if (!c || !child || !current) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->protocol) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_DEBUG(u"PLOV[0020]:Ending a gathering for a child handle (0x%p, 0x%p, 0x%p).", c, child,
             *current);
  uint8_t open = 0;
  if (!PLOVSubContextIsRequiredToEnd(child, &open)) PLOV_FAIL_KEEP();
  if (!open) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint8_t header[kPLOVBlockHeaderSize];
  if (!PLOVSubContextMakeBlockHeader(header, 0, child, last)) PLOV_FAIL_KEEP();
  // The end header must lie whole in a block that is still being filled,
  // so that the block is marked before any worker can send it: a block
  // with no room to spare goes out first.
  PLOVBuffer* filling = WriteBlock(c);
  if (filling && c->writeBlockSize - filling->length <= kPLOVBlockHeaderSize) {
    if (!Queue(c, filling)) PLOV_FAIL_KEEP();
    WriteBlock(c) = nullptr;
  }
  uint32_t written = 0;
  if (!PLOVWriteToBuffer(c, header, kPLOVBlockHeaderSize, &written, 1)) PLOV_FAIL_KEEP();
  if (written != kPLOVBlockHeaderSize) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  PLOVBuffer* block = WriteBlock(c);
  if (!block || !PLOVBufferUpdateEndingGather(block, child->id))
    PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  if (!PLOVContextNextSubContextToWrite(nullptr, c, current)) PLOV_FAIL_KEEP();
  child->state = kPLOVChildStateEnding;
  PLOV_DEBUG(u"PLOV[0021]:Ending a gathering for a child handle is done (0x%p).", *current);
  PLOV_RETURN(TRUE);
}

BOOL PLOVReadDataForReadFilesXxx(PLOVContext* c, PLOVSubContext* child, uint8_t* destination,
                                 uint32_t length, uint32_t* copied) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p, %u, 0x%p", c, child, destination, length, copied);
  if (!c || !c->blocks || !child || !destination || !copied || !c->readParser)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *copied = 0;
  PLOVSubBufferHeader* parser = c->readParser;
  while (*copied < length) {
    // With nothing asked, the next header is parsed (and an end header
    // passed over), so that the child it names is known before any data
    // is copied: the stream is read child by child in the server's order.
    uint32_t n = 0, consumed = 0;
    if (!PLOVBufferListScatterTo(c->blocks, c->applicationPosition, destination, 0, &n, &consumed,
                                 child->id, child->nextSequence, parser, c))
      PLOV_FAIL_KEEP();
    c->applicationPosition += consumed;
    if (!parser->headerParsed || int32_t(parser->childId) != child->id) break;
    if (parser->headerLength > 16 && !parser->extensionParsed) break;
    uint32_t left = PLOVSubBufferHeaderDataLength(parser) - parser->dataConsumed;
    uint32_t want = std::min(length - *copied, left);
    if (want == 0) break;
    if (!PLOVBufferListScatterTo(c->blocks, c->applicationPosition, destination + *copied, want, &n,
                                 &consumed, child->id, child->nextSequence, parser, c))
      PLOV_FAIL_KEEP();
    c->applicationPosition += consumed;
    child->nextSequence += n;
    *copied += n;
    if (n < want) break;  // the rest has not arrived yet
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVFindNext(PLOVContext* c, PLOVFindData* found, uint8_t* needMore) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", c, found, needMore);
  if (!c || !c->blocks || !c->readParser || !found || !needMore)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint32_t consumed = 0;
  if (!PLOVBufferListFindNext(c->blocks, c->applicationPosition, &consumed, c->readParser, c, found,
                              needMore))
    PLOV_FAIL_KEEP();
  c->applicationPosition += consumed;
  PLOV_RETURN(TRUE);
}

BOOL PLOVReadDataForReadFile(PLOVContext* c, uint8_t* destination, uint32_t length,
                             uint32_t* copied) {
  PLOV_ENTER(u"0x%p, 0x%p, %u, 0x%p", c, destination, length, copied);
  if (!c || !c->blocks || !destination || !copied) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!PLOVBufferListReadTo(c->blocks, c->applicationPosition, destination, length, copied))
    PLOV_FAIL_KEEP();
  c->applicationPosition += *copied;
  // A block taken whole gives its ring space back at once: left to the
  // polling thread's turn every 100 ms, the ring would cap a download at
  // its size per turn.
  if (*copied != 0) PLOVBufferListRemoveRead(c->blocks, nullptr);
  PLOV_RETURN(TRUE);
}
