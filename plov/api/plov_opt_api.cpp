// The option exports (set, query, duplicate, dispose) and the registry of
// live options objects.

#include <cstring>
#include <memory>

#include "platform/error.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"

PLOV_MODULE(u"plov_api");

// The options objects handed out by PLOVDuplicateOptions, packed in objects[0..count) under lock,
// with at most capacity entries.
struct PLOVOptionsRegistry {
  plov::sys::Mutex* lock;  // "PLOVOptionsRegistry#Mutex"
  PLOVOptions** objects;
  uint32_t count;
  uint32_t capacity;
};

namespace {
// The process registry. Every function below reads it on each call and fails with
// ERROR_INVALID_STATE while it is null.
PLOVOptionsRegistry* g_registry = nullptr;
}  // namespace

PLOVOptionsRegistry* PLOVProcessOptionsRegistry() { return g_registry; }
void PLOVSetProcessOptionsRegistry(PLOVOptionsRegistry* registry) { g_registry = registry; }

// Only allocates the record. PLOVOptionsRegistryConstruct must run before any use, since the lock
// and the array are set there.
PLOVOptionsRegistry* PLOVOptionsRegistryNew() {
  PLOV_ENTER0();
  PLOVOptionsRegistry* r = plov::sys::NewRecord<PLOVOptionsRegistry>();
  if (!r) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  PLOV_RETURN_PTR(r);
}

BOOL PLOVOptionsRegistryConstruct(PLOVOptionsRegistry* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  r->lock = plov::sys::CreateMutex(u"PLOVOptionsRegistry#Mutex");
  if (!r->lock) PLOV_FAIL_KEEP();
  r->objects = plov::sys::NewArray<PLOVOptions*>(kPLOVOptionsRegistryCapacity);
  // On this failure the mutex stays in the record; PLOVOptionsRegistryDispose closes it and copes
  // with the null array.
  if (!r->objects) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  r->count = 0;
  r->capacity = kPLOVOptionsRegistryCapacity;
  PLOV_RETURN(TRUE);
}

// Disposes every options object still registered, then frees the array, the mutex and the record.
// A null registry does nothing, and a registry without a lock skips the disposal loop.
void PLOVOptionsRegistryDispose(PLOVOptionsRegistry* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_RETURN_VOID();
  if (r->lock) {
    plov::sys::Guard g(r->lock);
    // Objects that the application never disposed are freed here at clean-up.
    for (uint32_t i = 0; i < r->count; ++i) PLOVOptionsDispose(r->objects[i]);
    r->count = 0;
  }
  delete[] r->objects;
  if (r->lock) plov::sys::CloseMutex(r->lock);
  delete r;
  PLOV_RETURN_VOID();
}

// Appends without checking for duplicates. It needs start-up done and a registry set.
BOOL PLOVOptionsRegistryRegisterOptions(PLOVOptions* o) {
  PLOV_ENTER(u"0x%p", o);
  if (!o) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptionsRegistry* r = g_registry;
  if (!PLOVSystemContextIsInitialized() || !r) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard g(r->lock);
  // A full registry (100 entries) gives FALSE through the plain return, without the failure path.
  if (r->count >= r->capacity) PLOV_RETURN(FALSE);
  r->objects[r->count++] = o;
  PLOV_RETURN(TRUE);
}

// A linear scan that sets *found to 1 when any entry equals pointer. It returns TRUE whether or
// not the pointer is found.
BOOL PLOVOptionsRegistryHasOptions(const void* pointer, uint8_t* found) {
  PLOV_ENTER(u"0x%p, 0x%p", pointer, found);
  if (!pointer || !found) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptionsRegistry* r = g_registry;
  if (!PLOVSystemContextIsInitialized() || !r) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard g(r->lock);
  *found = 0;
  for (uint32_t i = 0; i < r->count; ++i)
    if (r->objects[i] == pointer) *found = 1;
  PLOV_RETURN(TRUE);
}

// Removes the matching entry and keeps the order of the rest. *found tells whether it was there.
BOOL PLOVOptionsRegistryUnegisterOptions(uint8_t* found, PLOVOptions* o) {
  PLOV_ENTER(u"0x%p, 0x%p", found, o);
  if (!found || !o) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptionsRegistry* r = g_registry;
  if (!PLOVSystemContextIsInitialized() || !r) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard g(r->lock);
  *found = 0;
  for (uint32_t i = 0; i < r->count; ++i) {
    if (r->objects[i] != o) continue;
    // A second match of the same object fails with ERROR_INVALID_STATE, after the first copy has
    // already been removed.
    if (*found) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    *found = 1;
    // Example: with [A,B,C], removing B at i=1 shifts to [A,C], nulls objects[2] and drops count
    // to 2. The --i then makes the loop look at index 1 again, which now holds C. At i=0 the
    // unsigned wrap and ++i land back on 0.
    for (uint32_t k = i; k + 1 < r->count; ++k) r->objects[k] = r->objects[k + 1];
    r->objects[--r->count] = nullptr;
    --i;
  }
  PLOV_RETURN(TRUE);
}

