// Query and reply records of the block protocol: byte placement, golden
// texts with a fixed seed, and the refusals of short or damaged records.

#include <gtest/gtest.h>

#include <cstring>

#include "plov/wire/plov_net_record.h"

namespace {

using namespace plov::net;

// Every field gets a distinct value whose bytes can be told apart, so a field written at the wrong
// offset or in the wrong byte order shows up in the placement table below.
QueryRecord SampleQuery() {
  QueryRecord q;
  q.descriptor = 0x11223344;
  q.openMode = 0x00000301;
  q.command = kCommandWrite;
  q.flags = 0x80000000u;
  q.position = 0x0102030405060708ull;
  q.length = 0x00040000;
  q.sequence = 0x1112131415161718ull;
  q.rtt = 42;
  q.threads = 17;
  q.inboundId = 0xFFFFFFFFu;
  // Key byte i is 0xA0 + i, so byte 0 is 0xA0 and byte 29 is 0xBD; the placement table checks only
  // the key's first three and last three bytes.
  for (size_t i = 0; i < kKeySize; ++i) q.key[i] = uint8_t(0xA0 + i);
  q.crc = 0xCAFEBABE;
  return q;
}

ReplyRecord SampleReply() {
  ReplyRecord r;
  r.descriptor = 7;
  r.status = 0x55;
  // 305 is 0x131, which the reply table expects at offset 16 as 0x00 0x00 0x01 0x31.
  r.result = 305;
  r.flags = kReplyFlagMessages | kReplyFlagReadAck;
  r.sequence = 0x2122232425262728ull;
  r.endSequence = 0x3132333435363738ull;
  r.maxConnections = 12;
  r.ackMessageId = 9;
  r.fileSize = 0x0000000100000001ull;
  // 10000000 is 0x989680 and 5000 is 0x1388, the low bytes expected in the eight-byte fields at
  // offsets 64 and 72.
  r.qosLimit = 10000000;
  r.qosGuarantee = 5000;
  for (size_t i = 0; i < kKeySize; ++i) r.key[i] = uint8_t(i * 7);
  r.dataCrc = 0x01020304;
  return r;
}

// One row of a placement check. Only bytes.size() bytes from offset are compared, so bytes between
// rows are not checked.
struct Placement {
  size_t offset;
  std::vector<uint8_t> bytes;
};

TEST(QueryRecord, FieldsSitAtTheirOffsetsBigEndian) {
  uint8_t b[kQueryRecordSize];
  QueryBytes(SampleQuery(), b);
  // Offsets count from the record's start, and numbers are written most significant byte first:
  // 0x0102030405060708 at offset 24 comes out as 1 to 8. Key bytes 29 to 31 (0xBD to 0xBF) sit at
  // 68 + 29 = 97 to 99.
  const Placement table[] = {
      {0, {'P', 'L', 'O', 'V'}},
      {4, {0x30, 0x00}},
      {6, {0x00, 0x60}},
      {8, {0x11, 0x22, 0x33, 0x44}},
      {12, {0x00, 0x00, 0x03, 0x01}},
      {16, {0x00, 0x00, 0x00, 0x02}},
      {20, {0x80, 0x00, 0x00, 0x00}},
      {24, {1, 2, 3, 4, 5, 6, 7, 8}},
      {32, {0x00, 0x04, 0x00, 0x00}},
      {36, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}},
      {44, {0, 0, 0, 42}},
      {48, {0, 0, 0, 17}},
      {52, {0xFF, 0xFF, 0xFF, 0xFF}},
      {56, std::vector<uint8_t>(12, 0)},
      {68, {0xA0, 0xA1, 0xA2}},
      {97, {0xBD, 0xBE, 0xBF}},
      {100, {0xCA, 0xFE, 0xBA, 0xBE}},
  };
  // SCOPED_TRACE tags a failed comparison with the row's offset, since the loop gives no other
  // hint which row failed.
  for (const auto& row : table) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(0, std::memcmp(b + row.offset, row.bytes.data(), row.bytes.size()));
  }
}

