// The programs' sinks of the Pex log table: each slot writes into the
// process's log at its level.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/kvLog.h"
#include "pex/PexLogSinks.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

// The text after the thread ids of each CR LF terminated line.
std::vector<std::string> Entries(const std::string& text) {
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    entries.push_back(line.substr(line.find("  ") + 2));
    start = end + 2;
  }
  return entries;
}

TEST(PexSinks, WriteAtTheirLevels) {
  const auto dir = testenv::MakeDir("log");
  auto log = std::make_unique<CkvLog>(platform::Utf8ToUtf16(dir.string()));
  CkvLog::SetCurrent(log.get());
  log->SetLevel(4);
  InstallPexLogSinks();
  const PexLogTable* table = PexGetLogTable();
  ASSERT_EQ(table, &kPexLogSinkTable);
  const char* expected[] = {"DEBUG", "DEBUG", "DEBUG", "INFO", "WRN",
                            "ERROR", "ERROR", "ERROR", "ERROR"};
  for (size_t slot = 0; slot < kPexLogTableSize; ++slot) {
    table->entries[slot](u"CTessaroPexCommand", u"dump", static_cast<int>(slot), u"slot text");
  }
  PexLogDebug(u"CTessaroPexExchanger", u"Run", 42, u"status %u", 200u);
  PexInstallLogTable(nullptr);
  CkvLog::SetCurrent(nullptr);
  log.reset();
  const auto entries = Entries(testenv::ReadFile(dir / "TessaroQOX.log"));
  ASSERT_EQ(entries.size(), kPexLogTableSize + 1);
  for (size_t slot = 0; slot < kPexLogTableSize; ++slot) {
    EXPECT_EQ(entries[slot], std::string(expected[slot]) + " CTessaroPexCommand dump " +
                                 std::to_string(slot) + " slot text");
  }
  EXPECT_EQ(entries.back(), "DEBUG CTessaroPexExchanger Run 42 status 200");
}

TEST(PexSinks, DoNothingWithoutALog) {
  CkvLog::SetCurrent(nullptr);
  PexLogSinkError(u"C", u"M", 1, u"nothing");
  PexLogSinkDebug(nullptr, nullptr, 1, nullptr);
}

}  // namespace
