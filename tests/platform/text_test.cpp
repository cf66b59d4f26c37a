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
    EXPECT_EQ(Utf16ToUtf8(r.in), r.out);
  }
}

TEST(Utf, Utf16LERoundTrip) {
  std::u16string s = u"A\u3042\U0001F600";
  std::string le = ToUtf16LE(s);
  ASSERT_EQ(le.size(), 8u);
  EXPECT_EQ(le[0], 'A');
  EXPECT_EQ(le[1], '\0');
  EXPECT_EQ(FromUtf16LE(le), s);
  EXPECT_EQ(FromUtf16LE(std::string("A\0B", 3)), u"A\uFFFD");
}
