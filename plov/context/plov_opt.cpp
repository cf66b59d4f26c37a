/*
 * Describes every option by one constant row of kRules: its id, kind, the PLOVOptions member
 * holding it, accepted range, default, flags for where it may be set or read, and an optional
 * effect function. Lookups, range checks, atomic number access and the record life cycle all walk
 * this table, so a new option is a new row placed in id order. A record owns its text fields and
 * holds a cancel mark that copies share. Construct fills the defaults and Copy deep-copies texts;
 * CopyForHandle and Duplicate then reset flagged fields, and Dispose frees.
 */
#include "plov/context/plov_opt.h"

#include <atomic>
#include <cstring>

#include "platform/error.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_sys.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx.h"

PLOV_MODULE(u"plov_opt");

namespace {

using K = PLOVOptionKind;
using O = PLOVOptions;
using Effect = PLOVOptionEffect;
// Upper bounds that accept the whole unsigned 32-bit, non-negative signed 32-bit and unsigned
// 64-bit ranges.
constexpr uint64_t kAnyU32 = 0xFFFFFFFFu;
constexpr uint64_t kAnyI32 = 0x7FFFFFFF;
constexpr uint64_t kAnyU64 = ~0ull;
// Set and queried on records and on a live handle.
constexpr uint16_t kBoth = kPLOVOptionOnRecord | kPLOVOptionOnHandle;
// Set and queried on records; refused on a live handle.
constexpr uint16_t kRecord = kPLOVOptionOnRecord;
constexpr uint16_t kOrNotSet = kPLOVOptionOrNotSet;
constexpr uint16_t kSecret = kPLOVOptionSecret;

// Builders of the rows, one per kind, with the same columns.
constexpr PLOVOptionRule U32(uint32_t id, uint32_t O::*field, uint64_t low, uint64_t high,
                             uint64_t initial, uint16_t flags, Effect effect = nullptr) {
  // Each builder names one field pointer and leaves the others at their defaults, which
  // PLOVOptionHasField and PLOVOptionNumber test as null.
  return {.id = id,
          .kind = K::U32,
          .u32 = field,
          .low = low,
          .high = high,
          .initial = initial,
          .flags = flags,
          .effect = effect};
}
constexpr PLOVOptionRule I32(uint32_t id, int32_t O::*field, uint64_t low, uint64_t high,
                             uint64_t initial, uint16_t flags) {
  return {.id = id,
          .kind = K::I32,
          .i32 = field,
          .low = low,
          .high = high,
          .initial = initial,
          .flags = flags};
}
constexpr PLOVOptionRule U64(uint32_t id, uint64_t O::*field, uint64_t low, uint64_t high,
                             uint64_t initial, uint16_t flags) {
  return {.id = id,
          .kind = K::U64,
          .u64 = field,
          .low = low,
          .high = high,
          .initial = initial,
          .flags = flags};
}
// A text of at most `most` characters.
constexpr PLOVOptionRule Text(uint32_t id, char16_t* O::*field, uint64_t low, uint64_t most,
                              const char16_t* initial, uint16_t flags, Effect effect = nullptr) {
  return {.id = id,
          .kind = K::Text,
          .text = field,
          .low = low,
          .high = most,
          .initialText = initial,
          .flags = flags,
          .effect = effect};
}
// A text no longer than another field of the same record says.
constexpr PLOVOptionRule Text(uint32_t id, char16_t* O::*field, uint64_t low, int32_t O::*most,
                              const char16_t* initial, uint16_t flags) {
  // high stays at its default; PLOVOptionTextLimit reads the bound from the record at run time.
  return {.id = id,
          .kind = K::Text,
          .text = field,
          .low = low,
          .textLimit = most,
          .initialText = initial,
          .flags = flags};
}
// No field: a log table that acts on the process at once.
constexpr PLOVOptionRule Table(uint32_t id, std::nullptr_t, uint64_t low, uint64_t high,
                               std::nullptr_t, uint16_t flags, Effect effect) {
  // Only id, kind, range, flags and effect are set: the row has no field and no default.
  return {
      .id = id, .kind = K::LogTable, .low = low, .high = high, .flags = flags, .effect = effect};
}

// Where the options other than the plain ones go: 10 and 11 are refused
// quietly on a live handle (its ring exists), 19 and 20 are the server's
// values, read on a live handle only; 7, 19 and 20 start not set in a
// handle, and 7 is not duplicated; 37, 38 and 39 only act, on records.
constexpr uint16_t kRing = kRecord | kPLOVOptionQueryOnHandle | kPLOVOptionQuietOnHandle;
constexpr uint16_t kFromServer = kPLOVOptionQueryOnHandle | kPLOVOptionUnsetInHandle;
constexpr uint16_t kConnections = kBoth | kPLOVOptionNotDuplicated | kPLOVOptionUnsetInHandle;
constexpr uint16_t kReadOnHandle = kRecord | kPLOVOptionQueryOnHandle;
constexpr uint16_t kAct = kPLOVOptionSetOnRecord;
// Member pointers to the record fields that bound the user-header texts and the spare text, used
// as the limits of those Text rows.
constexpr auto kHeaderLength = &O::userHeadersMaxLength;
constexpr auto kSpareLength = &O::spareTextMaxLength;
constexpr auto kMiB8 = 8388608u;
constexpr auto kRingLeast = PLOV_RING_BUFFER_LEAST;
constexpr auto kRingMost = PLOV_RING_BUFFER_MOST;
constexpr auto kBlockMost = PLOV_BLOCK_SIZE_MOST;
// Callers that do not link the library take these defaults from its header.
constexpr auto kThreadsDefault = PLOV_MAX_THREADS_DEFAULT;
constexpr auto kSetupDefault = PLOV_SETUP_TIMEOUT_DEFAULT_MS;
constexpr auto kHandleDefault = PLOV_HANDLE_TIMEOUT_DEFAULT_MS;
static_assert(PLOV_NOT_SET == kPLOVNotSet);

// One row per option, in id order.
// clang-format off
constexpr PLOVOptionRule kRules[] = {
  // kind id                             field                      low    high             default               flags, effect
  U32( PLOVOptionConnectTimeout,        &O::connectTimeout,        0,     kAnyU32,         kPLOVNotSet,          kBoth),
  U32( PLOVOptionSendTimeout,           &O::sendTimeout,           0,     kAnyU32,         kPLOVNotSet,          kBoth),
  U32( PLOVOptionReceiveTimeout,        &O::receiveTimeout,        0,     kAnyU32,         kPLOVNotSet,          kBoth),
  U32( PLOVOptionSecurityFlags,         &O::securityFlags,         0,     kAnyU32,         kPLOVNotSet,          kBoth),
  U32( PLOVOptionSecurityFlagsMode,     &O::securityFlagsMode,     1,     2,               kPLOVNotSet,          kBoth | kOrNotSet),
  Text(PLOVOptionAgent,                 &O::agent,                 0,     8192,            kPLOVDefaultAgent,    kRecord),
  U32( PLOVOptionMaxConnections,        &O::maxConnections,        1,     1024,            0,                    kConnections,
       PLOVOptionEffectMaxConnections),
  U32( PLOVOptionMaxThreads,            &O::maxThreads,            1,     kPLOVMaxThreads, kThreadsDefault,      kBoth,
       PLOVOptionEffectMaxThreads),
  U32( PLOVOptionMaxRingBufferSize,     &O::maxRingBufferSize,     kRingLeast, kRingMost,  kMiB8,                kRing),
  U32( PLOVOptionRingBufferSize,        &O::ringBufferSize,        kRingLeast, kRingMost,  kPLOVNotSet,          kRing | kOrNotSet),
  U32( PLOVOptionWriteBlockSize,        &O::writeBlockSize,        1,     kBlockMost,      kPLOVNotSet,          kBoth | kOrNotSet),
  U32( PLOVOptionReadBlockSize,         &O::readBlockSize,         1,     kBlockMost,      kPLOVNotSet,          kBoth | kOrNotSet),
  U32( PLOVOptionSetupTimeout,          &O::setupTimeout,          0,     kAnyU32,         kSetupDefault,        kRecord),
  U32( PLOVOptionHandleTimeout,         &O::handleTimeout,         0,     kAnyU32,         kHandleDefault,       kBoth),
  U32( PLOVOptionFlowControl,           &O::flowControl,           1,     2,               kPLOVFlowControlFull, kBoth | kOrNotSet),
  U64( PLOVOptionQoSLimit,              &O::qosLimit,              0,     kAnyU64,         kPLOVNotSet64,        kBoth),
  U64( PLOVOptionQoSGuarantee,          &O::qosGuarantee,          0,     kAnyU64,         kPLOVNotSet64,        kBoth),
  U64( PLOVOptionQoSLimitPermitted,     &O::qosLimitPermitted,     0,     kAnyU64,         kPLOVNotSet64,        kFromServer),
  U64( PLOVOptionQoSGuaranteePermitted, &O::qosGuaranteePermitted, 0,     kAnyU64,         kPLOVNotSet64,        kFromServer),
  Text(PLOVOptionProxyUserName,         &O::proxyUserName,         0,     256,             nullptr,              kBoth),
  Text(PLOVOptionProxyPassword,         &O::proxyPassword,         0,     256,             nullptr,              kBoth | kSecret),
  Text(PLOVOptionSpareText23,           &O::spareText23,           0,     10,              nullptr,              kBoth),
  Text(PLOVOptionSpareText24,           &O::spareText24,           0,     10,              nullptr,              kBoth),
  Text(PLOVOptionSpareText25,           &O::spareText25,           0,     20,              nullptr,              kBoth),
  Text(PLOVOptionSpareText26,           &O::spareText26,           0,     256,             nullptr,              kBoth),
  I32( PLOVOptionUserHeadersMaxLength,  &O::userHeadersMaxLength,  0,     kAnyI32,         8192,                 kBoth),
  Text(PLOVOptionUserHeaders,           &O::userHeaders,           0,     kHeaderLength,   nullptr,              kBoth),
  Text(PLOVOptionOpenUserHeaders,       &O::openUserHeaders,       0,     kHeaderLength,   nullptr,              kBoth),
  Text(PLOVOptionCloseUserHeaders,      &O::closeUserHeaders,      0,     kHeaderLength,   nullptr,              kBoth),
  I32( PLOVOptionSpareTextMaxLength,    &O::spareTextMaxLength,    0,     kAnyI32,         8192,                 kBoth),
  Text(PLOVOptionSpareText32,           &O::spareText32,           0,     kSpareLength,    nullptr,              kBoth),
  Text(PLOVOptionOpenText,              &O::openText,              0,     1024,            nullptr,              kReadOnHandle | kSecret),
  U64( PLOVOptionOpenNumber,            &O::openNumber,            0,     kAnyU64,         0,                    kRecord),
  Text(PLOVOptionOpenNumberText,        &O::openNumberText,        0,     1024,            nullptr,              kRecord),
  Text(PLOVOptionLogFile,               &O::logFile,               0,     1024,            nullptr,              kReadOnHandle,
       PLOVOptionEffectLogFile),
  Table(PLOVOptionLogTable,             nullptr,                   0,     0,               nullptr,              kAct,
       PLOVOptionEffectLogTable),
  U32( PLOVOptionLogLevel,              nullptr,                   0,     8,               0,                    kAct,
       PLOVOptionEffectLogLevel),
  U32( PLOVOptionCancel,                nullptr,                   1,     1,               0,                    kAct,
       PLOVOptionEffectCancel),
};
// clang-format on

constexpr bool InIdOrder() {
  // Strictly increasing ids also rule out two rows for one id; a row out of place stops
  // compilation.
  for (size_t i = 1; i < std::size(kRules); ++i)
    if (kRules[i - 1].id >= kRules[i].id) return false;
  return true;
}
static_assert(InIdOrder(), "one rule per option, in id order");

// Only these kinds get a numeric default from initial in PLOVOptionsConstruct.
bool IsNumber(K kind) { return kind == K::U32 || kind == K::I32 || kind == K::U64; }

}  // namespace

