/*
 * Checks run-time loading of a shared library. The program folder must be the test binary's
 * folder, and a library loaded from there must share the host's per-thread last-error value. Each
 * failed load or symbol lookup must leave its own error number. Tests get the library through
 * Loaded, which frees it when the test ends.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "platform/error.h"
#include "tests/support/test_env.h"

using namespace platform;

namespace {

using SetFn = void (*)(uint32_t);
using GetFn = uint32_t (*)();

// Loads the test library on construction. The destructor calls FreeModule only when the load gave
// a handle, so a failed load leaves null for the test to assert on.
struct Loaded {
  ModuleHandle module = LoadModuleFromProgramFolder(u"tessaro_testlib.so");
  ~Loaded() {
    if (module) FreeModule(module);
  }
};

}  // namespace

TEST(DynLib, ProgramFolderHoldsTheTestProgram) {
  EXPECT_EQ(ProgramFolder(), testenv::BinDir().string());
  EXPECT_EQ(ProgramFolderW(), testenv::BinDir().u16string());
}

TEST(DynLib, HostAndLibraryShareOneLastErrorPerThread) {
  Loaded lib;
  // Streaming the last error into the message shows why the load failed.
  ASSERT_NE(lib.module, nullptr) << GetLastError();
  auto set = GetModuleFunction<SetFn>(lib.module, "TestLibSetLastError");
  auto get = GetModuleFunction<GetFn>(lib.module, "TestLibGetLastError");
  ASSERT_NE(set, nullptr);
  ASSERT_NE(get, nullptr);

  // One value is seen from both sides: the library reads what the host set, and the host reads
  // what the library set.
  SetLastError(ERROR_INTERNET_TIMEOUT);
  EXPECT_EQ(get(), ERROR_INTERNET_TIMEOUT);
  set(ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);

  uint32_t seenByLib = 1, seenByHost = 1;
  std::thread t([&] {
    seenByLib = get();
    set(ERROR_BAD_ARGUMENTS);
    seenByHost = GetLastError();
  });
  t.join();
  // A new thread starts at zero as the library sees it, and its own set stays on that thread, so
  // the main thread still holds ERROR_DLL_INIT_FAILED.
  EXPECT_EQ(seenByLib, 0u);
  EXPECT_EQ(seenByHost, ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(get(), ERROR_DLL_INIT_FAILED);
}

TEST(DynLib, FailuresCarryTheirErrorNumbers) {
  Loaded lib;
  ASSERT_NE(lib.module, nullptr);
  EXPECT_EQ(GetModuleSymbol(lib.module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

  const auto dir = testenv::MakeDir("dyn");
  testenv::WriteFile(dir / "fake.so", "this is not a library");
  struct Row {
    std::string path;
    uint32_t error;
  } rows[] = {
      {(dir / "missing.so").string(), ERROR_MOD_NOT_FOUND},
      {(dir / "fake.so").string(), ERROR_BAD_EXE_FORMAT},
      {dir.string(), ERROR_MOD_NOT_FOUND},
      {"tessaro_testlib.so", ERROR_INVALID_PARAMETER},  // never a search
      {"./tessaro_testlib.so", ERROR_INVALID_PARAMETER},
      {"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& r : rows) {
    // Clearing the last error first shows that each load sets its number itself. Bare names, ./
    // names and an empty string are refused outright with ERROR_INVALID_PARAMETER, and a directory
    // counts as a missing module.
    SetLastError(0);
    EXPECT_EQ(LoadModule(r.path), nullptr) << r.path;
    EXPECT_EQ(GetLastError(), r.error) << r.path;
  }
  EXPECT_EQ(LoadModuleFromProgramFolder(u"no_such_lib.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadModuleFromProgramFolder(u"../bin/tessaro_testlib.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(FreeModule(nullptr));
  EXPECT_EQ(GetModuleSymbol(nullptr, "x"), nullptr);
}
