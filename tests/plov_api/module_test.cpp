// The module table of the built library: every slot holds the export of its
// name, a library without one of the exports gives no table, and the two
// release functions free the table without unloading the library.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/dynlib.h"
#include "platform/error.h"
#include "plov/plov_api.h"
#include "plov_api/plov_module.h"
#include "support/test_env.h"

namespace {

using plovtest::LibraryPath;

// The function slots in table order.
const char* const kSlotNames[] = {
    "PLOVGetVersion",
    "PLOVGetBuildNumber",
    "PLOVGetProductName",
    "PLOVGetProductShortName",
    "PLOVStartup",
    "PLOVCleanup",
    "PLOVCreateFile",
    "PLOVReadFile",
    "PLOVWriteFile",
    "PLOVGetFileSize",
    "PLOVGetFileSizeEx",
    "PLOVSetFilePointer",
    "PLOVSetFilePointerEx",
    "PLOVCloseHandle",
    "PLOVShutdownHandle",
    "PLOVQueryShutdownState",
    "PLOVCreateNextFile",
    "PLOVSendMessage",
    "PLOVRecvMessage",
    "PLOVQueryFileName",
    "PLOVCreateFilesGather",
    "PLOVCreateNextFilesGather",
    "PLOVWriteFilesGather",
    "PLOVEndFilesGather",
    "PLOVQueryGatherStatus",
    "PLOVCreateFilesScatter",
    "PLOVCreateNextFilesScatter",
    "PLOVFindFirstFileScatter",
    "PLOVFindNextFirstFileScatter",
    "PLOVFindNextFileScatter",
    "PLOVCreateFindFileScatter",
    "PLOVReadFilesScatter",
    "PLOVQueryScatterStatus",
    "PLOVGetFileSizeScatter",
    "PLOVGetFileSizeScatterEx",
    "PLOVSetOption",
    "PLOVQueryOption",
    "PLOVDuplicateOptions",
    "PLOVDisposeOptions",
    "PLOVQueryStatistics",
};
static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == PLOVModuleSlotCount - 1);

TEST(PlovModuleTable, EverySlotIsTheExportOfItsName) {
  plovtest::PlovModule lib;
  ASSERT_TRUE(lib.Load()) << platform::GetLastError();
  PLOVHelperModule* table = lib.table();
  EXPECT_EQ(table->slots[PLOVSlotModule], lib.module());
  for (int slot = 1; slot < PLOVModuleSlotCount; ++slot) {
    SCOPED_TRACE(kSlotNames[slot - 1]);
    void* expected = platform::GetModuleSymbol(lib.module(), kSlotNames[slot - 1]);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(table->slots[slot], expected);
  }
  // Slots the callers index by number.
  EXPECT_EQ(table->slots[36], platform::GetModuleSymbol(lib.module(), "PLOVSetOption"));
  EXPECT_EQ(table->slots[5], platform::GetModuleSymbol(lib.module(), "PLOVStartup"));
  EXPECT_EQ(table->slots[6], platform::GetModuleSymbol(lib.module(), "PLOVCleanup"));
  EXPECT_EQ(std::u16string(lib.GetVersion()), u"3.0.0b");

  // Freeing the table leaves the library loaded: its functions still run.
  auto freeLibrary =
      platform::GetModuleFunction<decltype(&PLOVFreeLibrary)>(lib.module(), "PLOVFreeLibrary");
  auto version =
      platform::GetModuleFunction<decltype(&PLOVGetVersion)>(lib.module(), "PLOVGetVersion");
  EXPECT_TRUE(freeLibrary(table));
  EXPECT_EQ(std::u16string(version()), u"3.0.0b");
  EXPECT_TRUE(platform::FreeModule(lib.module()));
}