std::span<const PLOVOptionRule> PLOVOptionRules() { return kRules; }

// Linear scan; an unknown id gives null.
const PLOVOptionRule* PLOVOptionRuleOf(uint32_t id) {
  for (const auto& rule : kRules)
    if (rule.id == id) return &rule;
  return nullptr;
}

// Example: for a 1..2 rule with kOrNotSet, kPLOVNotSet passes while 0 and 3 fail. Without the
// flag, kPLOVNotSet must itself lie in range, and U64 rules compare against kPLOVNotSet64.
bool PLOVOptionAccepts(const PLOVOptionRule& rule, uint64_t value) {
  uint64_t notSet = rule.kind == K::U64 ? kPLOVNotSet64 : kPLOVNotSet;
  if ((rule.flags & kPLOVOptionOrNotSet) && value == notSet) return true;
  return value >= rule.low && value <= rule.high;
}

// Example: the user-header texts are bounded by the record's userHeadersMaxLength, 8192 by
// default, so raising that field lets them grow. Rows without textLimit use high.
int64_t PLOVOptionTextLimit(const PLOVOptionRule& rule, const PLOVOptions* options) {
  return rule.textLimit ? int64_t{options->*rule.textLimit} : int64_t(rule.high);
}

// The log-table and action rows have no field.
bool PLOVOptionHasField(const PLOVOptionRule& rule) {
  return rule.u32 || rule.i32 || rule.u64 || rule.text;
}

