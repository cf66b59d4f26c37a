// Encodings of the library: URL, both Base64 modes, UTF-8, the scrambled
// form and the message record line.

#include <zlib.h>

#include <random>

#include "plov/base/plov_array.h"
#include "plov/base/plov_mb.h"
#include "plov/base/plov_message.h"
#include "plov/wire/plov_codec.h"
#include "plov_fixture.h"

namespace {

class EncodingTest : public PlovTest {};

// Wraps n bytes, embedded nulls included, so outputs compare as strings.
std::string Str(const uint8_t* p, int32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST_F(EncodingTest, UrlEncoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b/c~d", "a+b/c~d"},
      {"\xC3\xA4", "%C3%A4"},
      {"A-Z.a_z09", "A-Z.a_z09"},
      {"?#&=%", "%3F%23%26%3D%25"},
  };
  // A space becomes '+'. Letters, digits, '-', '.', '_', '~' and '/' pass through. Any other byte
  // becomes %XX in uppercase hex, so 0xC3 0xA4 gives %C3%A4 and '%' itself gives %25.
  for (const auto& c : cases) {
    int32_t n = 0;
    uint8_t* text = nullptr;
    ASSERT_TRUE(PLOVUrlEncode(reinterpret_cast<const uint8_t*>(c.in.data()), int32_t(c.in.size()),
                              &n, &text));
    EXPECT_EQ(Str(text, n), c.out) << c.in;
    // The output carries a terminator just past its n bytes.
    EXPECT_EQ(text[n], 0);
    PLOVFreeArray(text);
  }
  int32_t n = 0;
  uint8_t* text = nullptr;
  // Zero-length input is refused with ERROR_BAD_ARGUMENTS, unlike Base64, which accepts it.
  EXPECT_FALSE(PLOVUrlEncode(reinterpret_cast<const uint8_t*>("x"), 0, &n, &text));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
}

TEST_F(EncodingTest, Base64EncodeBothModes) {
  struct Case {
    std::string in, standard, url;
  } cases[] = {
      {"abc", "YWJj", "YWJj"},          {"ab", "YWI=", "YWI"}, {"a", "YQ==", "YQ"},
      {"\xFF\xEF\xBF", "/++/", "_--_"}, {"", "", ""},
  };
  // Mode 0 is standard Base64 with '=' padding; mode 1 writes '-' and '_' for '+' and '/' and
  // drops the padding, so "ab" gives YWI= and YWI.
  for (const auto& c : cases) {
    for (int mode : {0, 1}) {
      int32_t n = -1;
      uint8_t* text = nullptr;
      ASSERT_TRUE(PLOVBase64Encode(reinterpret_cast<const uint8_t*>(c.in.data()),
                                   int32_t(c.in.size()), &n, &text, mode));
      EXPECT_EQ(Str(text, n), mode ? c.url : c.standard) << c.in << " mode " << mode;
      PLOVFreeArray(text);
    }
  }
}

TEST_F(EncodingTest, Base64Decode) {
  struct Case {
    std::string in;
    int mode;
    bool ok;
    std::string out;
  } cases[] = {
      {"YWI=", 0, true, "ab"},    {"YQ==", 0, true, "a"},
      {"YWJj", 0, true, "abc"},   {"YW=I", 0, false, ""},
      {"Y===", 0, false, ""},     {"YWJjY", 0, false, ""},  // 5 characters
      {"YQ==YWJj", 0, false, ""},                           // pads inside the text
      {"Y=Jj", 0, false, ""},                               // a pad in the middle of a group
      {"YW*j", 0, false, ""},     {"YWI", 1, true, "ab"},
      {"YQ", 1, true, "a"},       {"_--_", 1, true, "\xFF\xEF\xBF"},
      {"YWJjY", 1, false, ""},                             // remainder 1
      {"YW*j", 1, false, ""},     {"YWI=", 1, false, ""},  // no pads in url-safe mode
      {"/++/", 1, false, ""},                              // standard alphabet refused
  };
  // Mode 0 needs a length that is a multiple of 4, with pads only at the end of the last group.
  // Mode 1 refuses any pad and any '+' or '/'. It takes a remainder of 2 or 3 characters, but not
  // 1. Failures report ERROR_BAD_ARGUMENTS.
  for (const auto& c : cases) {
    int32_t n = -1;
    uint8_t* bytes = nullptr;
    BOOL ok = PLOVBase64Decode(reinterpret_cast<const uint8_t*>(c.in.data()), int32_t(c.in.size()),
                               &n, &bytes, c.mode);
    EXPECT_EQ(bool(ok), c.ok) << c.in << " mode " << c.mode;
    if (ok) {
      EXPECT_EQ(Str(bytes, n), c.out) << c.in;
    } else {
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS) << c.in;
    }
    PLOVFreeArray(bytes);
  }
  // Empty input succeeds with length 0 and sets the output to null, overwriting the sentinel 1.
  int32_t n = -1;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
  ASSERT_TRUE(PLOVBase64Decode(reinterpret_cast<const uint8_t*>(""), 0, &n, &bytes, 0));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(bytes, nullptr);
}

