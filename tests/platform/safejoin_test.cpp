/*
 * Checks how a relative path from the wire is vetted and joined below a base folder. SafeJoin
 * returns a SafeName result and writes the joined path only on success, emptying it otherwise, and
 * it leaves the matching SafeNameError code as last error. SafeRelativePath yields the normalized
 * relative part on its own, CheckSingleName vets one file name, and SafeNameText gives each result
 * as text.
 */
#include "platform/safejoin.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

using namespace platform;

namespace {

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

}  // namespace

// Both separators are accepted and written as "/", and empty and "." parts are dropped. Any ".."
// part fails, even one that would stay inside the base, while names that merely contain dots pass.
// One leading separator is dropped, but two mean a share or root. A part that starts with a letter
// and a colon names a drive anywhere in the path, while "1:x" and "ab:c" pass.
TEST(SafeJoin, WirePathTable) {
  const std::u16string base = u"/home/u/dl";  // 10 units; joined adds "/"
  struct Row {
    std::u16string wire;
    SafeName reason;
    std::u16string joined;  // on success
  } rows[] = {
      {u"a.txt", SafeName::kOk, u"/home/u/dl/a.txt"},
      {u"a/b/c.txt", SafeName::kOk, u"/home/u/dl/a/b/c.txt"},
      {u"a\\b\\c.txt", SafeName::kOk, u"/home/u/dl/a/b/c.txt"},
      {u"a//b\\\\c", SafeName::kOk, u"/home/u/dl/a/b/c"},
      {u"./a/./b/.", SafeName::kOk, u"/home/u/dl/a/b"},
      {u"a/", SafeName::kOk, u"/home/u/dl/a"},
      {u"..a/b..", SafeName::kOk, u"/home/u/dl/..a/b.."},
      {u"...", SafeName::kOk, u"/home/u/dl/..."},
      {u"a b/\u65e5\u672c.txt", SafeName::kOk, u"/home/u/dl/a b/\u65e5\u672c.txt"},
      {u"..", SafeName::kParentRef, u""},
      {u"a/../../x", SafeName::kParentRef, u""},
      {u"a/..", SafeName::kParentRef, u""},
      {u"..\\x", SafeName::kParentRef, u""},
      {u"a\\..\\..\\x", SafeName::kParentRef, u""},
      // One leading separator: the rest is joined below the base.
      {u"/abs", SafeName::kOk, u"/home/u/dl/abs"},
      {u"\\abs\\x", SafeName::kOk, u"/home/u/dl/abs/x"},
      {u"/a/./b/", SafeName::kOk, u"/home/u/dl/a/b"},
      {u"/", SafeName::kEmpty, u""},
      {u"/..", SafeName::kParentRef, u""},
      {u"/a/../../x", SafeName::kParentRef, u""},
      {u"/C:\\x", SafeName::kAbsolute, u""},
      {u"\\C:x", SafeName::kAbsolute, u""},
      {std::u16string(u"/a\0", 3), SafeName::kNul, u""},
      // Two make a share or root form.
      {u"\\\\server\\share\\x", SafeName::kAbsolute, u""},
      {u"//server/x", SafeName::kAbsolute, u""},
      {u"/\\x", SafeName::kAbsolute, u""},
      {u"C:\\x", SafeName::kAbsolute, u""},
      {u"C:x", SafeName::kAbsolute, u""},
      {u"c:/x", SafeName::kAbsolute, u""},
      // A drive part further in names another root just as well.
      {u"a/C:x", SafeName::kAbsolute, u""},
      {u"evil/C:\\x", SafeName::kAbsolute, u""},
      {u"a\\z:", SafeName::kAbsolute, u""},
      {u"a/1:x/ab:c", SafeName::kOk, u"/home/u/dl/a/1:x/ab:c"},
      {std::u16string(u"a\0b", 3), SafeName::kNul, u""},
      {std::u16string(u"\0", 1), SafeName::kNul, u""},
      {u"", SafeName::kEmpty, u""},
      {u".", SafeName::kEmpty, u""},
      {u".//.", SafeName::kEmpty, u""},
      {u"//", SafeName::kAbsolute, u""},
      {u"./\\.", SafeName::kEmpty, u""},
      // The joined path must stay under 260 units: 10 + 1 + 248 = 259 fits.
      {Repeat(u'n', 248), SafeName::kOk, base + u"/" + Repeat(u'n', 248)},
      {Repeat(u'n', 249), SafeName::kTooLong, u""},
      {u"a/" + Repeat(u'n', 246), SafeName::kOk, base + u"/a/" + Repeat(u'n', 246)},
      {u"a/" + Repeat(u'n', 247), SafeName::kTooLong, u""},
      // A part over 255 bytes of UTF-8 cannot be a file name here.
      {Repeat(u'\u65e5', 86), SafeName::kTooLong, u""},
  };
  // The last row fails on bytes rather than units: 86 characters of three UTF-8 bytes each make
  // 258 bytes, over 255, although the join is only 97 units.
  for (const auto& r : rows) {
    // Preset with text so that each failing row shows the output was emptied.
    std::u16string out = u"junk";
    // Cleared first, so a code left over from an earlier row cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(SafeJoin(base, r.wire, out), r.reason) << std::string(r.wire.begin(), r.wire.end());
    EXPECT_EQ(out, r.joined) << std::string(r.wire.begin(), r.wire.end());
    EXPECT_EQ(GetLastError(), SafeNameError(r.reason));
  }
}

