/*
 * Binds the process to the acceleration library through one lazily made object, and every static
 * wrapper reads that object's table of function slots through Slot. The constructor either takes a
 * table a test installed or runs Load. Load loads the library, builds and starts its table, logs
 * its version and points its log at the user log folder. Load runs once; if it leaves the table
 * null, each wrapper sets ERROR_DLL_INIT_FAILED and returns a fixed failure value. Lock-guarded
 * globals let tests choose the library path or install a table, and an atomic pointer lets an
 * installed table reach a binding already made.
 */
#include "transfer/engine/CTessaroAccelerationModule.h"

#include <atomic>
#include <mutex>

#include "common/KelvaneUtility.h"
#include "platform/dynlib.h"
#include "platform/userdirs.h"
#include "transfer/engine/EngineTrace.h"

namespace {

constexpr std::u16string_view kClass = u"CTessaroAccelerationModule";

// Guards the three seam globals below; g_instance is atomic and is written outside this lock.
std::mutex g_seamLock;
std::u16string g_libraryPath;                  // empty: the program folder's library
PLOVHelperModule* g_installedTable = nullptr;  // a test's table, used without loading
// Kept apart from the table pointer so that installing a null table still skips loading: the
// binding then has no table and every wrapper fails.
bool g_tableInstalled = false;
// Set once the constructor ends and cleared first in the destructor, so InstallTableForTesting
// only swaps the table of a live binding.
std::atomic<CTessaroAccelerationModule*> g_instance{nullptr};

}  // namespace

// The function-local static is built once, even with concurrent first callers, so a failed load is
// never retried; it is destroyed at process exit, which runs PLOVCleanup.
CTessaroAccelerationModule* CTessaroAccelerationModule::GetInstance() {
  static CTessaroAccelerationModule module;
  return &module;
}

CTessaroAccelerationModule::CTessaroAccelerationModule() {
  {
    std::lock_guard<std::mutex> guard(g_seamLock);
    // An installed test table replaces loading entirely: no library, no startup, no log file
    // set-up.
    if (g_tableInstalled) {
      m_pTable = g_installedTable;
      g_instance = this;
      return;
    }
  }
  // Load runs after the lock is released because it takes g_seamLock itself and std::mutex is not
  // recursive.
  Load();
  // Set even when Load failed, so a later InstallTableForTesting can still hand this binding a
  // table.
  g_instance = this;
}

void CTessaroAccelerationModule::Load() {
  const engine_trace::Site site{kClass, u"CTessaroAccelerationModule"};
  // The path is copied under the lock so the load itself runs unlocked.
  std::u16string path;
  {
    std::lock_guard<std::mutex> guard(g_seamLock);
    path = g_libraryPath;
  }
  // An empty seam path means the library file in the program's own folder.
  platform::ModuleHandle module = path.empty()
                                      ? platform::LoadModuleFromProgramFolder(kLibraryFileName)
                                      : platform::LoadModule(path);
  // Every early return below leaves m_pTable null, which is what makes each later wrapper fail
  // with 1114.
  if (module == nullptr) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"Loading kvDll.plov.dll was failed (%d).", platform::GetLastError());
    return;
  }
  auto build = platform::GetModuleFunction<decltype(&PLOVBuildModule)>(module, "PLOVBuildModule");
  if (build == nullptr) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"Taking a function to build the module of kvDll.plov.dll was failed (%d).",
                       platform::GetLastError());
    return;
  }
  PLOVHelperModule* table = build(module);
  if (table == nullptr) {
    engine_trace::Line(engine_trace::kError, site, __LINE__,
                       u"Building the module of kvDll.plov.dll was failed (%d).",
                       platform::GetLastError());
    return;
  }
  auto startup = PLOVModuleFunction<decltype(&PLOVStartup)>(table, PLOVSlotStartup);
  // A missing startup slot is treated the same as a startup that returned false.
  if (startup == nullptr || !startup()) {
    // The library never unloads itself: the table goes back to it, then the
    // library is unloaded here.
    auto release =
        platform::GetModuleFunction<decltype(&PLOVFreeLibrary)>(module, "PLOVFreeLibrary");
    // Without the release function neither the table nor the library is given back; only a warning
    // is logged.
    if (release != nullptr) {
      release(table);
      platform::FreeModule(module);
    } else {
      engine_trace::Line(engine_trace::kWarning, site, __LINE__,
                         u"Taking a function to free kvDll.plov.dll was failed (%d).",
                         platform::GetLastError());
    }
    return;
  }
  // The table is stored only after a successful startup, so a non-null m_pTable means a started
  // library.
  m_pTable = table;
  auto version = PLOVModuleFunction<decltype(&PLOVGetVersion)>(table, PLOVSlotGetVersion);
  auto build_number =
      PLOVModuleFunction<decltype(&PLOVGetBuildNumber)>(table, PLOVSlotGetBuildNumber);
  auto short_name =
      PLOVModuleFunction<decltype(&PLOVGetProductShortName)>(table, PLOVSlotGetProductShortName);
  engine_trace::Line(engine_trace::kInfo, site, __LINE__, u"%s.%u(%s)", version(), build_number(),
                     short_name());
  // The table is passed in and the slot is read directly, because this runs inside the
  // construction of GetInstance's static and may not go through GetInstance.
  SetUpLibraryLogFile(table);
}

