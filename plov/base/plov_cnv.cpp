/*
 * Converts values between host order and big-endian wire order. The PLOVnbtoh functions read a
 * field straight from a byte pointer through the codec, with traced arguments and a null check.
 * The value functions reverse the bytes of an integer, and PLOVulltodw splits a 64-bit value into
 * halves.
 */
#include "plov/base/plov_cnv.h"

#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/wire/plov_codec.h"

PLOV_MODULE(u"plov_cnv");

// bytes must point to at least eight readable bytes; the codec reads them as a big-endian value.
BOOL PLOVnbtohll(const uint8_t* bytes, uint64_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", bytes, out);
  if (!bytes || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_TRACE(u"PLOV[1400]:Converting bytes to a 64-bit value (0x%p).", bytes);
  *out = plov::codec::GetU64(bytes);
  PLOV_TRACE(u"PLOV[1401]:Converting bytes to a 64-bit value is done (%llu).",
             static_cast<unsigned long long>(*out));
  PLOV_RETURN(TRUE);
}

// Needs four readable bytes.
BOOL PLOVnbtohl(const uint8_t* bytes, uint32_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", bytes, out);
  if (!bytes || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_TRACE(u"PLOV[1402]:Converting bytes to a 32-bit value (0x%p).", bytes);
  *out = plov::codec::GetU32(bytes);
  PLOV_TRACE(u"PLOV[1403]:Converting bytes to a 32-bit value is done (%u).", *out);
  PLOV_RETURN(TRUE);
}

// Needs two readable bytes.
BOOL PLOVnbtohs(const uint8_t* bytes, uint16_t* out) {
  PLOV_ENTER(u"0x%p, 0x%p", bytes, out);
  if (!bytes || !out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_TRACE(u"PLOV[1404]:Converting bytes to a 16-bit value (0x%p).", bytes);
  *out = plov::codec::GetU16(bytes);
  PLOV_TRACE(u"PLOV[1405]:Converting bytes to a 16-bit value is done (%u).", unsigned(*out));
  PLOV_RETURN(TRUE);
}

uint64_t PLOVntohll(uint64_t v) {
  PLOV_ENTER(u"%llu", static_cast<unsigned long long>(v));
  PLOV_TRACE(u"PLOV[1406]:Reversing a 64-bit value (%llu).", static_cast<unsigned long long>(v));
  // The reversal does not depend on the host, so 0x1122334455667788 always becomes
  // 0x8877665544332211.
  uint64_t r = __builtin_bswap64(v);
  PLOV_TRACE(u"PLOV[1407]:Reversing a 64-bit value is done (%llu).",
             static_cast<unsigned long long>(r));
  PLOV_RETURN(r);
}

uint32_t PLOVntohl(uint32_t v) {
  PLOV_ENTER(u"%u", v);
  PLOV_TRACE(u"PLOV[1408]:Reversing a 32-bit value (%u).", v);
  uint32_t r = __builtin_bswap32(v);
  PLOV_TRACE(u"PLOV[1409]:Reversing a 32-bit value is done (%u).", r);
  PLOV_RETURN(r);
}

uint16_t PLOVntohs(uint16_t v) {
  PLOV_ENTER(u"%u", unsigned(v));
  PLOV_TRACE(u"PLOV[140A]:Reversing a 16-bit value (%u).", unsigned(v));
  uint16_t r = __builtin_bswap16(v);
  PLOV_TRACE(u"PLOV[140B]:Reversing a 16-bit value is done (%u).", unsigned(r));
  PLOV_RETURN(r);
}

// Same unconditional reversal as PLOVntohll; the two directions compute the same value and differ
// only in name and tracing.
uint64_t PLOVhllton(uint64_t v) {
  PLOV_ENTER(u"%llu", static_cast<unsigned long long>(v));
  PLOV_RETURN(__builtin_bswap64(v));
}

uint32_t PLOVhlton(uint32_t v) {
  PLOV_ENTER(u"%u", v);
  PLOV_RETURN(__builtin_bswap32(v));
}

// 0x0000000100000002 gives high 1 and low 2; the shift and the truncation take the upper and lower
// 32 bits.
BOOL PLOVulltodw(uint64_t v, uint32_t* high, uint32_t* low) {
  PLOV_ENTER(u"%llu, 0x%p, 0x%p", static_cast<unsigned long long>(v), high, low);
  if (!high || !low) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_TRACE(u"PLOV[140C]:Splitting a 64-bit value (%llu).", static_cast<unsigned long long>(v));
  *high = static_cast<uint32_t>(v >> 32);
  *low = static_cast<uint32_t>(v);
  PLOV_TRACE(u"PLOV[140D]:Splitting a 64-bit value is done (%u, %u).", *high, *low);
  PLOV_RETURN(TRUE);
}