// Sends a standard stream into a file while alive.
class Capture {
 public:
  Capture(int fd, const std::filesystem::path& file) : fd_(fd), saved_(dup(fd)) {
    const int to = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(to, fd_);
    close(to);
  }
  ~Capture() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// A library never writes into its host's standard output: the start-up
// banner and the log lines written without a log file go to standard error.
TEST(PlovModuleTable, ConsoleLinesGoToStandardErrorOnly) {
  plovtest::PlovModule lib;
  ASSERT_TRUE(lib.Load()) << platform::GetLastError();
  const auto dir = testenv::MakeDir("console");
  {
    fflush(stdout);
    fflush(stderr);
    Capture out(STDOUT_FILENO, dir / "out");
    Capture err(STDERR_FILENO, dir / "err");
    ASSERT_TRUE(lib.Startup());
    // A refused handle writes its lines at WARN and ERR, above the
    // console's threshold.
    EXPECT_FALSE(lib.CloseHandle(INVALID_HANDLE_VALUE));
    lib.Cleanup();
    fflush(stdout);
    fflush(stderr);
  }
  EXPECT_EQ(testenv::ReadFile(dir / "out"), "");
  const std::string err = testenv::ReadFile(dir / "err");
  EXPECT_NE(err.find("File I/O Zelter Client over HTTP ver.3.0.0b (PLOVC.3.0.0b.44)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("PLOV[FE02]:The input handle is invalid."), std::string::npos) << err;
  EXPECT_TRUE(lib.FreeTable());
}

TEST(PlovModuleTable, NoTableWithoutAModuleOrWithAnExportMissing) {
  void* module = platform::LoadModule(LibraryPath("kvDll.plov.so"));
  ASSERT_NE(module, nullptr);
  auto build = platform::GetModuleFunction<decltype(&PLOVBuildModule)>(module, "PLOVBuildModule");
  ASSERT_NE(build, nullptr);

  platform::SetLastError(4242);
  EXPECT_EQ(build(nullptr), nullptr);
  EXPECT_EQ(platform::GetLastError(), 4242u) << "the last error stays as it was";

  // The first and the last name fetched are missing in turn; the table
  // built so far must not leak (the leak checker watches).
  for (const char* stub :
       {"plov_stub_without_PLOVCleanup.so", "plov_stub_without_PLOVWriteFilesGather.so"}) {
    SCOPED_TRACE(stub);
    void* other = platform::LoadModule(LibraryPath(stub));
    ASSERT_NE(other, nullptr) << platform::GetLastError();
    platform::SetLastError(0);
    EXPECT_EQ(build(other), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_DLL_INIT_FAILED);
    platform::FreeModule(other);
  }
  // The library's own module still gives a table afterwards.
  PLOVHelperModule* own = build(module);
  ASSERT_NE(own, nullptr);
  auto freeLibrary =
      platform::GetModuleFunction<decltype(&PLOVFreeLibrary)>(module, "PLOVFreeLibrary");
  EXPECT_TRUE(freeLibrary(own));
  platform::FreeModule(module);
}

TEST(PlovModuleTable, ReleaseFunctionsRefuseAMissingTable) {
  void* module = platform::LoadModule(LibraryPath("kvDll.plov.so"));
  ASSERT_NE(module, nullptr);
  auto freeLibrary =
      platform::GetModuleFunction<decltype(&PLOVFreeLibrary)>(module, "PLOVFreeLibrary");
  auto freeAndExit = platform::GetModuleFunction<decltype(&PLOVFreeLibraryAndExitThread)>(
      module, "PLOVFreeLibraryAndExitThread");
  ASSERT_TRUE(freeLibrary && freeAndExit);
  EXPECT_FALSE(freeLibrary(nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  platform::SetLastError(0);
  EXPECT_FALSE(freeAndExit(nullptr, 3));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  platform::FreeModule(module);
}

struct ExitRun {
  void* module;
  std::atomic<bool> returned{false};
};

void* FreeTableAndExit(void* arg) {
  auto* run = static_cast<ExitRun*>(arg);
  auto build =
      platform::GetModuleFunction<decltype(&PLOVBuildModule)>(run->module, "PLOVBuildModule");
  auto freeAndExit = platform::GetModuleFunction<decltype(&PLOVFreeLibraryAndExitThread)>(
      run->module, "PLOVFreeLibraryAndExitThread");
  PLOVHelperModule* table = build(run->module);
  if (!table) return reinterpret_cast<void*>(uintptr_t(1));
  freeAndExit(table, 77);
  run->returned = true;  // never reached
  return nullptr;
}

TEST(PlovModuleTable, FreeAndExitEndsTheThreadWithItsCodeAndKeepsTheLibrary) {
  ExitRun run;
  run.module = platform::LoadModule(LibraryPath("kvDll.plov.so"));
  ASSERT_NE(run.module, nullptr);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, FreeTableAndExit, &run), 0);
  void* result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(result), 77u);
  EXPECT_FALSE(run.returned.load());
  auto version =
      platform::GetModuleFunction<decltype(&PLOVGetVersion)>(run.module, "PLOVGetVersion");
  EXPECT_EQ(std::u16string(version()), u"3.0.0b");
  platform::FreeModule(run.module);
}

}  // namespace
