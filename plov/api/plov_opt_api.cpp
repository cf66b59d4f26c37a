// The option exports (set, query, duplicate, dispose) and the registry of
// live options objects.

#include <cstring>

#include "platform/error.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_array.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_api");

struct PLOVOptionsRegistry {
  plov::sys::Mutex* lock;  // "PLOVOptionsRegistry#Mutex"
  PLOVOptions** objects;
  uint32_t count;
  uint32_t capacity;
};

namespace {

constexpr uint32_t kNotSet = 0xFFFFFFFFu;
constexpr uint32_t kMaxThreads = 64;

PLOVOptionsRegistry* g_registry = nullptr;

enum class Kind { U32, U64, I32, Text, None };

Kind KindOf(uint32_t id) {
  switch (id) {
    case 17:
    case 18:
    case 19:
    case 20:
    case 34:
      return Kind::U64;
    case 27:
    case 31:
      return Kind::I32;
    case 6:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 28:
    case 29:
    case 30:
    case 32:
    case 33:
    case 35:
    case 36:
      return Kind::Text;
    case 37:
    case 38:
      return Kind::None;
    default:
      return id >= 1 && id <= 16 && id != 9 ? Kind::U32 : Kind::None;
  }
}

void* FieldOf(PLOVOptions* o, uint32_t id) {
  switch (id) {
    case 1:
      return &o->connectTimeout;
    case 2:
      return &o->sendTimeout;
    case 3:
      return &o->receiveTimeout;
    case 4:
      return &o->securityFlags;
    case 5:
      return &o->securityFlagsMode;
    case 7:
      return &o->maxConnections;
    case 8:
      return &o->maxThreads;
    case 10:
      return &o->maxRingBufferSize;
    case 11:
      return &o->ringBufferSize;
    case 12:
      return &o->writeBlockSize;
    case 13:
      return &o->readBlockSize;
    case 14:
      return &o->setupTimeout;
    case 15:
      return &o->handleTimeout;
    case 16:
      return &o->flowControl;
    case 17:
      return &o->qosLimit;
    case 18:
      return &o->qosGuarantee;
    case 19:
      return &o->qosLimitPermitted;
    case 20:
      return &o->qosGuaranteePermitted;
    case 27:
      return &o->userHeadersMaxLength;
    case 31:
      return &o->spareTextMaxLength;
    case 34:
      return &o->openNumber;
    default:
      return PLOVOptionsText(o, id);
  }
}

// Whether a u32 value is acceptable for the option.
bool U32Accepted(uint32_t id, uint32_t v) {
  switch (id) {
    case 5:
    case 16:
      return v == kNotSet || v == 1 || v == 2;
    case 7:
      return v >= 1 && v <= 1024;
    case 8:
      return v >= 1 && v <= kMaxThreads;
    case 10:
      return v >= 65536 && v <= 33554432;
    case 11:
      return v == kNotSet || (v >= 65536 && v <= 33554432);
    case 12:
    case 13:
      return v == kNotSet || (v >= 1 && v <= 8388608);
    default:
      return true;
  }
}

// Largest text length of an option for a target record.
int64_t TextLimit(uint32_t id, const PLOVOptions* o) {
  switch (id) {
    case 6:
      return 8192;
    case 21:
    case 22:
    case 26:
      return 256;
    case 23:
    case 24:
      return 10;
    case 25:
      return 20;
    case 28:
    case 29:
    case 30:
      return o->userHeadersMaxLength;
    case 32:
      return o->spareTextMaxLength;
    default:
      return 1024;  // 33, 35, 36
  }
}

bool SettableOnHandle(uint32_t id) {
  return (id >= 1 && id <= 5) || id == 7 || id == 8 || id == 12 || id == 13 ||
         (id >= 15 && id <= 18) || (id >= 21 && id <= 32);
}

bool QueryableOnHandle(uint32_t id) {
  return (id >= 1 && id <= 5) || id == 7 || id == 8 || (id >= 10 && id <= 13) ||
         (id >= 15 && id <= 33) || id == 36;
}

bool QueryableOnRecord(uint32_t id) {
  return (id >= 1 && id <= 8 && id != 9) || (id >= 10 && id <= 18) || (id >= 21 && id <= 36);
}

// The options record a target names; for a handle, the guard's context.
struct Target {
  PLOVOptions* options = nullptr;
  PLOVContext* context = nullptr;
};

}  // namespace