// Handles' fields are read by their workers and the polling thread while
// the application sets them, so numbers move as whole words.
uint64_t PLOVOptionNumber(const PLOVOptionRule& rule, PLOVOptions* options) {
  // An I32 value comes back as its 32-bit pattern, so -1 reads as 0xFFFFFFFF.
  if (rule.u32) return std::atomic_ref<uint32_t>(options->*rule.u32).load();
  if (rule.i32) return uint32_t(std::atomic_ref<int32_t>(options->*rule.i32).load());
  if (rule.u64) return std::atomic_ref<uint64_t>(options->*rule.u64).load();
  return 0;
}

// Rules without a numeric field are left untouched. 32-bit fields keep the low 32 bits, so
// 0x1FFFFFFFF stored in a U32 field becomes 0xFFFFFFFF.
void PLOVOptionSetNumber(const PLOVOptionRule& rule, PLOVOptions* options, uint64_t value) {
  if (rule.u32) std::atomic_ref<uint32_t>(options->*rule.u32).store(uint32_t(value));
  if (rule.i32) std::atomic_ref<int32_t>(options->*rule.i32).store(int32_t(uint32_t(value)));
  if (rule.u64) std::atomic_ref<uint64_t>(options->*rule.u64).store(value);
}

// Secret texts are masked, and an unknown id, a numeric option or an absent text gives "(null)".
std::u16string PLOVOptionLogText(const PLOVOptions* options, uint32_t id) {
  const PLOVOptionRule* rule = PLOVOptionRuleOf(id);
  if (!options || !rule || !rule->text) return u"(null)";
  const char16_t* text = options->*rule->text;
  if (rule->flags & kPLOVOptionSecret) return plov::sys::Mask(text);
  return text ? std::u16string(text) : u"(null)";
}

