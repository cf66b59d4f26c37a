/*
 * Manages one block of a stream inside a shared ring. PLOVBufferAllocate reserves ring space and
 * PLOVBufferFixAllocation freezes it, and the data calls then copy bytes in and out at offsets
 * relative to the block's first ring position. Writes chain a CRC-32 and mark the block filled
 * when written reaches length, and reads count toward readOut. Replies from the network land
 * through PLOVBufferReadFromInternet and become data only with PLOVBufferCommitReceived. The
 * remaining calls track stalled filling, the range of ending children, a shorter end set by an
 * ending sequence, and a reset for refilling.
 */
#include "plov/context/plov_buf.h"

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/context/plov_ctx_sys.h"

PLOV_MODULE(u"plov_buf");

namespace {
// A block that has some data but is not fixed counts as waiting too long after more than this many
// ms without a write.
constexpr uint32_t kTooWaitMs = 200;

// 0 when a data operation may touch length bytes at offset of the block
// (the bytes must stay inside the block's own area), else the error code.
uint32_t CheckArea(const PLOVBuffer* block, const void* pointer, uint32_t offset, uint32_t length) {
  // pointer is only checked for null; callers pass their source, destination or request.
  if (!block || !pointer) return platform::ERROR_BAD_ARGUMENTS;
  if (!block->ring) return platform::ERROR_INVALID_STATE;
  // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with length 0x20 is refused
  // instead of passing as 0x10.
  if (static_cast<uint64_t>(offset) + length > block->allocated)
    return platform::ERROR_BAD_ARGUMENTS;
  return 0;
}
}  // namespace

PLOVBuffer* PLOVBufferNew() {
  PLOV_ENTER0();
  PLOVBuffer* b = plov::sys::NewRecord<PLOVBuffer>();
  if (!b) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(b);
}

