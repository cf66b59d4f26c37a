// Test entry point: every test process gets its own temporary tree and never
// touches the real home, runtime, settings or state folders.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace testenv {
void SetRoot(const std::filesystem::path& p);
bool WriteDevelopmentSettings();
void InstallSecretScan();
}  // namespace testenv

int main(int argc, char** argv) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessaro-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return 2;
  }
  std::filesystem::path root(tmpl);
  const char* subdirs[] = {"home", "tmp", "run", "config", "state"};
  for (const char* d : subdirs) {
    std::filesystem::create_directories(root / d);
    chmod((root / d).c_str(), 0700);
  }
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  testenv::SetRoot(root);
  // The programs' installed settings carry no signature secret; tests, and
  // the peers they start, read the development one from the user's file.
  if (!testenv::WriteDevelopmentSettings()) {
    fprintf(stderr, "cannot write the development settings\n");
    return 2;
  }

  testing::InitGoogleTest(&argc, argv);
  testenv::InstallSecretScan();
  int rc = RUN_ALL_TESTS();

  if (!getenv("TESSARO_KEEP_TEST_TREE")) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