// A base that already ends in "/" gets no second one, and an empty base fails as kEmpty. The
// fourth argument replaces the limit, and the join must stay shorter than it: 8 units fit under 9,
// but 9 do not.
TEST(SafeJoin, BaseAndLimit) {
  std::u16string out;
  EXPECT_EQ(SafeJoin(u"/dl/", u"a", out), SafeName::kOk);
  EXPECT_EQ(out, u"/dl/a");
  EXPECT_EQ(SafeJoin(u"", u"a", out), SafeName::kEmpty);
  EXPECT_EQ(SafeJoin(u"/dl", u"abcd", out, 9), SafeName::kOk);  // "/dl/abcd" is 8
  EXPECT_EQ(SafeJoin(u"/dl", u"abcde", out, 9), SafeName::kTooLong);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // The same rules apply without a base: two leading backslashes form a share, one is dropped, and
  // doubled inner separators and the trailing one vanish.
  EXPECT_EQ(SafeRelativePath(u"\\\\a\\b/", out), SafeName::kAbsolute);
  EXPECT_EQ(SafeRelativePath(u"\\a\\\\b/", out), SafeName::kOk);
  EXPECT_EQ(out, u"a/b");
  EXPECT_EQ(SafeRelativePath(u"a\\\\b/", out), SafeName::kOk);
  EXPECT_EQ(out, u"a/b");
}

// A single name may hold no separator anywhere, even at its end, and a leading one counts as
// absolute. The limit is 255 units and 255 UTF-8 bytes, so 85 three-byte characters fit exactly
// and 86 do not. The second argument lowers the unit limit, and the name must stay below it.
TEST(SafeJoin, SingleNameTable) {
  struct Row {
    std::u16string name;
    SafeName reason;
  } rows[] = {
      {u"msg-0001", SafeName::kOk},
      {u"report v2.pdf", SafeName::kOk},
      {u"..x", SafeName::kOk},
      {u"", SafeName::kEmpty},
      {u".", SafeName::kEmpty},
      {u"..", SafeName::kParentRef},
      {u"a/b", SafeName::kSeparator},
      {u"a\\b", SafeName::kSeparator},
      {u"a/", SafeName::kSeparator},
      {u"/a", SafeName::kAbsolute},
      {u"\\\\srv\\share", SafeName::kAbsolute},
      {u"C:x", SafeName::kAbsolute},
      {std::u16string(u"a\0", 2), SafeName::kNul},
      {Repeat(u'n', 255), SafeName::kOk},
      {Repeat(u'n', 256), SafeName::kTooLong},
      {Repeat(u'\u65e5', 85), SafeName::kOk},
      {Repeat(u'\u65e5', 86), SafeName::kTooLong},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CheckSingleName(r.name), r.reason) << std::string(r.name.begin(), r.name.end());
    EXPECT_EQ(GetLastError(), SafeNameError(r.reason));
  }
  // The units limit applies as well.
  EXPECT_EQ(CheckSingleName(Repeat(u'n', 234), 235), SafeName::kOk);
  EXPECT_EQ(CheckSingleName(Repeat(u'n', 235), 235), SafeName::kTooLong);
  EXPECT_STREQ(SafeNameText(SafeName::kParentRef), "parent folder reference");
}