TEST_F(EncodingTest, Base64RoundTripsRandomBytes) {
  // Seed 7 makes the random inputs the same each run; lengths 0 to 69 cover each remainder mod 3
  // many times in both modes.
  std::mt19937 rng(7);
  for (int len = 0; len < 70; ++len) {
    std::string in(len, '\0');
    for (auto& ch : in) ch = char(rng());
    for (int mode : {0, 1}) {
      std::string text =
          plov::codec::Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), mode);
      std::vector<uint8_t> back;
      ASSERT_TRUE(plov::codec::Base64Decode(text, mode, back));
      EXPECT_EQ(std::string(back.begin(), back.end()), in);
    }
  }
}

TEST_F(EncodingTest, Utf8Conversions) {
  const char16_t text[] = u"a\u00e4\u3042";
  int32_t n = 0;
  // 'a' takes 1 UTF-8 byte, U+00E4 two, U+3042 three: 6 in all. With length -1 the count runs up
  // to the terminator and includes it, giving 7.
  ASSERT_TRUE(PLOVGetUTF8ByteLength(text, 3, &n));
  EXPECT_EQ(n, 6);
  ASSERT_TRUE(PLOVGetUTF8ByteLength(text, -1, &n));
  EXPECT_EQ(n, 7);
  uint8_t* utf8 = nullptr;
  ASSERT_TRUE(PLOVToUTF8Byte(text, 3, &n, &utf8));
  EXPECT_EQ(Str(utf8, n), "a\xC3\xA4\xE3\x81\x82");
  char16_t* wide = nullptr;
  int32_t chars = 0;
  // The 6 bytes convert back to 4 chars, so the returned count includes a terminator.
  ASSERT_TRUE(PLOVToWCharByte(utf8, n, &chars, &wide));
  EXPECT_EQ(chars, 4);
  EXPECT_EQ(std::u16string(wide), text);
  PLOVFreeArray(utf8);
  PLOVFreeArray(wide);
}

TEST_F(EncodingTest, ScrambleRoundTripsEveryLengthUpTo300) {
  std::mt19937 rng(11);
  for (int len = 1; len <= 300; ++len) {
    std::vector<uint8_t> in(len);
    for (auto& b : in) b = uint8_t(rng());
    int32_t n = 0;
    uint8_t* s = nullptr;
    ASSERT_TRUE(PLOVQueryEncode(in.data(), len, &n, &s));
    // The 4-byte seed goes in front of the data, so at each tested length the output is 4 bytes
    // longer.
    ASSERT_EQ(n, len + 4);
    int32_t m = 0;
    uint8_t* back = nullptr;
    ASSERT_TRUE(PLOVQueryDecode(s, n, &m, &back));
    ASSERT_EQ(m, len);
    EXPECT_EQ(std::vector<uint8_t>(back, back + m), in) << "length " << len;
    PLOVFreeArray(s);
    PLOVFreeArray(back);
  }
}

TEST_F(EncodingTest, ScrambleGoldenVectorWithFixedSeed) {
  // Seed 0x01020304 over "PLOV!" : the seed, one chained word, one tail
  // byte, all masked with the table.
  std::vector<uint8_t> in = Bytes("PLOV!");
  std::vector<uint8_t> s = plov::codec::Scramble(in.data(), in.size(), 0x01020304u);
  const uint8_t* t = plov::codec::kScrambleTable;
  // The first data word is XORed byte by byte with the seed. The tail byte '!' is XORed with the
  // first byte of that chained word. Each data byte is then masked with the table entry at its
  // position in the data.
  uint8_t w0 = 'P' ^ 0x01, w1 = 'L' ^ 0x02, w2 = 'O' ^ 0x03, w3 = 'V' ^ 0x04;
  std::vector<uint8_t> expected = {0x01,
                                   0x02,
                                   0x03,
                                   0x04,
                                   uint8_t(w0 ^ t[0]),
                                   uint8_t(w1 ^ t[1]),
                                   uint8_t(w2 ^ t[2]),
                                   uint8_t(w3 ^ t[3]),
                                   uint8_t('!' ^ w0 ^ t[4])};
  EXPECT_EQ(s, expected);
  // Through the library with a fixed random seed the output is reproducible.
  platform::SetRandomSeedForTesting(42);
  int32_t n = 0;
  uint8_t* a = nullptr;
  ASSERT_TRUE(PLOVQueryEncode(in.data(), 5, &n, &a));
  platform::SetRandomSeedForTesting(42);
  uint8_t* b = nullptr;
  ASSERT_TRUE(PLOVQueryEncode(in.data(), 5, &n, &b));
  EXPECT_EQ(0, memcmp(a, b, 9));
  PLOVFreeArray(a);
  PLOVFreeArray(b);
}

