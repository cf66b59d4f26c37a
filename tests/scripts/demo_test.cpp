// The demo (scripts/demo.sh, README command one) on the build's own folder:
// it must pass there as it does on the installed programs, and a failure
// must end it with a non-zero status that names the step.

#include <gtest/gtest.h>

#include <string>

#include "tests/scripts/run_script.h"
#include "tests/support/test_env.h"

namespace {

using scripttest::Result;

// Runs the demo off any display (the programs then run offscreen).
Result RunDemo(const std::string& bin, const std::string& work) {
  return scripttest::RunScript("demo.sh", "--bin '" + bin + "' --work '" + work + "' --timeout 150",
                               "env -u DISPLAY -u WAYLAND_DISPLAY ");
}

TEST(Demo, DownloadsTheSampleAndUploadsTheRegisteredTree) {
  // The demo's fixed session value and the development secret must never
  // reach the programs' logs (below the demo's folder, in this test's tree).
  testenv::RegisterSecret("demo session value", std::string_view("ZGVtb3Nlc3Npb24wMDAx"));
  testenv::RegisterSecretSlices("signature secret", testenv::DevelopmentSecret());
  const auto work = testenv::Root() / "demo";
  const Result r = RunDemo(testenv::BinDir().string(), work.string());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("demo: downloaded 6 files ("), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("MiB/s"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("demo: passed"), std::string::npos) << r.output;
}

TEST(Demo, AFailureNamesItsStep) {
  const auto empty = testenv::MakeDir("no-programs");
  const Result missing = RunDemo(empty.string(), (testenv::Root() / "demo").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("demo: step 0 (preparation) failed: "), std::string::npos)
      << missing.output;
  EXPECT_NE(missing.output.find("TessaroQox is missing"), std::string::npos) << missing.output;

  // A folder the demo did not make is never wiped.
  const auto foreign = testenv::MakeDir("foreign");
  testenv::WriteFile(foreign / "keep.txt", "keep");
  const Result kept = RunDemo(testenv::BinDir().string(), foreign.string());
  EXPECT_EQ(kept.status, 1);
  EXPECT_NE(kept.output.find("was not made by the demo"), std::string::npos) << kept.output;
  EXPECT_EQ(testenv::ReadFile(foreign / "keep.txt"), "keep");
}

}  // namespace