CTessaroAccelerationModule::~CTessaroAccelerationModule() {
  // Cleared before cleanup so that a concurrent InstallTableForTesting no longer reaches this
  // object.
  g_instance = nullptr;
  // This is the same started-table test as Slot's. The slot is called directly because Cleanup
  // would go back through GetInstance while its static is being destroyed.
  if (m_pTable != nullptr && m_pTable->slots[PLOVSlotModule] != nullptr) {
    PLOVModuleFunction<decltype(&PLOVCleanup)>(m_pTable, PLOVSlotCleanup)();
  }
}

void CTessaroAccelerationModule::SetUpLibraryLogFile(PLOVHelperModule* table) {
  const engine_trace::Site site{kClass, u"SetUpLibraryLogFile"};
  if (table == nullptr) return;
  const std::u16string folder = platform::UserLogFolderW();
  // An empty log folder skips the set-up silently, with no trace line.
  if (folder.empty()) return;
  // The combined length is checked before joining; a path that is too long skips the set-up with
  // only an info line.
  if (!KelvaneUtility::VerifyMaxPathCatS3(folder, kLogFileName)) {
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"A log file path for acceleration module is too long.");
    return;
  }
  // For example, a 12-unit folder joined with '/' and the 8-unit file name gives a 21-unit path.
  const std::u16string path = folder + u"/" + std::u16string(kLogFileName);
  auto set = PLOVModuleFunction<decltype(&PLOVSetOption)>(table, PLOVSlotSetOption);
  // A null target sets the process defaults; the length is the count of char16_t units without the
  // terminator, not a byte count.
  if (!set(nullptr, kLogFileOption, path.c_str(), static_cast<uint32_t>(path.size()))) {
    engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                       u"A log file for acceleration module is failed to set up (%s, %d).", path,
                       platform::GetLastError());
    return;
  }
  engine_trace::Line(engine_trace::kInfo, site, __LINE__,
                     u"A log file for acceleration module is set up (%s).", path);
}

// Linear lookup over four pairs: level 2 gives 4 with the name WARN, while level 7 matches nothing
// and comes back as 7 with an empty name.
uint32_t CTessaroAccelerationModule::LibraryLogLevel(uint32_t level, std::u16string_view* name) {
  struct Mapping {
    uint32_t program;
    uint32_t library;
    std::u16string_view name;
  };
  static constexpr Mapping kLevels[] = {
      {4, 2, u"DEBUG"}, {3, 3, u"INFO"}, {2, 4, u"WARN"}, {1, 5, u"ERR"}};
  for (const Mapping& m : kLevels) {
    if (m.program == level) {
      if (name != nullptr) *name = m.name;
      return m.library;
    }
  }
  if (name != nullptr) *name = std::u16string_view();
  return level;
}

void CTessaroAccelerationModule::SetUpLibraryLogLevel(uint32_t level) {
  // Without a table, only the last error is set: nothing is sent and nothing is logged.
  if (m_pTable == nullptr) {
    platform::SetLastError(platform::ERROR_DLL_INIT_FAILED);
    return;
  }
  std::u16string_view name;
  const uint32_t threshold = LibraryLogLevel(level, &name);
  // The threshold is passed by address with its size of four bytes; the trace line below is
  // written whatever SetOption returns.
  SetOption(nullptr, kLogLevelOption, &threshold, sizeof threshold);
  engine_trace::Line(engine_trace::kInfo, {kClass, u"SetUpLibraryLogLevel"}, __LINE__,
                     u"A log level for acceleration module is set up (%u, %s).", threshold, name);
}

// Only Load reads this path, and Load runs once, so the path counts only when set before the first
// GetInstance.
void CTessaroAccelerationModule::SetLibraryPathForTesting(std::u16string_view absolutePath) {
  std::lock_guard<std::mutex> guard(g_seamLock);
  g_libraryPath = absolutePath;
}

