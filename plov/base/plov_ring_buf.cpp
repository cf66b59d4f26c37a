/*
 * Manages a byte ring whose array length is a power of two, so a position wraps by AND with the
 * mask. Allocate reserves bytes at head and raises used; Write and Read copy into or out of a
 * reserved area in at most two runs under the ring's lock. The two Internet functions move bytes
 * between the ring and an HTTP request without the lock, stopping at the array's end so the caller
 * loops. Release gives an area back, either moving tail or sliding the later bytes down over the
 * area and pulling head back.
 */
#include "plov/base/plov_ring_buf.h"

#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_util.h"

PLOV_MODULE(u"plov_ring_buf");

// The record is zero-filled and has no array or lock until Construct succeeds; null with
// ERROR_NOT_ENOUGH_MEMORY on shortage or an injected failure.
PLOVRingBuffer* PLOVRingBufferNew() {
  PLOV_ENTER0();
  PLOVRingBuffer* r = plov::sys::NewRecord<PLOVRingBuffer>();
  if (!r) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(r);
}

BOOL PLOVRingBufferConstruct(PLOVRingBuffer* ring, uint32_t requested) {
  PLOV_ENTER(u"0x%p, %u", ring, requested);
  if (!ring) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  uint32_t size = PLOVCalculatePowOf2(requested);
  // Zero is refused; otherwise mask = size - 1, e.g. size 16 gives mask 15, so & mask equals %
  // size.
  if (size == 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  ring->size = size;
  ring->mask = size - 1;
  ring->tail = ring->head = ring->used = 0;
  // The array is raw malloc memory, not cleared, and Dispose frees it; the injection check lets
  // tests fail this step on its own.
  ring->data = plov::sys::InjectFailure() ? nullptr : static_cast<uint8_t*>(malloc(size));
  if (!ring->data) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  ring->lock = plov::sys::CreateMutex(u"PLOVRingBuffer#Mutex");
  // A failed mutex leaves the array in the record for Dispose to free.
  if (!ring->lock) PLOV_FAIL_KEEP();
  PLOV_RETURN(TRUE);
}

void PLOVRingBufferDispose(PLOVRingBuffer* ring) {
  PLOV_ENTER(u"0x%p", ring);
  // A record never constructed has null data and lock, which free and the lock check pass over.
  if (!ring) PLOV_RETURN_VOID();
  free(ring->data);
  if (ring->lock) plov::sys::CloseMutex(ring->lock);
  delete ring;
  PLOV_RETURN_VOID();
}

BOOL PLOVRingBufferAllocate(PLOVRingBuffer* ring, uint32_t length, uint32_t* outPosition) {
  PLOV_ENTER(u"0x%p, %u, 0x%p", ring, length, outPosition);
  if (!ring || !outPosition || !ring->lock) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4000]:Allocating an area in a ring buffer (0x%p, %u).", ring, length);
  plov::sys::Guard g(ring->lock);
  // The free space need not be contiguous, since an area may wrap past the array's end. Example:
  // size 16, used 10, length 7 fails and leaves the ring as it was.
  if (length > ring->size - ring->used) {
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    PLOV_RETURN(FALSE);
  }
  *outPosition = ring->head;
  ring->used += length;
  ring->head = (ring->head + length) & ring->mask;
  PLOV_DEBUG(u"PLOV[4001]:Allocating an area in a ring buffer is done (%u).", *outPosition);
  PLOV_RETURN(TRUE);
}

BOOL PLOVRingBufferWrite(PLOVRingBuffer* ring, uint32_t position, const uint8_t* source,
                         uint32_t start, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u, %u", ring, position, source, start, length);
  if (!ring || !source || !ring->data) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4002]:Writing data in a ring buffer (0x%p, %u, %u).", ring, position, length);
  plov::sys::Guard g(ring->lock);
  uint32_t p = position & ring->mask;
  const uint8_t* s = source + start;
  // Two runs at most: up to the end of the array, then from its start.
  uint32_t first = ring->size - p < length ? ring->size - p : length;
  memcpy(ring->data + p, s, first);
  // Example with size 16, position 14, length 5: 2 bytes fill slots 14–15 and 3 fill slots 0–2.
  if (length > first) memcpy(ring->data, s + first, length - first);
  PLOV_DEBUG(u"PLOV[4003]:Writing data in a ring buffer is done (0x%p).", ring);
  PLOV_RETURN(TRUE);
}

BOOL PLOVRingBufferRead(PLOVRingBuffer* ring, uint32_t position, uint8_t* destination,
                        uint32_t start, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u, %u", ring, position, destination, start, length);
  if (!ring || !destination || !ring->data) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4004]:Reading data in a ring buffer (0x%p, %u, %u).", ring, position, length);
  plov::sys::Guard g(ring->lock);
  uint32_t p = position & ring->mask;
  uint8_t* d = destination + start;
  // Mirrors Write: in a 16-byte ring, position 14 and length 5 read slots 14–15, then 0–2.
  uint32_t first = ring->size - p < length ? ring->size - p : length;
  memcpy(d, ring->data + p, first);
  if (length > first) memcpy(d + first, ring->data, length - first);
  PLOV_RETURN(TRUE);
}

