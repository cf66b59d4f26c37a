/*
 * Checks the text formatters for byte sizes, thousands and SI values, and the file-name checker's
 * result codes for length, characters and listed names. It also covers the comma tokenizer and how
 * an error entry derives its folder. Each group is a table of inputs and expected results run in
 * one loop, printing the input on failure. The length checks change the process-wide maximum path
 * length and set it back to the default at the end, so later checks see the usual limits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "common/kvStrUtil.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

// Converts to UTF-8 so gtest can print the value on a failed expectation.
std::string Narrow(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

std::u16string Wide(const std::filesystem::path& p) { return platform::Utf8ToUtf16(p.string()); }

TEST(FormatByteSize, Examples) {
  // Sizes below 1024 are whole bytes. Above that, a unit shows at most three significant digits,
  // truncated, and a value that would reach 1000 of a unit moves to the next. So 1023999 bytes is
  // 999.99 KB and shows 999KB, while 1024000 is 1000 KB and shows 0.97MB. GB is the top unit, so
  // 2^40 bytes shows 1024GB.
  struct Row {
    uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0Byte"},
      {5, "5Byte"},
      {1023, "1023Byte"},
      {1024, "1.00KB"},
      {1126, "1.09KB"},  // truncated, not rounded
      {1536, "1.50KB"},
      {15360, "15.0KB"},
      {153600, "150KB"},
      {1023999, "999KB"},
      {1024000, "0.97MB"},
      {1048575, "1.00MB"},  // the %7.5f text rounds up
      {1048576, "1.00MB"},
      {1572864, "1.50MB"},
      {1048576000, "0.97GB"},
      {1610612736, "1.50GB"},
      {1099511627776ULL, "1024GB"},
      {UINT64_MAX, "17179869183GB"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Narrow(FormatByteSize(r.bytes)), r.text) << r.bytes;
  }
}

TEST(FormatThousands, Examples) {
  struct Row {
    uint64_t value;
    const char* text;
  } rows[] = {
      {0, "0"},
      {123, "123"},
      {1234, "1,234"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Narrow(FormatThousands(r.value)), r.text) << r.value;
  }
}

TEST(FormatSiValue, Examples) {
  // Units step by 1000, and a value above 800 of a unit moves to the next, so 800 stays 800 but
  // 801 becomes 0.80k. Unlike byte sizes, 999 rounds up to 1.00k. At the top unit P, UINT64_MAX is
  // about 18446.7 P and shows 18446P.
  struct Row {
    uint64_t value;
    const char* text;
  } rows[] = {
      {0, "0.00"},
      {5, "5.00"},
      {10, "10.0"},
      {800, "800"},
      {801, "0.80k"},
      {999, "1.00k"},
      {12345, "12.3k"},
      {800000, "800k"},
      {999999, "1.00M"},
      {123456789, "123M"},
      {1000000000, "1.00G"},
      {800000000000ULL, "800G"},
      {800000000001ULL, "0.80T"},
      {5000000000000ULL, "5.00T"},
      {800000000000000ULL, "800T"},
      {900000000000000ULL, "0.90P"},
      {123000000000000000ULL, "123P"},
      // The top unit keeps every digit before the point.
      {UINT64_MAX, "18446P"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Narrow(FormatSiValue(r.value)), r.text) << r.value;
  }
}

TEST(CheckFileName, LengthAndCharacters) {
  // At the default limits, a 233-unit file name passes and 234 gives 5; a folder name passes at
  // 255 and gives 5 at 256.
  const std::u16string file233(233, u'a');
  const std::u16string folder255(255, u'a');
  // As the rows show them, 0 means accepted, 2 a forbidden character and 5 too long. The length
  // check runs before the character scan, so the last row gives 5 and not 2.
  struct Row {
    std::u16string path;
    int isFile;
    int result;
  } rows[] = {
      {file233, 1, 0},
      {file233 + u"a", 1, 5},
      {folder255, 0, 0},
      {folder255 + u"a", 0, 5},
      {u"/data/a,b.txt", 1, 2},
      {u"/data/a&b.txt", 1, 2},
      {u"/data/a\uFF06b.txt", 1, 0},  // full-width ampersand
      {u"/data/a\\b.txt", 1, 2},      // a recipient cannot hold a backslash
      {u"/data/sub/b.txt", 1, 0},     // the separator itself is fine
      {u"/data/a*b", 0, 2},
      {u"/data/a%b", 0, 2},
      {u"/data/a<b", 0, 2},
      {u"/data/a>b", 0, 2},
      {u"/data/a\"b", 0, 2},
      {u"/data/a?b", 0, 2},
      {u"/data/a|b", 0, 2},
      {u"/data/\uFF71\uFF72.txt", 1, 0},  // half-width katakana is only noted
      {u"/data/\u65E5\u672C.txt", 1, 0},
      {file233.substr(0, 230) + u"a,b", 1, 2},  // within the limit, then the scan
      {file233 + u",", 1, 5},                   // the length test wins
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CkvStrUtil::CheckFileName(r.path, u".EXE,thumbs.db", r.isFile), r.result)
        << Narrow(r.path);
  }
}

// For existing files only, a listed extension gives 4 (.EXE matches x.exe regardless of case) and
// a listed whole name gives 3. List pieces are comma separated, with empty ones skipped and spaces
// kept. A folder, or a call with isFile 0, never gets either code.
TEST(CheckFileName, ForbiddenNamesAndExtensionsOfExistingFiles) {
  const auto dir = testenv::MakeDir("check");
  testenv::WriteFile(dir / "x.exe", "x");
  testenv::WriteFile(dir / "Thumbs.DB", "x");
  testenv::WriteFile(dir / "a&b.exe", "x");
  testenv::WriteFile(dir / "plain.txt", "x");
  testenv::WriteFile(dir / "noext", "x");
  std::filesystem::create_directories(dir / "y.exe");
  const std::u16string list = u".EXE,thumbs.db";
  struct Row {
    std::u16string path;
    std::u16string list;
    int isFile;
    int result;
  } rows[] = {
      {Wide(dir / "x.exe"), list, 1, 4},
      {Wide(dir / "Thumbs.DB"), list, 1, 3},
      {Wide(dir / "a&b.exe"), list, 1, 4},  // a match wins over a character
      {Wide(dir / "plain.txt"), list, 1, 0},
      {Wide(dir / "noext"), u"noext", 1, 3},
      {Wide(dir / "noext"), u".", 1, 0},
      {Wide(dir / "x.exe"), list, 0, 0},                 // not tested as a file
      {Wide(dir / "y.exe"), list, 1, 0},                 // a folder never gives 3 or 4
      {Wide(dir / "missing.exe"), list, 1, 0},           // only existing files
      {Wide(dir / "Thumbs.DB"), u",,thumbs.db,", 1, 3},  // empty pieces skipped
      {Wide(dir / "Thumbs.DB"), u" thumbs.db", 1, 0},    // pieces are not trimmed
      {Wide(dir / "x.exe"), u"", 1, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CkvStrUtil::CheckFileName(r.path, r.list, r.isFile), r.result)
        << Narrow(r.path) << " / " << Narrow(r.list);
  }
}

// With the maximum set to 100, files may be 3 units longer and folders 25 longer: 103 and 125
// pass, while 104 and 126 give 5.
TEST(CheckFileName, LimitsFollowTheMaximumPathLength) {
  CkvStrUtil::SetMaxPathLength(100);
  EXPECT_EQ(CkvStrUtil::CheckFileName(std::u16string(103, u'a'), u"", 1), 0);
  EXPECT_EQ(CkvStrUtil::CheckFileName(std::u16string(104, u'a'), u"", 1), 5);
  EXPECT_EQ(CkvStrUtil::CheckFileName(std::u16string(125, u'a'), u"", 0), 0);
  EXPECT_EQ(CkvStrUtil::CheckFileName(std::u16string(126, u'a'), u"", 0), 5);
  CkvStrUtil::SetMaxPathLength(CkvStrUtil::kDefaultMaxPathLength);
}

// A base passed to the call replaces the process-wide maximum for that call only. A base below 1
// uses 230, so 233 and 255 still pass, and INT_MAX allows 4000 units for both kinds.
TEST(CheckFileName, APerCallBaseLeavesTheProcessWideOneAlone) {
  struct Row {
    int base;
    size_t length;
    int isFile;
    int result;
  } const rows[] = {
      {100, 103, 1, 0}, {100, 104, 1, 5}, {100, 125, 0, 0},      {100, 126, 0, 5},
      {0, 233, 1, 0},   {0, 234, 1, 5},  // below 1: 230
      {-5, 255, 0, 0},  {-5, 256, 0, 5},  {INT_MAX, 4000, 1, 0}, {INT_MAX, 4000, 0, 0},
  };
  CkvStrUtil::SetMaxPathLength(50);
  for (const Row& r : rows) {
    EXPECT_EQ(CkvStrUtil::CheckFileName(std::u16string(r.length, u'a'), u"", r.isFile, r.base),
              r.result)
        << r.base << " " << r.length << " " << r.isFile;
  }
  // The explicit bases leave the set value of 50 in place, so a call without a base still refuses
  // 54 units (the file limit is 50 + 3 = 53).
  EXPECT_EQ(CkvStrUtil::MaxPathLength(), 50);
  EXPECT_EQ(CkvStrUtil::CheckFileName(std::u16string(54, u'a'), u"", 1), 5);
  CkvStrUtil::SetMaxPathLength(CkvStrUtil::kDefaultMaxPathLength);
}

// Only commas separate pieces. Leading, trailing and doubled commas yield nothing, and the space
// in b c stays inside its piece.
TEST(CxTokenizer, SkipsEmptyPieces) {
  CxTokenizer t(u",a,,b c,", u',');
  std::u16string piece;
  ASSERT_TRUE(t.Next(piece));
  EXPECT_EQ(piece, u"a");
  ASSERT_TRUE(t.Next(piece));
  EXPECT_EQ(piece, u"b c");
  EXPECT_FALSE(t.Next(piece));
}

// The folder is the path up to its last separator, unless that separator is the leading one or
// absent, in which case the whole path is kept. A trailing separator is dropped, so dir/ gives
// dir. The other fields keep the constructor's arguments, and the flag starts at 0.
TEST(CkvErrorFileEntry, FolderOfThePath) {
  struct Row {
    std::u16string path;
    std::u16string folder;
  } rows[] = {
      {u"/data/sub/a.txt", u"/data/sub"},
      {u"/a.txt", u"/a.txt"},  // only a leading separator
      {u"a.txt", u"a.txt"},
      {u"dir/", u"dir"},
  };
  for (const auto& r : rows) {
    CkvErrorFileEntry e(u"n", r.path, 4, -1);
    EXPECT_EQ(e.m_strFolder, r.folder) << Narrow(r.path);
    EXPECT_EQ(e.m_nFlag, 0);
    EXPECT_EQ(e.m_nReason, 4);
    EXPECT_EQ(e.m_llSize, -1);
    EXPECT_EQ(e.m_strName, u"n");
  }
}

}  // namespace