PLOVOptionsRegistry* PLOVProcessOptionsRegistry() { return g_registry; }
void PLOVSetProcessOptionsRegistry(PLOVOptionsRegistry* registry) { g_registry = registry; }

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
  if (!r->objects) PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
  r->count = 0;
  r->capacity = kPLOVOptionsRegistryCapacity;
  PLOV_RETURN(TRUE);
}

void PLOVOptionsRegistryDispose(PLOVOptionsRegistry* r) {
  PLOV_ENTER(u"0x%p", r);
  if (!r) PLOV_RETURN_VOID();
  if (r->lock) {
    plov::sys::Guard g(r->lock);
    for (uint32_t i = 0; i < r->count; ++i) PLOVOptionsDispose(r->objects[i]);
    r->count = 0;
  }
  delete[] r->objects;
  if (r->lock) plov::sys::CloseMutex(r->lock);
  delete r;
  PLOV_RETURN_VOID();
}

BOOL PLOVOptionsRegistryRegisterOptions(PLOVOptions* o) {
  PLOV_ENTER(u"0x%p", o);
  if (!o) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptionsRegistry* r = g_registry;
  if (!PLOVSystemContextIsInitialized() || !r) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard g(r->lock);
  if (r->count >= r->capacity) PLOV_RETURN(FALSE);
  r->objects[r->count++] = o;
  PLOV_RETURN(TRUE);
}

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

BOOL PLOVOptionsRegistryUnegisterOptions(uint8_t* found, PLOVOptions* o) {
  PLOV_ENTER(u"0x%p, 0x%p", found, o);
  if (!found || !o) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  PLOVOptionsRegistry* r = g_registry;
  if (!PLOVSystemContextIsInitialized() || !r) PLOV_FAIL(platform::ERROR_INVALID_STATE);
  plov::sys::Guard g(r->lock);
  *found = 0;
  for (uint32_t i = 0; i < r->count; ++i) {
    if (r->objects[i] != o) continue;
    if (*found) PLOV_FAIL(platform::ERROR_INVALID_STATE);
    *found = 1;
    for (uint32_t k = i; k + 1 < r->count; ++k) r->objects[k] = r->objects[k + 1];
    r->objects[--r->count] = nullptr;
    --i;
  }
  PLOV_RETURN(TRUE);
}

namespace {

// Picks the record a target names. For a handle the guard keeps the handle
// referenced for the call.
bool SelectTarget(HANDLE target, Target& t, std::unique_ptr<PLOVHandleGuard>& guard) {
  if (!target || target == INVALID_HANDLE_VALUE) {
    t.options = PLOVProcessDefaults();
    return true;
  }
  uint8_t found = 0;
  if (PLOVOptionsRegistryHasOptions(target, &found) && found) {
    t.options = static_cast<PLOVOptions*>(target);
    return true;
  }
  guard = std::make_unique<PLOVHandleGuard>(target);
  if (guard->error()) {
    platform::SetLastError(guard->error());
    return false;
  }
  t.context = guard->context();
  t.options = &t.context->options;
  return true;
}

}  // namespace

