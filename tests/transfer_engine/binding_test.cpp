// The binding to the acceleration library: loading by absolute path, the
// failures that leave the process without the library (logged once, never
// retried), the call rule, the library log's file and level, the parameter
// record, and the real library with its banner. Each case runs in its own
// process, so each gets a fresh binding.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "platform/dynlib.h"
#include "platform/error.h"
#include "platform/userdirs.h"
#include "testing/plovfake/plov_fake.h"
#include "transfer/engine/CTessaroAccelerationModule.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"

namespace {

using enginetest::EngineEnvironment;
using enginetest::Wide;
using Module = CTessaroAccelerationModule;

std::string BinPath(const std::string& name) { return (testenv::BinDir() / name).string(); }

bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Every call through the binding fails with 1114.
void ExpectCallsFailWith1114() {
  platform::SetLastError(0);
  EXPECT_FALSE(Module::CloseHandle(reinterpret_cast<HANDLE>(1)));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DLL_INIT_FAILED);
  platform::SetLastError(0);
  EXPECT_EQ(Module::CreateFile(u"plov://h/x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr,
                               nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DLL_INIT_FAILED);
  EXPECT_EQ(Module::GetVersion(), nullptr);
  uint32_t length = 4;
  uint32_t value = 0;
  EXPECT_FALSE(Module::QueryShutdownState(nullptr, PLOVResetByRemote, &value, &length));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DLL_INIT_FAILED);
  platform::SetLastError(0);
  Module::GetInstance()->SetUpLibraryLogLevel(4);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DLL_INIT_FAILED);
}

class BindingFailureTest : public ::testing::TestWithParam<const char*> {
 protected:
  EngineEnvironment env;
};

