/*
 * Table-driven checks of the text helpers: UTF-8/UTF-16 conversion with U+FFFD in place of
 * malformed input, UTF-16LE byte strings, ASCII-only case mapping and comparison, Unicode simple
 * case folding, splitting and trimming. Most helpers have both a char16_t and a narrow overload,
 * and both are checked against the same expectations. Comparison results are judged only by their
 * sign.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(Utf, Utf8ToUtf16Table) {
  struct Row {
    std::string in;
    std::u16string out;
  } rows[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                    // invalid lead byte
      {"\xC3", u"\uFFFD"},              // truncated sequence
      {"\xE6\x97", u"\uFFFD"},          // truncated three-byte sequence
      {"\xC0\xAF", u"\uFFFD\uFFFD"},    // overlong form
      {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // above U+10FFFF
      {"\xE6\x97x", u"\uFFFDx"},        // broken then ASCII
  };
  for (const auto& r : rows) {
    // Streaming the raw input puts the failing bytes in the message.
    EXPECT_EQ(Utf8ToUtf16(r.in), r.out) << r.in;
  }
}

TEST(Utf, Utf16ToUtf8Table) {
  struct Row {
    std::u16string in;
    std::string out;
  } rows[] = {
      {u"", ""},
      {u"x", "x"},
      {u"\u00E9", "\xC3\xA9"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},  // lone high
      {std::u16string(1, char16_t(0xDC00)) + u"a",
       "\xEF\xBF\xBD"
       "a"},  // lone low
  };
  for (const auto& r : rows) {
    // A surrogate with no partner becomes U+FFFD rather than being encoded on its own.
    EXPECT_EQ(Utf16ToUtf8(r.in), r.out);
  }
}

TEST(Utf, Utf16LERoundTrip) {
  std::u16string s = u"A\u3042\U0001F600";
  std::string le = ToUtf16LE(s);
  // 'A' and U+3042 take one UTF-16 unit each and U+1F600 takes a surrogate pair. That makes 4
  // units of 2 bytes each, 8 bytes in all.
  ASSERT_EQ(le.size(), 8u);
  EXPECT_EQ(le[0], 'A');
  // The byte order is little-endian, so the low byte of 'A' comes first and its zero high byte
  // second.
  EXPECT_EQ(le[1], '\0');
  EXPECT_EQ(FromUtf16LE(le), s);
  // The pair "A\0" decodes to 'A', and the odd trailing byte becomes U+FFFD.
  EXPECT_EQ(FromUtf16LE(std::string("A\0B", 3)), u"A\uFFFD");
}

TEST(TextHelpers, CaseFolding) {
  EXPECT_EQ(ToLowerAscii(u"AbC-\u00C9\u0130Z"), u"abc-\u00C9\u0130z");  // only ASCII folds
  EXPECT_EQ(ToUpperAscii(u"abc-\u00E9z"), u"ABC-\u00E9Z");
  EXPECT_EQ(ToLowerAscii(std::string_view("Content-TYPE")), "content-type");
  EXPECT_EQ(ToUpperAscii(std::string_view("x-y")), "X-Y");
  // '@' and '[' sit just outside 'A'..'Z', so the range bounds are checked.
  EXPECT_EQ(ToLowerAscii(u'@'), u'@');
  EXPECT_EQ(ToUpperAscii(u'['), u'[');
}

TEST(TextHelpers, CompareNoCaseTable) {
  struct Row {
    std::u16string a, b;
    int sign;
  } rows[] = {
      {u"", u"", 0},
      {u"abc", u"ABC", 0},
      {u"abc", u"abd", -1},
      {u"ABD", u"abc", 1},
      {u"ab", u"abc", -1},
      {u"abc", u"AB", 1},
      {u"_", u"a", -1},           // '_' < 'a' but > 'A'
      {u"\u00E9", u"\u00C9", 1},  // non-ASCII is not folded
  };
  for (const auto& r : rows) {
    const int c = CompareNoCaseAscii(r.a, r.b);
    // The result is reduced to -1, 0 or 1, so any magnitude the helper returns is accepted.
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << Utf16ToUtf8(r.a) << " vs " << Utf16ToUtf8(r.b);
    EXPECT_EQ(EqualsNoCaseAscii(r.a, r.b), r.sign == 0);
    // The narrow overload must agree on the ASCII rows. The row with U+00E9 is left out, because
    // its UTF-8 bytes need not order the same way as its UTF-16 units.
    const int n = CompareNoCaseAscii(Utf16ToUtf8(r.a), Utf16ToUtf8(r.b));
    if (r.a.find(u'\u00E9') == std::u16string::npos) {
      EXPECT_EQ((n > 0) - (n < 0), r.sign);
    }
  }
  EXPECT_TRUE(StartsWithNoCaseAscii(u"HTTP/1.1 200", u"http/"));
  // A string shorter than the prefix is simply false rather than an error.
  EXPECT_FALSE(StartsWithNoCaseAscii(u"HT", u"http"));
  EXPECT_TRUE(EndsWithNoCaseAscii(u"file.PLOV", u".plov"));
  EXPECT_FALSE(EndsWithNoCaseAscii(u"v", u".plov"));
  EXPECT_TRUE(StartsWithNoCaseAscii(std::string_view("Set-Cookie: a"), "set-cookie:"));
  EXPECT_TRUE(EndsWithNoCaseAscii(std::string_view("a.JSON"), ".json"));
}

TEST(TextHelpers, UnicodeSimpleCaseFoldingTable) {
  struct Row {
    std::u16string a, b;
    bool same;
  } rows[] = {
      {u"Report.TXT", u"report.txt", true},
      {u"\u00C4rger", u"\u00E4rger", true},  // Ä ä
      {u"\u00C4", u"a", false},              // no accent stripping
      {u"\u03A3", u"\u03C3", true},          // Σ σ
      {u"\u03A3", u"\u03C2", true},          // Σ ς (final sigma)
      {u"\u03C3", u"\u03C2", true},          // σ ς
      {u"\u041F\u0420\u0418\u0412\u0415\u0422", u"\u043F\u0440\u0438\u0432\u0435\u0442", true},
      {u"\u0401", u"\u0451", true},                          // Ё ё
      {u"\uFF21\uFF22\uFF23", u"\uFF41\uFF42\uFF43", true},  // full-width ＡＢＣ ａｂｃ
      {u"\uFF21", u"A", false},                              // full width stays apart
      {u"\u0130", u"i", false},                              // İ: no Turkic rule
      {u"\u0130", u"I", false},
      {u"\u0130", u"\u0130", true},
      {u"\u0131", u"I", false},  // ı folds to itself
      {u"\u0131", u"i", false},
      {u"I", u"i", true},
      {u"\u1E9E", u"\u00DF", true},  // ẞ ß (simple, not "ss")
      {u"\u00DF", u"ss", false},
      {u"\u01C4", u"\u01C5", true},  // Ǆ ǅ ǆ
      {u"\u01C5", u"\u01C6", true},
      {u"\u212A", u"k", true},               // Kelvin sign
      {u"\U00010400", u"\U00010428", true},  // Deseret, beyond the BMP
      {u"a\xD800", u"A\xD800", true},        // a lone surrogate stays
      {u"\xD801", u"\xD801\xDC28", false},
      {u"\u65E5\u672C", u"\u65E5\u672C", true},  // no case at all
      {u"", u"", true},
      {u"ab", u"ABC", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.a) + " / " + Utf16ToUtf8(r.b));
    EXPECT_EQ(EqualsNoCase(r.a, r.b), r.same);
    // Swapping the arguments must not change equality, and the compare result must flip its sign.
    EXPECT_EQ(EqualsNoCase(r.b, r.a), r.same);
    EXPECT_EQ(CompareNoCase(r.a, r.b) == 0, r.same);
    EXPECT_EQ(CompareNoCase(r.a, r.b), -CompareNoCase(r.b, r.a));
  }
  // Every sigma form, including the final one, folds to U+03C3. The pair beyond the BMP is folded
  // as a whole code point, not unit by unit.
  EXPECT_EQ(FoldCase(u"\u00C4\u03A3\u03C2\uFF21\U00010400"), u"\u00E4\u03C3\u03C3\uFF41\U00010428");
  EXPECT_EQ(FoldCase(U'\u0130'), U'\u0130');
  // Ordered by the folded units.
  EXPECT_LT(CompareNoCase(u"ab", u"ABC"), 0);
  EXPECT_GT(CompareNoCase(u"\u00C4b", u"\u00E4A"), 0);
  // 'Z' folds to 'z' (0x7A), which is below U+00E4, so the result is negative even though the
  // inputs differ in case.
  EXPECT_LT(CompareNoCase(u"Z", u"\u00E4"), 0);
}

TEST(TextHelpers, SplitTable) {
  struct Row {
    std::u16string in;
    std::vector<std::u16string> out;
  } rows[] = {
      {u"", {u""}},
      {u"a", {u"a"}},
      {u"a,b", {u"a", u"b"}},
      {u"a,,b", {u"a", u"", u"b"}},
      {u",a,", {u"", u"a", u""}},
  };
  // Every separator splits, so n separators give n + 1 fields, empty ones included. Empty input
  // gives one empty field.
  for (const auto& r : rows) EXPECT_EQ(Split(r.in, u','), r.out) << Utf16ToUtf8(r.in);
  EXPECT_EQ(Split(std::string_view("k=v=w"), '='), (std::vector<std::string>{"k", "v", "w"}));
}

TEST(TextHelpers, TrimTable) {
  struct Row {
    std::u16string in, both, left, right;
  } rows[] = {
      {u"", u"", u"", u""},
      {u" \t\r\n", u"", u"", u""},
      {u"  a b  ", u"a b", u"a b  ", u"  a b"},
      {u"\u3000x", u"\u3000x", u"\u3000x", u"\u3000x"},  // only ASCII blanks
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Trim(r.in), r.both);
    EXPECT_EQ(TrimLeft(r.in), r.left);
    EXPECT_EQ(TrimRight(r.in), r.right);
  }
  // Only space, tab, CR and LF count as blanks, as the U+3000 row shows.
  EXPECT_EQ(Trim(std::string_view(" \tv\r\n")), "v");
}
