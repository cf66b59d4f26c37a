#pragma once
// The program's binding to the acceleration library kvDll.plov: one object
// per process, made at the first use. It loads the library by absolute path
// from the program's folder (never through a search path), builds its module
// table, starts it once, points the library's log at "plov.log" in the log
// folder, and calls PLOVCleanup when the process ends. A failed load, build
// or start is logged once and never retried: every later call then fails with
// ERROR_DLL_INIT_FAILED (1114). After a failed start the table is freed with
// PLOVFreeLibrary and the library unloaded (it never unloads itself).
//
// Every call reaches the library through the typed wrappers below, which
// apply that rule. The library shares the platform library with the program,
// so platform::GetLastError after a failed call is the library's reason.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "plov/plov_api.h"

class CTessaroAccelerationModule {
 public:
  static constexpr std::u16string_view kLibraryFileName = u"kvDll.plov.so";
  static constexpr std::u16string_view kLogFileName = u"plov.log";
  static constexpr uint32_t kLogFileOption = PLOVOptionLogFile;    // 36
  static constexpr uint32_t kLogLevelOption = PLOVOptionLogLevel;  // 38

  // The process's binding, loading and starting the library at the first call.
  static CTessaroAccelerationModule* GetInstance();
  // Calls PLOVCleanup when the library was started.
  virtual ~CTessaroAccelerationModule();
  CTessaroAccelerationModule(const CTessaroAccelerationModule&) = delete;
  CTessaroAccelerationModule& operator=(const CTessaroAccelerationModule&) = delete;

  // The started library's table; null without one.
  PLOVHelperModule* GetTable() const { return m_pTable; }

  // Sets option 36 on the process defaults: the library log file.
  static void SetUpLibraryLogFile(PLOVHelperModule* table);
  // Sets option 38 on the process defaults from the program's log level:
  // 4 (DEBUG) -> 2, 3 (INFO) -> 3, 2 (WRN) -> 4, 1 (ERROR) -> 5; any other
  // value unchanged. Without a table only sets the last error (1114).
  void SetUpLibraryLogLevel(uint32_t level);
  // The library's threshold for a program log level, and its name (empty
  // for an unmapped level).
  static uint32_t LibraryLogLevel(uint32_t level, std::u16string_view* name = nullptr);

  // --- test seams (before the first GetInstance) ---------------------------------
  // Loads this absolute path instead of the program folder's library.
  static void SetLibraryPathForTesting(std::u16string_view absolutePath);
  // Uses this table as the started library's, without loading anything; it
  // may also replace the table of a binding already made. Returns the
  // previous table.
  static PLOVHelperModule* InstallTableForTesting(PLOVHelperModule* table);

  // --- the slots the engine calls -------------------------------------------------
  static const char16_t* GetVersion();
  static uint32_t GetBuildNumber();
  static const char16_t* GetProductShortName();
  static BOOL Startup();
  static void Cleanup();
  static HANDLE CreateFile(const char16_t* url, uint32_t desiredAccess, uint32_t shareMode,
                           void* securityAttributes, uint32_t creationDisposition,
                           uint32_t flagsAndAttributes, HANDLE templateFile, HANDLE options);
  static BOOL WriteFile(HANDLE file, const void* buffer, uint32_t bytesToWrite,
                        uint32_t* bytesWritten, void* overlapped);
  static BOOL CloseHandle(HANDLE file);
  static BOOL ShutdownHandle(HANDLE file, int32_t code, const char16_t* text, int32_t wait);
  static BOOL QueryShutdownState(HANDLE file, uint32_t informationType, void* buffer,
                                 uint32_t* length);
  static BOOL CreateNextFile(HANDLE previous, const char16_t* url, uint32_t desiredAccess,
                             uint32_t shareMode, void* securityAttributes,
                             uint32_t creationDisposition, uint32_t flagsAndAttributes,
                             HANDLE templateFile, HANDLE options);
  static BOOL SendMessage(HANDLE file, HANDLE child, const char16_t* text, uint32_t length,
                          uint32_t value, BOOL flag);
  static BOOL QueryFileName(HANDLE file, HANDLE child, char16_t** name);
  static HANDLE CreateFilesGather(uint32_t count, const char16_t* const* urls,
                                  uint32_t desiredAccess, uint32_t shareMode,
                                  void* securityAttributes, uint32_t creationDisposition,
                                  uint32_t flagsAndAttributes, HANDLE templateFile,
                                  uint32_t* accepted, HANDLE* children, HANDLE options);
  static BOOL CreateNextFilesGather(HANDLE previous, uint32_t count, const char16_t* const* urls,
                                    uint32_t desiredAccess, uint32_t shareMode,
                                    void* securityAttributes, uint32_t creationDisposition,
                                    uint32_t flagsAndAttributes, HANDLE templateFile,
                                    uint32_t* accepted, HANDLE* children, HANDLE options);
  static BOOL WriteFilesGather(HANDLE handle, HANDLE child, const void* buffer,
                               uint32_t bytesToWrite, uint32_t* bytesWritten, void* overlapped);
  static BOOL EndFilesGather(HANDLE handle, HANDLE* child, BOOL abandon);
  static BOOL QueryGatherStatus(HANDLE handle, HANDLE child, uint32_t* status);
  static HANDLE FindFirstFileScatter(const char16_t* url, PLOVFindData* findData, HANDLE options);
  static BOOL FindNextFirstFileScatter(HANDLE previous, const char16_t* url, PLOVFindData* findData,
                                       HANDLE options);
  static BOOL FindNextFileScatter(HANDLE find, PLOVFindData* findData);
  static HANDLE CreateFindFileScatter(HANDLE find);
  static BOOL ReadFilesScatter(HANDLE handle, HANDLE child, void* buffer, uint32_t bytesToRead,
                               uint32_t* bytesRead, void* overlapped);
  static BOOL SetOption(HANDLE target, uint32_t optionId, const void* value, uint32_t length);
  static HANDLE DuplicateOptions();
  static void DisposeOptions(HANDLE options);

 private:
  CTessaroAccelerationModule();
  void Load();

  // The call rule: the slot's function of the started table, or null with
  // the last error 1114.
  template <typename Fn>
  static Fn Slot(int slot);

  PLOVHelperModule* m_pTable = nullptr;
};
