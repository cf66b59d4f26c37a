// Blocks of a handle's stream and the block list that orders them.

#include <zlib.h>

#include "plov/context/plov_buf.h"
#include "plov/context/plov_buf_list.h"
#include "plov_fixture.h"

namespace {

// Gives each test a fresh ring of 1 << 16 bytes that blocks take their areas from, and disposes it
// after the test's blocks.
class BlockTest : public PlovTest {
 protected:
  void SetUp() override {
    PlovTest::SetUp();
    ring_ = PLOVRingBufferNew();
    ASSERT_TRUE(PLOVRingBufferConstruct(ring_, 1 << 16));
  }
  void TearDown() override {
    PLOVRingBufferDispose(ring_);
    PlovTest::TearDown();
  }
  // A fixed block of n bytes at the sequence, written with the given bytes
  // (or unwritten when data is empty).
  PLOVBuffer* Block(uint64_t seq, uint32_t n, uint8_t writing, const std::string& data = {}) {
    // Allocate, then fix, then write is the order every test block follows; a block counts as
    // filled only once writes cover all n bytes.
    PLOVBuffer* b = PLOVBufferNew();
    EXPECT_TRUE(PLOVBufferConstruct(b, ring_, writing));
    EXPECT_TRUE(PLOVBufferAllocate(b, seq, n));
    EXPECT_TRUE(PLOVBufferFixAllocation(b));
    if (!data.empty()) {
      EXPECT_TRUE(PLOVBufferWrite(b, 0, reinterpret_cast<const uint8_t*>(data.data()), 0,
                                  uint32_t(data.size())));
    }
    return b;
  }
  PLOVRingBuffer* ring_ = nullptr;
};

TEST_F(BlockTest, AllocationsJoinIntoOneBlock) {
  PLOVBuffer* b = PLOVBufferNew();
  ASSERT_TRUE(PLOVBufferConstruct(b, ring_, 1));
  // Both allocations join into one block: the lengths add to 8192, the sequence stays at the first
  // one's 65536, and ring position 0 is the start of the ring.
  ASSERT_TRUE(PLOVBufferAllocate(b, 65536, 4096));
  ASSERT_TRUE(PLOVBufferAllocate(b, 70000, 4096));
  EXPECT_EQ(b->length, 8192u);
  EXPECT_EQ(b->sequence, 65536u);
  EXPECT_EQ(b->ringPosition, 0u);
  EXPECT_EQ(b->allocations, 2u);
  ASSERT_TRUE(PLOVBufferFixAllocation(b));
  uint32_t used = ring_->used;
  // Once fixed, a block takes no more allocations: this fails with ERROR_INVALID_STATE and leaves
  // the ring's used count as it was.
  EXPECT_FALSE(PLOVBufferAllocate(b, 0, 10));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  EXPECT_EQ(ring_->used, used);
  PLOVBufferDispose(b);
  // Disposing a fixed block returns its area, bringing used back to 0.
  EXPECT_EQ(ring_->used, 0u);
}

TEST_F(BlockTest, CrcAndFillState) {
  struct Case {
    std::vector<std::string> pieces;
  } cases[] = {{{"123456789"}}, {{"1234", "56789"}}, {{"1", "2", "3456789"}}};
  // The same nine bytes split three ways must give one CRC, so the CRC carries across partial
  // writes; filled turns true only with the last piece.
  for (const auto& c : cases) {
    PLOVBuffer* b = Block(0, 9, 1);
    uint32_t offset = 0;
    for (const auto& p : c.pieces) {
      EXPECT_FALSE(b->filled.load());
      ASSERT_TRUE(PLOVBufferWrite(b, offset, reinterpret_cast<const uint8_t*>(p.data()), 0,
                                  uint32_t(p.size())));
      offset += uint32_t(p.size());
    }
    // 0xCBF43926 is the standard CRC-32 check value of "123456789", the value zlib's crc32 gives.
    EXPECT_EQ(b->crc, 0xCBF43926u);
    EXPECT_TRUE(b->filled.load());
    PLOVBufferDispose(b);
  }
}

TEST_F(BlockTest, WritesStayInsideTheBlock) {
  PLOVBuffer* b = Block(0, 8, 1);
  uint8_t data[16] = {};
  // Offset 4 plus 5 bytes overruns the 8-byte block, so the write is refused with
  // ERROR_BAD_ARGUMENTS; a 9-byte read from 0 is refused too.
  EXPECT_FALSE(PLOVBufferWrite(b, 4, data, 0, 5));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  EXPECT_FALSE(PLOVBufferRead(b, 0, data, 0, 9));
  PLOVBuffer* ringless = PLOVBufferNew();
  // A block constructed without a ring has no area, so writing fails with ERROR_INVALID_STATE.
  ASSERT_TRUE(PLOVBufferConstruct(ringless, nullptr, 0));
  EXPECT_FALSE(PLOVBufferWrite(ringless, 0, data, 0, 1));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  PLOVBufferDispose(ringless);
  PLOVBufferDispose(b);
}

TEST_F(BlockTest, IsTooWait) {
  PLOVBuffer* b = PLOVBufferNew();
  ASSERT_TRUE(PLOVBufferConstruct(b, ring_, 1));
  ASSERT_TRUE(PLOVBufferAllocate(b, 0, 100));
  uint8_t flag = 9;
  // Advance moves the fixture's clock; age alone doesn't flag a block that has nothing written.
  Advance(100000);
  ASSERT_TRUE(PLOVBufferIsTooWait(b, &flag));
  EXPECT_EQ(flag, 0) << "nothing written, however old";
  uint8_t x = 1;
  ASSERT_TRUE(PLOVBufferWrite(b, 0, &x, 0, 1));
  // The wait counts from the write, not from the allocation: 200 units later the block isn't
  // flagged, 201 flags it.
  Advance(200);
  ASSERT_TRUE(PLOVBufferIsTooWait(b, &flag));
  EXPECT_EQ(flag, 0);
  Advance(1);
  ASSERT_TRUE(PLOVBufferIsTooWait(b, &flag));
  EXPECT_EQ(flag, 1);
  // Once its allocation is fixed, a block is no longer reported as waiting.
  ASSERT_TRUE(PLOVBufferFixAllocation(b));
  ASSERT_TRUE(PLOVBufferIsTooWait(b, &flag));
  EXPECT_EQ(flag, 0);
  PLOVBufferDispose(b);
}

TEST_F(BlockTest, EndingGatherAndLengthByEndSequence) {
  PLOVBuffer* b = Block(65536, 65536, 0);
  // The ending children gather into a range: the first becomes the smallest id, 3, even though 5
  // came first; the last is 9.
  for (int32_t id : {5, 3, 9}) ASSERT_TRUE(PLOVBufferUpdateEndingGather(b, id));
  EXPECT_EQ(b->firstEndingChild, 3);
  EXPECT_EQ(b->lastEndingChild, 9);
  struct Case {
    uint32_t length;
    uint64_t end;
    bool ok;
    uint32_t result;
  } cases[] = {
      {70000, 1000, true, 65536},
      {4000, ~0ull, true, 65536},
      {4000, 65536 + 4001, false, 65536},
      {4000, 65536 + 4000, true, 4000},
  };
  // The block spans 65536 bytes from 65536. A new length is taken only when start plus length
  // equals the end, as with 65536 + 4000. An end of 65536 + 4001 fails with ERROR_INTERNAL_ERROR.
  // An end of 1000 or ~0 succeeds and keeps the length.
  for (const auto& c : cases) {
    EXPECT_EQ(bool(PLOVBufferUpdateLengthByEndSequence(b, c.length, c.end)), c.ok);
    if (!c.ok) {
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNAL_ERROR);
    }
    EXPECT_EQ(b->length, c.result);
  }
  PLOVBufferDispose(b);
}