BOOL PLOVRingBufferWriteToInternet(PLOVRingBuffer* ring, uint32_t position, uint32_t length,
                                   uint32_t* outWritten, plov::sys::InternetRequest* request) {
  PLOV_ENTER(u"0x%p, %u, %u, 0x%p, 0x%p", ring, position, length, outWritten, request);
  if (!ring || !outWritten || !request || !ring->data) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4006]:Writing data in a ring buffer to the Internet (0x%p, %u, %u).", ring,
             position, length);
  *outWritten = 0;
  uint32_t p = position & ring->mask;
  uint32_t n = length;
  // The 64-bit sum keeps p + length from wrapping. Example with size 16, p 14, length 5: 2 bytes
  // are sent, and the caller goes on at position 16, which masks to 0.
  if (static_cast<uint64_t>(p) + n > ring->size) n = ring->size - p;
  // The request takes the whole run or fails.
  if (n > 0 && !request->write(ring->data + p, n)) {
    PLOV_ERR(
        u"PLOV[4200]:Writing data in a ring buffer to the Internet on a request of HTTP is "
        u"failed (0x%p, 0x%p, %u, %u).",
        request, ring, p, n);
    PLOV_RETURN(FALSE);
  }
  *outWritten = n;
  PLOV_DEBUG(u"PLOV[4007]:Writing data in a ring buffer to the Internet is done (%u).",
             *outWritten);
  PLOV_RETURN(TRUE);
}

BOOL PLOVRingBufferReadFromInternet(PLOVRingBuffer* ring, uint32_t position, uint32_t length,
                                    uint32_t* outRead, plov::sys::InternetRequest* request) {
  PLOV_ENTER(u"0x%p, %u, %u, 0x%p, 0x%p", ring, position, length, outRead, request);
  if (!ring || !outRead || !request || !ring->data) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  *outRead = 0;
  uint32_t p = position & ring->mask;
  uint32_t n = length;
  if (static_cast<uint64_t>(p) + n > ring->size) n = ring->size - p;
  size_t got = 0;
  // The request may deliver fewer than n bytes; got is what is reported. A run of 0 reports 0 and
  // TRUE without calling the request.
  if (n > 0 && !request->read(ring->data + p, n, got)) PLOV_RETURN(FALSE);
  *outRead = static_cast<uint32_t>(got);
  PLOV_RETURN(TRUE);
}

BOOL PLOVRingBufferRelease(PLOVRingBuffer* ring, uint32_t position, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, %u", ring, position, length);
  if (!ring || !ring->data) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  const uint32_t S = ring->size;
  if (length > S || position >= S) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[4008]:Releasing an area in a ring buffer (0x%p, %u, %u).", ring, position,
             length);
  plov::sys::Guard g(ring->lock);
  // More than is allocated cannot be given back.
  if (length > ring->used) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // P, L and E are the area's start, length and unwrapped end; T and H are tail and head. The four
  // branches are: the area starts at the tail; it lies low in a wrapped ring; it lies between tail
  // and head; it lies high in a wrapped ring.
  const uint32_t P = position, L = length, T = ring->tail, H = ring->head;
  const uint64_t E = static_cast<uint64_t>(P) + L;
  uint8_t* d = ring->data;
  // Releasing at the tail moves only the tail, e.g. T 4, H 10, P 4, L 6 sets tail to 10.
  if (P == T) {
    if (E >= S && (E % S) > H) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    ring->tail = static_cast<uint32_t>(E % S);
  } else if (P < T) {
    // An area below the tail exists only when live bytes wrap, so head must not be past tail.
    if (H > T) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    if (E > T || E > H) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    // Example with P 2, L 3, H 8: bytes 5–7 move to 2–4 and head becomes 5.
    if (E < H) memmove(d + P, d + E, H - E);
    ring->head = static_cast<uint32_t>(P + (H - E));
  } else if (T < H) {
    if (E > H) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    if (E < H) memmove(d + P, d + E, H - E);
    ring->head = static_cast<uint32_t>(P + (H - E));
  } else {
    if (E < S) {
      // Bytes from E to the array's end, then from 0 to H, shift back by L with wrapping; a
      // low-to-high byte copy keeps them intact.
      for (uint64_t i = E; i < static_cast<uint64_t>(S) + H; ++i) d[(i - L) % S] = d[i % S];
      ring->head = (H - L) & ring->mask;
    } else {
      // The area wraps past the end: e must not pass head, and bytes e..H move to P onward.
      uint32_t e = static_cast<uint32_t>(E % S);
      if (e > H) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
      for (uint32_t k = 0; k < H - e; ++k) d[(P + k) % S] = d[e + k];
      ring->head = (P + H - e) & ring->mask;
    }
  }
  ring->used -= L;
  PLOV_DEBUG(u"PLOV[4009]:Releasing an area in a ring buffer is done (0x%p, %u, %u, %u).", ring,
             ring->tail, ring->head, ring->used);
  PLOV_RETURN(TRUE);
}

uint32_t PLOVRingBufferUsed(PLOVRingBuffer* ring) {
  // A null or unconstructed ring reads as 0, the same as an empty one.
  if (!ring || !ring->lock) return 0;
  plov::sys::Guard g(ring->lock);
  return ring->used;
}
