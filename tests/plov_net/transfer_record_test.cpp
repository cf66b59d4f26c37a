// The rate over a window of a transfer record, asked for again and again over
// windows of several lengths while blocks keep arriving, as the workers and
// the throughput control ask for it: each answer is the sum of the bytes of
// the entries at most that old, the same as a count over the whole record.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/clock.h"
#include "plov/base/plov_tx_rec.h"
#include "plov/context/plov_ctx_sys.h"

namespace {

class TransferRecordRate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PLOVSystemContextInitialize());
    // Close below the tick counter's wrap, so that the run crosses it.
    platform::SetFakeTickCount(0xFFFFFFFFull - 7000);
    r_ = PLOVTransferRecordNew();
    ASSERT_NE(r_, nullptr);
    ASSERT_TRUE(PLOVTransferRecordInitialize(r_));
  }
  void TearDown() override {
    PLOVTransferRecordDispose(r_);
    platform::ClearFakeTickCount();
    PLOVSystemContextCleanup();
  }

  // The rate counted from every entry the record holds.
  uint64_t Counted(uint32_t windowMs) const {
    const uint32_t now = platform::GetTickCount();
    uint64_t sum = 0;
    for (PLOVTransferRecordEntry* e = r_->first; e; e = e->next) {
      if (now - e->tick <= windowMs) sum += e->bytes;
    }
    return uint64_t(double(sum) * 8.0 / windowMs * 1000.0);
  }

  PLOVTransferRecord* r_ = nullptr;
};

TEST_F(TransferRecordRate, EveryWindowCountsTheBytesOfItsEntriesWhileBlocksArrive) {
  // More windows than the record keeps starts for, so that some are found
  // afresh while others walk on.
  const std::vector<uint32_t> windows = {1000, 1, 250, 3000, 9999, 12000, 777};
  std::mt19937 random(7);
  for (int step = 0; step < 6000; ++step) {
    // Blocks in bursts: several in one millisecond (one entry), then gaps
    // of up to 40 ms, so entries of the window's edge come and go; the run
    // lasts past the 10 s the record keeps.
    platform::AdvanceFakeTickCount(random() % 3 == 0 ? 0 : random() % 40);
    ASSERT_TRUE(PLOVTransferRecordUpdate(1 + random() % 300000, r_));
    const uint32_t window = windows[random() % windows.size()];
    ASSERT_EQ(PLOVTransferRecordGetThroughput(r_, window), Counted(window))
        << "step " << step << ", window " << window;
  }
  // A quiet time longer than every window: nothing is left in any of them.
  platform::AdvanceFakeTickCount(20000);
  for (uint32_t window : windows) EXPECT_EQ(PLOVTransferRecordGetThroughput(r_, window), 0u);
  // And the next block counts again.
  ASSERT_TRUE(PLOVTransferRecordUpdate(1000, r_));
  EXPECT_EQ(PLOVTransferRecordGetThroughput(r_, 1000), 8000u);
}

}  // namespace
