/*
 * Checks the printf-style formatter against tables of expected UTF-16 text. Format converts each
 * argument by its real type, while FormatC takes C variadic arguments read by their length
 * modifiers. The tables cover integer flags, widths and signedness, text and character types,
 * pointers, floating point, and the markers printed for wrong, missing or unsupported arguments.
 * They also cover narrow formats and caps on widths taken from arguments.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>

#include "platform/text.h"

using platform::Format;
using platform::FormatC;

namespace {

struct Row {
  std::u16string got;
  std::u16string want;
};

// Compares both sides as UTF-8 and tags each failure with its row index.
void CheckRows(const std::vector<Row>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(platform::Utf16ToUtf8(rows[i].got), platform::Utf16ToUtf8(rows[i].want))
        << "row " << i;
  }
}

// Gives a scoped enum a set value, so the test shows %d prints its underlying number.
enum class Colour { kRed = 3 };

}  // namespace

TEST(Format, IntegersTable) {
  // Each argument keeps its own size and signedness. %u of an int -1 gives 4294967295 and of an
  // int64_t -1 gives 18446744073709551615, while an int16_t is promoted to int first. A negative
  // star width left-justifies, and %.0d of 0 prints nothing.
  CheckRows({
      {Format(u"%d", 42), u"42"},
      {Format(u"%i", -42), u"-42"},
      {Format(u"%04d", 7), u"0007"},
      {Format(u"%04d", -7), u"-007"},
      {Format(u"%-4d|", 7), u"7   |"},
      {Format(u"%+d %+d", 5, -5), u"+5 -5"},
      {Format(u"% d", 5), u" 5"},
      {Format(u"%.3d", 5), u"005"},
      {Format(u"%06.3d", 5), u"   005"},  // precision turns zero padding off
      {Format(u"%.0d", 0), u""},
      {Format(u"%*d", 5, 42), u"   42"},
      {Format(u"%*d|", -5, 42), u"42   |"},
      {Format(u"%-*d|", 4, 1), u"1   |"},
      {Format(u"%.*d", 4, 3), u"0003"},
      {Format(u"%d", INT_MIN), u"-2147483648"},
      {Format(u"%lld", LLONG_MIN), u"-9223372036854775808"},
      {Format(u"%llu", ULLONG_MAX), u"18446744073709551615"},
      {Format(u"%I64d %I64u", int64_t{-1}, uint64_t{1} << 40), u"-1 1099511627776"},
      {Format(u"%ld %lu", 123L, 456UL), u"123 456"},
      {Format(u"%u", -1), u"4294967295"},           // unsigned at the argument's size
      {Format(u"%d", 0xFFFFFFFFu), u"-1"},          // a u32 that holds -1
      {Format(u"%u", int16_t{-1}), u"4294967295"},  // promoted to int first
      {Format(u"%d", uint16_t{65535}), u"65535"},
      {Format(u"%u", int64_t{-1}), u"18446744073709551615"},
      {Format(u"%x %X", 255, 255), u"ff FF"},
      {Format(u"%#x %#X %#x", 255, 255, 0), u"0xff 0XFF 0"},
      {Format(u"%08X", 0xBEEFu), u"0000BEEF"},
      {Format(u"%#010x", 0xbeef), u"0x0000beef"},
      {Format(u"%x", -1), u"ffffffff"},
      {Format(u"%o %#o", 8, 8), u"10 010"},
      {Format(u"%d %d", true, false), u"1 0"},
      {Format(u"%d", Colour::kRed), u"3"},
      {Format(u"%d", 'A'), u"65"},
      {Format(u"%d", u'\u3042'), u"12354"},
      {Format(u"%zu", size_t{12}), u"12"},
  });
}

TEST(Format, TextCharsPointersTable) {
  const char16_t* nullText = nullptr;
  const std::u16string owned = u"w\u00E9de";
  int object = 0;
  // %s, %ls and %hs accept UTF-16 literals, u16string, views, narrow UTF-8 text and std::string
  // alike. A null pointer prints (null), while an empty view prints nothing, and the 0 flag does
  // not zero-pad text. %p prints 16 uppercase hex digits, so an int -1 widens to all F while
  // 0xFFFFFFFFu keeps zeros in front.
  CheckRows({
      {Format(u"[%s]", u"abc"), u"[abc]"},
      {Format(u"[%ls]", owned), u"[w\u00E9de]"},
      {Format(u"[%s]", std::u16string_view(u"vi")), u"[vi]"},
      {Format(u"[%s]", "n\xC3\xA9"), u"[n\u00E9]"},  // narrow text is UTF-8
      {Format(u"[%s]", std::string("std")), u"[std]"},
      {Format(u"[%hs]", "h"), u"[h]"},
      {Format(u"[%s]", nullText), u"[(null)]"},
      {Format(u"[%s]", std::u16string_view()), u"[]"},
      {Format(u"[%5s]", u"ab"), u"[   ab]"},
      {Format(u"[%-5s]", u"ab"), u"[ab   ]"},
      {Format(u"[%05s]", u"ab"), u"[   ab]"},
      {Format(u"[%.2s]", u"abcdef"), u"[ab]"},
      {Format(u"[%*.*s]", 4, 1, u"xyz"), u"[   x]"},
      {Format(u"%sENTER", u""), u"ENTER"},
      {Format(u"%sRETURN:%d", u"", 1), u"RETURN:1"},
      {Format(u"%c%c%c", u'a', 'b', 0x3042), u"ab\u3042"},
      {Format(u"%c", U'\U0001F600'), u"\U0001F600"},
      {Format(u"[%3c]", u'z'), u"[  z]"},
      {Format(u"0x%p", reinterpret_cast<void*>(0xDEADBEEF)), u"0x00000000DEADBEEF"},
      {Format(u"%p", nullptr), u"0000000000000000"},
      {Format(u"%p", uintptr_t{0x1F}), u"000000000000001F"},
      {Format(u"%p", -1), u"FFFFFFFFFFFFFFFF"},  // an invalid handle value
      {Format(u"%p", 0xFFFFFFFFu), u"00000000FFFFFFFF"},
      {Format(u"[%s]", nullptr), u"[(null)]"},
      {Format(u"%p", static_cast<const char16_t*>(nullptr)), u"0000000000000000"},
      {Format(u"%%d%%"), u"%d%"},
      {Format(u"100%"), u"100%"},     // a lone trailing percent stays
      {Format(u"%y%d", 3), u"%y3"},   // not a conversion: left as written
      {Format(u"%s", u"%d"), u"%d"},  // arguments are never re-read as formats
  });
  // The address changes from run to run, so only its width is checked.
  EXPECT_EQ(Format(u"%p", &object).size(), 16u);
}

TEST(Format, FloatingTable) {
  // 2.25f widens to an exact 2.25, and the tie rounds to the even digit, giving 2.2, just as %+.0f
  // of 2.5 gives +2.
  CheckRows({
      {Format(u"%f", 1.5), u"1.500000"},
      {Format(u"%7.5f", 3.14159265), u"3.14159"},
      {Format(u"%.2lf", 2.0 / 3.0), u"0.67"},
      {Format(u"%08.3f", -1.25), u"-001.250"},
      {Format(u"%-8.1f|", 2.25f), u"2.2     |"},
      {Format(u"%+.0f", 2.5), u"+2"},
      {Format(u"%e", 12345.678), u"1.234568e+04"},
      {Format(u"%g %G", 0.0001, 1e20), u"0.0001 1E+20"},
      {Format(u"%.1f", std::numeric_limits<double>::infinity()), u"inf"},
      {Format(u"%.3Lf", 1.0L / 8), u"0.125"},
  });
  // A very wide result goes beyond any fixed buffer.
  EXPECT_EQ(Format(u"%300.1f", 1.0).size(), 300u);
}

TEST(Format, MismatchesPrintMarkersTable) {
  int object = 0;
  // A conversion that does not fit its argument prints %!, the conversion letter and the
  // argument's kind instead of using it. A missing argument prints MISSING and %n prints
  // UNSUPPORTED.
  CheckRows({
      {Format(u"%d", u"text"), u"%!d(string)"},
      {Format(u"%x", 1.5), u"%!x(double)"},
      {Format(u"%s", 5), u"%!s(int)"},
      {Format(u"%s", 5u), u"%!s(unsigned)"},
      {Format(u"%s", &object), u"%!s(pointer)"},
      {Format(u"%d", &object), u"%!d(pointer)"},
      {Format(u"%f", 3), u"%!f(int)"},
      {Format(u"%c", "s"), u"%!c(string)"},
      {Format(u"%p", 2.0), u"%!p(double)"},
      {Format(u"%d and %d", 1), u"1 and %!d(MISSING)"},
      {Format(u"%s"), u"%!s(MISSING)"},
      {Format(u"%*d", u"w", 3), u"%!*(string)"},
      {Format(u"%n", &object), u"%!n(UNSUPPORTED)"},
      {Format(u"%d", 1, 2, 3), u"1"},  // surplus arguments are ignored
  });
  // %n wrote nothing into object.
  EXPECT_EQ(object, 0);
}

// Widths 04, 02 and 03 zero-pad each numeric field, so 2 seconds prints as 02 and 47 milliseconds
// as 047.
TEST(Format, LogLineShape) {
  // The shape of a log line: fixed-width date and time fields, two blanks
  // for an empty field.
  EXPECT_EQ(
      Format(u"%04d/%02d/%02d %02d:%02d:%02d.%03d %d %d %s %s %s %s %d %s\n", 2024, 6, 29, 10, 15,
             2, 47, 4312, 5120, u"", u"INFO", u"CKelvaneQoxApp", u"InitInstance", 463, u"Starting"),
      u"2024/06/29 10:15:02.047 4312 5120  INFO CKelvaneQoxApp InitInstance 463 Starting\n");
}

TEST(Format, NarrowFormats) {
  // With a narrow format the result is UTF-8, so UTF-16 arguments are converted into it. A null
  // format gives an empty result at either width.
  EXPECT_EQ(Format("%s=%d", u"k\u00E9y", 5), "k\xC3\xA9y=5");
  EXPECT_EQ(Format("%s|%s", "utf8 \xE6\x97\xA5", std::string("x")), "utf8 \xE6\x97\xA5|x");
  EXPECT_EQ(Format(static_cast<const char*>(nullptr), 1), "");
  EXPECT_EQ(Format(static_cast<const char16_t*>(nullptr), 1), u"");
  EXPECT_EQ(Format(std::u16string(u"%d"), 9), u"9");
}

TEST(Format, VariadicCTable) {
  const char16_t* nullText = nullptr;
  // FormatC reads each argument by its length modifier, as C varargs do. %hd of 70000 keeps the
  // low 16 bits, 4464, and %hhd of 255 keeps the low 8 bits as signed, -1. %S takes narrow text.
  CheckRows({
      {FormatC(u"%s|%ls|%ws", u"a", u"b", u"c"), u"a|b|c"},
      {FormatC(u"%hs|%S", "narrow", "upper"), u"narrow|upper"},
      {FormatC(u"%s", nullText), u"(null)"},
      {FormatC(u"%d %u %x", -1, 4294967295u, 0xABu), u"-1 4294967295 ab"},
      {FormatC(u"%ld %lu", int32_t{-2}, uint32_t{3000000000u}), u"-2 3000000000"},
      {FormatC(u"%lld %llu %I64d", -5LL, 18446744073709551615ULL, 1LL << 40),
       u"-5 18446744073709551615 1099511627776"},
      {FormatC(u"%hd %hu %hhd %hhu", 70000, 70000, 255, 255), u"4464 4464 -1 255"},
      {FormatC(u"%zu %Iu", size_t{1} << 33, size_t{7}), u"8589934592 7"},
      {FormatC(u"%c%lc%wc", 'x', 0x3042, u'y'), u"x\u3042y"},
      {FormatC(u"%7.5f|%.2lf", 3.14159265, 0.126), u"3.14159|0.13"},
      {FormatC(u"%.1Lf", 2.25L), u"2.2"},
      {FormatC(u"0x%p", reinterpret_cast<void*>(0x10)), u"0x0000000000000010"},
      {FormatC(u"%*d|%-*d|", 3, 1, 3, 2), u"  1|2  |"},
      {FormatC(u"%04d%%", 9), u"0009%"},
  });
  EXPECT_EQ(FormatC("%s and %hs", u"wide", "narrow"), "wide and narrow");
  EXPECT_EQ(FormatC(static_cast<const char16_t*>(nullptr)), u"");
}

TEST(Format, VariadicNeverWritesThroughN) {
  int target = 7;
  // The variadic form too prints the UNSUPPORTED marker for %n, and target keeps 7.
  EXPECT_EQ(FormatC(u"a%nb", &target), u"a%!n(UNSUPPORTED)b");
  EXPECT_EQ(target, 7);
}

// A width or precision passed for "*" is capped like one written in the
// format, so an argument such as INT_MAX cannot make the text gigabytes long.
TEST(Format, StarWidthsAndPrecisionsAreCappedLikeLiteralOnes) {
  struct Case {
    std::u16string star;
    std::u16string literal;
  };
  // Each star case must match the text that the literal width or precision 999999999 gives.
  // INT_MIN matches the left-justified literal, since a negative star width left-justifies.
  const Case cases[] = {
      {Format(u"%*d", INT_MAX, 7), Format(u"%999999999d", 7)},
      {Format(u"%*d", INT_MIN, 7), Format(u"%-999999999d", 7)},
      {Format(u"%.*d", INT_MAX, 7), Format(u"%.999999999d", 7)},
      {Format(u"%*s", INT_MAX, u"x"), Format(u"%999999999s", u"x")},
      {Format(u"%.*f", INT_MAX, 1.5), Format(u"%.999999999f", 1.5)},
      {Format(u"%*.*e", INT_MAX, INT_MAX, 2.0), Format(u"%999999999.999999999e", 2.0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.star.size(), c.literal.size());
    EXPECT_EQ(c.star, c.literal);
    // The test requires every capped result here to stay within 200002 characters.
    EXPECT_LE(c.star.size(), 200002u);
  }
  // A width of 100000 is honoured in full.
  EXPECT_EQ(Format(u"%*d", 100000, 1).size(), 100000u);
}
