/*
 * Tests the Pex log helpers, which format their text and hand it to one slot of the installed log
 * table. Nothing is written when no table is installed, when the slot is null, or when the
 * formatted text is empty. Each Sink<Slot> records its own slot number with every call in g_lines.
 * The fixture clears that list before each test and uninstalls the table after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pex/PexLog.h"

namespace {

// One recorded sink call. The slot field comes from the template argument of the Sink that
// received it, not from the caller.
struct Line {
  int slot;
  std::u16string cls, method, text;
  int line;
};
std::vector<Line> g_lines;

// One instantiation per table index, so a record shows which entry was called.
template <int Slot>
void Sink(const char16_t* cls, const char16_t* method, int line, const char16_t* text) {
  g_lines.push_back({Slot, cls, method, text, line});
}

// A table with every slot set, so a line written to the wrong slot shows.
PexLogTable FullTable() {
  return PexLogTable{
      {Sink<0>, Sink<1>, Sink<2>, Sink<3>, Sink<4>, Sink<5>, Sink<6>, Sink<7>, Sink<8>}};
}

}  // namespace

class PexLogTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  // Each test installs a table that is local to it, so the table must be uninstalled before that
  // table goes out of scope.
  void TearDown() override { PexInstallLogTable(nullptr); }
};

TEST_F(PexLogTest, EachHelperWritesThroughItsSlot) {
  PexLogTable table = FullTable();
  PexInstallLogTable(&table);
  PexLogDebug(u"C", u"m", 10, u"d %d", 1);
  PexLogInfo(u"C", u"m", 11, u"i %ls", std::u16string(u"x"));
  PexLogWarning(u"C", u"m", 12, u"A status code of a response on parameter exchanger is %u.", 404u);
  ASSERT_EQ(g_lines.size(), 3u);
  // Debug lines go to slot 2, Info to 3 and Warning to 4. The line number passes through
  // unchanged, and "%ls" accepts a std::u16string argument.
  EXPECT_EQ(g_lines[0].slot, 2);
  EXPECT_EQ(g_lines[0].text, u"d 1");
  EXPECT_EQ(g_lines[0].line, 10);
  EXPECT_EQ(g_lines[1].slot, 3);
  EXPECT_EQ(g_lines[1].text, u"i x");
  EXPECT_EQ(g_lines[2].slot, 4);
  EXPECT_EQ(g_lines[2].text, u"A status code of a response on parameter exchanger is 404.");
  EXPECT_EQ(g_lines[2].cls, u"C");
  EXPECT_EQ(g_lines[2].method, u"m");
}

TEST_F(PexLogTest, NoTableWritesNothing) {
  PexLogDebug(u"C", u"m", 1, u"%ls", u"x");
  PexLogInfo(u"C", u"m", 1, u"%ls", u"x");
  // With no table installed, looking up any slot gives null.
  EXPECT_EQ(PexLogEntry(kPexLogSlotDebug), nullptr);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(PexLogTest, NullDebugSlotSkipsOnlyDebug) {
  PexLogTable table = FullTable();
  // This clears the debug slot only. The Info call must still reach slot 3.
  table.entries[2] = nullptr;
  PexInstallLogTable(&table);
  PexLogDebug(u"C", u"m", 1, u"%ls", u"w");
  PexLogInfo(u"C", u"m", 1, u"%ls", u"w");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].slot, 3);
}

TEST_F(PexLogTest, EmptyTextIsNotWritten) {
  PexLogTable table = FullTable();
  PexInstallLogTable(&table);
  // An empty formatted result and an empty format string are both dropped before any sink is
  // called.
  PexLogDebug(u"C", u"m", 1, u"%ls", std::u16string());
  PexLogInfo(u"C", u"m", 1, u"");
  EXPECT_TRUE(g_lines.empty());
}
