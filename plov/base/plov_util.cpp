/*
 * Wraps three small helpers with entry and exit logging: a bounded copy of a wide string into a
 * new array, the ring-size rounding rule, and a length count that accepts a null text.
 */
#include "plov/base/plov_util.h"

#include "platform/error.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"

PLOV_MODULE(u"plov_util");

BOOL PLOVMakeString(const char16_t* source, uint32_t n, char16_t** out) {
  PLOV_ENTER(u"0x%p, %u, 0x%p", source, n, out);
  if (!source) PLOV_RETURN(TRUE);
  if (!out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // n + 1 is the array size below, so the largest u32 is refused: it would wrap to 0.
  if (n == 0xFFFFFFFFu) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[2000]:Making a string (0x%p, %u).", source, n);
  char16_t* s = PLOVTcharArrayNew(n + 1);
  if (!s) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  // The copy stops at n characters or at the first terminator in source, whichever comes first.
  for (uint32_t i = 0; i < n && source[i]; ++i) s[i] = source[i];
  *out = s;
  PLOV_DEBUG(u"PLOV[2001]:Making a string is done (0x%p).", s);
  PLOV_RETURN(TRUE);
}

uint32_t PLOVCalculatePowOf2(uint32_t n) {
  PLOV_ENTER(u"%u", n);
  PLOV_TRACE(u"PLOV[2002]:Calculating a power of 2 (%u).", n);
  // The rule the public header gives callers for the ring buffer's size.
  uint32_t v = PLOVRingBufferSizeFor(n);
  PLOV_TRACE(u"PLOV[2003]:Calculating a power of 2 is done (%u).", v);
  PLOV_RETURN(v);
}

uint32_t PLOVStringLength(const char16_t* text) {
  uint32_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}
