// One run of the throughput control on a handle whose transfer record and
// clock the test sets: the limit it derives, the pause and the threads it
// picks, and the sleep that paces the next cycle of blocks.

#include <gtest/gtest.h>

#include <algorithm>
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

class PlovQoSHandle : public ::testing::Test {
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

class PlovQoS : public PlovQoSHandle, public ::testing::WithParamInterface<Case> {};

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

// Throughput control adds a thread now and then while the rate stays well
// under the limit and grows with the threads; it never adds one past the
// handle's connection limit, whether the handle or the process sets it.
TEST_F(PlovQoSHandle, AddedThreadsNeverPassTheConnectionLimit) {
  struct Limit {
    const char* name;
    uint32_t process, handle;  // 0: not set
    uint32_t most;             // threads expected at the end
  };
  const Limit limits[] = {{"none", 0, 0, 0}, {"handle", 0, 5, 5}, {"process", 5, 0, 5}};
  for (const Limit& k : limits) {
    SCOPED_TRACE(k.name);
    PLOVSystemContextSetConnectionLimit(k.process ? k.process : kPLOVNotSet);
    c_->options.maxConnections = k.handle ? k.handle : kPLOVNotSet;
    ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c_, 3));
    ASSERT_TRUE(PLOVSetupQoSControl(c_, 3));
    uint32_t highest = 0;
    for (int round = 0; round < 60; ++round) {
      // Each thread moves about 0.7 Mbit/s, far under the limit.
      platform::AdvanceFakeTickCount(3000);
      ASSERT_TRUE(
          PLOVTransferRecordUpdate(uint64_t{c_->threadMaximum.load()} * 250000, c_->qosRecord));
      ASSERT_TRUE(PLOVHandleQoSControl(c_));
      highest = std::max({highest, c_->qos.threads, c_->threadMaximum.load()});
    }
    if (k.most) {
      EXPECT_EQ(highest, k.most);
    } else {
      EXPECT_GT(highest, 5u) << "without a limit the control adds threads";
    }
  }
}

// After lowering, a rate under its aim gives a thread back, but not one
// past the connection limit.
TEST_F(PlovQoSHandle, ThreadGivenBackAfterLoweringStaysWithinTheConnectionLimit) {
  for (uint32_t limit : {kPLOVNotSet, 3u}) {
    SCOPED_TRACE(limit);
    c_->options.maxConnections = limit;
    ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c_, 3));
    ASSERT_TRUE(PLOVSetupQoSControl(c_, 3));
    ASSERT_TRUE(PLOVTransferRecordUpdate(375000, c_->qosRecord));
    platform::AdvanceFakeTickCount(3000);
    ASSERT_TRUE(PLOVTransferRecordUpdate(375000, c_->qosRecord));
    c_->qos.state = -3;  // a thread was taken away; the hold has passed
    c_->qos.holdUntil = platform::GetTickCount();
    c_->qos.target = ~0ull;
    ASSERT_TRUE(PLOVHandleQoSControl(c_));
    EXPECT_EQ(c_->qos.threads, limit == kPLOVNotSet ? 4u : 3u);
  }
}

}  // namespace

namespace {

class PlovQoSNumbers : public PlovQoS {};

// Server rates above the signed 64-bit range are "not set" when stored, so
// no later step works with them; the pause formulas take any two rates
// without a signed overflow.
TEST_F(PlovQoSNumbers, RatesAboveTheSignedRangeAreNotSetAndOverflowNothing) {
  const uint64_t kTop = uint64_t(1) << 63;
  struct Stored {
    uint64_t limit, guarantee;
    uint64_t storedLimit, storedGuarantee;
  };
  const Stored stored[] = {
      {kTop, kTop + 5, kPLOVNotSet64, kPLOVNotSet64},
      {kTop - 1, 1000, kTop - 1, 1000},
      {~0ull - 1, ~0ull, kPLOVNotSet64, kPLOVNotSet64},
  };
  for (const Stored& s : stored) {
    c_->options.qosLimitPermitted = c_->options.qosGuaranteePermitted = kPLOVNotSet64;
    ASSERT_TRUE(PLOVUpdateQoSControlPermittedByServer(c_, s.limit, s.guarantee));
    EXPECT_EQ(c_->options.qosLimitPermitted, s.storedLimit) << s.limit;
    EXPECT_EQ(c_->options.qosGuaranteePermitted, s.storedGuarantee) << s.guarantee;
  }
  struct Rates {
    uint64_t rate, aim;
  };
  const Rates rates[] = {
      {1000000000, kTop}, {kTop, 1}, {kTop + 12345, kTop}, {~0ull, kTop - 1}, {~0ull, ~0ull - 1},
  };
  for (const Rates& r : rates) {
    uint32_t pause = 0;
    if (PLOVCalSleepTimeOnMultiAccess(r.rate, r.aim, kBlock, 4, &pause)) {
      EXPECT_LE(pause, 800u) << r.rate << " " << r.aim;
    }
    pause = 0;
    if (PLOVCalSleepTimeOnSingleAccess(kBlock, &pause, r.rate, r.aim)) {
      EXPECT_LE(pause, 800u) << r.rate << " " << r.aim;
    }
  }
  // A control run with such a record and a server limit far above the
  // signed range.
  ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c_, 3));
  ASSERT_TRUE(PLOVSetupQoSControl(c_, 3));
  ASSERT_TRUE(PLOVUpdateQoSControlPermittedByServer(c_, ~0ull - 1, kTop + 1));
  ASSERT_TRUE(PLOVTransferRecordUpdate(~0ull / 16, c_->qosRecord));
  platform::AdvanceFakeTickCount(100);
  EXPECT_TRUE(PLOVHandleQoSControl(c_));
}

}  // namespace
