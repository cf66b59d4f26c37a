// Buffering behind the file functions: the application's bytes go into
// write blocks of the handle's ring, and downloads reserve read blocks that
// the polling thread fetches and the application copies out.

#include <map>
#include <mutex>

#include "platform/error.h"
#include "plov/plov_log.h"
#include "plov/plov_net.h"

PLOV_MODULE(u"plov_net");

namespace {

// How long a write pauses when the ring has no room: once before it returns a short count without
// waiting, and between retries while it waits.
constexpr uint32_t kRingFullPauseMs = 16;

// The block each handle is filling now (write) or reserving into (read);
// neither is in the block list yet.
struct Current {
  PLOVBuffer* write = nullptr;
  PLOVBuffer* read = nullptr;
};
std::mutex g_currentLock;
// Keyed by handle context. An entry is created, with both blocks null, the first time WriteBlock
// or ReadBlock looks the context up, and it is erased only by PLOVNetForgetBuffers.
std::map<PLOVContext*, Current> g_current;

// Returns a reference into the map entry; std::map keeps that reference valid until the entry is
// erased.
PLOVBuffer*& WriteBlock(PLOVContext* c) {
  std::lock_guard lock(g_currentLock);
  return g_current[c].write;
}
PLOVBuffer*& ReadBlock(PLOVContext* c) {
  std::lock_guard lock(g_currentLock);
  return g_current[c].read;
}

// Closes the block for filling and queues it for the polling thread.
bool Queue(PLOVContext* c, PLOVBuffer* block) {
  // The list add is not tried when fixing the allocation fails, so a block is never listed while
  // still open for filling.
  return PLOVBufferFixAllocation(block) && PLOVBufferListAdd(c->blocks, block);
}

// A new block on the handle's ring, or null with the last error set.
PLOVBuffer* NewBlock(PLOVContext* c, uint8_t writing) {
  if (!c || !c->ring) {
    platform::SetLastError(platform::ERROR_INVALID_STATE);
    return nullptr;
  }
  PLOVBuffer* b = PLOVBufferNew();
  if (!b) return nullptr;
  if (!PLOVBufferConstruct(b, c->ring, writing)) {
    // Keeps the construct failure as the last error, so the dispose call cannot replace it.
    uint32_t e = platform::GetLastError();
    PLOVBufferDispose(b);
    platform::SetLastError(e);
    return nullptr;
  }
  return b;
}

}  // namespace

