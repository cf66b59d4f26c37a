/*
 * Checks the text-to-integer parsers against tables of input, base, expected value, end index and
 * overflow flag. Each strto-style parser has a UTF-8 and a UTF-16 form. Parse runs both forms on
 * the same text and requires them to agree before the table's expectations are checked. Further
 * tests cover the decimal-only ato-style parsers, the last-error codes set on failure, and that
 * only ASCII counts as a digit or a blank.
 */
#include "platform/numbers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/text.h"

using namespace platform;

namespace {

// Picks the parser pair that Parse runs; going by the table's limits, these are 32-bit signed,
// 32-bit unsigned, 64-bit signed and 64-bit unsigned.
enum class Fn { kL, kUL, kI64, kUI64 };

// Runs one of the strto* family on UTF-16 and on UTF-8 text; both must
// agree. Returns the value as decimal text.
std::string Parse(Fn fn, const std::string& in, int base, size_t& end, bool& overflow) {
  const std::u16string wide = Utf8ToUtf16(in);
  size_t end8 = 99;
  bool over8 = false;
  std::string wideValue, narrowValue;
  switch (fn) {
    case Fn::kL:
      wideValue = std::to_string(Wcstol(wide, &end, base, &overflow));
      narrowValue = std::to_string(Strtol(in, &end8, base, &over8));
      break;
    case Fn::kUL:
      wideValue = std::to_string(Wcstoul(wide, &end, base, &overflow));
      narrowValue = std::to_string(Strtoul(in, &end8, base, &over8));
      break;
    case Fn::kI64:
      wideValue = std::to_string(Wcstoi64(wide, &end, base, &overflow));
      narrowValue = std::to_string(Strtoi64(in, &end8, base, &over8));
      break;
    case Fn::kUI64:
      wideValue = std::to_string(Wcstoui64(wide, &end, base, &overflow));
      narrowValue = std::to_string(Strtoui64(in, &end8, base, &over8));
      break;
  }
  // The value, end index and overflow flag of the UTF-16 form must all equal those of the UTF-8
  // form. Only the UTF-16 value goes back for the table check.
  EXPECT_EQ(wideValue, narrowValue) << in;
  EXPECT_EQ(end, end8) << in;
  EXPECT_EQ(overflow, over8) << in;
  return wideValue;
}

}  // namespace

// End is the index just past the last character used, and 0 when nothing parses. On overflow the
// result is clamped to the type's limit, but end still moves past every digit, as the 23 in the
// long row shows. Unsigned parsers negate after a minus, so "-1" gives the maximum with no
// overflow. Base 0 picks 16 after "0x", 8 after a leading zero and 10 otherwise. "0x" with no hex
// digit after it parses only the "0", and bases 1 and 37 parse nothing.
TEST(Numbers, StrtoFamilyTable) {
  struct Row {
    Fn fn;
    std::string in;
    int base;
    std::string value;
    size_t end;
    bool overflow;
  } rows[] = {
      {Fn::kL, "123", 10, "123", 3, false},
      {Fn::kL, "  \t-42xyz", 10, "-42", 6, false},  // blanks, sign, trailing text
      {Fn::kL, "+7", 10, "7", 2, false},
      {Fn::kL, "", 10, "0", 0, false},
      {Fn::kL, "   ", 10, "0", 0, false},
      {Fn::kL, "abc", 10, "0", 0, false},
      {Fn::kL, "-", 10, "0", 0, false},
      {Fn::kL, "+-1", 10, "0", 0, false},  // one sign only
      {Fn::kL, "- 1", 10, "0", 0, false},
      {Fn::kL, "2147483647", 10, "2147483647", 10, false},
      {Fn::kL, "2147483648", 10, "2147483647", 10, true},
      {Fn::kL, "-2147483648", 10, "-2147483648", 11, false},
      {Fn::kL, "-2147483649", 10, "-2147483648", 11, true},
      {Fn::kL, "99999999999999999999999x", 10, "2147483647", 23, true},  // end after all digits
      {Fn::kL, "ff", 16, "255", 2, false},
      {Fn::kL, "0x1A", 16, "26", 4, false},
      {Fn::kL, "0X1a", 0, "26", 4, false},
      {Fn::kL, "0x", 16, "0", 1, false},  // "0" parsed, "x" left
      {Fn::kL, "0xg", 0, "0", 1, false},
      {Fn::kL, "010", 0, "8", 3, false},  // base 0: leading zero is octal
      {Fn::kL, "08", 0, "0", 1, false},
      {Fn::kL, "0x10", 10, "0", 1, false},
      {Fn::kL, "-0x80000000", 16, "-2147483648", 11, false},
      {Fn::kL, "z", 36, "35", 1, false},
      {Fn::kL, "12", 1, "0", 0, false},  // invalid base
      {Fn::kL, "12", 37, "0", 0, false},
      {Fn::kUL, "4294967295", 10, "4294967295", 10, false},
      {Fn::kUL, "4294967296", 10, "4294967295", 10, true},
      {Fn::kUL, "-1", 10, "4294967295", 2, false},  // minus negates
      {Fn::kUL, "-4294967295", 10, "1", 11, false},
      {Fn::kUL, "-4294967296", 10, "4294967295", 11, true},
      {Fn::kUL, "0xFFFFFFFF", 16, "4294967295", 10, false},
      {Fn::kI64, "9223372036854775807", 10, "9223372036854775807", 19, false},
      {Fn::kI64, "9223372036854775808", 10, "9223372036854775807", 19, true},
      {Fn::kI64, "-9223372036854775808", 10, "-9223372036854775808", 20, false},
      {Fn::kI64, "-9223372036854775809", 10, "-9223372036854775808", 20, true},
      {Fn::kI64, "4294967296", 10, "4294967296", 10, false},
      {Fn::kUI64, "18446744073709551615", 10, "18446744073709551615", 20, false},
      {Fn::kUI64, "18446744073709551616", 10, "18446744073709551615", 20, true},
      {Fn::kUI64, "-1", 10, "18446744073709551615", 2, false},
      {Fn::kUI64, "0xffffffffffffffff", 16, "18446744073709551615", 18, false},
      {Fn::kUI64, "1ffffffffffffffff", 16, "18446744073709551615", 17, true},
  };
  for (const auto& r : rows) {
    size_t end = 99;
    bool overflow = false;
    EXPECT_EQ(Parse(r.fn, r.in, r.base, end, overflow), r.value) << r.in << " base " << r.base;
    EXPECT_EQ(end, r.end) << r.in;
    EXPECT_EQ(overflow, r.overflow) << r.in;
  }
}

