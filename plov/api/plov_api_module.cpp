// The module table: a program that loads the library at run time takes
// every export in one step through PLOVBuildModule, and gives the table back
// with PLOVFreeLibrary or PLOVFreeLibraryAndExitThread. Neither unloads the
// library: code cannot unload the library it is running in, so the caller
// unloads it after the call.

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "platform/dynlib.h"
#include "platform/error.h"
#include "plov/base/plov_log.h"
#include "plov/plov_api.h"

PLOV_MODULE(u"plov_api_dll_helper");

namespace {

// Pairs an exported symbol name with the table slot it fills. The slot comes from the PLOVSlot
// values, so the table's layout does not depend on the order of kSlots.
struct Slot {
  const char* name;
  uint32_t index;
};

// In the order they are fetched; the index is the slot in the table.
constexpr Slot kSlots[] = {
    {"PLOVCleanup", PLOVSlotCleanup},
    {"PLOVCloseHandle", PLOVSlotCloseHandle},
    {"PLOVCreateFile", PLOVSlotCreateFile},
    {"PLOVCreateFilesGather", PLOVSlotCreateFilesGather},
    {"PLOVCreateFilesScatter", PLOVSlotCreateFilesScatter},
    {"PLOVCreateFindFileScatter", PLOVSlotCreateFindFileScatter},
    {"PLOVCreateNextFile", PLOVSlotCreateNextFile},
    {"PLOVCreateNextFilesGather", PLOVSlotCreateNextFilesGather},
    {"PLOVCreateNextFilesScatter", PLOVSlotCreateNextFilesScatter},
    {"PLOVDisposeOptions", PLOVSlotDisposeOptions},
    {"PLOVDuplicateOptions", PLOVSlotDuplicateOptions},
    {"PLOVEndFilesGather", PLOVSlotEndFilesGather},
    {"PLOVFindFirstFileScatter", PLOVSlotFindFirstFileScatter},
    {"PLOVFindNextFileScatter", PLOVSlotFindNextFileScatter},
    {"PLOVFindNextFirstFileScatter", PLOVSlotFindNextFirstFileScatter},
    {"PLOVGetBuildNumber", PLOVSlotGetBuildNumber},
    {"PLOVGetFileSize", PLOVSlotGetFileSize},
    {"PLOVGetFileSizeEx", PLOVSlotGetFileSizeEx},
    {"PLOVGetFileSizeScatter", PLOVSlotGetFileSizeScatter},
    {"PLOVGetFileSizeScatterEx", PLOVSlotGetFileSizeScatterEx},
    {"PLOVGetProductName", PLOVSlotGetProductName},
    {"PLOVGetProductShortName", PLOVSlotGetProductShortName},
    {"PLOVGetVersion", PLOVSlotGetVersion},
    {"PLOVQueryFileName", PLOVSlotQueryFileName},
    {"PLOVQueryGatherStatus", PLOVSlotQueryGatherStatus},
    {"PLOVQueryOption", PLOVSlotQueryOption},
    {"PLOVQueryScatterStatus", PLOVSlotQueryScatterStatus},
    {"PLOVQueryStatistics", PLOVSlotQueryStatistics},
    {"PLOVReadFile", PLOVSlotReadFile},
    {"PLOVReadFilesScatter", PLOVSlotReadFilesScatter},
    {"PLOVRecvMessage", PLOVSlotRecvMessage},
    {"PLOVSendMessage", PLOVSlotSendMessage},
    {"PLOVSetFilePointer", PLOVSlotSetFilePointer},
    {"PLOVSetFilePointerEx", PLOVSlotSetFilePointerEx},
    {"PLOVSetOption", PLOVSlotSetOption},
    {"PLOVShutdownHandle", PLOVSlotShutdownHandle},
    {"PLOVQueryShutdownState", PLOVSlotQueryShutdownState},
    {"PLOVStartup", PLOVSlotStartup},
    {"PLOVWriteFile", PLOVSlotWriteFile},
    {"PLOVWriteFilesGather", PLOVSlotWriteFilesGather},
};
// One slot fewer than PLOVModuleSlotCount because PLOVSlotModule holds the module handle itself
// rather than a fetched symbol. Adding a slot value without a kSlots entry breaks the build.
static_assert(sizeof kSlots / sizeof kSlots[0] == PLOVModuleSlotCount - 1,
              "every function slot is fetched");

}  // namespace

