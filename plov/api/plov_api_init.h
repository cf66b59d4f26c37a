#pragma once
// The library's process state behind start-up and clean-up, and the guard
// every exported function that takes a handle runs. The exports themselves
// are declared in plov/plov_api.h.

#include <cstdint>

#include "plov/plov_api.h"

#ifdef __cplusplus

#include "plov/context/plov_opt.h"

struct PLOVContext;

inline constexpr char16_t kPLOVVersionText[] = u"3.0.0b";
// WinINet's "not initialised" error, which the platform layer does not name.
inline constexpr uint32_t kPLOVErrorInternetNotInitialized = 12172;
inline constexpr uint32_t kPLOVBuildNumber = 44;
inline constexpr char16_t kPLOVProductName[] = u"File I/O Zelter Client over HTTP";
inline constexpr char16_t kPLOVProductShortName[] = u"PLOVC";

// The process defaults (null before start-up).
PLOVOptions* PLOVProcessDefaults();

// The handle guard: checks start-up, the handle value, the registry and the
// handle's state in that order, writing the refusal line of the first that
// fails. On success the handle is referenced until the guard goes away, so
// that a worker releasing it cannot free it under the call.
class PLOVHandleGuard {
 public:
  explicit PLOVHandleGuard(HANDLE handle);
  ~PLOVHandleGuard();
  PLOVHandleGuard(const PLOVHandleGuard&) = delete;
  PLOVHandleGuard& operator=(const PLOVHandleGuard&) = delete;
  // 0 when the call may go on, else the Win32 code of the refusal.
  uint32_t error() const { return error_; }
  PLOVContext* context() const { return context_; }

 private:
  PLOVContext* context_ = nullptr;
  uint32_t error_ = 0;
  bool referenced_ = false;
};

// Options registry (module plov_opt_reg).
struct PLOVOptionsRegistry;
PLOVOptionsRegistry* PLOVOptionsRegistryNew();
BOOL PLOVOptionsRegistryConstruct(PLOVOptionsRegistry* registry);
void PLOVOptionsRegistryDispose(PLOVOptionsRegistry* registry);
BOOL PLOVOptionsRegistryRegisterOptions(PLOVOptions* options);
BOOL PLOVOptionsRegistryHasOptions(const void* pointer, uint8_t* found);
BOOL PLOVOptionsRegistryUnegisterOptions(uint8_t* found, PLOVOptions* options);
inline constexpr uint32_t kPLOVOptionsRegistryCapacity = 100;
// The registry that start-up made (null outside start-up and clean-up).
PLOVOptionsRegistry* PLOVProcessOptionsRegistry();
void PLOVSetProcessOptionsRegistry(PLOVOptionsRegistry* registry);
#endif
