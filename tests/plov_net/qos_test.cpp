// One run of the throughput control on a handle whose transfer record and
// clock the test sets: the limit it derives, the pause and the threads it
// picks, and the sleep that paces the next cycle of blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/context/plov_opt.h"
#include "plov/net/plov_net.h"

namespace {

constexpr uint32_t kBlock = 262144;
constexpr uint64_t kServerLimit = 40000000;  // bit/s; the control aims at 1.2 times it

struct Entry {
  uint32_t atMs;  // after the start of the record
  uint64_t bytes;
};

struct Case {
  const char* name;
  std::vector<Entry> record;
  uint32_t nowMs;  // when the control runs
  uint32_t threads;
  uint32_t expectedThreads;
  uint32_t expectedPause;
};

class PlovQoS : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PLOVSystemContextInitialize());
    platform::SetFakeTickCount(1000000);
    platform::SetSleepHookForTesting([this](uint32_t ms) { slept_.push_back(ms); });
    PLOVOptions o;
    std::memset(&o, 0, sizeof o);
    PLOVOptionsConstruct(&o);
    c_ = PLOVContextNew();
    ASSERT_TRUE(PLOVContextInitialize(c_));
    ASSERT_TRUE(PLOVContextConstruct(c_, &o, nullptr));
    PLOVOptionsFreeTexts(&o);
    c_->writeHandle = 1;
    c_->writeBlockSize = c_->readBlockSize = kBlock;
    c_->meanRtt = 1;
    PLOVUpdateQoSControlPermittedByServer(c_, kServerLimit, ~0ull);
  }
  void TearDown() override {
    PLOVContextDispose(c_, 1);
    platform::SetSleepHookForTesting({});
    platform::ClearFakeTickCount();
    PLOVSystemContextCleanup();
  }

  PLOVContext* c_ = nullptr;
  std::vector<uint32_t> slept_;
};

TEST_P(PlovQoS, ControlRunPacesAndSizesTheHandle) {
  const Case& k = GetParam();
  ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c_, k.threads));
  ASSERT_TRUE(PLOVSetupQoSControl(c_, k.threads));
  uint32_t at = 0;
  for (const Entry& e : k.record) {
    platform::AdvanceFakeTickCount(e.atMs - at);
    at = e.atMs;
    ASSERT_TRUE(PLOVTransferRecordUpdate(e.bytes, c_->qosRecord));
  }
  platform::AdvanceFakeTickCount(k.nowMs - at);
  ASSERT_TRUE(PLOVHandleQoSControl(c_));
  EXPECT_EQ(c_->qos.threads, k.expectedThreads);
  EXPECT_EQ(c_->threadMaximum.load(), k.expectedThreads);
  EXPECT_EQ(c_->qos.pause, k.expectedPause);
  // The first block of a cycle waits the pause.
  std::vector<uint32_t> expected;
  if (k.expectedPause != 0) expected.push_back(k.expectedPause);
  EXPECT_EQ(slept_, expected);
}

// Pause for a cycle of two blocks at 48 Mbit/s: 2 * 262144 * 8 / 48e6 s.
constexpr uint32_t kTwoBlockPause = 87;

INSTANTIATE_TEST_SUITE_P(
    Runs, PlovQoS,
    ::testing::Values(
        // 4 MB in 100 ms: 320 Mbit/s. Removing a thread alone would leave
        // the rate far over the limit until the next step 5 s later, so
        // the remaining cycle is paced to the limit's rate at once.
        Case{"FarAboveTheLimitWithThreads",
             {{0, 2000000}, {100, 2000000}},
             100,
             3,
             2,
             kTwoBlockPause},
        // A transfer younger than the rate window is measured over its own
        // time: 4 MB in 200 ms is above the limit, though over a whole
        // window it would count as 10.7 Mbit/s.
        Case{"YoungTransferCountsOverItsOwnTime",
             {{0, 2000000}, {200, 2000000}},
             200,
             3,
             2,
             kTwoBlockPause},
        // One thread keeps the per-block formula: a block takes 5.9 ms at
        // 356 Mbit/s and 43 ms at the limit, so 38 ms are added.
        Case{"FarAboveTheLimitOnOneThread", {{0, 2000000}, {90, 2000000}}, 90, 1, 1, 38},
        // 4 MB over 3 s is under the limit: no pause, and a thread more is
        // tried.
        Case{"UnderTheLimit", {{0, 2000000}, {3000, 2000000}}, 3000, 3, 4, 0},
        // Nothing moved yet: nothing to judge.
        Case{"NothingMovedYet", {}, 50, 3, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