BOOL PLOVBufferConstruct(PLOVBuffer* block, PLOVRingBuffer* ring, uint8_t writing) {
  PLOV_ENTER(u"0x%p, 0x%p, %u", block, ring, unsigned(writing));
  if (!block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  block->previous = block->next = nullptr;
  // The ring is not owned: Dispose gives the area back to it but never frees it.
  block->ring = ring;
  block->writing = writing;
  block->ringPosition = block->length = block->crc = 0;
  block->sequence = 0;
  block->allocations = block->allocated = block->written = block->read = 0;
  block->fixed = 0;
  block->filled = block->readOut = block->inTransfer = block->acknowledged = block->ioError = 0;
  // -1 marks that no ending child has been recorded yet.
  block->firstEndingChild = block->lastEndingChild = -1;
  block->transport[0] = block->transport[1] = block->transport[2] = 0;
  // lastWrite starts at construction, so the too-long wait is measured from here until the first
  // write.
  block->lastWrite = plov::sys::GetTickCount();
  block->readSince = 0;
  block->secondRead = 0;
  block->won = 0;
  block->requests[0] = block->requests[1] = nullptr;
  PLOV_RETURN(TRUE);
}

void PLOVBufferDispose(PLOVBuffer* block) {
  PLOV_ENTER(u"0x%p", block);
  if (!block) PLOV_RETURN_VOID();
  // Only a fixed block that holds ring space gives back its whole allocated span from
  // ringPosition.
  if (block->ring && block->fixed && block->allocated > 0)
    PLOVRingBufferRelease(block->ring, block->ringPosition, block->allocated);
  delete block;
  PLOV_RETURN_VOID();
}

BOOL PLOVBufferAllocate(PLOVBuffer* block, uint64_t sequence, uint32_t length) {
  PLOV_ENTER(u"0x%p, %llu, %u", block, static_cast<unsigned long long>(sequence), length);
  if (!block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (block->fixed || !block->ring) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  // length plus the new length must fit in 32 bits, so 0xFFFFFFF0 + 0x20 is refused.
  if (static_cast<uint64_t>(block->length) + length > 0xFFFFFFFFull)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4400]:Allocating a buffer (0x%p, %llu, %u).", block,
             static_cast<unsigned long long>(sequence), length);
  uint32_t position = 0;
  // A refused ring allocation returns FALSE and leaves the block unchanged.
  if (!PLOVRingBufferAllocate(block->ring, length, &position)) PLOV_RETURN(FALSE);
  // Only the first allocation sets the block's stream sequence and ring position; later ones only
  // grow length and allocated.
  if (block->allocations == 0) {
    block->sequence = sequence;
    block->ringPosition = position;
  }
  block->length += length;
  block->allocated += length;
  ++block->allocations;
  PLOV_DEBUG(u"PLOV[4401]:Allocating a buffer is done (0x%p, %u, %u).", block, block->ringPosition,
             block->length);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferFixAllocation(PLOVBuffer* block) {
  PLOV_ENTER(u"0x%p", block);
  if (!block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4402]:Fixing an allocation of a buffer (0x%p).", block);
  // From here on, Allocate fails with an invalid state, and Dispose gives the area back.
  block->fixed = 1;
  PLOV_DEBUG(u"PLOV[4403]:Fixing an allocation of a buffer is done (0x%p, %u).", block,
             block->length);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferWrite(PLOVBuffer* block, uint32_t offset, const uint8_t* source, uint32_t start,
                     uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u, %u", block, offset, source, start, length);
  if (uint32_t e = CheckArea(block, source, offset, length)) PLOV_FAIL(e);
  PLOV_DEBUG(u"PLOV[4404]:Writing data in a buffer (0x%p, %u, %u).", block, offset, length);
  // Offsets are relative to the block: the ring position is ringPosition + offset.
  if (!PLOVRingBufferWrite(block->ring, block->ringPosition + offset, source, start, length))
    PLOV_FAIL_KEEP();
  // The CRC is chained over the bytes in the order of the writes.
  block->crc =
      PLOVSystemContextCalculateCRC32(block->crc, source + start, static_cast<int32_t>(length));
  block->written += length;
  block->lastWrite = plov::sys::GetTickCount();
  // filled is compared with length, which PLOVBufferUpdateLengthByEndSequence may have shortened
  // below allocated.
  if (block->written >= block->length) block->filled = 1;
  PLOV_DEBUG(u"PLOV[4405]:Writing data in a buffer is done (0x%p, %u, %u).", block, block->written,
             block->crc);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferRead(PLOVBuffer* block, uint32_t offset, uint8_t* destination, uint32_t start,
                    uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u, %u", block, offset, destination, start, length);
  if (uint32_t e = CheckArea(block, destination, offset, length)) PLOV_FAIL(e);
  PLOV_DEBUG(u"PLOV[4406]:Reading data in a buffer (0x%p, %u, %u).", block, offset, length);
  if (!PLOVRingBufferRead(block->ring, block->ringPosition + offset, destination, start, length))
    PLOV_FAIL_KEEP();
  // read only counts bytes; readOut marks when the count reaches length.
  block->read += length;
  if (block->read >= block->length) block->readOut = 1;
  PLOV_DEBUG(u"PLOV[4407]:Reading data in a buffer is done (0x%p, %u).", block, block->read);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferGetDataFrom(PLOVBuffer* block, uint32_t offset, uint8_t* destination, uint32_t start,
                           uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u, %u", block, offset, destination, start, length);
  if (uint32_t e = CheckArea(block, destination, offset, length)) PLOV_FAIL(e);
  PLOV_DEBUG(u"PLOV[4408]:Getting data from a buffer (0x%p, %u, %u).", block, offset, length);
  // This is the same copy as PLOVBufferRead, but read and readOut stay as they were.
  if (!PLOVRingBufferRead(block->ring, block->ringPosition + offset, destination, start, length)) {
    PLOV_INFO(u"P1:RING:0x%p, DATA:0x%p", block->ring, destination);
    PLOV_FAIL_KEEP();
  }
  PLOV_DEBUG(u"PLOV[4409]:Getting data from a buffer is done (0x%p).", block);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferWriteToInternet(PLOVBuffer* block, uint32_t offset, uint32_t length,
                               uint32_t* outWritten, plov::sys::InternetRequest* request) {
  PLOV_ENTER(u"0x%p, %u, %u, 0x%p, 0x%p", block, offset, length, outWritten, request);
  if (!outWritten || !request) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // CheckArea is given request only for its null check; the bytes are sent from the block's area
  // in the ring.
  if (uint32_t e = CheckArea(block, request, offset, length)) PLOV_FAIL(e);
  PLOV_DEBUG(u"PLOV[440A]:Writing a buffer to the Internet (0x%p, %u, %u).", block, offset, length);
  if (!PLOVRingBufferWriteToInternet(block->ring, block->ringPosition + offset, length, outWritten,
                                     request))
    PLOV_RETURN(FALSE);
  PLOV_DEBUG(u"PLOV[440B]:Writing a buffer to the Internet is done (%u).", *outWritten);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferReadFromInternet(PLOVBuffer* block, uint32_t offset, uint32_t length,
                                uint32_t* outRead, uint32_t* crc,
                                plov::sys::InternetRequest* request) {
  PLOV_ENTER(u"0x%p, %u, %u, 0x%p, 0x%p", block, offset, length, outRead, request);
  if (!outRead || !crc || !request) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (uint32_t e = CheckArea(block, request, offset, length)) PLOV_FAIL(e);
  if (!PLOVRingBufferReadFromInternet(block->ring, block->ringPosition + offset, length, outRead,
                                      request))
    PLOV_RETURN(FALSE);
  // The CRC is taken while the bytes are still in the cache.
  const uint32_t p = (block->ringPosition + offset) & block->ring->mask;
  *crc =
      PLOVSystemContextCalculateCRC32(*crc, block->ring->data + p, static_cast<int32_t>(*outRead));
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferCommitReceived(PLOVBuffer* block, uint32_t length, uint32_t crc) {
  PLOV_ENTER(u"0x%p, %u, %u", block, length, crc);
  // length is at most allocated; written and crc are replaced rather than added to, since the
  // whole reply is committed at once.
  if (!block || length > block->allocated) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  block->crc = crc;
  block->written = length;
  block->lastWrite = plov::sys::GetTickCount();
  if (block->written >= block->length) block->filled = 1;
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferIsTooWait(PLOVBuffer* block, uint8_t* outFlag) {
  PLOV_ENTER(u"0x%p, 0x%p", block, outFlag);
  if (!block || !outFlag) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[440C]:Checking if a buffer waits too long (0x%p).", block);
  uint32_t now = plov::sys::GetTickCount();
  *outFlag = (block->written > 0 && !block->fixed && now - block->lastWrite > kTooWaitMs) ? 1 : 0;
  PLOV_DEBUG(u"PLOV[440D]:Checking if a buffer waits too long is done (%u).", unsigned(*outFlag));
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferUpdateEndingGather(PLOVBuffer* block, int32_t childId) {
  PLOV_ENTER(u"0x%p, %d", block, childId);
  if (!block || childId < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // The first child sets both bounds; later ones only widen the range from smallest to largest id.
  if (block->firstEndingChild < 0) {
    block->firstEndingChild = block->lastEndingChild = childId;
  } else {
    if (childId < block->firstEndingChild) block->firstEndingChild = childId;
    if (childId > block->lastEndingChild) block->lastEndingChild = childId;
  }
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferUpdateLengthByEndSequence(PLOVBuffer* block, uint32_t newLength,
                                         uint64_t endingSequence) {
  PLOV_ENTER(u"0x%p, %u, %llu", block, newLength, static_cast<unsigned long long>(endingSequence));
  if (!block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[440E]:Updating a length of a buffer by an ending sequence (0x%p, %u, %llu).",
             block, newLength, static_cast<unsigned long long>(endingSequence));
  // An ending sequence of UINT64_MAX means none, and the length is only ever shortened.
  if (endingSequence == UINT64_MAX || newLength >= block->length) PLOV_RETURN(TRUE);
  // The shortened block must still reach the ending sequence: with sequence 1000, newLength 200
  // and ending 1200 the length becomes 200, while ending 1300 fails.
  if (block->sequence + newLength < endingSequence) PLOV_FAIL(platform::ERROR_INTERNAL_ERROR);
  PLOV_INFO(u"PLOV[440F]:New length of a buffer is set by an ending sequence (0x%p, %u, %llu, %u).",
            block, block->length, static_cast<unsigned long long>(endingSequence), newLength);
  block->length = newLength;
  PLOV_DEBUG(u"PLOV[4410]:Updating a length of a buffer by an ending sequence is done (0x%p).",
             block);
  PLOV_RETURN(TRUE);
}

BOOL PLOVBufferResetFilling(PLOVBuffer* block) {
  PLOV_ENTER(u"0x%p", block);
  if (!block) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (block->written > 0)
    PLOV_INFO(
        u"PLOV[4411]:Resetting a filling state on a buffer to read (0x%p, %d, %llu, %u, %u, "
        u"%u, %u).",
        block, int(block->filled.load()), static_cast<unsigned long long>(block->sequence),
        block->length, block->written, block->lastWrite, block->crc);
  // Only the fill state is cleared, so the block can be filled again; read and readOut are kept,
  // and the wait clock restarts.
  block->filled = 0;
  block->written = 0;
  block->lastWrite = plov::sys::GetTickCount();
  block->crc = 0;
  PLOV_DEBUG(u"PLOV[4412]:Resetting a filling state on a buffer to read is done (0x%p).", block);
  PLOV_RETURN(TRUE);
}