extern "C" BOOL PLOVSetOption(HANDLE target, uint32_t id, const void* value, uint32_t length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, %u", target, id, value, length);
  PLOV_INFO(u"PLOV[FC00]:Setting an option (0x%p, %u, 0x%p, %u).", target, id, value, length);
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    PLOV_FAIL(kPLOVErrorInternetNotInitialized);
  }
  Target t;
  std::unique_ptr<PLOVHandleGuard> guard;
  if (!SelectTarget(target, t, guard)) PLOV_RETURN(FALSE);
  if (t.context && !SettableOnHandle(id) && id != 10 && id != 11)
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  if (t.context && (id == 10 || id == 11)) PLOV_RETURN(FALSE);
  Kind kind = KindOf(id);
  uint32_t u32 = 0;
  if (id == 37) {
    if (length != sizeof(PLOVLogTable)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  } else if (id == 38) {
    if (!value || length != 4) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    std::memcpy(&u32, value, 4);
    if (u32 > 8) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  } else if (kind == Kind::U32 || kind == Kind::I32) {
    if (!value || length != 4) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    std::memcpy(&u32, value, 4);
    if (kind == Kind::U32 && !U32Accepted(id, u32)) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    if (kind == Kind::I32 && int32_t(u32) < 0) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  } else if (kind == Kind::U64) {
    if (!value || length != 8 || id == 19 || id == 20) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  } else if (kind == Kind::Text) {
    if (value && int64_t(length) > TextLimit(id, t.options))
      PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  } else {
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  }
  // Effects on the process and the handle.
  if (id == 37) {
    if (!plov::log::SetTable(static_cast<PLOVLogTable*>(const_cast<void*>(value))))
      PLOV_FAIL(platform::ERROR_NOT_ENOUGH_MEMORY);
    PLOV_RETURN(TRUE);
  }
  if (id == 38) {
    PLOVLogSetLevel(u32);
    PLOV_RETURN(TRUE);
  }
  if (id == 36 && value) {
    std::u16string path(static_cast<const char16_t*>(value), length);
    if (!PLOVLogOpenFile(path.c_str())) PLOV_FAIL_KEEP();
  }
  if (kind == Kind::Text) {
    char16_t* copy = nullptr;
    if (value && !PLOVMakeString(static_cast<const char16_t*>(value), length, &copy))
      PLOV_FAIL_KEEP();
    char16_t** field = PLOVOptionsText(t.options, id);
    PLOVFreeArray(*field);
    *field = copy;
  } else if (kind == Kind::U64) {
    std::memcpy(FieldOf(t.options, id), value, 8);
  } else {
    if (id == 8 && t.context) {
      uint32_t n = u32;
      if (t.context->options.flowControl == 2 && t.context->threadsByRtt != 0 &&
          t.context->threadsByRtt != kNotSet && t.context->threadsByRtt < n)
        n = t.context->threadsByRtt;
      if (!PLOVContextSetMaximumNumberOfThreads(t.context, n)) PLOV_FAIL_KEEP();
    }
    std::memcpy(FieldOf(t.options, id), &u32, 4);
    if (id == 7 && u32 > 128)
      PLOV_WARN(
          u"PLOV[FE08]:Your input maximum number of connections is over 128 (0x%p, 0x%p, "
          u"%d). It exceeds a limitation via proxy in WinINet API.",
          target, value, int(u32));
  }
  PLOV_INFO(u"PLOV[FC01]:An option set (0x%p, %u, 0x%p, %u).", target, id, value, length);
  PLOV_RETURN(TRUE);
}

extern "C" BOOL PLOVQueryOption(HANDLE target, uint32_t id, void* value, uint32_t* length) {
  PLOV_ENTER(u"0x%p, %u, 0x%p, 0x%p", target, id, value, length);
  PLOV_DEBUG(u"PLOV[FC11]:Querying an option (0x%p, %u, 0x%p, %u).", target, id, value,
             length ? *length : 0u);
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    PLOV_FAIL(kPLOVErrorInternetNotInitialized);
  }
  if (!value || !length) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  Target t;
  std::unique_ptr<PLOVHandleGuard> guard;
  if (!SelectTarget(target, t, guard)) PLOV_RETURN(FALSE);
  if (t.context ? !QueryableOnHandle(id) : !QueryableOnRecord(id))
    PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  Kind kind = KindOf(id);
  if (kind == Kind::Text) {
    const char16_t* text = *PLOVOptionsText(t.options, id);
    uint32_t n = text ? PLOVStringLength(text) : 0;
    if (*length < n) {
      *length = n;
      PLOV_FAIL(platform::ERROR_INSUFFICIENT_BUFFER);
    }
    if (n) std::memcpy(value, text, n * sizeof(char16_t));
  } else {
    uint32_t size = kind == Kind::U64 ? 8 : 4;
    if (*length != 0 && *length != size) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
    *length = size;
    void* field = FieldOf(t.options, id);
    if (kind == Kind::U64 && (id == 19 || id == 20)) {
      uint64_t v = std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(field)).load();
      std::memcpy(value, &v, 8);
    } else {
      std::memcpy(value, field, size);
    }
  }
  PLOV_DEBUG(u"PLOV[FC12]:An option queried (0x%p, %u, 0x%p, %u).", target, id, value, *length);
  PLOV_RETURN(TRUE);
}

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
    uint32_t e = platform::GetLastError();
    PLOVOptionsDispose(copy);
    platform::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  PLOV_RETURN_PTR(static_cast<HANDLE>(copy));
}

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
