/*
 * Checks the per-user folder lookups against an environment that the test support builds under one
 * root, where each folder is created with mode 0700. When the environment's folders are open to
 * others, or their variables are unset, the temp and runtime lookups fall back to per-uid folders
 * under /tmp. EnsurePrivateFolder tightens a folder that is ours but readable by others. It
 * refuses folders writable by others, links, files and paths with a missing parent. Failures are
 * reported through GetLastError.
 */
#include "platform/userdirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/error.h"
#include "tests/support/test_env.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link reports its own bits and not its target's; the mask keeps the setuid,
// setgid and sticky bits too, so a stray one fails a 0700 check, and 0xFFFF, which no expected
// mode matches, marks a path that can't be stat'ed.
unsigned Mode(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

}  // namespace

TEST(UserDirs, FoldersFollowTheEnvironment) {
  const fs::path root = testenv::Root();
  EXPECT_EQ(UserTempFolder(), (root / "tmp").string());
  EXPECT_EQ(UserLogFolder(), (root / "tmp" / "_Tessaro").string());
  EXPECT_EQ(UserLogFolderW(), (root / "tmp" / "_Tessaro").u16string());
  EXPECT_EQ(UserRuntimeFolder(), (root / "run" / "tessaro").string());
  EXPECT_EQ(UserConfigFolder(), (root / "config" / "Tessaro").string());
  for (const std::string& p : {UserLogFolder(), UserRuntimeFolder(), UserConfigFolder()}) {
    EXPECT_EQ(Mode(p), 0700u) << p;
  }
}

TEST(UserDirs, ConfigFallsBackToHome) {
  // With XDG_CONFIG_HOME gone the config folder is taken under .config in the home folder, which
  // the expected path places at home under the test root.
  unsetenv("XDG_CONFIG_HOME");
  const std::string expected = (testenv::Root() / "home" / ".config" / "Tessaro").string();
  EXPECT_EQ(UserConfigFolder(), expected);
  EXPECT_EQ(Mode(expected), 0700u);
}

// The fallbacks live in the system's temporary folder; the test removes
// what it created there.
TEST(UserDirs, FallbacksWhenTheEnvironmentIsNotPrivate) {
  // The fallback names carry the effective uid, e.g. uid 1000 gives /tmp/tessaro-1000 and
  // /tmp/tessaro-1000-run.
  const std::string uid = std::to_string(geteuid());
  const fs::path temp = "/tmp/tessaro-" + uid;
  const fs::path run = "/tmp/tessaro-" + uid + "-run";
  // Taken before the lookups run, so cleanup removes only folders this test created and leaves
  // ones an earlier session already had.
  const bool hadTemp = fs::exists(temp);
  const bool hadRun = fs::exists(run);

  const fs::path open = testenv::MakeDir("open");
  // A folder of mode 0755 given as both TMPDIR and XDG_RUNTIME_DIR makes both lookups turn to the
  // fallbacks.
  chmod(open.c_str(), 0755);
  setenv("TMPDIR", open.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
  EXPECT_EQ(UserTempFolder(), temp.string());
  EXPECT_EQ(UserRuntimeFolder(), run.string());
  EXPECT_EQ(Mode(temp.string()), 0700u);
  EXPECT_EQ(Mode(run.string()), 0700u);
  // With the variables unset, the same fallback folders come back.
  unsetenv("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(UserTempFolder(), temp.string());
  EXPECT_EQ(UserRuntimeFolder(), run.string());

  std::error_code ec;
  // The error_code form doesn't throw, and it fails on a non-empty folder, so such a folder stays
  // behind.
  if (!hadTemp) fs::remove(temp, ec);
  if (!hadRun) fs::remove(run, ec);
}

TEST(UserDirs, PrivateFolderChecks) {
  const fs::path dir = testenv::MakeDir("private");
  // Created 0700.
  EXPECT_TRUE(EnsurePrivateFolder((dir / "new").string()));
  EXPECT_EQ(Mode((dir / "new").string()), 0700u);
  // Ours but readable by others: closed again.
  fs::create_directory(dir / "readable");
  chmod((dir / "readable").c_str(), 0755);
  EXPECT_TRUE(EnsurePrivateFolder((dir / "readable").string()));
  EXPECT_EQ(Mode((dir / "readable").string()), 0700u);
  // Writable by others: refused, left as it is.
  fs::create_directory(dir / "writable");
  chmod((dir / "writable").c_str(), 0777);
  EXPECT_FALSE(EnsurePrivateFolder((dir / "writable").string()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A link to a private folder is refused, and so is a file.
  fs::create_symlink(dir / "new", dir / "link");
  EXPECT_FALSE(EnsurePrivateFolder((dir / "link").string()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  testenv::WriteFile(dir / "file", "");
  EXPECT_FALSE(EnsurePrivateFolder((dir / "file").string()));
  EXPECT_FALSE(EnsurePrivateFolder((dir / "missing" / "x").string()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(UserDirs, LogFolderThatIsALinkIsRefused) {
  const fs::path elsewhere = testenv::MakeDir("elsewhere");
  chmod(elsewhere.c_str(), 0700);
  // The log folder's own path is a link, even though its target is private; the lookup returns an
  // empty string with ERROR_ACCESS_DENIED instead of following it.
  fs::create_directory_symlink(elsewhere, testenv::Root() / "tmp" / "_Tessaro");
  EXPECT_EQ(UserLogFolder(), "");
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
