#pragma once
// Loads the built kvDll.plov.so by absolute path and takes its module
// table, as the transfer manager does; calls go through the table.

#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib.h"
#include "plov/plov_api.h"
#include "support/test_env.h"

namespace plovtest {

inline std::string LibraryPath(const std::string& name) {
  return (testenv::BinDir() / name).string();
}

class PlovModule {
 public:
  // Loads the library and builds its table; the test fails when either
  // does not work. The library stays loaded for the process: threads it
  // ended may still be finishing their last lines in it.
  bool Load() {
    module_ = platform::LoadModule(LibraryPath("kvDll.plov.so"));
    if (!module_) return false;
    auto build =
        platform::GetModuleFunction<decltype(&PLOVBuildModule)>(module_, "PLOVBuildModule");
    if (!build) return false;
    table_ = build(module_);
    return table_ != nullptr;
  }

  // Gives the table back; the library stays loaded.
  bool FreeTable() {
    auto release =
        platform::GetModuleFunction<decltype(&PLOVFreeLibrary)>(module_, "PLOVFreeLibrary");
    bool ok = table_ && release && release(table_);
    table_ = nullptr;
    return ok;
  }

  void* module() const { return module_; }
  PLOVHelperModule* table() const { return table_; }

  template <typename Fn>
  Fn Get(int slot) const {
    return PLOVModuleFunction<Fn>(table_, slot);
  }

  // The table's functions by name.
#define PLOV_TABLE_CALL(name)                                \
  template <typename... A>                                   \
  auto name(A... a) const {                                  \
    return Get<decltype(&PLOV##name)>(PLOVSlot##name)(a...); \
  }
  PLOV_TABLE_CALL(Startup)
  PLOV_TABLE_CALL(Cleanup)
  PLOV_TABLE_CALL(GetVersion)
  PLOV_TABLE_CALL(CreateFile)
  PLOV_TABLE_CALL(CreateNextFile)
  PLOV_TABLE_CALL(ReadFile)
  PLOV_TABLE_CALL(WriteFile)
  PLOV_TABLE_CALL(GetFileSize)
  PLOV_TABLE_CALL(GetFileSizeEx)
  PLOV_TABLE_CALL(SetFilePointer)
  PLOV_TABLE_CALL(SetFilePointerEx)
  PLOV_TABLE_CALL(CloseHandle)
  PLOV_TABLE_CALL(ShutdownHandle)
  PLOV_TABLE_CALL(QueryShutdownState)
  PLOV_TABLE_CALL(SendMessage)
  PLOV_TABLE_CALL(RecvMessage)
  PLOV_TABLE_CALL(QueryFileName)
  PLOV_TABLE_CALL(SetOption)
  PLOV_TABLE_CALL(QueryOption)
  PLOV_TABLE_CALL(QueryStatistics)
#undef PLOV_TABLE_CALL

 private:
  void* module_ = nullptr;
  PLOVHelperModule* table_ = nullptr;
};

}  // namespace plovtest