// ---------------------------------------------------------------------------
// Immediate effects

BOOL PLOVOptionEffectMaxConnections(const PLOVOptionTarget& target, const void* value,
                                    uint32_t length) {
  // value holds a uint32_t and is copied byte-wise, so it need not be aligned. The count is
  // applied first, and the warning above kPLOVProxyConnectionsCap does not stop it.
  uint32_t n = 0;
  std::memcpy(&n, value, sizeof n);
  if (!PLOVSetInetMaxConnections(n, target.handle)) return FALSE;
  PLOV_FN();
  if (n > kPLOVProxyConnectionsCap)
    PLOV_WARN(
        u"PLOV[FE08]:Your input maximum number of connections is over 128 (0x%p, 0x%p, %d). It "
        u"exceeds a limitation via proxy in WinINet API.",
        target.given, value, int(n));
  return TRUE;
}

BOOL PLOVOptionEffectMaxThreads(const PLOVOptionTarget& target, const void* value,
                                uint32_t length) {
  PLOVContext* c = target.handle;
  if (!c) return TRUE;  // a record's value is used when a handle opens
  uint32_t n = 0;
  std::memcpy(&n, value, sizeof n);
  // With flow control by round-trip time, the count it chose stays a cap.
  uint32_t byRtt = c->threadsByRtt;
  // Example: with flow control by round-trip time and threadsByRtt 3, a request of 8 sets 3 and a
  // request of 2 sets 2. A zero or not-set count leaves the request as it is.
  if (std::atomic_ref<uint32_t>(c->options.flowControl).load() == kPLOVFlowControlThreadsByRtt &&
      byRtt != 0 && byRtt != kPLOVNotSet && byRtt < n)
    n = byRtt;
  return PLOVContextSetMaximumNumberOfThreads(c, n);
}