namespace {

// Picks the record a target names. For a handle the guard keeps the handle
// referenced for the call.
bool SelectTarget(HANDLE target, PLOVOptionTarget& t, std::unique_ptr<PLOVHandleGuard>& guard) {
  // A null or invalid target selects the process defaults with no handle.
  t = PLOVOptionTarget{target, nullptr, nullptr};
  if (!target || target == INVALID_HANDLE_VALUE) {
    t.options = PLOVProcessDefaults();
    return true;
  }
  uint8_t found = 0;
  // The registry is asked first, so a registered options object never reaches the handle guard.
  // When the query fails, the target is tried as a handle.
  if (PLOVOptionsRegistryHasOptions(target, &found) && found) {
    t.options = static_cast<PLOVOptions*>(target);
    return true;
  }
  // Held by the caller's unique_ptr, so the handle stays referenced until the export returns.
  guard = std::make_unique<PLOVHandleGuard>(target);
  if (guard->error()) {
    platform::SetLastError(guard->error());
    return false;
  }
  t.handle = guard->context();
  t.options = &t.handle->options;
  return true;
}

// The size of a fixed-size value; 0 for a text.
uint32_t ValueSize(const PLOVOptionRule& rule) {
  switch (rule.kind) {
    case PLOVOptionKind::U32:
    case PLOVOptionKind::I32:
      return 4;
    case PLOVOptionKind::U64:
      return 8;
    case PLOVOptionKind::LogTable:
      return sizeof(PLOVLogTable);
    case PLOVOptionKind::Text:
      break;
  }
  return 0;
}

// A number of 4 or 8 bytes, as the caller passes it.
uint64_t ReadNumber(const void* value, uint32_t size) {
  // A 4-byte value is zero-extended, so an I32 of -1 reads as 0xFFFFFFFF.
  if (size == 8) {
    uint64_t wide = 0;
    std::memcpy(&wide, value, 8);
    return wide;
  }
  uint32_t narrow = 0;
  std::memcpy(&narrow, value, 4);
  return narrow;
}

// A 4-byte target receives only the low 32 bits.
void WriteNumber(uint64_t number, void* value, uint32_t size) {
  if (size == 8) {
    std::memcpy(value, &number, 8);
  } else {
    uint32_t narrow = uint32_t(number);
    std::memcpy(value, &narrow, 4);
  }
}

// Whether the value and its length are acceptable for the rule on this
// record.
bool Acceptable(const PLOVOptionRule& rule, const PLOVOptions* options, const void* value,
                uint32_t length) {
  // A null text is always acceptable. The length is widened to int64 so that it compares against
  // the limit without wrapping.
  if (rule.kind == PLOVOptionKind::Text)
    return !value || int64_t{length} <= PLOVOptionTextLimit(rule, options);
  if (length != ValueSize(rule)) return false;
  // Only the size is checked for a log table, so the value may be null.
  if (rule.kind == PLOVOptionKind::LogTable) return true;  // a table, or null
  return value && PLOVOptionAccepts(rule, ReadNumber(value, length));
}

}  // namespace

// Checks start-up, target, rule, the rule's flags and the value, and stores nothing until the text
// copy and the rule's effect have both succeeded.
extern "C" BOOL PLOVSetOption(HANDLE target, uint32_t id, const void* value, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u", target, id, value, length);
  PLOV_INFO(u"PLOV[FC00]:Setting an option (0x%p, %u, 0x%p, %u).", target, id, value, length);
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    PLOV_FAIL(kPLOVErrorInternetNotInitialized);
  }
  PLOVOptionTarget t;
  std::unique_ptr<PLOVHandleGuard> guard;
  if (!SelectTarget(target, t, guard)) PLOV_RETURN(FALSE);
  const PLOVOptionRule* rule = PLOVOptionRuleOf(id);
  if (!rule) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A rule that is quiet on handles refuses a handle target with FALSE and sets no error.
  if (t.handle && (rule->flags & kPLOVOptionQuietOnHandle)) PLOV_RETURN(FALSE);
  if (!(rule->flags & (t.handle ? kPLOVOptionSetOnHandle : kPLOVOptionSetOnRecord)))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (!Acceptable(*rule, t.options, value, length)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  // A text is copied before anything changes, so that a failed copy
  // changes nothing.
  char16_t* copy = nullptr;
  if (rule->text && value && !PLOVMakeString(static_cast<const char16_t*>(value), length, &copy))
    PLOV_FAIL_KEEP();
  // Saves the effect's error before freeing the copy, then reports that error.
  if (rule->effect && !rule->effect(t, value, length)) {
    uint32_t e = platform::GetLastError();
    PLOVFreeArray(copy);
    PLOV_FAIL(e);
  }
  // The old text is freed and the new copy stored. A null value stores null.
  if (rule->text) {
    PLOVFreeArray(t.options->*rule->text);
    t.options->*rule->text = copy;
  } else if (PLOVOptionHasField(*rule)) {
    PLOVOptionSetNumber(*rule, t.options, ReadNumber(value, length));
  }
  PLOV_INFO(u"PLOV[FC01]:An option set (0x%p, %u, 0x%p, %u).", target, id, value, length);
  PLOV_RETURN(TRUE);
}

