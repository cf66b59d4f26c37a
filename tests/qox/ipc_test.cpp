// The records of the hand-over between two instances: their bytes, their
// reading, and the two ends on real local endpoints.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/KelvaneUtility.h"
#include "platform/text.h"
#include "qox/kvInterProcessMessage.h"

namespace {

using Ipc = CkvInterProcessMessage;

// Builds the little-endian UTF-16 bytes of a text, low byte first; the terminator is one zero
// byte, not a zero unit, so u"15" with it gives 0x31 0x00 0x35 0x00 0x00, five bytes.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text, bool terminator) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminator) bytes.push_back(0);
  return bytes;
}

// A one-unit string holding U+0000, spliced into a record's text to place a zero unit inside or
// after it; Utf16Bytes turns it into two zero bytes.
std::u16string Zero() { return std::u16string(1, u'\0'); }

// Sets only the six fields that the wire rows spell out; value64 and text3 keep whatever
// CkvIpcRecord starts them at.
CkvIpcRecord Record(int32_t code, std::u16string name, std::u16string text1, std::u16string text2,
                    int32_t integer, uint32_t unsignedValue) {
  CkvIpcRecord r;
  r.code = code;
  r.name = std::move(name);
  r.text1 = std::move(text1);
  r.text2 = std::move(text2);
  r.integer = integer;
  r.unsignedValue = unsignedValue;
  return r;
}

// Compares all eight fields, including value64 and text3, which Record never sets, so a round trip
// must also bring those back unchanged.
void ExpectSame(const CkvIpcRecord& a, const CkvIpcRecord& b) {
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.text1, b.text1);
  EXPECT_EQ(a.text2, b.text2);
  EXPECT_EQ(a.integer, b.integer);
  EXPECT_EQ(a.unsignedValue, b.unsignedValue);
  EXPECT_EQ(a.value64, b.value64);
  EXPECT_EQ(a.text3, b.text3);
}

// Each row pairs a record with its exact wire text: eight blank-separated fields (code, name,
// text1, text2, integer, unsigned value, a field that is 0 in every row, and a closing "-"), where
// an empty text is written as "-".
TEST(IpcRecord, BytesAndRoundTripOfEveryRecord) {
  struct Row {
    CkvIpcRecord record;
    std::u16string text;
  } rows[] = {
      {Record(100, u"HELLO", u"", u"", 4321, 0), u"100 HELLO - - 4321 0 0 -"},
      {Record(110, u"HELLO_ACK", u"tessaQOX_2.0.2", u"", 77, 0),
       u"110 HELLO_ACK tessaQOX_2.0.2 - 77 0 0 -"},
      {Record(140, u"SEND_PARAM", u"", u"", 0, 0), u"140 SEND_PARAM - - 0 0 0 -"},
      {Record(141, u"PARAM_INT", u"RecvTimeOutSec", u"", 0, 4294967295u),
       u"141 PARAM_INT RecvTimeOutSec - 0 4294967295 0 -"},
      {Record(142, u"PARAM_STRING", u"PexServerURL", u"https://pex.example/api/", 0, 0),
       u"142 PARAM_STRING PexServerURL https://pex.example/api/ 0 0 0 -"},
      {Record(145, u"KVPARAM_INT", u"mode", u"", -2147483647 - 1, 0),
       u"145 KVPARAM_INT mode - -2147483648 0 0 -"},
      {Record(146, u"KVPARAM_STRING", u"title", u"QQBCAA==", 0, 0),
       u"146 KVPARAM_STRING title QQBCAA== 0 0 0 -"},
      {Record(149, u"PARAM_EXIT", u"", u"", 0, 0), u"149 PARAM_EXIT - - 0 0 0 -"},
      {Record(150, u"PARAM_OK", u"", u"", 0, 0), u"150 PARAM_OK - - 0 0 0 -"},
      {Record(180, u"BYE", u"tessaQOX_2.0.2", u"", 9, 0), u"180 BYE tessaQOX_2.0.2 - 9 0 0 -"},
      {Record(190, u"BYE_ACK", u"", u"", 9, 0), u"190 BYE_ACK - - 9 0 0 -"},
  };
  for (const Row& r : rows) {
    // SCOPED_TRACE takes narrow text, so the expected wire text is converted to UTF-8 to label a
    // failing row.
    SCOPED_TRACE(platform::Utf16ToUtf8(r.text));
    const std::vector<uint8_t> bytes = Ipc::Encode(r.record);
    // The UTF-16LE text and one zero byte: an odd length.
    EXPECT_EQ(bytes, Utf16Bytes(r.text, true));
    CkvIpcRecord read;
    ASSERT_TRUE(Ipc::Decode(bytes.data(), bytes.size(), read));
    ExpectSame(read, r.record);
  }
}