// With no binding yet, the table is only stored for the constructor to pick up. With a binding,
// that binding's own table is swapped and returned, not the previously installed one. Neither
// table is released.
PLOVHelperModule* CTessaroAccelerationModule::InstallTableForTesting(PLOVHelperModule* table) {
  std::lock_guard<std::mutex> guard(g_seamLock);
  PLOVHelperModule* previous = g_installedTable;
  g_installedTable = table;
  g_tableInstalled = true;
  if (CTessaroAccelerationModule* module = g_instance) {
    previous = module->m_pTable;
    module->m_pTable = table;
  }
  return previous;
}

template <typename Fn>
Fn CTessaroAccelerationModule::Slot(int slot) {
  // Going through GetInstance means that the first wrapper call anywhere triggers the load.
  PLOVHelperModule* table = GetInstance()->m_pTable;
  if (table == nullptr || table->slots[PLOVSlotModule] == nullptr) {
    platform::SetLastError(platform::ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  // A single slot may still be empty in a table whose module slot is set; that case also sets
  // 1114.
  Fn fn = PLOVModuleFunction<Fn>(table, slot);
  if (fn == nullptr) platform::SetLastError(platform::ERROR_DLL_INIT_FAILED);
  return fn;
}

// Each wrapper: the slot's function, or the failure value with 1114 set.
#define TESSARO_PLOV_CALL(Name, failure, ...)            \
  auto fn = Slot<decltype(&PLOV##Name)>(PLOVSlot##Name); \
  return fn != nullptr ? fn(__VA_ARGS__) : failure

// Failure values follow the return type: null for text, 0 for numbers, FALSE for BOOL and
// INVALID_HANDLE_VALUE for handle-returning calls.
const char16_t* CTessaroAccelerationModule::GetVersion() { TESSARO_PLOV_CALL(GetVersion, nullptr); }

uint32_t CTessaroAccelerationModule::GetBuildNumber() { TESSARO_PLOV_CALL(GetBuildNumber, 0u); }

const char16_t* CTessaroAccelerationModule::GetProductShortName() {
  TESSARO_PLOV_CALL(GetProductShortName, nullptr);
}

BOOL CTessaroAccelerationModule::Startup() { TESSARO_PLOV_CALL(Startup, FALSE); }

// Having no result, a Cleanup without a library is visible only through the last error.
void CTessaroAccelerationModule::Cleanup() {
  auto fn = Slot<decltype(&PLOVCleanup)>(PLOVSlotCleanup);
  if (fn != nullptr) fn();
}

// Unlike CreateNextFile, which returns BOOL, this reports failure as INVALID_HANDLE_VALUE.
HANDLE CTessaroAccelerationModule::CreateFile(const char16_t* url, uint32_t desiredAccess,
                                              uint32_t shareMode, void* securityAttributes,
                                              uint32_t creationDisposition,
                                              uint32_t flagsAndAttributes, HANDLE templateFile,
                                              HANDLE options) {
  TESSARO_PLOV_CALL(CreateFile, INVALID_HANDLE_VALUE, url, desiredAccess, shareMode,
                    securityAttributes, creationDisposition, flagsAndAttributes, templateFile,
                    options);
}

BOOL CTessaroAccelerationModule::WriteFile(HANDLE file, const void* buffer, uint32_t bytesToWrite,
                                           uint32_t* bytesWritten, void* overlapped) {
  TESSARO_PLOV_CALL(WriteFile, FALSE, file, buffer, bytesToWrite, bytesWritten, overlapped);
}

BOOL CTessaroAccelerationModule::CloseHandle(HANDLE file) {
  TESSARO_PLOV_CALL(CloseHandle, FALSE, file);
}

BOOL CTessaroAccelerationModule::ShutdownHandle(HANDLE file, int32_t code, const char16_t* text,
                                                int32_t wait) {
  TESSARO_PLOV_CALL(ShutdownHandle, FALSE, file, code, text, wait);
}

BOOL CTessaroAccelerationModule::QueryShutdownState(HANDLE file, uint32_t informationType,
                                                    void* buffer, uint32_t* length) {
  TESSARO_PLOV_CALL(QueryShutdownState, FALSE, file, informationType, buffer, length);
}

BOOL CTessaroAccelerationModule::CreateNextFile(HANDLE previous, const char16_t* url,
                                                uint32_t desiredAccess, uint32_t shareMode,
                                                void* securityAttributes,
                                                uint32_t creationDisposition,
                                                uint32_t flagsAndAttributes, HANDLE templateFile,
                                                HANDLE options) {
  TESSARO_PLOV_CALL(CreateNextFile, FALSE, previous, url, desiredAccess, shareMode,
                    securityAttributes, creationDisposition, flagsAndAttributes, templateFile,
                    options);
}

BOOL CTessaroAccelerationModule::SendMessage(HANDLE file, HANDLE child, const char16_t* text,
                                             uint32_t length, uint32_t value, BOOL flag) {
  TESSARO_PLOV_CALL(SendMessage, FALSE, file, child, text, length, value, flag);
}

BOOL CTessaroAccelerationModule::QueryFileName(HANDLE file, HANDLE child, char16_t** name) {
  TESSARO_PLOV_CALL(QueryFileName, FALSE, file, child, name);
}

// On failure the wrapper writes nothing to accepted or children; the caller's values stay as they
// were.
HANDLE CTessaroAccelerationModule::CreateFilesGather(
    uint32_t count, const char16_t* const* urls, uint32_t desiredAccess, uint32_t shareMode,
    void* securityAttributes, uint32_t creationDisposition, uint32_t flagsAndAttributes,
    HANDLE templateFile, uint32_t* accepted, HANDLE* children, HANDLE options) {
  TESSARO_PLOV_CALL(CreateFilesGather, INVALID_HANDLE_VALUE, count, urls, desiredAccess, shareMode,
                    securityAttributes, creationDisposition, flagsAndAttributes, templateFile,
                    accepted, children, options);
}

BOOL CTessaroAccelerationModule::CreateNextFilesGather(
    HANDLE previous, uint32_t count, const char16_t* const* urls, uint32_t desiredAccess,
    uint32_t shareMode, void* securityAttributes, uint32_t creationDisposition,
    uint32_t flagsAndAttributes, HANDLE templateFile, uint32_t* accepted, HANDLE* children,
    HANDLE options) {
  TESSARO_PLOV_CALL(CreateNextFilesGather, FALSE, previous, count, urls, desiredAccess, shareMode,
                    securityAttributes, creationDisposition, flagsAndAttributes, templateFile,
                    accepted, children, options);
}

BOOL CTessaroAccelerationModule::WriteFilesGather(HANDLE handle, HANDLE child, const void* buffer,
                                                  uint32_t bytesToWrite, uint32_t* bytesWritten,
                                                  void* overlapped) {
  TESSARO_PLOV_CALL(WriteFilesGather, FALSE, handle, child, buffer, bytesToWrite, bytesWritten,
                    overlapped);
}

BOOL CTessaroAccelerationModule::EndFilesGather(HANDLE handle, HANDLE* child, BOOL abandon) {
  TESSARO_PLOV_CALL(EndFilesGather, FALSE, handle, child, abandon);
}

BOOL CTessaroAccelerationModule::QueryGatherStatus(HANDLE handle, HANDLE child, uint32_t* status) {
  TESSARO_PLOV_CALL(QueryGatherStatus, FALSE, handle, child, status);
}

// Only the library fills findData; on the wrapper's own failure it is left untouched.
HANDLE CTessaroAccelerationModule::FindFirstFileScatter(const char16_t* url, PLOVFindData* findData,
                                                        HANDLE options) {
  TESSARO_PLOV_CALL(FindFirstFileScatter, INVALID_HANDLE_VALUE, url, findData, options);
}

BOOL CTessaroAccelerationModule::FindNextFirstFileScatter(HANDLE previous, const char16_t* url,
                                                          PLOVFindData* findData, HANDLE options) {
  TESSARO_PLOV_CALL(FindNextFirstFileScatter, FALSE, previous, url, findData, options);
}

BOOL CTessaroAccelerationModule::FindNextFileScatter(HANDLE find, PLOVFindData* findData) {
  TESSARO_PLOV_CALL(FindNextFileScatter, FALSE, find, findData);
}

HANDLE CTessaroAccelerationModule::CreateFindFileScatter(HANDLE find) {
  TESSARO_PLOV_CALL(CreateFindFileScatter, INVALID_HANDLE_VALUE, find);
}

BOOL CTessaroAccelerationModule::ReadFilesScatter(HANDLE handle, HANDLE child, void* buffer,
                                                  uint32_t bytesToRead, uint32_t* bytesRead,
                                                  void* overlapped) {
  TESSARO_PLOV_CALL(ReadFilesScatter, FALSE, handle, child, buffer, bytesToRead, bytesRead,
                    overlapped);
}

BOOL CTessaroAccelerationModule::SetOption(HANDLE target, uint32_t optionId, const void* value,
                                           uint32_t length) {
  TESSARO_PLOV_CALL(SetOption, FALSE, target, optionId, value, length);
}

HANDLE CTessaroAccelerationModule::DuplicateOptions() {
  TESSARO_PLOV_CALL(DuplicateOptions, INVALID_HANDLE_VALUE);
}

// Without a library the handle is simply dropped, and only the last error records that.
void CTessaroAccelerationModule::DisposeOptions(HANDLE options) {
  auto fn = Slot<decltype(&PLOVDisposeOptions)>(PLOVSlotDisposeOptions);
  if (fn != nullptr) fn(options);
}

#undef TESSARO_PLOV_CALL
