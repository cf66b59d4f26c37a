// scripts/check-hardening.sh on a folder of installed files: a file that
// names a folder given after the bin folder (where it was built) fails the
// check and is named; a folder no file names is not reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/scripts/run_script.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using scripttest::Result;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

TEST(CheckHardening, AFileNamingTheFolderItWasBuiltInFails) {
  // The test build's program names its sources by their full path (its debug
  // information and the executors' trace locations).
  const fs::path installed = testenv::MakeDir("installed");
  fs::create_symlink(testenv::BinDir() / "TessaroQox", installed / "TessaroQox");
  const fs::path link = testenv::MakeDir("links") / "source";
  fs::create_directory_symlink(TESSARO_SOURCE_DIR, link);
  const std::string named = std::string("TessaroQox names the folder it was built in, ");
  struct Case {
    const char* name;
    std::string folder;
  } const cases[] = {
      {"as it is", TESSARO_SOURCE_DIR},
      {"with a slash at its end", std::string(TESSARO_SOURCE_DIR) + "/"},
      {"through a link", link.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r =
        scripttest::RunScript("check-hardening.sh", Quoted(installed) + " " + Quoted(c.folder));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(named + TESSARO_SOURCE_DIR), std::string::npos) << r.output;
  }
  const Result other = scripttest::RunScript(
      "check-hardening.sh", Quoted(installed) + " " + Quoted(testenv::MakeDir("elsewhere")));
  EXPECT_EQ(other.output.find("names the folder"), std::string::npos) << other.output;
}

}  // namespace
