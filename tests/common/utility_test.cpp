/*
 * Checks the shared helpers against fixed tables: CRC-32 values and chaining, folder creation for
 * a file path, separator and drive-letter rewriting, and line-break markers. It also covers
 * user-agent assembly, UTF-8 conversion, path length checks, number texts, throughput from two
 * clock readings, integer scanning and Base64 of text. Each row carries its input and the expected
 * result or return code, printed through Narrow on failure. Folder and file cases work below fresh
 * folders from the test environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "common/KelvaneUtility.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

std::string Narrow(std::u16string_view s) { return platform::Utf16ToUtf8(s); }
std::u16string Wide(const std::filesystem::path& p) { return platform::Utf8ToUtf16(p.string()); }

// Seed 0 starts a fresh CRC, and these rows are the standard CRC-32 values, including 0xCBF43926
// for the digits 1 to 9. With no bytes the seed comes back unchanged, even with a null pointer.
TEST(ComputeCRC, Vectors) {
  struct Row {
    std::string bytes;
    uint32_t crc;
  } rows[] = {
      {"", 0},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(1, '\0'), 0xD202EF8Du},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(KelvaneUtility::ComputeCRC(0, r.bytes.data(), r.bytes.size()), r.crc) << r.bytes;
  }
  EXPECT_EQ(KelvaneUtility::ComputeCRC(0x12345678u, nullptr, 0), 0x12345678u);
}

// Passing one call's result as the next call's seed continues the same CRC. So every split of the
// digits, including an empty first or second part, gives the whole value.
TEST(ComputeCRC, ChainedAtEverySplit) {
  const std::string digits = "123456789";
  for (size_t split = 0; split <= digits.size(); ++split) {
    uint32_t crc = KelvaneUtility::ComputeCRC(0, digits.data(), split);
    crc = KelvaneUtility::ComputeCRC(crc, digits.data() + split, digits.size() - split);
    EXPECT_EQ(crc, 0xCBF43926u) << "split at " << split;
  }
}

// The reference is the bitwise reflected CRC-32: start at all ones, shift out eight bits per byte
// with the 0xEDB88320 polynomial, then complement. On 100000 seeded random bytes, ComputeCRC with
// seed 0 must match it.
TEST(ComputeCRC, MatchesTheBitwiseDefinitionOnRandomData) {
  std::mt19937 rng(7);
  std::string data(100000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  KelvaneUtility::MakeCRCTable();
  EXPECT_EQ(KelvaneUtility::ComputeCRC(0, data.data(), data.size()), ~c);
}

TEST(EnsureDirectoriesOfFile, Results) {
  const auto root = testenv::MakeDir("ensure");
  std::filesystem::create_directories(root / "exists");
  testenv::WriteFile(root / "file", "x");
  const std::u16string r = Wide(root);
  // A folder part of 259 units is attempted (and made), 260 is refused.
  const std::u16string long259 = r + u"/" + std::u16string(258 - r.size(), u'L');
  ASSERT_EQ(long259.size(), 259u);
  // A result of 0 means the folders exist afterwards. A bare name, a name directly under the root
  // and an empty string give 206, a file standing where a folder should be gives 3, and a null
  // pointer gives 160.
  struct Row {
    std::u16string path;
    uint32_t result;
  } rows[] = {
      {u"name.txt", 206},          {u"/name.txt", 206},     {u"", 206}, {r + u"/exists/a.txt", 0},
      {r + u"/new1/a.txt", 0},     {r + u"/a/b/c.txt", 0},  // both missing folders are made
      {r + u"/v1\\c.txt", 0},                               // a backslash separates too
      {r + u"/t/u/", 0},            // a trailing separator makes the last folder
      {r + u"/file/sub/x.txt", 3},  // a file stands where a folder should
      {long259 + u"/x", 0},        {long259 + u"M/x", 206},
  };
  // In long259 + /x the folder part is 259 units and gets made; with one more M it is 260 units
  // and refused with 206.
  for (const auto& row : rows) {
    EXPECT_EQ(KelvaneUtility::EnsureDirectoriesOfFile(row.path.c_str()), row.result)
        << Narrow(row.path);
  }
  EXPECT_EQ(KelvaneUtility::EnsureDirectoriesOfFile(nullptr), 160u);
  // The folders made by the rows above are checked directly, including v1 from the backslash row.
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "v1"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "t" / "u"));
  EXPECT_TRUE(std::filesystem::is_directory(platform::Utf16ToUtf8(long259)));
}

TEST(DirectoryExists, Cases) {
  const auto root = testenv::MakeDir("direxists");
  testenv::WriteFile(root / "file", "x");
  EXPECT_TRUE(KelvaneUtility::DirectoryExists(Wide(root)));
  EXPECT_FALSE(KelvaneUtility::DirectoryExists(Wide(root / "file")));
  EXPECT_FALSE(KelvaneUtility::DirectoryExists(Wide(root / "missing")));
  EXPECT_FALSE(KelvaneUtility::DirectoryExists(u""));
  // Only an existing folder counts: a file, a missing path, an empty string and a 258-unit path
  // all give false.
  EXPECT_FALSE(KelvaneUtility::DirectoryExists(std::u16string(u"/") + std::u16string(257, u'a')));
}

TEST(NormalizeFileSystemPath, BothDirections) {
  struct Row {
    std::u16string in;
    int flag;
    std::u16string out;
    int count;
  } rows[] = {
      {u"a/b\\c", 0, u"a\\b\\c", 1},  {u"a/b\\c", 1, u"a/b/c", 1}, {u"a/b\\c", 7, u"a/b/c", 1},
      {u"//x//", 0, u"\\\\x\\\\", 4}, {u"plain", 0, u"plain", 0},
  };
  // Rows are taken by copy because the call rewrites in in place. It returns how many separators
  // it changed, so //x// with flag 0 gives four backslashes and returns 4. Flag 0 turns slashes
  // into backslashes, while 1 and 7 both turn backslashes into slashes.
  for (auto r : rows) {
    EXPECT_EQ(KelvaneUtility::NormalizeFileSystemPath(r.in, r.flag), r.count);
    EXPECT_EQ(r.in, r.out);
  }
}

TEST(StripDriveLetter, Cases) {
  struct Row {
    std::u16string in, out;
  } rows[] = {{u"C:", u"C"}, {u"C:\\", u"C:\\"}, {u"CD", u"CD"}, {u"", u""}, {u":", u":"}};
  // Only a string that is exactly a letter and a colon loses its colon. C:\, a lone colon and an
  // empty string come back as given.
  for (const auto& r : rows) {
    EXPECT_EQ(std::u16string(KelvaneUtility::StripDriveLetter(r.in).get()), r.out);
  }
}

TEST(ReplaceLineBreaks, Cases) {
  struct Row {
    std::u16string in, out;
  } rows[] = {
      {u"a\r\nb\rc\nd", u"a<CR><LF>b<CR>c<LF>d"},
      {u"\n\r", u"<LF><CR>"},
      {u"\r\r\n", u"<CR><CR><LF>"},
      {u"none", u"none"},
  };
  // Each CR and each LF is replaced on its own, so a CRLF pair becomes two markers and a LF CR
  // pair is not merged either.
  for (const auto& r : rows) {
    EXPECT_EQ(KelvaneUtility::ReplaceLineBreaksToHumanReadableChars(r.in), r.out);
  }
}

TEST(MakeUserAgent, Parts) {
  using Map = std::map<std::u16string, std::u16string>;
  struct Row {
    Map params;
    std::u16string agent;
  } rows[] = {
      {{}, u"Tessaro(2.0.2.Rev.000)"},
      {{{u"_os_name", u"X"}}, u"Tessaro(2.0.2.Rev.000) - X"},
      {{{u"_user_agent", u"Browser 1.0"}, {u"_os_name", u"Windows 10"}, {u"_ocx_version", u"3.1"}},
       u"Tessaro(2.0.2.Rev.000) - Browser 1.0 / Windows 10 / 3.1"},
      {{{u"_user_agent", u""}, {u"_user_agent_lang", u"ja"}}, u"Tessaro(2.0.2.Rev.000)"},
      {{{u"_user_agent", u"B"}, {u"_user_agent_lang", u""}}, u"Tessaro(2.0.2.Rev.000) - B()"},
      {{{u"_os_name", u"L"}, {u"_os_lang", u"en"}, {u"_ocx_version", u"9"}},
       u"Tessaro(2.0.2.Rev.000) - L(en) / 9"},
      {{{u"_ocx_version", u"9"}}, u"Tessaro(2.0.2.Rev.000) - 9"},
      {{{u"_OS_NAME", u"case"}}, u"Tessaro(2.0.2.Rev.000)"},  // keys compare exactly
  };
  // The agent starts with the product name and version. The user agent and OS name follow after "
  // - ", joined by " / ", each with its language in parentheses when that key is present, even if
  // empty; an empty user agent drops its language too. The OCX version comes last. All five known
  // keys are removed from the map, and other keys stay.
  for (auto& r : rows) {
    std::u16string agent;
    Map params = r.params;
    params[u"other"] = u"kept";
    KelvaneUtility::MakeUserAgent(params, agent);
    EXPECT_EQ(agent, r.agent);
    for (const char16_t* k :
         {u"_user_agent", u"_user_agent_lang", u"_os_name", u"_os_lang", u"_ocx_version"}) {
      EXPECT_EQ(params.count(k), 0u);
    }
    EXPECT_EQ(params[u"other"], u"kept");
  }
}

TEST(Utf8Bytes, ToAndFrom) {
  // count starts at -5 to show it is overwritten: 4 bytes, one for a and three for the hiragana,
  // without the terminator. A length of -1 reads up to the terminator and 2 reads two units; a
  // null text or a null count gives an empty pointer.
  int count = -5;
  auto bytes = KelvaneUtility::ToUTF8Byte(u"a\u3042", -1, &count);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(bytes.get()), "a\xE3\x81\x82");
  bytes = KelvaneUtility::ToUTF8Byte(u"abc", 2, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(bytes.get()), "ab");
  bytes = KelvaneUtility::ToUTF8Byte(u"", 0, &count);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(KelvaneUtility::ToUTF8Byte(nullptr, 1, &count));
  EXPECT_FALSE(KelvaneUtility::ToUTF8Byte(u"a", 1, nullptr));

  // Exactly the given bytes are read: the buffer below has no terminator.
  const char hiragana[3] = {'\xE3', '\x81', '\x82'};
  // For this single character count is 2 and a terminator follows it. The invalid byte 0xFF below
  // becomes U+FFFD.
  auto text = KelvaneUtility::FromUTF8Byte(hiragana, 3, &count);
  ASSERT_TRUE(text);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(text[0], u'\u3042');
  EXPECT_EQ(text[1], u'\0');
  text = KelvaneUtility::FromUTF8Byte("ab\xFF", 3, &count);
  EXPECT_EQ(std::u16string(text.get()), u"ab\uFFFD");
  EXPECT_FALSE(KelvaneUtility::FromUTF8Byte(nullptr, 1, &count));
  EXPECT_FALSE(KelvaneUtility::FromUTF8Byte("a", 1, nullptr));
}

TEST(VerifyMaxPath, Limits) {
  // With a 200-unit first part, CatS accepts a total of 259 and refuses 260, while CatS3 already
  // refuses 259. CatS5 sums all five parts: 200 + 1 + 2 + 3 + 53 = 259 passes, and 260 is refused.
  const std::u16string a(200, u'a');
  EXPECT_TRUE(KelvaneUtility::VerifyMaxPathCatS(a, std::u16string(59, u'b')));
  EXPECT_FALSE(KelvaneUtility::VerifyMaxPathCatS(a, std::u16string(60, u'b')));
  EXPECT_TRUE(KelvaneUtility::VerifyMaxPathCatS3(a, std::u16string(58, u'b')));
  EXPECT_FALSE(KelvaneUtility::VerifyMaxPathCatS3(a, std::u16string(59, u'b')));
  EXPECT_TRUE(KelvaneUtility::VerifyMaxPathCatS5(a, u"1", u"22", u"333", std::u16string(53, u'e')));
  EXPECT_FALSE(
      KelvaneUtility::VerifyMaxPathCatS5(a, u"1", u"22", u"333", std::u16string(54, u'e')));
}

TEST(NumberTexts, Formats) {
  EXPECT_EQ(KelvaneUtility::ToCStringFromINT(-42), u"-42");
  EXPECT_EQ(KelvaneUtility::ToCStringFromDWORD(4294967295u), u"4294967295");
  EXPECT_EQ(KelvaneUtility::ToCStringFromLONGLONG(INT64_MIN), u"-9223372036854775808");
  // CStringCompare ignores case, and a string that extends the other compares greater.
  EXPECT_EQ(KelvaneUtility::CStringCompare(u"AbC", u"aBc"), 0);
  EXPECT_LT(KelvaneUtility::CStringCompare(u"abc", u"abd"), 0);
  EXPECT_GT(KelvaneUtility::CStringCompare(u"abcd", u"ABC"), 0);
}

// Builds a clock reading from its parts, setting only the fields listed here.
platform::SystemTime Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
                          uint16_t ms) {
  platform::SystemTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  t.milliseconds = ms;
  return t;
}

// The rate is bits per second, bytes times 8000 over elapsed milliseconds: 1000000 bytes in 2000
// ms gives 4000000, and 1 byte in 1 ms gives 8000. An end before the start returns true with 0.
// Zero elapsed time, an impossible date or time, or the year 1600 returns false and leaves the
// rate at 77.
TEST(CalculateThroughput, Cases) {
  const platform::SystemTime start = Time(2024, 6, 29, 10, 15, 2, 47);
  struct Row {
    platform::SystemTime end;
    uint64_t bytes;
    bool ok;
    uint64_t rate;
  } rows[] = {
      {Time(2024, 6, 29, 10, 15, 4, 47), 1000000, true, 4000000},
      {Time(2024, 6, 29, 10, 15, 2, 48), 1, true, 8000},
      {Time(2024, 7, 1, 0, 0, 0, 0), 0, true, 0},
      {Time(2024, 6, 29, 10, 15, 2, 46), 1000000, true, 0},    // end before start
      {Time(2024, 6, 29, 10, 15, 2, 47), 1000000, false, 77},  // no elapsed time
      {Time(2024, 2, 30, 0, 0, 0, 0), 1, false, 77},           // not a date
      {Time(2024, 13, 1, 0, 0, 0, 0), 1, false, 77},
      {Time(2024, 6, 29, 24, 0, 0, 0), 1, false, 77},
      {Time(2024, 6, 29, 10, 15, 2, 1000), 1, false, 77},
      {Time(1600, 12, 31, 0, 0, 0, 0), 1, false, 77},
      // bytes * 8000 does not fit 64 bits; the rate does.
      {Time(2025, 6, 29, 10, 15, 2, 47), UINT64_MAX, true,
       static_cast<uint64_t>(static_cast<unsigned __int128>(UINT64_MAX) * 8000 / 31536000000ULL)},
  };
  for (const auto& r : rows) {
    uint64_t rate = 77;
    // In the last row the span is 365 days, 31536000000 ms. UINT64_MAX times 8000 overflows 64
    // bits, so the expected rate is worked out in 128 bits.
    EXPECT_EQ(KelvaneUtility::CalculateThroughputBySystemTime(&start, &r.end, r.bytes, &rate),
              r.ok);
    EXPECT_EQ(rate, r.rate);
  }
  // Any null pointer among start, end or rate makes the call return false.
  uint64_t rate = 0;
  EXPECT_FALSE(KelvaneUtility::CalculateThroughputBySystemTime(nullptr, &start, 1, &rate));
  EXPECT_FALSE(KelvaneUtility::CalculateThroughputBySystemTime(&start, nullptr, 1, &rate));
  EXPECT_FALSE(KelvaneUtility::CalculateThroughputBySystemTime(&start, &start, 1, nullptr));
  // Leap day is a date.
  platform::SystemTime leap = Time(2024, 2, 29, 0, 0, 0, 0);
  platform::SystemTime next = Time(2024, 3, 1, 0, 0, 0, 0);
  // From 29 February 2024 to 1 March is 86400000 ms, so the same number of bytes gives 8000.
  EXPECT_TRUE(KelvaneUtility::CalculateThroughputBySystemTime(&leap, &next, 86400000, &rate));
  EXPECT_EQ(rate, 8000u);
}

}  // namespace

namespace {

// The return works like a scanf field count: 1 when a number was read, 0 when text is present but
// no number starts it, and -1 when the string is empty or only whitespace. The value stays at 99
// unless a number is read. 0x10 stops at x and gives 0, and anything above INT_MAX is clamped.
TEST(ToINT, ScanRules) {
  struct Row {
    std::u16string text;
    int fields;
    int value;
  } rows[] = {
      {u"42", 1, 42},
      {u"  -7xyz", 1, -7},
      {u"+3", 1, 3},
      {u"abc", 0, 99},
      {u"", -1, 99},
      {u" \t", -1, 99},
      {u"-", 0, 99},
      {u"0x10", 1, 0},
      {u"2147483647", 1, 2147483647},
      {u"99999999999", 1, 2147483647},  // clamped
  };
  for (const auto& r : rows) {
    int value = 99;
    EXPECT_EQ(KelvaneUtility::ToINT(r.text, &value), r.fields) << Narrow(r.text);
    EXPECT_EQ(value, r.value) << Narrow(r.text);
  }
}

TEST(Base64Text, EncodeAndDecode) {
  struct Row {
    std::u16string text;
    std::u16string base64;
  } rows[] = {
      {u"ab", u"YQBiAA=="},
      {u"", u""},
      {u"\u3042", u"QjA="},
      {u"Tessaro", u"VABlAHMAcwBhAHIAbwA="},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(KelvaneUtility::EncodeString(r.text), r.base64) << Narrow(r.text);
    EXPECT_EQ(KelvaneUtility::DecodeString(r.base64), r.text) << Narrow(r.text);
    auto copy = KelvaneUtility::EncodeString(r.text.c_str());
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::u16string(copy.get()), r.base64);
  }
  EXPECT_FALSE(KelvaneUtility::EncodeString(static_cast<const char16_t*>(nullptr)));

  // Long enough for several encoder lines, still one line out.
  const std::u16string long_text(200, u'x');
  std::u16string encoded;
  const int count = EncodeBase64(long_text, encoded);
  EXPECT_EQ(encoded.find_first_of(u"\r\n"), std::u16string::npos);
  // 200 units are 400 bytes, encoded as 134 groups of four, which is 536 characters. The returned
  // count is 18 more because the encoder's nine line breaks of two characters each are counted,
  // yet they are gone from the output.
  EXPECT_EQ(encoded.size(), 536u);
  EXPECT_EQ(count, 536 + 2 * 9);  // the encoder's line breaks are counted
  EXPECT_EQ(KelvaneUtility::DecodeString(encoded), long_text);

  // The decoded text ends at its first zero unit; bad input leaves out alone.
  std::u16string out = u"unchanged";
  // Eight characters decode to six bytes, but the second unit is zero, so out holds only a. An
  // invalid character returns -1 and leaves out unchanged, and DecodeString then gives an empty
  // string.
  EXPECT_EQ(DecodeBase64(u"YQAAAGIA", out), 6);
  EXPECT_EQ(out, u"a");
  out = u"unchanged";
  EXPECT_EQ(DecodeBase64(u"Y*==", out), -1);
  EXPECT_EQ(out, u"unchanged");
  EXPECT_EQ(KelvaneUtility::DecodeString(u"!!!"), u"");
  // An odd byte count: the last byte has no partner unit.
  EXPECT_EQ(DecodeBase64(u"YQBi", out), 3);
  EXPECT_EQ(out, u"ab");
}

}  // namespace