TEST_F(BlockTest, DisposingAnUnfixedBlockKeepsItsArea) {
  PLOVBuffer* b = PLOVBufferNew();
  ASSERT_TRUE(PLOVBufferConstruct(b, ring_, 1));
  ASSERT_TRUE(PLOVBufferAllocate(b, 0, 100));
  PLOVBufferDispose(b);
  // An unfixed block's area stays counted in the ring after dispose: 100 remains used.
  EXPECT_EQ(ring_->used, 100u);
}

// Adds a block list on the ring; TearDown disposes the list before the ring its blocks use.
class BlockListTest : public BlockTest {
 protected:
  void SetUp() override {
    BlockTest::SetUp();
    list_ = PLOVBufferListNew();
    ASSERT_TRUE(PLOVBufferListConstruct(list_));
  }
  void TearDown() override {
    PLOVBufferListDispose(list_);
    BlockTest::TearDown();
  }
  PLOVBufferList* list_ = nullptr;
};

TEST_F(BlockListTest, AddTwiceIsRefused) {
  PLOVBuffer* a = Block(0, 10, 1);
  ASSERT_TRUE(PLOVBufferListAdd(list_, a));
  // Adding a block already in the list fails with ERROR_INTERNAL_ERROR and leaves the count at 1.
  EXPECT_FALSE(PLOVBufferListAdd(list_, a));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNAL_ERROR);
  EXPECT_EQ(list_->count, 1u);
}