// For a text, *length counts characters and must cover the text, which is copied without a
// terminator. Example: for "abc" with *length 2, *length becomes 3 and the call fails with
// ERROR_INSUFFICIENT_BUFFER.
extern "C" BOOL PLOVQueryOption(HANDLE target, uint32_t id, void* value, uint32_t* length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, 0x%p", target, id, value, length);
  PLOV_DEBUG(u"PLOV[FC11]:Querying an option (0x%p, %u, 0x%p, %u).", target, id, value,
             length ? *length : 0u);
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    PLOV_FAIL(kPLOVErrorInternetNotInitialized);
  }
  if (!value || !length) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptionTarget t;
  std::unique_ptr<PLOVHandleGuard> guard;
  if (!SelectTarget(target, t, guard)) PLOV_RETURN(FALSE);
  const PLOVOptionRule* rule = PLOVOptionRuleOf(id);
  if (!rule || !(rule->flags & (t.handle ? kPLOVOptionQueryOnHandle : kPLOVOptionQueryOnRecord)))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (rule->text) {
    const char16_t* text = t.options->*rule->text;
    uint32_t n = text ? PLOVStringLength(text) : 0;
    if (*length < n) {
      *length = n;
      PLOV_FAIL(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    if (n) std::memcpy(value, text, n * sizeof(char16_t));
  } else {
    uint32_t size = ValueSize(*rule);
    // A *length of 0 accepts any size and is filled in; for example, a U64 rule writes 8.
    if (*length != 0 && *length != size) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    *length = size;
    WriteNumber(PLOVOptionNumber(*rule, t.options), value, size);
  }
  PLOV_DEBUG(u"PLOV[FC12]:An option queried (0x%p, %u, 0x%p, %u).", target, id, value, *length);
  PLOV_RETURN(TRUE);
}

// Copies the process defaults into a new object and registers it, so that later option calls
// accept it as a target.
extern "C" HANDLE PLOVDuplicateOptions() {
  PLOV_ENTER0();
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, kPLOVErrorInternetNotInitialized);
    return INVALID_HANDLE_VALUE;
  }
  if (!g_registry || !PLOVProcessDefaults()) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, platform::ERROR_INVALID_STATE);
    return INVALID_HANDLE_VALUE;
  }
  PLOVOptions* copy = nullptr;
  if (!PLOVOptionsDuplicate(PLOVProcessDefaults(), &copy)) return INVALID_HANDLE_VALUE;
  if (!PLOVOptionsRegistryRegisterOptions(copy)) {
    // Kept so that the error survives disposing the copy, for example when the registry is full.
    uint32_t e = platform::GetLastError();
    PLOVOptionsDispose(copy);
    platform::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  PLOV_RETURN_PTR(static_cast<HANDLE>(copy));
}

// Disposes only an object found in the registry; any other pointer is left alone.
extern "C" void PLOVDisposeOptions(HANDLE options) {
  PLOV_ENTER(u"0x%p", options);
  if (!options || options == INVALID_HANDLE_VALUE) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, platform::ERROR_BAD_ARGUMENTS);
    return;
  }
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, kPLOVErrorInternetNotInitialized);
    return;
  }
  if (!g_registry) {
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, platform::ERROR_INVALID_STATE);
    return;
  }
  uint8_t found = 0;
  auto* o = static_cast<PLOVOptions*>(options);
  // The library never uses an object again once it has left the registry,
  // so its memory goes with it.
  if (PLOVOptionsRegistryUnegisterOptions(&found, o) && found) PLOVOptionsDispose(o);
  PLOV_RETURN_VOID();
}
