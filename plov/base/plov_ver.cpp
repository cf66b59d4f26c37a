/*
 * Keeps the process-wide own and base protocol versions, converts a version to and from its 16-bit
 * wire form, and compares versions on a release branch. Records come from PLOVProtocolVersionNew
 * and are freed with PLOVProtocolVersionDispose, and PLOVProtocolVersionLoad hands the caller such
 * a record. The helpers in the anonymous namespace do the comparing, while the exported functions
 * check arguments, log and store the result through an out pointer.
 */
#include "plov/base/plov_ver.h"

#include "platform/error.h"
#include "plov/base/plov_log.h"

PLOV_MODULE(u"plov_ver");

namespace {
// Both start at 3.0.0, and PLOVProtocolVersionInitBaseVersion resets them to that; the getters
// below hand out pointers to these two.
PLOVProtocolVersion g_own{3, 0, 0};
PLOVProtocolVersion g_base{3, 0, 0};
}  // namespace

PLOVProtocolVersion* PLOVProtocolVersionNew() {
  PLOV_ENTER0();
  PLOVProtocolVersion* v = plov::sys::NewRecord<PLOVProtocolVersion>();
  if (!v) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(v);
}

BOOL PLOVProtocolVersionConstruct(PLOVProtocolVersion* v, uint32_t major, uint32_t minor,
                                  uint32_t patch) {
  PLOV_ENTER(u"0x%p, %u, %u, %u", v, major, minor, patch);
  if (!v) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[E000]:Construct a protocol version (0x%p, %u, %u, %u).", v, major, minor,
             patch);
  v->major = major;
  v->minor = minor;
  v->patch = patch;
  PLOV_DEBUG(u"PLOV[E001]:Construct a protocol version is done.");
  PLOV_RETURN(TRUE);
}

void PLOVProtocolVersionDispose(PLOVProtocolVersion* v) {
  PLOV_ENTER(u"0x%p", v);
  // delete on a null pointer does nothing, so a null v is accepted.
  delete v;
  PLOV_RETURN_VOID();
}

void PLOVProtocolVersionInitBaseVersion() {
  PLOV_ENTER0();
  PLOV_DEBUG(u"PLOV[E002]:Initialize a base version (0x%p).", &g_base);
  g_own = PLOVProtocolVersion{3, 0, 0};
  g_base = PLOVProtocolVersion{3, 0, 0};
  PLOV_DEBUG(u"PLOV[E003]:Initialize a base version is done (void, %u, %u, %u).", g_base.major,
             g_base.minor, g_base.patch);
  PLOV_RETURN_VOID();
}

const PLOVProtocolVersion* PLOVProtocolVersionOwn() { return &g_own; }
const PLOVProtocolVersion* PLOVProtocolVersionBase() { return &g_base; }

uint16_t PLOVProtocolVersionToWire(const PLOVProtocolVersion* v) {
  // Major takes the top 4 bits, minor the next 6 and patch the low 6, and higher bits of each
  // field are dropped. For 3.2.5: (3 << 12) | (2 << 6) | 5 = 12288 + 128 + 5 = 12421.
  return static_cast<uint16_t>(((v->major & 0xF) << 12) | ((v->minor & 0x3F) << 6) |
                               (v->patch & 0x3F));
}

BOOL PLOVProtocolVersionLoad(uint16_t wire, PLOVProtocolVersion** out) {
  PLOV_ENTER(u"%u, 0x%p", unsigned(wire), out);
  if (!out) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[E004]:Loading a version in short (%u).", unsigned(wire));
  PLOVProtocolVersion* v = PLOVProtocolVersionNew();
  if (!v) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  // wire >> 12 needs no mask because a 16-bit value leaves only 4 bits there.
  PLOVProtocolVersionConstruct(v, wire >> 12, (wire >> 6) & 0x3F, wire & 0x3F);
  *out = v;
  PLOV_DEBUG(u"PLOV[E005]:Loading a version in short is done (0x%p, ver[%u, %u, %u]).", v, v->major,
             v->minor, v->patch);
  PLOV_RETURN(TRUE);
}

