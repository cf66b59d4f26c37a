// Children, block headers and their parser, and the reading of a scatter
// stream cut into blocks: data, closing headers and file descriptions.

#include "plov/context/plov_ctx.h"
#include "plov/wire/plov_codec.h"
#include "plov_fixture.h"

namespace {

using plov::codec::PutU32;
using plov::codec::PutU64;

// Writes the 20-byte block header high byte first: the header length (16 for a plain header), the
// child id, a 64-bit offset, and the length word, whose bit 31 is a flag.
std::string Header(uint32_t child, uint64_t offset, uint32_t lengthWord,
                   uint32_t headerLength = 16) {
  std::string h(20, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  PutU32(p, headerLength);
  PutU32(p + 4, child);
  PutU64(p + 8, offset);
  PutU32(p + 16, lengthWord);
  return h;
}

// A file-describing header: the 20 bytes and the extension with the name.
std::string FindHeader(uint32_t child, uint64_t size, const std::string& utf8Name,
                       uint32_t dataLength = 0) {
  // The 44-byte extension holds attributes, three 64-bit times (each high half first, the third
  // read back as last-write), the file size, and a 64-bit value whose halves become dwReserved0
  // and dwReserved1. The UTF-8 name follows, so the header length is 60 plus the name's bytes.
  std::string ext(44, '\0');
  auto* e = reinterpret_cast<uint8_t*>(ext.data());
  PutU32(e, 0x20);                       // attributes
  PutU64(e + 4, 0x0000000100000002ull);  // creation high 1, low 2
  PutU64(e + 12, 0x0000000300000004ull);
  PutU64(e + 20, 0x0000000500000006ull);
  PutU64(e + 28, size);
  PutU64(e + 36, 0x0000000700000008ull);
  ext += utf8Name;
  return Header(child, 0, dataLength, uint32_t(16 + ext.size())) + ext;
}

// Id 3 and sequence 2^32 give offset bytes 0,0,0,1,0,0,0,0, and length 65536 gives 0,1,0,0.
// Passing 1 as the last argument sets bit 31 of the length word. The input's own bit 31 is cleared
// first, so 0x80000005 is written as 5 when the flag is 0.
TEST(BlockHeader, GoldenBytes) {
  PLOVSubContext child{};
  child.id = 3;
  child.nextSequence = 1ull << 32;
  uint8_t out[20];
  ASSERT_TRUE(PLOVSubContextMakeBlockHeader(out, 65536, &child, 0));
  const uint8_t plain[20] = {0, 0, 0, 0x10, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(0, memcmp(out, plain, 20));
  ASSERT_TRUE(PLOVSubContextMakeBlockHeader(out, 65536, &child, 1));
  EXPECT_EQ(out[16], 0x80);
  EXPECT_EQ(out[17], 0x01);
  ASSERT_TRUE(PLOVSubContextMakeBlockHeader(out, 0x80000005u, &child, 0));
  EXPECT_EQ(out[16], 0x00) << "bit 31 of the length is dropped before the flag";
  EXPECT_EQ(out[19], 0x05);
  // An abandoned child's end header: length 0 with bit 31.
  ASSERT_TRUE(PLOVSubContextMakeBlockHeader(out, 0, &child, 1));
  EXPECT_EQ(plov::codec::GetU32(out + 16), 0x80000000u);
}

class HeaderParserTest : public PlovTest {
 protected:
  void SetUp() override {
    PlovTest::SetUp();
    parser_ = PLOVSubBufferHeaderNew();
    ASSERT_TRUE(PLOVSubBufferHeaderConstruct(parser_));
  }
  void TearDown() override {
    PLOVSubBufferHeaderDispose(parser_);
    PlovTest::TearDown();
  }
  // Copies a whole header into raw and reports all 20 bytes as read in one step.
  BOOL Feed(const std::string& h) {
    memcpy(parser_->raw, h.data(), 20);
    return PLOVSubBufferHeaderUpdateParsed(20, parser_);
  }
  PLOVSubBufferHeader* parser_ = nullptr;
};

// The header is parsed only once its 20th byte arrives. Any further header byte is refused with
// ERROR_BAD_ARGUMENTS.
TEST_F(HeaderParserTest, ByteAtATime) {
  std::string h = Header(7, 1234, 99);
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(parser_->headerParsed) << i;
    parser_->raw[i] = uint8_t(h[i]);
    ASSERT_TRUE(PLOVSubBufferHeaderUpdateParsed(1, parser_));
  }
  EXPECT_TRUE(parser_->headerParsed);
  EXPECT_EQ(parser_->childId, 7u);
  EXPECT_EQ(parser_->offset, 1234u);
  EXPECT_EQ(parser_->lengthWord, 99u);
  EXPECT_FALSE(PLOVSubBufferHeaderUpdateParsed(1, parser_));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  uint8_t parsed = 0;
  ASSERT_TRUE(PLOVSubBufferHeaderIsParsed(parser_, &parsed));
  EXPECT_EQ(parsed, 1);
  // Data accounting uses the length without bit 31.
  ASSERT_TRUE(PLOVSubBufferHeaderUpdateDataRead(parser_, 98));
  EXPECT_FALSE(parser_->dataComplete);
  EXPECT_FALSE(PLOVSubBufferHeaderUpdateDataRead(parser_, 2));
  ASSERT_TRUE(PLOVSubBufferHeaderUpdateDataRead(parser_, 1));
  EXPECT_TRUE(parser_->dataComplete);
}

// The header length must be 16, or at least 60 so that the 44 extension bytes fit. So 0, 15, 17
// and 59 fail, while 60 (no name) and 68 (an 8-byte name) pass. Lengths near 2^31 or 2^32 are
// refused.
TEST_F(HeaderParserTest, HostileHeadersAreRefused) {
  struct Case {
    const char* name;
    uint32_t headerLength;
    bool ok;
  } cases[] = {
      {"plain", 16, true},
      {"below the fixed part", 15, false},
      {"zero", 0, false},
      {"extension shorter than its fields", 17, false},
      {"extension of 43 bytes", 59, false},
      {"extension without a name", 60, true},
      {"8-byte name", 68, true},
      {"huge extension", 0x7FFFFFFFu, false},
      {"wrapping length", 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    // Resetting before each case keeps one case's parsed or refused state from carrying into the
    // next.
    ASSERT_TRUE(PLOVSubBufferHeaderInitToParse(parser_));
    EXPECT_EQ(bool(Feed(Header(1, 0, 0, c.headerLength))), c.ok) << c.name;
    EXPECT_EQ(bool(parser_->headerParsed), c.ok) << c.name;
  }
}

// The extension arrives in two parts. After the first 10 bytes it is not yet parsed; the rest
// fills the fields and turns the UTF-8 name into UTF-16. A byte beyond the declared length is
// refused.
TEST_F(HeaderParserTest, ExtensionWithName) {
  std::string f = FindHeader(2, 5000, "abc\xC3\xA4");
  ASSERT_TRUE(Feed(f.substr(0, 20)));
  ASSERT_TRUE(PLOVSubBufferHeaderPrepareExtension(parser_));
  std::string ext = f.substr(20);
  memcpy(parser_->extension, ext.data(), 10);
  ASSERT_TRUE(PLOVSubBufferHeaderUpdateExtParsed(10, parser_));
  uint8_t parsed = 1;
  ASSERT_TRUE(PLOVSubBufferHeaderIsParsed(parser_, &parsed));
  EXPECT_EQ(parsed, 0);
  memcpy(parser_->extension + 10, ext.data() + 10, ext.size() - 10);
  ASSERT_TRUE(PLOVSubBufferHeaderUpdateExtParsed(uint32_t(ext.size() - 10), parser_));
  ASSERT_TRUE(PLOVSubBufferHeaderIsParsed(parser_, &parsed));
  EXPECT_EQ(parsed, 1);
  EXPECT_EQ(parser_->fileSize, 5000u);
  EXPECT_EQ(parser_->creationHigh, 1u);
  EXPECT_EQ(parser_->creationLow, 2u);
  EXPECT_EQ(std::u16string(parser_->name), u"abc\u00e4");
  EXPECT_FALSE(PLOVSubBufferHeaderUpdateExtParsed(1, parser_));
}

// A new child starts in state -1. Reading 999 of its 1000 bytes keeps it there, and reaching 1000
// sets 256.
TEST_F(HeaderParserTest, ChildStates) {
  PLOVSubContext* c = PLOVSubContextNew();
  ASSERT_TRUE(PLOVSubContextConstruct(u"name", 4, c));
  EXPECT_EQ(c->state, -1);
  c->size = 1000;
  ASSERT_TRUE(PLOVSubContextUpdateSequenceReadScatter(c, 999));
  EXPECT_EQ(c->state, -1);
  ASSERT_TRUE(PLOVSubContextUpdateSequenceReadScatter(c, 1000));
  EXPECT_EQ(c->state, 256);
  struct Case {
    int32_t state;
    uint8_t end, transfer;
  } cases[] = {{-1, 0, 0}, {0, 1, 1}, {128, 0, 1}, {256, 0, 0}};
  for (const auto& s : cases) {
    c->state = s.state;
    uint8_t end = 9, transfer = 9;
    ASSERT_TRUE(PLOVSubContextIsRequiredToEnd(c, &end));
    ASSERT_TRUE(PLOVSubContextIsOnTransfer(c, &transfer));
    EXPECT_EQ(end, s.end);
    EXPECT_EQ(transfer, s.transfer);
  }
  // m is preset to a non-null value, so the check proves that TakeMessaging wrote null for a child
  // without messaging.
  PLOVMessaging* m = reinterpret_cast<PLOVMessaging*>(1);
  ASSERT_TRUE(PLOVSubContextTakeMessaging(c, &m));
  EXPECT_EQ(m, nullptr);
  PLOVSubContextDispose(c);
  PLOVSubContext* refused = PLOVSubContextNew();
  // A negative second argument is refused with ERROR_BAD_ARGUMENTS.
  EXPECT_FALSE(PLOVSubContextConstruct(u"x", -1, refused));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  PLOVSubContextDispose(refused);
}

// A scatter handle whose block list holds a stream cut at chosen places.
class ScatterTest : public PlovTest {
 protected:
  // Builds a scatter read handle with a 65536-byte ring, 4096-byte blocks and three children, ids
  // 0 to 2, each in state 0 and expecting 5 bytes.
  void SetUp() override {
    PlovTest::SetUp();
    PLOVOptions* o = PLOVOptionsNew();
    ASSERT_TRUE(PLOVOptionsConstruct(o));
    o->ringBufferSize = 65536;
    ctx_ = PLOVContextNew();
    ASSERT_TRUE(PLOVContextInitialize(ctx_));
    ASSERT_TRUE(PLOVContextConstruct(ctx_, o, nullptr));
    PLOVOptionsDispose(o);
    ctx_->readBlockSize = ctx_->writeBlockSize = 4096;
    ASSERT_TRUE(PLOVContextSetupRingBuffer(ctx_));
    ctx_->scatter = ctx_->readHandle = 1;
    ctx_->readParser = PLOVSubBufferHeaderNew();
    ctx_->receiveParser = PLOVSubBufferHeaderNew();
    auto** children = new PLOVSubContext*[3];
    for (int32_t i = 0; i < 3; ++i) {
      children[i] = PLOVSubContextNew();
      ASSERT_TRUE(PLOVSubContextConstruct(u"child", i, children[i]));
      children[i]->state = 0;
      children[i]->size = 5;
    }
    ASSERT_TRUE(PLOVContextSetSubContexts(ctx_, children, 3));
  }
  void TearDown() override {
    PLOVContextDispose(ctx_, 1);
    PlovTest::TearDown();
  }
  // Appends the stream bytes as filled blocks of the given sizes.
  void Stream(const std::string& bytes, std::vector<uint32_t> cuts) {
    // Each cut becomes one filled block at sequence seq_. The sequences stay contiguous across
    // calls, and the final assert checks that the cuts add up to the stream's length.
    size_t at = 0;
    for (uint32_t n : cuts) {
      PLOVBuffer* b = PLOVBufferNew();
      ASSERT_TRUE(PLOVBufferConstruct(b, ctx_->ring, 0));
      ASSERT_TRUE(PLOVBufferAllocate(b, seq_, n));
      ASSERT_TRUE(PLOVBufferFixAllocation(b));
      ASSERT_TRUE(PLOVBufferWrite(b, 0, reinterpret_cast<const uint8_t*>(bytes.data() + at), 0, n));
      ASSERT_TRUE(PLOVBufferListAdd(ctx_->blocks, b));
      seq_ += n;
      at += n;
    }
    ASSERT_EQ(at, bytes.size());
  }
  PLOVContext* ctx_ = nullptr;
  uint64_t seq_ = 0;
};

// A header split over blocks of 12 and 8 bytes is consumed (20) with nothing copied. The next call
// starts at 20 and copies child 1's "hello" and child 2's "abc" but not the header between them,
// consuming 5 + 20 + 3 = 28. Child 1 reaches its 5 bytes and ends in 256.
TEST_F(ScatterTest, HeaderSplitOverTwoBlocksIsConsumedNotCopied) {
  Stream(Header(1, 0, 5), {12, 8});
  char out[64];
  uint32_t copied = 9, consumed = 9;
  ASSERT_TRUE(PLOVBufferListScatterTo(ctx_->blocks, 0, reinterpret_cast<uint8_t*>(out), 64, &copied,
                                      &consumed, 1, 0, ctx_->readParser, ctx_));
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(consumed, 20u);
  Stream("hello" + Header(2, 0, 3) + "abc", {5, 23});
  ASSERT_TRUE(PLOVBufferListScatterTo(ctx_->blocks, 20, reinterpret_cast<uint8_t*>(out), 64,
                                      &copied, &consumed, 1, 0, ctx_->readParser, ctx_));
  EXPECT_EQ(std::string(out, copied), "helloabc");
  EXPECT_EQ(consumed, 28u);
  EXPECT_EQ(ctx_->children[1]->state, 256);
  EXPECT_EQ(ctx_->children[2]->state, 0) << "3 of 5 bytes read";
}

// Child id 0xFFFFFFFF, which is negative once read as a signed id, fails with
// ERROR_INTERNAL_ERROR.
TEST_F(ScatterTest, NegativeChildIdIsRefused) {
  Stream(Header(0xFFFFFFFFu, 0, 5) + "hello", {25});
  uint8_t out[64];
  uint32_t copied = 0, consumed = 0;
  EXPECT_FALSE(PLOVBufferListScatterTo(ctx_->blocks, 0, out, 64, &copied, &consumed, 0, 0,
                                       ctx_->readParser, ctx_));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNAL_ERROR);
}

// Id 9 names no child, since only ids 0 to 2 exist, and fails with ERROR_INVALID_STATE.
TEST_F(ScatterTest, UnknownChildIsRefused) {
  Stream(Header(9, 0, 2) + "hi", {22});
  uint8_t out[64];
  uint32_t copied = 0, consumed = 0;
  EXPECT_FALSE(PLOVBufferListScatterTo(ctx_->blocks, 0, out, 64, &copied, &consumed, 0, 0,
                                       ctx_->readParser, ctx_));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
}

TEST_F(ScatterTest, ReceivingMarksEndingChildren) {
  // Child 0: data, then its end header; child 1: abandoned (bit 31, length
  // 0), with the end header's last byte closing a block.
  Stream(Header(0, 0, 5) + "hello" + Header(0, 5, 0) + Header(1, 0, 0x80000000u), {30, 15, 20});
  ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(ctx_, seq_, 0, 0));
  EXPECT_EQ(ctx_->receivingPosition, seq_);
  EXPECT_EQ(ctx_->children[0]->state, 128);
  EXPECT_EQ(ctx_->children[1]->state, 128);
  EXPECT_EQ(ctx_->children[2]->state, 0);
}

// On a find handle, the receiving position passes the 20-byte closing header, but child 0's state
// does not change.
TEST_F(ScatterTest, ReceivingOnAFindHandleLeavesChildrenAlone) {
  ctx_->find = 1;
  Stream(Header(0, 5, 0), {20});
  ASSERT_TRUE(PLOVContextUpdateScatterReceiving(ctx_));
  EXPECT_EQ(ctx_->receivingPosition, 20u);
  EXPECT_EQ(ctx_->children[0]->state, 0);
}

TEST_F(ScatterTest, FindNextPassesClosingHeadersAndDescribesTheNextFile) {
  ctx_->find = 1;
  std::string f = FindHeader(5, 3, "file.txt", 3);
  // The first closing header ends exactly at a block's end.
  Stream(Header(3, 0, 0) + Header(4, 0, 0x80000000u) + f + "xyz",
         {20, 30, uint32_t(f.size()) - 10 + 3});
  PLOVFindData fd;
  uint8_t none = 0;
  uint32_t consumed = 0;
  ASSERT_TRUE(
      PLOVBufferListFindNext(ctx_->blocks, 0, &consumed, ctx_->readParser, ctx_, &fd, &none));
  EXPECT_EQ(none, 0);
  EXPECT_EQ(consumed, 40u + f.size());
  EXPECT_EQ(std::u16string(fd.cFileName), u"file.txt");
  EXPECT_EQ(fd.dwFileAttributes, 0x20u);
  EXPECT_EQ(fd.ftCreationTime.dwHighDateTime, 1u);
  EXPECT_EQ(fd.ftCreationTime.dwLowDateTime, 2u);
  EXPECT_EQ(fd.ftLastWriteTime.dwLowDateTime, 6u);
  EXPECT_EQ(fd.nFileSizeLow, 3u);
  EXPECT_EQ(fd.dwReserved0, 7u);
  EXPECT_EQ(fd.dwReserved1, 8u);
  // FindNext makes the described file the current child, with id 5 and the file's name.
  ASSERT_NE(ctx_->currentChild, nullptr);
  EXPECT_EQ(ctx_->currentChild->id, 5);
  EXPECT_EQ(std::u16string(ctx_->currentChild->name), u"file.txt");
  // The child's data follows; reading it completes the child.
  char out[8];
  uint32_t copied = 0;
  // Reading from where FindNext stopped copies the 3 data bytes, which completes the current child
  // and sets state 256.
  ASSERT_TRUE(PLOVBufferListScatterTo(ctx_->blocks, consumed, reinterpret_cast<uint8_t*>(out), 8,
                                      &copied, &consumed, 5, 0, ctx_->readParser, ctx_));
  EXPECT_EQ(std::string(out, copied), "xyz");
  EXPECT_EQ(ctx_->currentChild->state, 256);
}

TEST_F(ScatterTest, FindNameIsCutTo259Units) {
  ctx_->find = 1;
  std::string f = FindHeader(0, 0, std::string(400, 'n'));
  Stream(f, {uint32_t(f.size())});
  PLOVFindData fd;
  // The 0x55 fill proves that FindNext writes the terminator after 259 name units and an empty
  // alternate name.
  memset(&fd, 0x55, sizeof fd);
  uint8_t none = 1;
  uint32_t consumed = 0;
  ASSERT_TRUE(
      PLOVBufferListFindNext(ctx_->blocks, 0, &consumed, ctx_->readParser, ctx_, &fd, &none));
  EXPECT_EQ(none, 0);
  EXPECT_EQ(std::u16string(fd.cFileName).size(), 259u);
  EXPECT_EQ(fd.cFileName[259], 0);
  EXPECT_EQ(fd.cAlternateFileName[0], 0);
}

// A plain data header (length 16) carries no file description, so FindNext refuses it with
// ERROR_INVALID_STATE.
TEST_F(ScatterTest, FindNextRefusesADataHeaderWithoutDescription) {
  ctx_->find = 1;
  Stream(Header(0, 0, 4) + "data", {24});
  PLOVFindData fd;
  uint8_t none = 0;
  uint32_t consumed = 0;
  EXPECT_FALSE(
      PLOVBufferListFindNext(ctx_->blocks, 0, &consumed, ctx_->readParser, ctx_, &fd, &none));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
}

TEST_F(ScatterTest, FindNextWaitsForAnIncompleteDescription) {
  ctx_->find = 1;
  std::string f = FindHeader(1, 0, "abc");
  // Only 30 of f's 67 bytes are present. FindNext consumes them and reports none = 1. The second
  // call, from 30, completes the description once the rest arrives.
  Stream(f.substr(0, 30), {30});
  PLOVFindData fd;
  uint8_t none = 0;
  uint32_t consumed = 0;
  ASSERT_TRUE(
      PLOVBufferListFindNext(ctx_->blocks, 0, &consumed, ctx_->readParser, ctx_, &fd, &none));
  EXPECT_EQ(none, 1);
  EXPECT_EQ(consumed, 30u);
  Stream(f.substr(30), {uint32_t(f.size() - 30)});
  ASSERT_TRUE(
      PLOVBufferListFindNext(ctx_->blocks, 30, &consumed, ctx_->readParser, ctx_, &fd, &none));
  EXPECT_EQ(none, 0);
  EXPECT_EQ(std::u16string(fd.cFileName), u"abc");
}

}  // namespace