// Takes the handle of an already loaded library and returns a heap table holding that handle and
// every kSlots symbol. It returns null on a null module, on a failed allocation
// (ERROR_NOT_ENOUGH_MEMORY), or on any missing symbol (ERROR_DLL_INIT_FAILED). The caller gives
// the table back with PLOVFreeLibrary or PLOVFreeLibraryAndExitThread.
extern "C" PLOVHelperModule* PLOVBuildModule(void* module) {
  PLOV_ENTER(u"0x%p", module);
  PLOV_INFO(u"PLOV[F802]:Building the PLOV helper module (0x%p).", module);
  // A null module goes out through the plain return rather than the failure path used below.
  if (!module) PLOV_RETURN_PTR(static_cast<PLOVHelperModule*>(nullptr));
  // calloc zeroes every slot, so any slot not written below stays null.
  auto* table = static_cast<PLOVHelperModule*>(std::calloc(1, sizeof(PLOVHelperModule)));
  if (!table) PLOV_FAIL_PTR(platform::ERROR_NOT_ENOUGH_MEMORY);
  table->slots[PLOVSlotModule] = module;
  for (const Slot& slot : kSlots) {
    // Looked up by exported name. A single missing symbol fails the whole build.
    void* function = platform::GetModuleSymbol(module, slot.name);
    if (!function) {
      // Never half a table: what was built goes.
      std::free(table);
      PLOV_FAIL_PTR(platform::ERROR_DLL_INIT_FAILED);
    }
    // Stored at the slot's own index, not at the loop position.
    table->slots[slot.index] = function;
  }
  PLOV_WARN(u"PLOV[F803]:The PLOV helper module is built (0x%p, 0x%p).", table, module);
  PLOV_RETURN_PTR(table);
}

// Frees only the table. The module handle is read for the log line and the library stays loaded. A
// null table fails with ERROR_BAD_ARGUMENTS.
extern "C" BOOL PLOVFreeLibrary(PLOVHelperModule* table) {
  PLOV_ENTER(u"0x%p", table);
  PLOV_INFO(u"PLOV[F804]:Freeing the PLOV helper module (0x%p).", table);
  if (!table) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  void* module = table->slots[PLOVSlotModule];
  PLOV_WARN(u"PLOV[F805]:The PLOV helper module is freed (0x%p, 0x%p).", table, module);
  // Every function pointer fetched through this table must be taken out before this point, because
  // the table is gone afterwards.
  std::free(table);
  PLOV_RETURN(TRUE);
}

// Same as PLOVFreeLibrary, but it also ends the calling thread. It comes back only with FALSE, for
// a null table.
extern "C" BOOL PLOVFreeLibraryAndExitThread(PLOVHelperModule* table, uint32_t exitCode) {
  PLOV_ENTER(u"0x%p, %u", table, exitCode);
  PLOV_INFO(u"PLOV[F806]:Freeing the PLOV helper module and exiting the thread (0x%p, %u).", table,
            exitCode);
  if (!table) PLOV_FAIL(platform::ERROR_BAD_ARGUMENTS);
  void* module = table->slots[PLOVSlotModule];
  PLOV_WARN(u"PLOV[F807]:The PLOV helper module is freed and exited (0x%p, 0x%p, %u).", table,
            module, exitCode);
  // Freed before pthread_exit, since nothing after that call runs.
  std::free(table);
  // The thread's result is the exit code, for whoever joins it.
  pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode)));
}