TEST(ReplyRecord, FieldsAreReadFromTheirOffsets) {
  uint8_t b[kReplyRecordSize];
  ReplyBytes(SampleReply(), b);
  // The table starts at offset 8; the same buffer is then read back through ParseReplyBytes below.
  const Placement table[] = {
      {8, {0, 0, 0, 7}},
      {12, {0, 0, 0, 0x55}},
      {16, {0, 0, 0x01, 0x31}},
      {20, {0xA0, 0, 0, 0}},
      {24, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
      {36, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
      {44, {0, 0, 0, 12}},
      {48, {0, 0, 0, 9}},
      {56, {0, 0, 0, 1, 0, 0, 0, 1}},
      {64, {0, 0, 0, 0, 0, 0x98, 0x96, 0x80}},
      {72, {0, 0, 0, 0, 0, 0, 0x13, 0x88}},
      {84, {0, 7, 14}},
      {116, {1, 2, 3, 4}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.offset);
    EXPECT_EQ(0, std::memcmp(b + row.offset, row.bytes.data(), row.bytes.size()));
  }
  // ParseReplyBytes gets the whole kReplyRecordSize buffer, and a subset of the fields SampleReply
  // set is compared afterwards.
  ReplyRecord back;
  ASSERT_TRUE(ParseReplyBytes(b, sizeof b, back));
  EXPECT_EQ(back.descriptor, 7);
  EXPECT_EQ(back.result, 305);
  EXPECT_EQ(back.flags, kReplyFlagMessages | kReplyFlagReadAck);
  EXPECT_EQ(back.endSequence, 0x3132333435363738ull);
  EXPECT_EQ(back.qosLimit, 10000000u);
  EXPECT_EQ(back.dataCrc, 0x01020304u);
  EXPECT_EQ(0, std::memcmp(back.key, SampleReply().key, kKeySize));
}

// The fixed seed makes the text repeatable, so any change in the encoding shows as a different
// string; the text must be exactly kQueryTextLength characters long.
TEST(QueryRecord, GoldenTextWithFixedSeed) {
  std::string text = EncodeQuery(SampleQuery(), 0x12345678);
  ASSERT_EQ(text.size(), kQueryTextLength);
  EXPECT_EQ(text.substr(0, 5), "EjRWe");  // the seed leads
  EXPECT_EQ(
      text,
      "EjRWeNDl8qvUDKUuEdVXRVFyFlfTiuvhwHLCyuj10bD2w1q00gLz947wsF2wSKTMA3uRlgXiC2E1fxqEFtfuDQDx"
      "lONsrYxC5ADZOjY5t0DdKquufBkp5d31zY6EHIqvYt5-6dExBUwsy7vi");
  // Decoding the golden text must give back the fields it was made from.
  QueryRecord back;
  ASSERT_TRUE(DecodeQuery(text, back));
  EXPECT_EQ(back.descriptor, 0x11223344);
  EXPECT_EQ(back.sequence, 0x1112131415161718ull);
  EXPECT_EQ(back.crc, 0xCAFEBABEu);
}

// The reply's golden text is checked only as a whole string made with seed 0x9ABCDEF0, and is then
// decoded back.
TEST(ReplyRecord, GoldenTextWithFixedSeed) {
  const char* golden =
      "mrze8FhteiNchC22iH_snsjYrthKIFJdedh7dnF_SCxPaeMIa6xKSxd-"
      "KcEJ5h1wutUoDLxMsuNzLlz5UIaocUag0p4q_"
      "Mo_AmirZHT0Y7k3TsZ0OtDqkCuKsl3a9Wn6vLFhSue4xjmgy7ysWNevpJFBfEEn1Z9QGaMNNQ";
  EXPECT_EQ(EncodeReply(SampleReply(), 0x9ABCDEF0), golden);
  ReplyRecord back;
  ASSERT_TRUE(DecodeReply(golden, back));
  EXPECT_EQ(back.fileSize, 0x0000000100000001ull);
  EXPECT_EQ(back.ackMessageId, 9u);
}

TEST(ReplyRecord, RefusesShortAndDamagedTexts) {
  uint8_t b[kReplyRecordSize];
  ReplyBytes(SampleReply(), b);
  ReplyRecord r;
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text must be refused: records one byte short or far too short, an empty text, the first
  // two characters replaced by '+' and '/', the first replaced by '*', and a text with its first
  // character cut off.
  const Case cases[] = {
      {"119 bytes", EncodeRecord(b, kReplyRecordSize - 1, 1)},
      {"4 bytes", EncodeRecord(b, 4, 1)},
      {"empty", ""},
      {"standard alphabet", "+/" + EncodeRecord(b, kReplyRecordSize, 1).substr(2)},
      {"character outside the alphabet", '*' + EncodeRecord(b, kReplyRecordSize, 1).substr(1)},
      {"cut by one character", EncodeRecord(b, kReplyRecordSize, 1).substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeReply(c.text, r));
  }
  // The untouched encoding of the same buffer is accepted, so the refusals above come from the
  // damage and not from the buffer or the seed.
  EXPECT_TRUE(DecodeReply(EncodeRecord(b, kReplyRecordSize, 1), r));
}

TEST(QueryRecord, RefusesMissingMagicAndShortRecords) {
  uint8_t b[kQueryRecordSize];
  QueryBytes(SampleQuery(), b);
  QueryRecord q;
  // A record one byte short of kQueryRecordSize is refused even with its magic intact.
  EXPECT_FALSE(DecodeQuery(EncodeRecord(b, kQueryRecordSize - 1, 5), q));
  // Overwriting byte 0 breaks the 'PLOV' magic that the placement test found there, and the
  // full-length record is then refused.
  b[0] = 'X';
  EXPECT_FALSE(DecodeQuery(EncodeRecord(b, kQueryRecordSize, 5), q));
}

TEST(RecordText, FoundInServerAndLocationHeaders) {
  std::string rec = EncodeReply(SampleReply(), 3);
  // 148 characters are too few: the same text with one more character is found, so a record text
  // needs at least 149.
  std::string exact148(148, 'A');
  struct Case {
    std::string value;
    std::string expected;
  };
  // In a Server value the text follows 'PLOV Server -' after a space or '/', need not start the
  // value, and ends at the next space. Another product name, or nothing after the dash, gives an
  // empty result.
  const Case server[] = {
      {"PLOV Server - " + rec, rec},     {"x PLOV Server -/" + rec + " trailing", rec},
      {"PLOV Server - " + exact148, ""}, {"PLOV Server - " + exact148 + "B", exact148 + "B"},
      {"Other Server - " + rec, ""},     {"PLOV Server -", ""},
  };
  for (const auto& c : server) EXPECT_EQ(RecordTextInServer(c.value), c.expected) << c.value;
  // In a Location URL the text is the plov_q query value, ending at '&' or '#'. A plov_q after '#'
  // is not taken, and a value that is too short gives an empty result.
  const Case location[] = {
      {"http://h/p?plov_q=" + rec, rec},           {"http://h/p?a=1&plov_q=" + rec + "&b=2", rec},
      {"http://h/p?plov_q=" + rec + "#frag", rec}, {"http://h/p?plov_q=" + exact148, ""},
      {"http://h/p#?plov_q=" + rec, ""},           {"http://h/p", ""},
  };
  for (const auto& c : location) EXPECT_EQ(RecordTextInQuery(c.value), c.expected) << c.value;
}

}  // namespace