TEST_F(BlockListTest, PeekTakesWhatNeedsARequest) {
  PLOVBuffer* a = Block(0, 10, 1);
  PLOVBuffer* b = Block(10, 10, 1);
  ASSERT_TRUE(PLOVBufferListAdd(list_, a));
  ASSERT_TRUE(PLOVBufferListAdd(list_, b));
  PLOVBuffer* out = nullptr;
  // Peek returns the earliest block not in transfer and marks it in transfer, so repeated peeks
  // walk the list and give null once all are taken.
  ASSERT_TRUE(PLOVBufferListPeek(list_, &out));
  EXPECT_EQ(out, a);
  ASSERT_TRUE(PLOVBufferListPeek(list_, &out));
  EXPECT_EQ(out, b);
  ASSERT_TRUE(PLOVBufferListPeek(list_, &out));
  EXPECT_EQ(out, nullptr) << "all in transfer";
  a->inTransfer = 0;  // a failed request releases the block for a retry
  ASSERT_TRUE(PLOVBufferListPeek(list_, &out));
  EXPECT_EQ(out, a);
}

TEST_F(BlockListTest, RemoveAckedStopsAtTheFirstUnfinishedBlock) {
  PLOVBuffer* a = Block(0, 10, 1);
  PLOVBuffer* b = Block(10, 10, 1);
  PLOVBuffer* c = Block(20, 10, 1);
  for (PLOVBuffer* x : {a, b, c}) ASSERT_TRUE(PLOVBufferListAdd(list_, x));
  a->acknowledged = 1;
  b->acknowledged = 1;
  b->inTransfer = 1;
  c->acknowledged = 1;
  uint32_t removed = 0;
  // Removal runs from the head while blocks are acknowledged and not in transfer: b is acked but
  // in transfer, so only a goes, and c waits behind b.
  ASSERT_TRUE(PLOVBufferListRemoveAcked(list_, &removed));
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(list_->head, b);
  b->inTransfer = 0;
  // With b released, b and c both go, and the ring gets back every area.
  ASSERT_TRUE(PLOVBufferListRemoveAcked(list_, &removed));
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(list_->head, nullptr);
  EXPECT_EQ(ring_->used, 0u);
}

TEST_F(BlockListTest, RemoveAckedFailsOnAGap) {
  PLOVBuffer* a = Block(0, 10, 1);
  // b starts at 11, one past a's end at 10, so their sequences leave a gap.
  PLOVBuffer* b = Block(11, 10, 1);
  ASSERT_TRUE(PLOVBufferListAdd(list_, a));
  ASSERT_TRUE(PLOVBufferListAdd(list_, b));
  a->acknowledged = b->acknowledged = 1;
  uint32_t removed = 0;
  // One block is removed before the gap stops the call, which then fails with
  // ERROR_INTERNAL_ERROR.
  EXPECT_FALSE(PLOVBufferListRemoveAcked(list_, &removed));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNAL_ERROR);
  EXPECT_EQ(list_->count, 1u);
}

TEST_F(BlockListTest, ReadToAcrossBlocks) {
  ASSERT_TRUE(PLOVBufferListAdd(list_, Block(0, 4, 0, "abcd")));
  ASSERT_TRUE(PLOVBufferListAdd(list_, Block(4, 3, 0, "efg")));
  ASSERT_TRUE(PLOVBufferListAdd(list_, Block(7, 5, 0, "hijkl")));
  ASSERT_TRUE(PLOVBufferListAdd(list_, Block(12, 5, 0)));  // not filled
  char out[32] = {};
  uint32_t copied = 0;
  // A read must start where the previous one ended: 2 bytes from 0, then from 2 across the three
  // filled blocks up to 12; the unfilled block at 12 yields 0 bytes.
  ASSERT_TRUE(PLOVBufferListReadTo(list_, 0, reinterpret_cast<uint8_t*>(out), 2, &copied));
  EXPECT_EQ(std::string(out, copied), "ab");
  ASSERT_TRUE(PLOVBufferListReadTo(list_, 2, reinterpret_cast<uint8_t*>(out), 32, &copied));
  EXPECT_EQ(std::string(out, copied), "cdefghijkl");
  ASSERT_TRUE(PLOVBufferListReadTo(list_, 12, reinterpret_cast<uint8_t*>(out), 32, &copied));
  EXPECT_EQ(copied, 0u);
  uint32_t removed = 0;
  // Only the three blocks read through are removed; the unfilled one stays listed.
  ASSERT_TRUE(PLOVBufferListRemoveRead(list_, &removed));
  EXPECT_EQ(removed, 3u);
}

TEST_F(BlockListTest, ReadToFromAWrongPositionFails) {
  ASSERT_TRUE(PLOVBufferListAdd(list_, Block(0, 4, 0, "abcd")));
  uint8_t out[8];
  uint32_t copied = 0;
  // Reading stands at 0, so a read from 1 fails with ERROR_INVALID_STATE.
  EXPECT_FALSE(PLOVBufferListReadTo(list_, 1, out, 4, &copied));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
}

}  // namespace