BOOL PLOVProtocolVersionGetInBytes(uint8_t* buffer, uint32_t* length) {
  PLOV_ENTER(u"0x%p, 0x%p", buffer, length);
  if (!buffer || !length) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(u"PLOV[E006]:Getting a version in bytes (0x%p, 0x%p, %u, ver[%u, %u, %u]).", buffer,
             length, *length, g_own.major, g_own.minor, g_own.patch);
  // *length is the buffer's capacity on entry and the count of bytes written on success; below 2
  // it is left as given.
  if (*length < 2) PLOV_FAIL(platform::ERROR_INSUFFICIENT_BUFFER);
  uint16_t w = PLOVProtocolVersionToWire(&g_own);
  // Most significant byte first: 3.0.0 gives 0x30 then 0x00.
  buffer[0] = static_cast<uint8_t>(w >> 8);
  buffer[1] = static_cast<uint8_t>(w);
  *length = 2;
  PLOV_DEBUG(u"PLOV[E007]:Getting a version in bytes is done (%u).", *length);
  PLOV_RETURN(TRUE);
}

namespace {
bool Same(const PLOVProtocolVersion* a, const PLOVProtocolVersion* b) {
  return a->major == b->major && a->minor == b->minor && a->patch == b->patch;
}

bool LessOnBranch(const PLOVProtocolVersion* a, const PLOVProtocolVersion* b) {
  // Never true when b is the base version, when the two are equal, or when the majors differ.
  if (Same(b, &g_base) || Same(a, b) || a->major != b->major) return false;
  // A lower minor counts only when a's patch is 0: 3.1.0 is less than 3.2.4, but 3.1.2 is not.
  if (a->minor < b->minor) return a->patch == 0;
  if (a->minor > b->minor) return false;
  // With the same minor the patch decides, so 3.2.1 is less than 3.2.4.
  return a->patch < b->patch;
}

const PLOVProtocolVersion* TakeLesserOrSame(const PLOVProtocolVersion* a,
                                            const PLOVProtocolVersion* b) {
  // b is taken when it is the lesser, then a; equal inputs give b, and versions with no order on a
  // branch give null.
  if (LessOnBranch(b, a)) return b;
  if (LessOnBranch(a, b)) return a;
  if (Same(a, b)) return b;
  return nullptr;
}
}  // namespace

BOOL PLOVProtocolVersionIsSame(uint8_t* result, const PLOVProtocolVersion* a,
                               const PLOVProtocolVersion* b) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", result, a, b);
  if (!result || !a || !b) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(
      u"PLOV[E00A]:Checking if a version is same to an another one (0x%p, 0x%p, ver[%u, %u, "
      u"%u], ver[%u, %u, %u]).",
      a, b, a->major, a->minor, a->patch, b->major, b->minor, b->patch);
  *result = Same(a, b) ? 1 : 0;
  PLOV_RETURN(TRUE);
}

// Unlike PLOVProtocolVersionIsSame, this function takes the result pointer last.
BOOL PLOVProtocolVersionIsLessThanOnBranch(const PLOVProtocolVersion* a,
                                           const PLOVProtocolVersion* b, uint8_t* result) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", a, b, result);
  if (!result || !a || !b) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(
      u"PLOV[E00A]:Checking if a version is less than an another one on a branch (0x%p, "
      u"0x%p, ver[%u, %u, %u], ver[%u, %u, %u]).",
      a, b, a->major, a->minor, a->patch, b->major, b->minor, b->patch);
  *result = LessOnBranch(a, b) ? 1 : 0;
  PLOV_DEBUG(
      u"PLOV[E00B]:Checking if a version is less than an another one on a branch is done "
      u"(%d).",
      int(*result));
  PLOV_RETURN(TRUE);
}

BOOL PLOVProtocolVersionTakeLessThanOnBranchOrSame(const PLOVProtocolVersion* a,
                                                   const PLOVProtocolVersion* b,
                                                   const PLOVProtocolVersion** out) {
  PLOV_ENTER(u"0x%p, 0x%p, 0x%p", a, b, out);
  if (!out || !a || !b) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOV_DEBUG(
      u"PLOV[E00C]:Taking a version less than an another one on a branch (0x%p, 0x%p, "
      u"ver[%u, %u, %u], ver[%u, %u, %u]).",
      a, b, a->major, a->minor, a->patch, b->major, b->minor, b->patch);
  *out = TakeLesserOrSame(a, b);
  PLOV_RETURN(TRUE);
}
