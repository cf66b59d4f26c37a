/*
 * Tests CkvLog, the file logger, by making calls and then reading the log file back from disk.
 * Writing goes through the static Write, WillWrite, RotateIfTooLarge and the WriteLog and
 * WriteTrace helpers, which all act on the log last passed to CkvLog::SetCurrent. The fixture
 * makes a folder, opens a CkvLog on it and makes it current, and TearDown destroys it again. The
 * tests cover the line layout, line breaks, level filtering, how trace types map to levels, calls
 * made with no current log, a second writer on the same file, rotation into the backup file and
 * whole lines under concurrent writers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kvLog.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// CkvLog takes UTF-16 folder paths, so the path goes through UTF-8 and is converted.
std::u16string Wide(const fs::path& p) { return platform::Utf8ToUtf16(p.string()); }

// Splits a log file into its CR LF terminated lines (the CR LF removed).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    // A trailing piece with no CR LF is kept, with a marker appended, so a line comparison fails
    // visibly instead of dropping it: "a\r\nb" gives {"a", "b<unterminated>"}.
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<unterminated>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // Skips both characters of the CR LF.
    start = end + 2;
  }
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testenv::MakeDir("log");
    log_ = std::make_unique<CkvLog>(Wide(dir_));
    // Static writes go only to the current log, so the new log must be made current before any
    // test writes.
    CkvLog::SetCurrent(log_.get());
  }
  // The destructor also clears the current pointer (see NothingIsWrittenWithoutACurrentLog), so no
  // test is left writing to a destroyed log.
  void TearDown() override { log_.reset(); }

  // The file name used when the constructor is given only a folder.
  std::string Text() const { return testenv::ReadFile(dir_ / "TessaroQOX.log"); }

  fs::path dir_;
  std::unique_ptr<CkvLog> log_;
};

TEST_F(LogTest, LineFormat) {
  ASSERT_TRUE(log_->IsOpen());
  ASSERT_FALSE(log_->IsFailed());
  CkvLog::Write(CkvLog::kInfo, u"CKelvaneQoxApp", u"InitInstance", u"Starting \u65E5\u672C", 463);
  const std::string text = Text();
  // The layout is date, time with milliseconds, two numbers, two spaces, level name, class,
  // method, line number, then the text written as UTF-8; the escaped bytes are the UTF-8 form of
  // the two characters passed above.
  const std::regex line(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} (\\d+) (\\d+)  INFO CKelvaneQoxApp "
      "InitInstance 463 Starting \xE6\x97\xA5\xE6\x9C\xAC\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, line)) << text;
  // The first number is the process id and the second is the id of the writing thread.
  EXPECT_EQ(std::stoi(m[1]), static_cast<int>(::getpid()));
  EXPECT_EQ(std::stoi(m[2]), static_cast<int>(::gettid()));

  struct stat st;
  ASSERT_EQ(::stat((dir_ / "TessaroQOX.log").c_str(), &st), 0);
  // Only the owner may read and write the log file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, LineBreaksInsideTheTextBecomeCrLf) {
  CkvLog::Write(CkvLog::kError, u"C", u"M", u"a\nb\r\nc", 1);
  const std::string text = Text();
  // Each LF gets a CR put in front of it, even one that already follows a CR, so "\r\n" comes out
  // as "\r\r\n".
  EXPECT_NE(text.find(" 1 a\r\nb\r\r\nc\r\n"), std::string::npos) << text;
}

TEST_F(LogTest, LevelFiltering) {
  // Indexed by level; slot 0 stays empty because level 0 is never written.
  const char* names[] = {"", "ERROR", "WRN", "INFO", "DEBUG"};
  // Each configured level from 1 to 4 receives writes at levels 0 to 5, and only levels 1 to
  // configured pass, so 1+2+3+4 = 10 lines are expected; the line-number argument equals the level
  // so that it shows in the output.
  for (int configured = 1; configured <= 4; ++configured) {
    log_->SetLevel(configured);
    for (int level = 0; level <= 5; ++level) {
      CkvLog::Write(level, u"C", u"M", platform::Utf8ToUtf16("at" + std::to_string(configured)),
                    level);
    }
  }
  std::vector<std::string> expected;
  for (int configured = 1; configured <= 4; ++configured) {
    for (int level = 1; level <= configured; ++level) {
      expected.push_back(std::string(names[level]) + " C M " + std::to_string(level) + " at" +
                         std::to_string(configured));
    }
  }
  const auto lines = Lines(Text());
  ASSERT_EQ(lines.size(), expected.size()) << Text();
  for (size_t i = 0; i < lines.size(); ++i) {
    // Cutting after the double space drops the timestamp and the two ids.
    EXPECT_EQ(lines[i].substr(lines[i].find("  ") + 2), expected[i]);
  }
}

// The formatting callers ask WillWrite first: it must agree with what Write
// then does, for every configured level, and without a log.
TEST_F(LogTest, WillWriteAgreesWithWhatIsWritten) {
  for (int configured = 1; configured <= 4; ++configured) {
    log_->SetLevel(configured);
    for (int level = 0; level <= 5; ++level) {
      SCOPED_TRACE(std::to_string(configured) + "/" + std::to_string(level));
      const size_t before = Text().size();
      const bool will = CkvLog::WillWrite(level);
      WriteLog(level, u"C", u"M", level, u"%d", level);
      EXPECT_EQ(will, Text().size() > before);
      // Levels 0 and 5 are never written, whatever level is configured.
      EXPECT_EQ(will, level >= 1 && level <= configured);
    }
  }
  CkvLog::SetCurrent(nullptr);
  EXPECT_FALSE(CkvLog::WillWrite(CkvLog::kError));
}

TEST_F(LogTest, TraceTypesMapToLevels) {
  log_->SetLevel(4);
  struct Row {
    int traceType;
    const char* level;
  } rows[] = {
      {0, "DEBUG"},  {1, "DEBUG"},  {2, "DEBUG"},  {3, "DEBUG"}, {4, "INFO"},
      {5, "DEBUG"},  {6, "DEBUG"},  {7, "DEBUG"},  {8, "WRN"},   {9, "ERROR"},
      {16, "ERROR"}, {32, "ERROR"}, {-1, "DEBUG"},
  };
  for (const auto& r : rows) {
    WriteTrace(r.traceType, u"Cls", u"Meth", 7, u"%sRETURN:%d", u"", r.traceType);
  }
  const auto lines = Lines(Text());
  ASSERT_EQ(lines.size(), std::size(rows));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(
        lines[i].substr(lines[i].find("  ") + 2),
        std::string(rows[i].level) + " Cls Meth 7 RETURN:" + std::to_string(rows[i].traceType));
  }
}

TEST_F(LogTest, NothingIsWrittenWithoutACurrentLog) {
  CkvLog::SetCurrent(nullptr);
  CkvLog::Write(CkvLog::kError, u"C", u"M", u"dropped", 1);
  WriteTrace(16, u"C", u"M", 1, u"%s", u"dropped");
  CkvLog::RotateIfTooLarge();
  // The log opened in SetUp is not used, so its file stays empty, and rotation does nothing
  // either.
  EXPECT_EQ(Text(), "");
  CkvLog::SetCurrent(log_.get());
  log_.reset();  // the destructor clears the current pointer
  EXPECT_EQ(CkvLog::Current(), nullptr);
  // Writing after the current log is destroyed must simply do nothing.
  CkvLog::Write(CkvLog::kError, u"C", u"M", u"dropped", 1);
}

TEST_F(LogTest, ASecondWriterIsKeptOutUntilRotation) {
  CkvLog second(Wide(dir_));
  // While the fixture's log holds the file, a second log on the same folder fails.
  EXPECT_TRUE(second.IsFailed());
  log_->SetMaxKSize(0);
  // A maximum of 0 forces rotation, after which a new log on the folder opens without failing.
  CkvLog::RotateIfTooLarge();
  CkvLog third(Wide(dir_));
  EXPECT_FALSE(third.IsFailed());
}

TEST(Log, AMissingFolderFailsQuietly) {
  // The missing folder is not created; the log is failed and not open, and the write below is
  // dropped.
  CkvLog log(Wide(testenv::Root() / "no" / "such"));
  CkvLog::SetCurrent(&log);
  EXPECT_TRUE(log.IsFailed());
  EXPECT_FALSE(log.IsOpen());
  CkvLog::Write(CkvLog::kError, u"C", u"M", u"x", 1);
}

TEST(Log, ProgramFileNamesAndDefaultFolder) {
  const fs::path dir = testenv::MakeDir("names");
  CkvLog nyb(Wide(dir), CkvLog::kNybFileName);
  CkvLog::SetCurrent(&nyb);
  CkvLog::Write(CkvLog::kError, u"C", u"M", u"x", 1);
  EXPECT_NE(testenv::ReadFile(dir / "TessaroNYB.log"), "");
  // The backup path is the log file name with "_bak" appended.
  EXPECT_EQ(nyb.BackupPath(), Wide(dir / "TessaroNYB.log_bak"));

  const std::u16string folder = CkvLog::DefaultFolder();
  // The default folder lies under the test environment's root, and it is created with owner-only
  // access.
  EXPECT_EQ(folder, Wide(testenv::Root() / "tmp" / "_Tessaro"));
  struct stat st;
  ASSERT_EQ(::stat(platform::Utf16ToUtf8(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Rotation at start-up: a log of at least the maximum size (KiB) becomes the
// backup; one byte less stays.
TEST(LogRotation, Threshold) {
  // The limit in bytes is maxKSize * 1024: with 1, a 1024-byte log rotates and a 1023-byte one is
  // appended to; with 0, even an empty log rotates.
  struct Row {
    uint32_t maxKSize;
    size_t existing;
    bool rotated;
  } rows[] = {
      {1, 1024, true}, {1, 1023, false}, {2, 2048, true},     {2, 2047, false},
      {0, 0, true},    {0, 5, true},     {100, 102400, true}, {100, 102399, false},
  };
  for (const auto& r : rows) {
    const fs::path dir = testenv::MakeDir("rotate");
    testenv::WriteFile(dir / "TessaroQOX.log", std::string(r.existing, 'x'));
    testenv::WriteFile(dir / "TessaroQOX.log_bak", "old backup");
    {
      CkvLog log(Wide(dir));
      CkvLog::SetCurrent(&log);
      log.SetMaxKSize(r.maxKSize);
      CkvLog::RotateIfTooLarge();
      CkvLog::Write(CkvLog::kError, u"C", u"M", u"after", 1);
    }
    const std::string log = testenv::ReadFile(dir / "TessaroQOX.log");
    const std::string backup = testenv::ReadFile(dir / "TessaroQOX.log_bak");
    if (r.rotated) {
      // Rotation replaces the old backup with the existing log, and the new log then holds only
      // the "after" line.
      EXPECT_EQ(backup, std::string(r.existing, 'x')) << r.maxKSize << "/" << r.existing;
      EXPECT_EQ(Lines(log).size(), 1u);
    } else {
      EXPECT_EQ(backup, "old backup") << r.maxKSize << "/" << r.existing;
      EXPECT_EQ(log.substr(0, r.existing), std::string(r.existing, 'x'));
    }
    EXPECT_NE(log.find("after"), std::string::npos);
  }
}

TEST(LogRotation, ABackupThatCannotBeRemovedStopsTheRotation) {
  const fs::path dir = testenv::MakeDir("stuck");
  testenv::WriteFile(dir / "TessaroQOX.log", "kept\r\n");
  // A non-empty folder in the backup's place can be neither removed nor
  // replaced.
  testenv::WriteFile(dir / "TessaroQOX.log_bak" / "inside", "x");
  {
    CkvLog log(Wide(dir));
    CkvLog::SetCurrent(&log);
    log.SetMaxKSize(0);
    // The backup cannot be replaced, so the rotation stops, the log is left unchanged and the
    // folder stays where it is.
    CkvLog::RotateIfTooLarge();
    // The log stays closed: later lines are dropped, without harm.
    CkvLog::Write(CkvLog::kError, u"C", u"M", u"dropped", 1);
    CkvLog::RotateIfTooLarge();
  }
  EXPECT_EQ(testenv::ReadFile(dir / "TessaroQOX.log"), "kept\r\n");
  EXPECT_TRUE(fs::is_directory(dir / "TessaroQOX.log_bak"));
}

TEST_F(LogTest, EightThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread's text has its own letter and its own length, 100 + t, so a line mixed from
      // two writers would not match below.
      const std::u16string body(100 + t, static_cast<char16_t>(u'a' + t));
      for (int i = 0; i < kLines; ++i) {
        WriteTrace(4, u"T", u"Run", i, u"%d:%s", t, body);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(Text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex line(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\d+ \\d+  INFO T Run \\d+ "
      "(\\d):([a-h]+)");
  std::vector<int> counts(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    // The captured text must be exactly this thread's letter repeated 100 + t times, which proves
    // no line was split or merged.
    EXPECT_EQ(m[2].str(), std::string(100 + t, static_cast<char>('a' + t)));
    ++counts[t];
  }
  for (int c : counts) EXPECT_EQ(c, kLines);
}

}  // namespace
