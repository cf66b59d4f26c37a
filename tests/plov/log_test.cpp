// The library log: levels and tags, the line format, the log file, a
// replacement table, and secrets kept out of the lines.

#include "platform/text.h"
#include "plov/base/plov_log.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx.h"
#include "plov_fixture.h"
#include "tests/support/test_env.h"

namespace {

// Declares the module tag plov_test, which the logged lines below carry.
PLOV_MODULE(u"plov_test");

class LogTest : public PlovTest {
 protected:
  // Each test writes to its own plov.log in a fresh log directory, opened before any line is
  // logged.
  void SetUp() override {
    PlovTest::SetUp();
    path_ = (testenv::MakeDir("log") / "plov.log").string();
    ASSERT_TRUE(PLOVLogOpenFile(platform::Utf8ToUtf16(path_).c_str()));
  }
  std::string Read() { return testenv::ReadFile(path_); }
  // Emits one line of each kind: entry with argument 5, info, warn, print, error with a pointer,
  // and exit with value 1.
  void Lines() {
    PLOV_ENTER(u"%d", 5);
    PLOV_INFO(u"PLOV[0001]:info %s.", u"x");
    PLOV_WARN(u"PLOV[0002]:warn %u.", 7u);
    PLOV_PRINT(u"PLOV[0003]:print.");
    PLOV_ERR(u"PLOV[0004]:err 0x%p.", reinterpret_cast<void*>(0x1234));
    plov::log::ExitValue(kPlovModule, plov_fn_.c_str(), __LINE__, 1);
  }
  std::string path_;
};

TEST_F(LogTest, LevelsAndTags) {
  struct Case {
    // level decides which lines appear: at 4, warn, print and err pass while entry, exit and info
    // are dropped; at 1, entry, exit and info appear too; at 5, print and err pass but warn and
    // entry do not. The pointer 0x1234 is printed as 16 hex digits.
    uint32_t level;
    std::vector<std::string> present, absent;
  } cases[] = {
      {4,
       {":WARN :plov_test", "PLOV[0002]:warn 7.", ":plov_test", "PLOV[0003]:print.", ":ERR:"},
       {"ENTER", "EXIT", "PLOV[0001]"}},
      {1, {"ENTER:5", "EXIT :1", ":INFO:plov_test", "PLOV[0001]:info x."}, {}},
      {5, {"PLOV[0003]", "PLOV[0004]:err 0x0000000000001234."}, {"PLOV[0002]", "ENTER"}},
  };
  for (const auto& c : cases) {
    // The file is emptied and reopened for each case, so lines logged at an earlier level cannot
    // match.
    testenv::WriteFile(path_, "");
    ASSERT_TRUE(PLOVLogOpenFile(platform::Utf8ToUtf16(path_).c_str()));
    ASSERT_TRUE(PLOVLogSetLevel(c.level));
    Lines();
    std::string log = Read();
    for (const auto& p : c.present)
      EXPECT_NE(log.find(p), std::string::npos) << c.level << " " << p;
    for (const auto& a : c.absent) EXPECT_EQ(log.find(a), std::string::npos) << c.level << " " << a;
  }
}

TEST_F(LogTest, LineFormat) {
  // The fake tick 4242 opens the line, and the function field reads TestBody, the body the test
  // runs in.
  platform::SetFakeTickCount(4242);
  PLOV_FN();
  PLOV_WARN(u"PLOV[0009]:text.");
  std::string log = Read();
  // tick:thread:WARN :module Lline:function:text
  EXPECT_EQ(log.rfind("4242:", 0), 0u) << log;
  EXPECT_NE(log.find(":WARN :plov_testL"), std::string::npos) << log;
  EXPECT_NE(log.find(":TestBody:PLOV[0009]:text.\n"), std::string::npos) << log;
}

TEST_F(LogTest, LevelAboveEightIsRefused) {
  // A refused level leaves the level that was set before, 3.
  ASSERT_TRUE(PLOVLogSetLevel(3));
  EXPECT_FALSE(PLOVLogSetLevel(9));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  EXPECT_EQ(plov::log::Level(), 3u);
}

TEST_F(LogTest, FileInAMissingFolderFallsBackToTheConsole) {
  // After a failed open, the warn below never reaches the file opened earlier.
  EXPECT_FALSE(PLOVLogOpenFile(u"/nonexistent-folder/x/plov.log"));
  PLOV_FN();
  PLOV_WARN(u"PLOV[0005]:to the console.");
  EXPECT_EQ(Read().find("PLOV[0005]"), std::string::npos);
}

TEST_F(LogTest, FileIsAppended) {
  PLOV_FN();
  PLOV_WARN(u"PLOV[0006]:first.");
  // Reopening the same path keeps what is already there, so the first line stays ahead of the
  // second.
  ASSERT_TRUE(PLOVLogOpenFile(platform::Utf8ToUtf16(path_).c_str()));
  PLOV_WARN(u"PLOV[0007]:second.");
  std::string log = Read();
  EXPECT_LT(log.find("PLOV[0006]"), log.find("PLOV[0007]"));
}

// Counters bumped by the replacement table's entries.
int g_enterArgs = 0;
int g_warns = 0;
void CountEnterArgs(const char16_t*, const char16_t*, int, const char16_t*, ...) { ++g_enterArgs; }
void CountWarns(const char16_t*, const char16_t*, int, const char16_t*, ...) { ++g_warns; }

TEST_F(LogTest, ReplacementTableWithoutEnterGetsNoArguments) {
  g_enterArgs = g_warns = 0;
  // Only EnterArgs and Warn are filled in; the entry macro below never reaches EnterArgs, while
  // the warn reaches Warn once.
  PLOVLogTable t{};
  t.EnterArgs = CountEnterArgs;
  t.Warn = CountWarns;
  ASSERT_TRUE(plov::log::SetTable(&t));
  PLOV_ENTER(u"%d", 1);
  PLOV_WARN(u"PLOV[0008]:w.");
  EXPECT_EQ(g_enterArgs, 0);
  EXPECT_EQ(g_warns, 1);
  // Passing nullptr puts the library's own logging back.
  ASSERT_TRUE(plov::log::SetTable(nullptr));
}

TEST_F(LogTest, SecretsNeverReachTheLog) {
  // Level 0 lets every line through, so any secret would reach the file unless it is masked.
  ASSERT_TRUE(PLOVLogSetLevel(0));
  PLOVOptions* o = PLOVOptionsNew();
  ASSERT_TRUE(PLOVOptionsConstruct(o));
  const char16_t password[] = u"hunter2-proxy-pass";
  const char16_t session[] = u"SESSIONID0123456789abcdefghijklmnopqrstuvwxyzAB";
  ASSERT_TRUE(PLOVMakeString(password, PLOVStringLength(password), &o->proxyPassword));
  ASSERT_TRUE(PLOVMakeString(session, PLOVStringLength(session), &o->openText));
  PLOVContext* c = PLOVContextNew();
  ASSERT_TRUE(PLOVContextConstruct(c, o, nullptr));
  uint8_t key[32];
  memset(key, 'K', 32);
  ASSERT_TRUE(PLOVContextUpdateKey(key, c));
  PLOVContext* next = PLOVContextNew();
  ASSERT_TRUE(PLOVContextConstruct(next, o, c));
  PLOVContextDispose(next, 1);
  PLOVContextDispose(c, 1);
  PLOVOptionsDispose(o);
  std::string log = Read();
  EXPECT_NE(log.find("PLOV[3000]"), std::string::npos);
  EXPECT_NE(log.find("PLOV[3001]"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("SESSIONID"), std::string::npos);
  EXPECT_EQ(log.find("KKKKKKKK"), std::string::npos);
  // The 18-character password appears only as a mask with its length; neither the session string
  // nor the key of 'K' bytes appears.
  EXPECT_NE(log.find("***(len=18)"), std::string::npos);
}

}  // namespace