// A library that cannot be used is tried once; the process goes on without it.
TEST_P(BindingFailureTest, IsLoggedOnceAndNeverRetried) {
  const std::string name = GetParam();
  const std::string path = BinPath(name);
  const std::string notes = (testenv::Root() / "broken.log").string();
  setenv("TESSARO_BROKEN_PLOV_LOG", notes.c_str(), 1);
  Module::SetLibraryPathForTesting(Wide(path));

  EXPECT_EQ(Module::GetInstance()->GetTable(), nullptr);
  EXPECT_EQ(Module::GetInstance(), Module::GetInstance());
  ExpectCallsFailWith1114();

  const std::string log = env.LogText();
  const struct {
    const char* library;
    const char* line;
  } expected[] = {
      {"missing_plov.so", "Loading kvDll.plov.dll was failed (126)."},
      {"broken_plov_no_build.so",
       "Taking a function to build the module of kvDll.plov.dll was failed (127)."},
      {"broken_plov_null_table.so", "Building the module of kvDll.plov.dll was failed (1114)."},
  };
  for (const auto& e : expected) {
    if (name == e.library) {
      EXPECT_EQ(env.CountInLog(e.line), 1) << log;
    }
  }
  if (name == "broken_plov_startup_false.so") {
    // The table went back to the library once, then the library was unloaded.
    EXPECT_EQ(testenv::ReadFile(notes), "startup\nfree\n");
    EXPECT_FALSE(IsLoaded(path));
  } else if (name != "missing_plov.so") {
    EXPECT_TRUE(IsLoaded(path));  // nothing loaded before the table is released
  }
  // One line for a failed load, build or start without its release function;
  // a start that failed and was released is only seen through the calls.
  EXPECT_EQ(env.CountInLog("was failed ("), name == "broken_plov_startup_false.so" ? 0 : 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Libraries, BindingFailureTest,
                         ::testing::Values("missing_plov.so", "broken_plov_no_build.so",
                                           "broken_plov_null_table.so",
                                           "broken_plov_startup_false.so"));

TEST(Binding, TheRealLibraryLoadsFromTheProgramFolderWithItsBanner) {
  EngineEnvironment env;
  // The library's banner goes to standard error, never into our output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Module* module = Module::GetInstance();
  const std::string banner = testing::internal::GetCapturedStderr();
  const std::string output = testing::internal::GetCapturedStdout();
  ASSERT_NE(module->GetTable(), nullptr);
  EXPECT_NE(banner.find("ver.3.0.0b (PLOVC.3.0.0b.44)"), std::string::npos) << banner;
  EXPECT_EQ(output.find("PLOVC"), std::string::npos) << output;
  EXPECT_EQ(env.CountInLog("3.0.0b.44(PLOVC)"), 1);
  EXPECT_EQ(std::u16string(Module::GetVersion()), u"3.0.0b");
  const std::string logFile = platform::UserLogFolder() + "/plov.log";
  EXPECT_EQ(env.CountInLog("A log file for acceleration module is set up (" + logFile + ")."), 1);
  // The library answers through the table; its reason arrives as our last
  // error.
  EXPECT_FALSE(Module::CloseHandle(reinterpret_cast<HANDLE>(0x10)));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
}

TEST(Binding, ATableWithoutAModuleHandleFollowsTheCallRule) {
  PLOVHelperModule empty{};
  Module::InstallTableForTesting(&empty);
  ExpectCallsFailWith1114();
  Module::InstallTableForTesting(nullptr);
}

TEST(Binding, TheLogFileAndLevelGoToTheProcessDefaults) {
  EngineEnvironment env;
  plovfake::FakeModule& fake = plovfake::FakeModule::Instance();
  Module::InstallTableForTesting(fake.Table());
  Module::SetUpLibraryLogFile(fake.Table());
  EXPECT_EQ(fake.DefaultOptionText(PLOVOptionLogFile), platform::UserLogFolderW() + u"/plov.log");

  struct Case {
    uint32_t level;
    uint32_t threshold;
    const char* name;
  } const cases[] = {{4, 2, "DEBUG"}, {3, 3, "INFO"}, {2, 4, "WARN"},
                     {1, 5, "ERR"},   {7, 7, ""},     {0, 0, ""}};
  for (const Case& c : cases) {
    Module::GetInstance()->SetUpLibraryLogLevel(c.level);
    EXPECT_EQ(fake.DefaultOptionU32(PLOVOptionLogLevel), c.threshold) << c.level;
    EXPECT_EQ(env.CountInLog("A log level for acceleration module is set up (" +
                             std::to_string(c.threshold) + ", " + c.name + ")."),
              1)
        << c.level;
  }
}

TEST(Binding, ATooLongLogPathIsNotSet) {
  EngineEnvironment env;
  const std::string deep = (testenv::Root() / std::string(240, 'd')).string();
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  setenv("TMPDIR", deep.c_str(), 1);
  plovfake::FakeModule& fake = plovfake::FakeModule::Instance();
  Module::SetUpLibraryLogFile(fake.Table());
  EXPECT_FALSE(fake.DefaultOptionText(PLOVOptionLogFile).has_value());
  EXPECT_EQ(env.CountInLog("A log file path for acceleration module is too long."), 1);
}

TEST(AccelerationParameters, ValuesWidenWithoutLosingBits) {
  EngineEnvironment env;
  struct Case {
    uint32_t qos;
    uint32_t threshold;
    uint64_t qos64;
    uint64_t threshold64;
  } const cases[] = {
      {0xFFFFFFFFu, 0xFFFFFFFFu, UINT64_MAX, UINT64_MAX},
      {5, 10, 5000, 10240},
      {0, 0, 0, 0},
      {4294967u, 4194304u, 4294967000ull, 4294967296ull},
      {0xFFFFFFFEu, 0xFFFFFFFEu, 0xFFFFFFFEull * 1000, 0xFFFFFFFEull * 1024},
  };
  for (const Case& c : cases) {
    CTessaroAccelerationParameters p(262144, 300, 360, 8388608, 1, c.qos, c.qos, c.threshold, 3);
    EXPECT_EQ(p.QoSLimitReq, c.qos64) << c.qos;
    EXPECT_EQ(p.QosGuaranteeReq, c.qos64) << c.qos;
    EXPECT_EQ(p.GSThreshold, c.threshold64) << c.threshold;
    EXPECT_EQ(p.DivSize, 262144u);
    EXPECT_EQ(p.ConTimeoutSec, 300u);
    EXPECT_EQ(p.HdlTimeoutSec, 360u);
    EXPECT_EQ(p.MaxBufCapacity, 8388608u);
    EXPECT_EQ(p.FlowCtrl, 1u);
    EXPECT_EQ(p.LogLevel, 3u);
  }
  const int32_t notSet = -1;  // as the settings hold it
  CTessaroAccelerationParameters p(1, 2, 3, 4, static_cast<uint32_t>(notSet),
                                   static_cast<uint32_t>(notSet), 5, 6, 4);
  EXPECT_EQ(env.CountInLog("Acceleration parameters are loaded (DivSize=1, ConTimeoutSec=2, "
                           "HdlTimeoutSec=3, MaxBufCapacity=4, FlowCtrl=4294967295, "
                           "QoSLimitReq=18446744073709551615, QosGuaranteeReq=5000, "
                           "GSThreshold=6144, LogLevel=4)."),
            1);
}

}  // namespace
