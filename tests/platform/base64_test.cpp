/*
 * Checks the Base64 helpers against fixed tables, round trips and error codes, through both the
 * string functions (Base64Encode, Base64Decode) and the wide buffer functions (BinaryToBase64W,
 * Base64ToBinaryW). Flags always include kBase64. On encode, kBase64NoCrLf or kBase64NoCr pick the
 * line ending; on decode, kBase64Strict narrows what is accepted. Failures are checked through
 * GetLastError, which is shared state, so each check follows the call it belongs to.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"

using namespace platform;

namespace {

// Makes n bytes from the formula (i * 37 + 11) mod 256. Because 37 is odd, any 256 consecutive
// indices give each byte value exactly once. Bytes(0) is empty.
std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  return s;
}

}  // namespace

// Each row gives the input bytes, the encode flags and the exact text expected; rows without
// kBase64NoCrLf end every line, including the last, with a break.
TEST(Base64, EncodeTable) {
  struct Row {
    std::string bytes;
    uint32_t flags;
    std::string text;
  } rows[] = {
      {"", kBase64 | kBase64NoCrLf, ""},
      {"f", kBase64 | kBase64NoCrLf, "Zg=="},
      {"fo", kBase64 | kBase64NoCrLf, "Zm8="},
      {"foo", kBase64 | kBase64NoCrLf, "Zm9v"},
      {"foob", kBase64 | kBase64NoCrLf, "Zm9vYg=="},
      {std::string("\xfb\xff\xfe", 3), kBase64 | kBase64NoCrLf, "+//+"},
      {"foo", kBase64, "Zm9v\r\n"},
      {"foo", kBase64 | kBase64NoCr, "Zm9v\n"},
      {"", kBase64, ""},
      // 48 bytes fill one line exactly; 49 start a second.
      {std::string(48, 'a'), kBase64, std::string(16 * 4, '?')},
  };
  // Replaces the '?' placeholder: 48 bytes are 16 groups, or 64 characters, so the text must be
  // the one-line encoding followed by exactly one CR LF.
  rows[9].text = Base64Encode(std::string(48, 'a'), kBase64 | kBase64NoCrLf) + "\r\n";
  for (const auto& r : rows) {
    // The byte count in the message identifies the failing row.
    EXPECT_EQ(Base64Encode(r.bytes, r.flags), r.text) << r.bytes.size() << " bytes";
  }
}

TEST(Base64, LineBreaksEvery64Characters) {
  // 100 bytes make ceil(100 / 3) = 34 groups, or 136 characters; at 64 per line that is 64 + 64 +
  // 8, and each of the three lines ends in CR LF.
  const std::string bytes = Bytes(100);  // 136 characters: 64 + 64 + 8
  const std::string one = Base64Encode(bytes, kBase64 | kBase64NoCrLf);
  ASSERT_EQ(one.size(), 136u);
  EXPECT_EQ(Base64Encode(bytes, kBase64),
            one.substr(0, 64) + "\r\n" + one.substr(64, 64) + "\r\n" + one.substr(128) + "\r\n");
  // The 64-byte digest becomes 88 characters ending in "==".
  const std::string digest = Base64Encode(Bytes(64));
  EXPECT_EQ(digest.size(), 88u);
  EXPECT_EQ(digest.substr(86), "==");
}

TEST(Base64, RoundTripsEveryLengthAndFlag) {
  // Every text produced with any of these three line endings must decode in both modes, so strict
  // mode accepts CR LF and LF breaks between groups.
  const uint32_t encodeFlags[] = {kBase64, kBase64 | kBase64NoCrLf, kBase64 | kBase64NoCr};
  // Lengths 0 to 199 cover every remainder mod 3, plus texts of up to four lines.
  for (size_t n = 0; n < 200; ++n) {
    const std::string bytes = Bytes(n);
    for (uint32_t ef : encodeFlags) {
      const std::string text = Base64Encode(bytes, ef);
      for (uint32_t df : {kBase64, kBase64 | kBase64Strict}) {
        std::string back;
        ASSERT_TRUE(Base64Decode(text, df, back)) << n << " " << ef << " " << df;
        EXPECT_EQ(back, bytes);
      }
    }
  }
}

// Strict mode refuses missing padding, blanks, tabs, lone CR and breaks inside a group, but
// accepts CR LF or LF between groups; both modes refuse leftover symbols, bad padding and
// characters outside the standard alphabet.
TEST(Base64, DecodeTable) {
  struct Row {
    const char* text;
    bool lenientOk;
    bool strictOk;
    std::string bytes;
  } rows[] = {
      {"Zm9v", true, true, "foo"},
      {"Zm9vYg==", true, true, "foob"},
      {"Zm9vYg", true, false, "foob"},        // padding left out
      {"Zm9vYmE", true, false, "fooba"},      // padding left out
      {"Zm9vYg=", false, false, ""},          // padding cut short
      {"Zm9 vYg==", true, false, "foob"},     // blank inside
      {"\tZm9vYg==\n", true, false, "foob"},  // tab before the text
      {"Zm9v\r\nYg==\r\n", true, true, "foob"},
      {"Zm9v\nYg==", true, true, "foob"},
      {"Zm\r\n9v", true, false, "foo"},     // break inside a group
      {"Zm9v\rYg==", true, false, "foob"},  // lone CR
      {"Zm9vY", false, false, ""},          // one symbol left over
      {"Zm9v*g==", false, false, ""},       // outside the alphabet
      {"Zm-_", false, false, ""},           // URL alphabet is not accepted
      {"Zg==Zm9v", false, false, ""},       // data after padding
      {"Zg===", false, false, ""},          // too much padding
      {"====", false, false, ""},
      {"=Zm9", false, false, ""},
      {"", true, true, ""},
  };
  for (const auto& r : rows) {
    // Preset to "junk" so the checks show that success replaces the output and failure leaves it
    // empty.
    std::string out = "junk";
    // Cleared so that ERROR_INVALID_DATA can only have come from this call.
    SetLastError(0);
    EXPECT_EQ(Base64Decode(std::string_view(r.text), kBase64, out), r.lenientOk) << r.text;
    if (r.lenientOk) {
      EXPECT_EQ(out, r.bytes) << r.text;
    } else {
      EXPECT_TRUE(out.empty()) << r.text;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << r.text;
    }
    // Strict mode reuses out; its contents after a strict failure are not checked.
    EXPECT_EQ(Base64Decode(std::string_view(r.text), kBase64 | kBase64Strict, out), r.strictOk)
        << "strict " << r.text;
    if (r.strictOk) {
      EXPECT_EQ(out, r.bytes) << r.text;
    }
  }
}

// The wide decoder must treat every code unit above 0x7F as invalid, rather than keeping only its
// low byte.
TEST(Base64, WideDecodeRefusesCharactersBeyondAscii) {
  std::string out;
  EXPECT_TRUE(Base64Decode(std::u16string_view(u"Zm9v"), kBase64, out));
  EXPECT_EQ(out, "foo");
  // U+015A has "Z" in its low byte: it must not be taken for "Z".
  EXPECT_FALSE(Base64Decode(std::u16string_view(u"\u015Am9v"), kBase64, out));
  // A narrow input with bytes above 0x7F fails the same way.
  EXPECT_FALSE(Base64Decode(std::string_view("\xC3\x9Am9v"), kBase64, out));
}

TEST(Base64, SizeQueryThenConvert) {
  const std::string bytes = Bytes(50);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t count = 0;
  // A null buffer asks for the size. 50 bytes make 17 groups, or 68 characters, split 64 + 4 over
  // two lines; two CR LF and the terminator give 73.
  ASSERT_TRUE(BinaryToBase64W(data, 50, kBase64, nullptr, &count));
  // 68 characters in two lines, two CR LF, and the terminator.
  EXPECT_EQ(count, 68u + 4 + 1);
  std::u16string text(count, u'x');
  uint32_t small = count - 1;
  // A count one short of the needed size fails with ERROR_MORE_DATA.
  EXPECT_FALSE(BinaryToBase64W(data, 50, kBase64, text.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(BinaryToBase64W(data, 50, kBase64, text.data(), &count));
  // On success the count drops the terminator (73 becomes 72), but the terminator is still written
  // at text[72].
  EXPECT_EQ(count, 72u);
  EXPECT_EQ(text[72], u'\0');
  text.resize(count);
  EXPECT_EQ(text, Base64EncodeW(bytes, kBase64));

  uint32_t size = 0;
  // A length of 0 reads up to the terminator; the size query reports the 50 decoded bytes.
  ASSERT_TRUE(Base64ToBinaryW(text.c_str(), 0, kBase64, nullptr, &size));
  EXPECT_EQ(size, 50u);
  std::string back(size, '\0');
  // A 49-byte buffer is one short, so the call fails with ERROR_MORE_DATA.
  uint32_t tooSmall = 49;
  EXPECT_FALSE(Base64ToBinaryW(text.c_str(), 0, kBase64, reinterpret_cast<uint8_t*>(back.data()),
                               &tooSmall));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // Same text, given with an explicit length instead of relying on the terminator.
  ASSERT_TRUE(Base64ToBinaryW(text.data(), static_cast<uint32_t>(text.size()), kBase64,
                              reinterpret_cast<uint8_t*>(back.data()), &size));
  EXPECT_EQ(size, 50u);
  EXPECT_EQ(back, bytes);

  uint32_t bad = 0;
  // An invalid character fails even a size query, with ERROR_INVALID_DATA.
  EXPECT_FALSE(Base64ToBinaryW(u"Zm9v!", 0, kBase64, nullptr, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST(Base64, RefusesUnknownFlagsAndMissingArguments) {
  uint32_t count = 0;
  const uint8_t b = 1;
  // Flags without kBase64, an unknown flag bit, a null count, null data with a nonzero size and a
  // null text are all refused.
  EXPECT_FALSE(BinaryToBase64W(&b, 1, 0, nullptr, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(BinaryToBase64W(&b, 1, kBase64 | 0x8, nullptr, &count));
  EXPECT_FALSE(BinaryToBase64W(&b, 1, kBase64, nullptr, nullptr));
  EXPECT_FALSE(BinaryToBase64W(nullptr, 1, kBase64, nullptr, &count));
  EXPECT_FALSE(Base64ToBinaryW(nullptr, 0, kBase64, nullptr, &count));
  // A size whose text length does not fit the count fails instead of
  // reporting a wrapped count (the size query reads no data).
  EXPECT_FALSE(BinaryToBase64W(&b, 0xFFFFFFFFu, kBase64 | kBase64NoCrLf, nullptr, &count));
  EXPECT_EQ(GetLastError(), ERROR_ARITHMETIC_OVERFLOW);
  std::string out;
  // The string decoder also refuses flags without kBase64.
  EXPECT_FALSE(Base64Decode(std::string_view("Zm9v"), 0, out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