// The ato-style parsers read decimal only, so "0x10" stops at the 0. The 32-bit forms clamp to
// INT32_MAX or INT32_MIN, and Wtoi reports the clamp through its flag; the 64-bit forms return the
// full value.
TEST(Numbers, AtoiFamilyTable) {
  struct Row {
    std::string in;
    int32_t i32;
    int64_t i64;
    bool over32;
  } rows[] = {
      {"42", 42, 42, false},
      {" -17 apples", -17, -17, false},
      {"0x10", 0, 0, false},  // decimal only
      {"", 0, 0, false},
      {"3000000000", INT32_MAX, 3000000000LL, true},
      {"-3000000000", INT32_MIN, -3000000000LL, true},
  };
  for (const auto& r : rows) {
    bool over = false;
    EXPECT_EQ(Wtoi(Utf8ToUtf16(r.in), &over), r.i32) << r.in;
    EXPECT_EQ(over, r.over32) << r.in;
    EXPECT_EQ(Wtol(Utf8ToUtf16(r.in)), r.i32) << r.in;
    EXPECT_EQ(Atoi(r.in), r.i32) << r.in;
    EXPECT_EQ(Wtoi64(Utf8ToUtf16(r.in)), r.i64) << r.in;
    EXPECT_EQ(Atoi64(r.in), r.i64) << r.in;
  }
}

// Last error is written only on failure. It becomes ERROR_ARITHMETIC_OVERFLOW when the value does
// not fit and ERROR_INVALID_PARAMETER for a base out of range, and a null end pointer is accepted.
TEST(Numbers, ErrorsSetLastError) {
  SetLastError(0);
  EXPECT_EQ(Wcstol(u"5", nullptr, 10), 5);
  EXPECT_EQ(GetLastError(), 0u);  // success leaves the value alone
  Wcstol(u"99999999999", nullptr, 10);
  EXPECT_EQ(GetLastError(), ERROR_ARITHMETIC_OVERFLOW);
  Wcstol(u"5", nullptr, 40);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// end is reused across calls. It stays 0 when the first unit is not an ASCII digit or blank, and
// becomes 1 when one ASCII digit comes before a full-width one.
TEST(Numbers, NonAsciiIsNotADigit) {
  size_t end = 9;
  // Full-width digits and a non-ASCII blank stop the parse.
  EXPECT_EQ(Wcstol(u"\uFF11\uFF12", &end, 10), 0);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(Wcstol(u"\u30001", &end, 10), 0);
  EXPECT_EQ(Wcstol(u"1\uFF12", &end, 10), 1);
  EXPECT_EQ(end, 1u);
  // A unit whose low byte is an ASCII digit is still not a digit.
  EXPECT_EQ(Wcstol(std::u16string(1, char16_t(0x0131)), &end, 10), 0);
}