// The reader accepts a missing terminator, a trailing zero unit, tabs and doubled blanks. It
// refuses seven fields, text after a zero unit, a code that is not a number, an unsigned value of
// 4294967296 (2^32), a single byte and no bytes.
TEST(IpcRecord, Reading) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool read;
    int32_t code;
  } rows[] = {
      {"an even length", Utf16Bytes(u"150 PARAM_OK - - 0 0 0 -", false), true, 150},
      {"two zero bytes", Utf16Bytes(u"150 PARAM_OK - - 0 0 0 -" + Zero(), false), true, 150},
      {"tabs between fields", Utf16Bytes(u"150\tPARAM_OK - -  0 0 0 -", true), true, 150},
      {"seven fields", Utf16Bytes(u"150 PARAM_OK - - 0 0 0", true), false, 0},
      {"nothing after a zero unit", Utf16Bytes(u"150 PARAM_OK - -" + Zero() + u" 0 0 0 -", true),
       false, 0},
      {"a code that is no number", Utf16Bytes(u"HELLO HELLO - - 0 0 0 -", true), false, 0},
      {"a unsigned value past 32 bits", Utf16Bytes(u"141 PARAM_INT A - 0 4294967296 0 -", true),
       false, 0},
      {"a single byte", {0x31}, false, 0},
      {"nothing", {}, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CkvIpcRecord record;
    EXPECT_EQ(Ipc::Decode(r.bytes.data(), r.bytes.size(), record), r.read);
    // Only the code is checked for rows that read; the byte-exact round trip is covered by the
    // test above.
    if (r.read) {
      EXPECT_EQ(record.code, r.code);
    }
  }
  // A field longer than a reader takes.
  const std::u16string longText(Ipc::kMaxFieldUnits + 1, u'a');
  // Encode still builds a record whose field is one unit past kMaxFieldUnits; only Decode refuses
  // it.
  const std::vector<uint8_t> tooLong =
      Ipc::Encode(Record(142, u"PARAM_STRING", u"PexServerURL", longText, 0, 0));
  CkvIpcRecord record;
  EXPECT_FALSE(Ipc::Decode(tooLong.data(), tooLong.size(), record));
}

// LogText hides the PexSessionID value but keeps its name, and it leaves other strings such as the
// server URL readable.
TEST(IpcRecord, TheSessionIdIsMaskedInTheLogText) {
  const std::u16string text =
      Ipc::LogText(Record(142, u"PARAM_STRING", u"PexSessionID", u"sid=c2Vzc2lvbg", 0, 0));
  EXPECT_EQ(text.find(u"c2Vzc2lvbg"), std::u16string::npos);
  EXPECT_NE(text.find(u"PexSessionID"), std::u16string::npos);
  const std::u16string url =
      Ipc::LogText(Record(142, u"PARAM_STRING", u"PexServerURL", u"http://h/", 0, 0));
  EXPECT_NE(url.find(u"http://h/"), std::u16string::npos);
}

// The two sides on real endpoints of this test's runtime folder.
class IpcEndsTest : public ::testing::Test {
 protected:
  // Each write end opens toward a name the other side must already be bound to. The server's read
  // end and the client's read end come first, and the server writes last.
  // ASecondServerCannotTakeTheName shows a writer failing when nobody listens.
  void SetUp() override {
    ASSERT_TRUE(server_.OpenInterProcessReadPipe(false));
    ASSERT_TRUE(client_.OpenInterProcessReadPipe(true));
    ASSERT_TRUE(client_.OpenInterProcessWritePipe(true));
    ASSERT_TRUE(server_.OpenInterProcessWritePipe(false));
  }

