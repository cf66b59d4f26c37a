// Library start-up and clean-up, the identification functions and the
// handle guard of the exported functions.

#include "plov/api/plov_api_init.h"

#include <cstdio>
#include <string>

#include "platform/error.h"
#include "platform/text.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_tls.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/net/plov_net.h"

PLOV_MODULE(u"plov_api");

namespace {

PLOVOptions* g_defaults = nullptr;
PLOVOptionsRegistry* g_registry = nullptr;

// Undoes a start-up that failed at some step; the error stays the last one.
void Unwind(uint32_t error) {
  if (g_registry) PLOVOptionsRegistryDispose(g_registry);
  g_registry = nullptr;
  if (g_defaults) PLOVOptionsDispose(g_defaults);
  g_defaults = nullptr;
  PLOVTlsAPICallerFreeIndex();
  PLOVSystemContextCleanup();
  plov::log::Cleanup();
  platform::SetLastError(error);
}

}  // namespace

PLOVOptions* PLOVProcessDefaults() { return g_defaults; }

extern "C" BOOL PLOVStartup() {
  if (PLOVSystemContextIsInitialized()) {
    platform::SetLastError(platform::ERROR_INVALID_STATE);
    return FALSE;
  }
  // The system context brings up the log, the registry of handles, the
  // CRC-32 table and the encoding tables.
  if (!PLOVSystemContextInitialize()) {
    uint32_t e = platform::GetLastError();
    Unwind(e);
    return FALSE;
  }
  PLOV_ENTER0();
  PLOVProtocolVersionInitBaseVersion();
  PLOV_DEBUG(u"PLOV[6000]:Allocating an index for API caller thread.");
  if (!PLOVTlsAPICallerAllocIndex()) {
    uint32_t e = platform::GetLastError();
    PLOV_ERR(u"PLOV[6200]:Allocating an index for API caller thread is failed (%u, %d).", 0u,
             int(e));
    Unwind(e);
    return FALSE;
  }
  PLOV_WARN(u"PLOV[6001]:Allocating an index for API caller thread is done (%u).", 0u);
  g_defaults = PLOVOptionsNew();
  if (!g_defaults || !PLOVOptionsConstruct(g_defaults)) {
    uint32_t e = g_defaults ? platform::GetLastError() : platform::ERROR_NOT_ENOUGH_MEMORY;
    Unwind(e);
    return FALSE;
  }
  PLOVOptionsRegistry* registry = PLOVOptionsRegistryNew();
  if (!registry || !PLOVOptionsRegistryConstruct(registry)) {
    uint32_t e = registry ? platform::GetLastError() : platform::ERROR_NOT_ENOUGH_MEMORY;
    if (registry) PLOVOptionsRegistryDispose(registry);
    Unwind(e);
    return FALSE;
  }
  g_registry = registry;
  PLOVSetProcessOptionsRegistry(registry);
  // The banner goes to standard error, never into the host's output.
  std::fprintf(stderr, "%s ver.%s (%s.%s.%u)%s", platform::Utf16ToUtf8(kPLOVProductName).c_str(),
               platform::Utf16ToUtf8(kPLOVVersionText).c_str(),
               platform::Utf16ToUtf8(kPLOVProductShortName).c_str(),
               platform::Utf16ToUtf8(kPLOVVersionText).c_str(), kPLOVBuildNumber, "\n");
  std::fflush(stderr);
  PLOV_RETURN(TRUE);
}