PLOVBuffer* PLOVMakeWriteBuffer(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  PLOVBuffer* b = NewBlock(c, 1);
  if (!b) PLOV_FAIL_PTR(platform::GetLastError());
  // Overwrites the slot without disposing what was there; every caller here calls this only when
  // the slot is empty or its block was just queued.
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
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  PLOV_DEBUG(u"PLOV[001E]:Writing data to a buffer (0x%p, 0x%p, %u, %d).", c, bytes, length,
             int(wait));
  *written = 0;
  PLOVBuffer* block = WriteBlock(c) ? WriteBlock(c) : PLOVMakeWriteBuffer(c);
  if (!block) PLOV_FAIL_KEEP();
  uint32_t done = 0;
  while (done < length) {
    // Example: block size 65536 with 60000 bytes already held and 10000 to write gives a piece of
    // 5536; the block fills and is queued, and the next pass puts 4464 bytes into a new block.
    uint32_t room = c->writeBlockSize - block->length;
    uint32_t piece = std::min(length - done, room);
    if (PLOVBufferAllocate(block, c->nextSequence, piece)) {
      PLOVContextNextSequence(c, piece);
      // PLOVBufferAllocate has already grown block->length by piece, so the copy starts at the old
      // length.
      if (!PLOVBufferWrite(block, block->length - piece, bytes, done, piece)) PLOV_FAIL_KEEP();
      done += piece;
      if (block->length >= c->writeBlockSize) {
        if (!Queue(c, block)) PLOV_FAIL_KEEP();
        block = PLOVMakeWriteBuffer(c);
        if (!block) PLOV_FAIL_KEEP();
      }
      continue;
    }
    // ERROR_NOT_ENOUGH_MEMORY means the ring is full, and only that case retries or returns short;
    // any other allocation failure ends the write.
    if (platform::GetLastError() != platform::ERROR_NOT_ENOUGH_MEMORY) PLOV_FAIL_KEEP();
    // Without wait, the call succeeds with the bytes taken so far, after one pause.
    if (!wait) {
      *written = done;
      plov::sys::Sleep(kRingFullPauseMs);
      PLOV_RETURN(TRUE);
    }
    uint8_t flag = 0;
    // Before the timeout check, a remote shutdown or reset fails the write, still reporting how
    // much was taken.
    if ((PLOVContextIsHandleShutdownByRemote(c, &flag) && flag) ||
        (PLOVContextIsHandleShutdownByRemoteReset(c, &flag) && flag)) {
      *written = done;
      PLOV_FAIL(platform::ERROR_INVALID_HANDLE);
    }
    if (PLOVContextIsHandleTimedOut(c, &flag) && flag) {
      *written = done;
      PLOV_FAIL(platform::ERROR_INTERNET_TIMEOUT);
    }
    // The caller holds writeLock. It is released for the pause so that PLOVCheckWriteBufferTooWait
    // can run, and it may queue and replace the current block meanwhile; the block is looked up
    // again afterwards.
    plov::sys::Unlock(c->writeLock);
    plov::sys::Sleep(kRingFullPauseMs);
    plov::sys::Lock(c->writeLock);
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

// Queues a partly filled write block once PLOVBufferIsTooWait reports it has waited too long, so
// it does not sit idle.
BOOL PLOVCheckWriteBufferTooWait(PLOVContext* c) {
  PLOV_ENTER(u"0x%p", c);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  plov::sys::Guard g(c->writeLock);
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
  plov::sys::Guard g(c->writeLock);
  PLOVBuffer* block = WriteBlock(c);
  uint32_t held = block ? block->length : 0;
  if (block) {
    // A non-empty block that is not yet fixed is queued, and an empty block is disposed. In both
    // these cases and for a fixed block, the slot is then cleared.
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

// Reserves read blocks from nextSequence up to end and stops early, still returning TRUE, when the
// ring is full.
BOOL PLOVRequestToRead(PLOVContext* c, uint64_t end) {
  PLOV_ENTER(u"0x%p, %llu", c, (unsigned long long)end);
  if (!c) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!c->blocks) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  uint64_t reserved = 0;
  while (c->nextSequence < end) {
    PLOVBuffer* block = ReadBlock(c) ? ReadBlock(c) : PLOVMakeReadBuffer(c);
    if (!block) PLOV_FAIL_KEEP();
    uint32_t room = c->readBlockSize - block->length;
    // Example: block size 65536, nextSequence 0, end 100000. The first piece is 65536 and is
    // queued. The second is 34464 and is queued too, because it reaches end.
    uint32_t piece = uint32_t(std::min<uint64_t>(room, end - c->nextSequence));
    if (!PLOVBufferAllocate(block, c->nextSequence, piece)) {
      // The partly reserved block stays in the slot, so a later call continues filling it.
      if (platform::GetLastError() == platform::ERROR_NOT_ENOUGH_MEMORY) break;  // ring full
      PLOV_FAIL_KEEP();
    }
    PLOVContextNextSequence(c, piece);
    reserved += piece;
    if (block->length >= c->readBlockSize || c->nextSequence >= end) {
      if (!Queue(c, block)) PLOV_FAIL_KEEP();
      ReadBlock(c) = nullptr;
    }
  }
  PLOV_DEBUG(u"PLOV[0023]:Requesting to scatter data is done (%llu).",
             (unsigned long long)reserved);
  PLOV_RETURN(TRUE);
}

BOOL PLOVReadDataForReadFile(PLOVContext* c, uint8_t* destination, uint32_t length,
                             uint32_t* copied) {
  PLOV_ENTER(u"0x%p, 0x%p, %u, 0x%p", c, destination, length, copied);
  if (!c || !c->blocks || !destination || !copied) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!PLOVBufferListReadTo(c->blocks, c->applicationPosition, destination, length, copied))
    PLOV_FAIL_KEEP();
  // applicationPosition advances only by what was actually copied, which may be 0.
  c->applicationPosition += *copied;
  PLOV_RETURN(TRUE);
}

void PLOVNetForgetBuffers(PLOVContext* c) {
  Current current;
  {
    std::lock_guard lock(g_currentLock);
    auto it = g_current.find(c);
    if (it == g_current.end()) return;
    current = it->second;
    g_current.erase(it);
  }
  PLOVBufferDispose(current.write);
  PLOVBufferDispose(current.read);
}