  // The records that wait at the server, in order.
  std::vector<CkvIpcRecord> ServerReads() {
    // ReadMessage gives a positive code per record, 0 when none waits and -1 on a closed end, so
    // the loop stops at either of the last two.
    std::vector<CkvIpcRecord> out;
    CkvIpcRecord r;
    while (server_.ReadMessage(r) > 0) out.push_back(r);
    return out;
  }

  Ipc server_;
  Ipc client_;
};

// The maps iterate in key order: "empty", "title", "with blank", then "a" before "b". Only four
// records arrive because the key with a blank is refused, as ParametersWithWhiteSpaceAreRefused
// shows.
TEST_F(IpcEndsTest, MapsTravelWholeAndInKeyOrder) {
  const std::map<std::u16string, std::u16string> texts = {
      {u"title", u"Monthly report \u65e5\u672c\u8a9e \t end"},
      {u"empty", u""},
      {u"with blank", u"never sent"},
  };
  const std::map<std::u16string, int32_t> ints = {{u"b", -5}, {u"a", 7}};
  EXPECT_TRUE(client_.SendMsgKvParamString(texts));
  EXPECT_TRUE(client_.SendMsgKvParamInt(ints));
  const std::vector<CkvIpcRecord> got = ServerReads();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text1, u"empty");
  EXPECT_EQ(got[1].text1, u"title");
  std::u16string value;
  // The string value travels Base64-encoded in text2; a negative result from DecodeBase64 means it
  // did not decode.
  ASSERT_GE(DecodeBase64(got[1].text2, value), 0);
  EXPECT_EQ(value, texts.at(u"title"));
  // An empty value travels as "-" and reads as empty.
  EXPECT_EQ(got[0].text2, u"");
  EXPECT_EQ(got[2].text1, u"a");
  EXPECT_EQ(got[2].integer, 7);
  EXPECT_EQ(got[3].integer, -5);
}

// A blank in either the name or the value makes the send return false and put nothing on the wire,
// so only the third record is read.
TEST_F(IpcEndsTest, ParametersWithWhiteSpaceAreRefused) {
  EXPECT_FALSE(client_.SendMsgParamString(u"PexDeliveryID", u"DLV 1"));
  EXPECT_FALSE(client_.SendMsgParamString(u"Pex DeliveryID", u"DLV1"));
  EXPECT_TRUE(client_.SendMsgParamString(u"PexDeliveryID", u"DLV1"));
  const std::vector<CkvIpcRecord> got = ServerReads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text2, u"DLV1");
}

TEST_F(IpcEndsTest, AnExchangeBothWays) {
  EXPECT_TRUE(client_.SendMsgHello(1234, 0));
  CkvIpcRecord r;
  ASSERT_EQ(server_.ReadMessage(r), Ipc::kHello);
  EXPECT_EQ(r.integer, 1234);
  // After the single HELLO, nothing more waits, so the read gives 0 rather than -1.
  EXPECT_EQ(server_.ReadMessage(r), 0);
  EXPECT_TRUE(server_.SendMsgHelloAck(99));
  ASSERT_EQ(client_.ReadMessage(r), Ipc::kHelloAck);
  // HELLO_ACK carries the fixed version text in text1 whatever integer was passed.
  EXPECT_EQ(r.text1, u"tessaQOX_2.0.2");
  // A closed end reads -1 and writes nothing.
  server_.CloseReadPipe();
  EXPECT_EQ(server_.ReadMessage(r), -1);
  client_.CloseWritePipe();
  EXPECT_FALSE(client_.SendMsgParamOK());
}

// The server's name can be bound by one endpoint only. A writer also needs a listener bound at the
// other name, and none is bound here.
TEST(IpcEnds, ASecondServerCannotTakeTheName) {
  Ipc first;
  Ipc second;
  ASSERT_TRUE(first.OpenInterProcessReadPipe(false));
  EXPECT_FALSE(second.OpenInterProcessReadPipe(false));
  // Nobody listens on the client's name yet.
  EXPECT_FALSE(first.OpenInterProcessWritePipe(false));
}

}  // namespace