extern "C" void PLOVCleanup() {
  if (!PLOVSystemContextIsInitialized()) return;
  PLOV_ENTER0();
  // Handles still open are stopped, so that no polling thread or worker
  // outlives the library's state, and disposed (one that a call on another
  // thread still holds goes when it returns); their requests in flight end
  // at once, as nothing reads their answers any more. A worker may
  // meanwhile read the server's acknowledgement of a handle's shutdown and
  // start its release, which then frees it: the reference keeps it until
  // it is stopped here.
  PLOVContext* open[kPLOVRegistryCapacity];
  uint32_t count = PLOVSystemContextEnumerate(open, kPLOVRegistryCapacity);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t found = 0;
    if (!PLOVSystemContextAcquireContext(open[i], &found) || !found) continue;
    PLOVContextEndRequests(open[i]);
    PLOVNetStop(open[i]);
    uint8_t removed = 0;
    if (PLOVSystemContextUnegisterContext(open[i], &removed) && removed)
      PLOVSystemContextDisposeWhenUnused(open[i], [](PLOVContext* c) { PLOVContextDispose(c, 1); });
    PLOVSystemContextReleaseContext(open[i]);
  }
  // No registered handle runs now, so no release can start any more: the
  // releases under way, also those started while the handles stopped, end
  // before the log and the registry go.
  PLOVContextJoinReleases();
  PLOVTlsAPICaller* record = nullptr;
  PLOVTlsAPICallerGetValue(&record);
  PLOVTlsAPICallerDispose(record);
  PLOV_WARN(u"PLOV[6002]:Releasing an index for API caller thread (%u).", 0u);
  if (PLOVTlsAPICallerFreeIndex())
    PLOV_DEBUG(u"PLOV[6003]:Releasing an index for API caller thread is done.");
  else
    PLOV_ERR(u"PLOV[6201]:Releasing an index for API caller thread is failed (%u, %d).", 0u,
             int(platform::GetLastError()));
  PLOVSetProcessOptionsRegistry(nullptr);
  if (g_registry) PLOVOptionsRegistryDispose(g_registry);
  g_registry = nullptr;
  if (g_defaults) PLOVOptionsDispose(g_defaults);
  g_defaults = nullptr;
  plov::log::Exit(kPlovModule, plov_fn_.c_str(), __LINE__);
  PLOVSystemContextCleanup();
  plov::log::Cleanup();
}

extern "C" const char16_t* PLOVGetVersion() { return kPLOVVersionText; }
extern "C" uint32_t PLOVGetBuildNumber() { return kPLOVBuildNumber; }
extern "C" const char16_t* PLOVGetProductName() { return kPLOVProductName; }
extern "C" const char16_t* PLOVGetProductShortName() { return kPLOVProductShortName; }

PLOVHandleGuard::PLOVHandleGuard(HANDLE handle) {
  PLOV_FN();
  auto refuse = [&](uint32_t code) {
    error_ = code;
    plov::log::FailLine(kPlovModule, plov_fn_.c_str(), __LINE__, code);
  };
  if (!PLOVSystemContextIsInitialized()) {
    PLOV_WARN(u"PLOV[FE00]:System context is not initialized.");
    {
      refuse(kPLOVErrorInternetNotInitialized);
      return;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    PLOV_WARN(u"PLOV[FE02]:The input handle is invalid.");
    {
      refuse(platform::ERROR_INVALID_HANDLE);
      return;
    }
  }
  if (!handle) {
    refuse(platform::ERROR_INVALID_HANDLE);
    return;
  }
  auto* c = static_cast<PLOVContext*>(handle);
  uint8_t found = 0;
  if (!PLOVSystemContextAcquireContext(c, &found)) {
    refuse(platform::GetLastError());
    return;
  }
  if (!found) {
    PLOV_WARN(u"PLOV[FE05]:The input handle is not found (0x%p).", handle);
    {
      refuse(platform::ERROR_INVALID_HANDLE);
      return;
    }
  }
  referenced_ = true;
  context_ = c;
  struct Check {
    BOOL (*query)(PLOVContext*, uint8_t*);
    const char16_t* line;
    uint32_t code;
  };
  static const Check checks[] = {
      {PLOVContextIsHandleShutdownByLocal,
       u"PLOV[FE06]:The input handle is already shutdown by local application (0x%p).",
       platform::ERROR_INVALID_STATE},
      {PLOVContextIsHandleShutdownByRemote,
       u"PLOV[FE07]:The input handle is already shutdown by remote application (0x%p).",
       platform::ERROR_INVALID_HANDLE},
      {PLOVContextIsHandleShutdownByRemoteReset,
       u"PLOV[FE0D]:The input handle is already shutdown as a reset by remote system (0x%p).",
       platform::ERROR_INVALID_HANDLE},
      {PLOVContextIsHandleTimedOut, u"PLOV[FE01]:The input handle is timed out (0x%p).",
       platform::ERROR_INTERNET_TIMEOUT},
  };
  for (const auto& check : checks) {
    uint8_t flag = 0;
    if (!check.query(c, &flag)) {
      refuse(platform::GetLastError());
      return;
    }
    if (flag) {
      PLOV_WARN(check.line, handle);
      {
        refuse(check.code);
        return;
      }
    }
  }
}

PLOVHandleGuard::~PLOVHandleGuard() {
  if (referenced_) PLOVSystemContextReleaseContext(context_);
}
