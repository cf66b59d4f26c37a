// Stand-ins for an acceleration library that the binding cannot use:
// BROKEN_PLOV_NO_BUILD exports no PLOVBuildModule; BROKEN_PLOV_NULL_TABLE
// builds no table; BROKEN_PLOV_STARTUP_FALSE builds a table whose start
// fails. PLOVFreeLibrary appends one line to the file that the environment
// variable TESSARO_BROKEN_PLOV_LOG names, so a test sees the call after the
// library is gone.

#include <cstdio>
#include <cstdlib>

#include "platform/error.h"
#include "plov/plov_api.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Note(const char* line) {
  const char* path = std::getenv("TESSARO_BROKEN_PLOV_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line, f);
    std::fclose(f);
  }
}

[[maybe_unused]] BOOL FailingStartup() {
  Note("startup\n");
  platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

}  // namespace

EXPORT int BrokenPlovMarker() { return 1; }

#if !defined(BROKEN_PLOV_NO_BUILD)
EXPORT PLOVHelperModule* PLOVBuildModule(void* module) {
#if defined(BROKEN_PLOV_NULL_TABLE)
  platform::SetLastError(platform::ERROR_DLL_INIT_FAILED);
  return nullptr;
#else
  auto* table = static_cast<PLOVHelperModule*>(std::calloc(1, sizeof(PLOVHelperModule)));
  table->slots[PLOVSlotModule] = module;
  table->slots[PLOVSlotStartup] = reinterpret_cast<void*>(&FailingStartup);
  return table;
#endif
}

EXPORT BOOL PLOVFreeLibrary(PLOVHelperModule* table) {
  Note("free\n");
  std::free(table);
  return TRUE;
}
#endif