BOOL PLOVOptionEffectLogFile(const PLOVOptionTarget& target, const void* value, uint32_t length) {
  if (!value) return TRUE;
  // The text arrives as a count of characters, and copying it into a string ends it with a
  // terminator before it is passed on.
  std::u16string path(static_cast<const char16_t*>(value), length);
  return PLOVLogOpenFile(path.c_str());
}

BOOL PLOVOptionEffectLogTable(const PLOVOptionTarget& target, const void* value, uint32_t length) {
  // Any failure of the table change is reported as not enough memory.
  if (plov::log::SetTable(static_cast<PLOVLogTable*>(const_cast<void*>(value)))) return TRUE;
  platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

BOOL PLOVOptionEffectLogLevel(const PLOVOptionTarget& target, const void* value, uint32_t length) {
  uint32_t level = 0;
  // Copies 4 bytes; the level rule accepts 0 to 8.
  std::memcpy(&level, value, sizeof level);
  return PLOVLogSetLevel(level);
}

BOOL PLOVOptionEffectCancel(const PLOVOptionTarget& target, const void* value, uint32_t length) {
  // Only an options object has a mark: the defaults are every caller's.
  if (target.handle || !target.options || !target.options->cancel) {
    platform::SetLastError(platform::ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  PLOVCancelMarkSet(target.options->cancel);
  return TRUE;
}

// ---------------------------------------------------------------------------
// Records

PLOVOptions* PLOVOptionsNew() {
  PLOV_ENTER0();
  // Only allocates the record; PLOVOptionsConstruct fills in the defaults.
  PLOVOptions* o = plov::sys::NewRecord<PLOVOptions>();
  if (!o) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(o);
}

BOOL PLOVOptionsConstruct(PLOVOptions* o) {
  PLOV_ENTER(u"0x%p", o);
  if (!o) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // The defaults are built in a separate record, so o is left as it was if a default text cannot
  // be made.
  PLOVOptions fresh{};
  for (const auto& rule : kRules) {
    if (IsNumber(rule.kind)) PLOVOptionSetNumber(rule, &fresh, rule.initial);
    if (rule.text && rule.initialText &&
        !PLOVMakeString(rule.initialText, PLOVStringLength(rule.initialText),
                        &(fresh.*rule.text))) {
      PLOVOptionsFreeTexts(&fresh);
      PLOV_FAIL_KEEP();
    }
  }
  // o's old texts and cancel mark are released before the overwrite, so those fields must hold
  // null or owned pointers.
  PLOVOptionsFreeTexts(o);
  *o = fresh;
  PLOV_RETURN(TRUE);
}

void PLOVOptionsFreeTexts(PLOVOptions* o) {
  if (!o) return;
  for (const auto& rule : kRules) {
    if (!rule.text) continue;
    // Each pointer is nulled, so no field is left pointing at freed memory.
    PLOVFreeArray(o->*rule.text);
    o->*rule.text = nullptr;
  }
  PLOVCancelMarkRelease(o->cancel);
  o->cancel = nullptr;
}

BOOL PLOVOptionsCopy(const PLOVOptions* source, PLOVOptions* target) {
  PLOV_ENTER(u"0x%p, 0x%p", source, target);
  if (!source || !target) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // The shallow copy still points at source's texts and mark. They are nulled first, so a failure
  // part-way frees only strings made here, never the source's.
  PLOVOptions copy = *source;
  copy.cancel = nullptr;
  for (const auto& rule : kRules)
    if (rule.text) copy.*rule.text = nullptr;
  for (const auto& rule : kRules) {
    if (!rule.text) continue;
    const char16_t* from = source->*rule.text;
    if (from && !PLOVMakeString(from, PLOVStringLength(from), &(copy.*rule.text))) {
      PLOVOptionsFreeTexts(&copy);
      PLOV_FAIL_KEEP();
    }
  }
  // The mark is shared, not copied: it is held once more, and setting it through either record
  // reaches the same mark.
  PLOVCancelMarkHold(source->cancel);
  copy.cancel = source->cancel;
  // The target's old contents are freed only after everything new has been made, so a failure
  // leaves it unchanged.
  PLOVOptionsFreeTexts(target);
  *target = copy;
  PLOV_RETURN(TRUE);
}

BOOL PLOVOptionsCopyForHandle(const PLOVOptions* source, PLOVOptions* target) {
  PLOV_ENTER(u"0x%p, 0x%p", source, target);
  if (!PLOVOptionsCopy(source, target)) PLOV_FAIL_KEEP();
  // Fields flagged kPLOVOptionUnsetInHandle, such as the connection limit and the server's
  // permitted QoS values, start not set in a handle whatever the record holds.
  for (const auto& rule : kRules)
    if (rule.flags & kPLOVOptionUnsetInHandle)
      PLOVOptionSetNumber(rule, target, rule.kind == K::U64 ? kPLOVNotSet64 : kPLOVNotSet);
  PLOV_RETURN(TRUE);
}

BOOL PLOVOptionsDuplicate(const PLOVOptions* source, PLOVOptions** outCopy) {
  PLOV_ENTER(u"0x%p, 0x%p", source, outCopy);
  if (!source || !outCopy) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // Construct gives the new record a valid state before Copy overwrites it. On any failure the
  // half-built record is disposed, and the error saved first is reported.
  PLOVOptions* c = PLOVOptionsNew();
  if (!c) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  if (!PLOVOptionsConstruct(c) || !PLOVOptionsCopy(source, c)) {
    uint32_t err = platform::GetLastError();
    PLOVOptionsDispose(c);
    PLOV_FAIL(err);
  }
  // Flagged fields go back to their defaults, so the duplicate's connection limit is 0.
  for (const auto& rule : kRules)
    if (rule.flags & kPLOVOptionNotDuplicated) PLOVOptionSetNumber(rule, c, rule.initial);
  // The duplicate gets a mark of its own, so cancelling it does not cancel the source.
  PLOVCancelMarkRelease(c->cancel);
  c->cancel = PLOVCancelMarkNew();
  if (!c->cancel) {
    PLOVOptionsDispose(c);
    PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  }
  *outCopy = c;
  PLOV_RETURN(TRUE);
}

// Frees the texts and the mark before the record itself.
void PLOVOptionsDispose(PLOVOptions* o) {
  PLOV_ENTER(u"0x%p", o);
  if (!o) PLOV_RETURN_VOID();
  PLOVOptionsFreeTexts(o);
  delete o;
  PLOV_RETURN_VOID();
}