TEST_F(EncodingTest, ScrambleEdges) {
  std::vector<uint8_t> in = Bytes("hello");
  int32_t n = 0;
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  ASSERT_TRUE(PLOVQueryEncode(in.data(), 5, &n, &a));
  ASSERT_TRUE(PLOVQueryEncode(in.data(), 5, &n, &b));
  // Without a fixed seed, two scramblings differ already in their seed bytes.
  EXPECT_NE(0, memcmp(a, b, 4)) << "two scramblings share a seed";
  std::vector<uint8_t> before(a, a + n);
  int32_t m = 0;
  uint8_t* back = nullptr;
  ASSERT_TRUE(PLOVQueryDecode(a, n, &m, &back));
  // Decoding unmasks in the input buffer itself, so the caller's bytes change.
  EXPECT_NE(std::vector<uint8_t>(a, a + n), before) << "input is unmasked in place";
  PLOVFreeArray(back);
  uint8_t four[4] = {1, 2, 3, 4};
  // Four bytes are only a seed with no data; decoding refuses them with ERROR_NOT_ENOUGH_MEMORY.
  EXPECT_FALSE(PLOVQueryDecode(four, 4, &m, &back));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(PLOVQueryEncode(in.data(), 0, &n, &back));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  PLOVFreeArray(a);
  PLOVFreeArray(b);
}

TEST_F(EncodingTest, MessageRecordRoundTripAndRefusals) {
  PLOVMessage* m = PLOVMessageNew();
  ASSERT_TRUE(PLOVMessageConstruct(m));
  // A type with the top bit set shows that all 32 bits survive the round trip.
  m->type = 0x80000001u;
  m->flags = 5;
  m->word = 77;
  ASSERT_TRUE(PLOVMessageSetPayload(m, reinterpret_cast<const uint8_t*>("bye"), 3));
  uint8_t* text = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(PLOVMessageEncode(m, &text, &len));
  uint32_t expected = 0;
  // The encoded length depends only on the payload length, here 3.
  ASSERT_TRUE(PLOVMessageGetEncodedLength(3, &expected));
  EXPECT_EQ(len, expected);
  // The encoded bytes are widened one per char16_t, because Decode takes a wide string.
  std::u16string wide(text, text + len);
  PLOVMessage* back = nullptr;
  ASSERT_TRUE(PLOVMessageDecode(wide.c_str(), &back));
  EXPECT_EQ(back->type, m->type);
  EXPECT_EQ(back->flags, 5u);
  EXPECT_EQ(back->word, 77u);
  EXPECT_EQ(Str(back->payload, back->length), "bye");
  // The decoded payload is terminated just past its length.
  EXPECT_EQ(back->payload[back->length], 0);
  PLOVMessageDispose(back);
  PLOVFreeArray(text);
  PLOVMessageDispose(m);

  // Builds a record line as the encoder does: scramble with a fixed seed of 9, then standard
  // Base64, then widen.
  auto line = [](std::vector<uint8_t> raw) {
    std::vector<uint8_t> s = plov::codec::Scramble(raw.data(), raw.size(), 9);
    std::string t = plov::codec::Base64Encode(s.data(), s.size(), 0);
    return std::u16string(t.begin(), t.end());
  };
  std::vector<uint8_t> fifteen(15, 0);
  std::vector<uint8_t> sixteen(16, 0);
  std::vector<uint8_t> overlong(20, 0);
  // Sixteen zero bytes, an empty payload, are the shortest record that decodes; fifteen are too
  // short.
  overlong[7] = 5;  // length 5, only 4 bytes follow
  struct Case {
    std::u16string text;
    bool ok;
  } cases[] = {{line(fifteen), false},
               {line(sixteen), true},
               {line(overlong), false},
               {u"", false},
               {u"not base64!", false}};
  for (const auto& c : cases) {
    PLOVMessage* out = nullptr;
    EXPECT_EQ(bool(PLOVMessageDecode(c.text.c_str(), &out)), c.ok);
    // A record may come back even when decoding fails; any that does has an empty payload, and
    // dispose is called on null results too.
    if (out) {
      EXPECT_EQ(out->length, 0u);
    }
    PLOVMessageDispose(out);
  }
}

}  // namespace
