/*
 * Checks that the last error is held per thread and that errno values map to error numbers, with
 * an unknown errno such as 12345 giving ERROR_GEN_FAILURE.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using namespace platform;

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_BAD_ARGUMENTS);
  uint32_t seen = 1;
  // The new thread sees 0, and its own set does not reach the main thread.
  std::thread t([&] {
    seen = GetLastError();
    SetLastError(ERROR_INTERNET_TIMEOUT);
  });
  t.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST(LastError, ErrnoTable) {
  struct Row {
    int err;
    uint32_t win32;
  } rows[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},
      {ENOSPC, ERROR_DISK_FULL},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {12345, ERROR_GEN_FAILURE},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Win32FromErrno(r.err), r.win32) << "errno " << r.err;
  }
  // FailFromErrno returns false and leaves the mapped number as the last error.
  EXPECT_FALSE(FailFromErrno(ENOENT));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
