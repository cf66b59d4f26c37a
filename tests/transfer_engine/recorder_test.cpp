// The throughput recorder on the fake tick: the last second's bytes in bits
// per second, a sample exactly 1000 ms old still counted, and a tick that
// wraps past zero.

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "transfer/engine/CTessaroTransferRecorder.h"

namespace {

class RecorderTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::ClearFakeTickCount(); }
};

TEST_F(RecorderTest, OneMillionBytesCountFor1000MillisecondsAndNoLonger) {
  platform::SetFakeTickCount(50000);
  CTessaroTransferRecorder recorder;
  recorder.Update(1000000);
  struct Case {
    uint64_t age;
    uint64_t bitsPerSecond;
  } const cases[] = {{0, 8000000}, {1, 8000000}, {999, 8000000}, {1000, 8000000}, {1001, 0}};
  uint64_t at = 0;
  for (const Case& c : cases) {
    platform::AdvanceFakeTickCount(c.age - at);
    at = c.age;
    EXPECT_EQ(recorder.GetThroughput(), c.bitsPerSecond) << "age " << c.age;
  }
}

TEST_F(RecorderTest, BytesOfOneTickAddUpAndOldSamplesGo) {
  platform::SetFakeTickCount(100);
  CTessaroTransferRecorder recorder;
  recorder.Update(10);
  recorder.Update(5);
  platform::AdvanceFakeTickCount(600);
  recorder.Update(20);
  EXPECT_EQ(recorder.GetThroughput(), (10 + 5 + 20) * 8u);
  platform::AdvanceFakeTickCount(401);  // the first samples are 1001 ms old
  EXPECT_EQ(recorder.GetThroughput(), 20 * 8u);
  recorder.Update(0);
  EXPECT_EQ(recorder.GetThroughput(), 20 * 8u);
}

TEST_F(RecorderTest, AWrappedTickStillGivesTheRightAge) {
  platform::SetFakeTickCount(0xFFFFFF00u);
  CTessaroTransferRecorder recorder;
  recorder.Update(100);
  platform::AdvanceFakeTickCount(0x200);  // the 32-bit tick is now 0x100
  ASSERT_EQ(platform::GetTickCount(), 0x100u);
  recorder.Update(50);
  EXPECT_EQ(recorder.GetThroughput(), 150 * 8u);
  platform::AdvanceFakeTickCount(1000 - 0x200 + 1);
  EXPECT_EQ(recorder.GetThroughput(), 50 * 8u);
}

TEST_F(RecorderTest, TheStartTimeIsZeroUntilSet) {
  CTessaroTransferRecorder recorder;
  EXPECT_EQ(recorder.GetStartTime().year, 0);
  platform::SystemTime start;
  start.year = 2024;
  start.month = 5;
  start.day = 1;
  recorder.SetStartTime(start);
  EXPECT_EQ(recorder.GetStartTime().year, 2024);
}

}  // namespace
