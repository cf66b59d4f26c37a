/*
 * Tests the 32- and 64-bit tick counts (real and faked), calendar conversion between file times
 * and SystemTime, Unix time conversion, local time under the TZ zone, a fake wall clock and a
 * sleep hook. Each fake is process-wide state, so every test that sets one clears it again
 * (ClearFakeTickCount, ClearFakeWallClock, SetSleepHookForTesting(nullptr)) before the next test
 * reads the real clock. SetZone also changes the process environment.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/error.h"

using namespace platform;

namespace {

// Compares all eight fields, including the day of the week.
bool Same(const SystemTime& a, const SystemTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.dayOfWeek == b.dayOfWeek &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.milliseconds == b.milliseconds;
}

void SetZone(const char* tz) {
  // tzset makes the C library reread TZ, so later local-time conversions use the new zone.
  setenv("TZ", tz, 1);
  tzset();
}

}  // namespace

TEST(Clock, FakeTickWrapsAsUnsigned) {
  // The fake tick starts 16 below the 32-bit wrap. 0xFFFFFFF0 + 0x20 = 0x100000010, whose low 32
  // bits are 0x10, and the unsigned difference 0x10 - 0xFFFFFFF0 still comes out as 0x20.
  SetFakeTickCount(0xFFFFFFF0ULL);
  const uint32_t before = GetTickCount();
  AdvanceFakeTickCount(0x20);
  const uint32_t after = GetTickCount();
  EXPECT_EQ(after, 0x10u);
  EXPECT_EQ(static_cast<uint32_t>(after - before), 0x20u);
  EXPECT_EQ(GetTickCount64(), 0x100000010ULL);  // the 64-bit tick does not wrap
  ClearFakeTickCount();
}

TEST(Clock, RealTickMovesWithSleep) {
  const uint64_t t0 = GetTickCount64();
  Sleep(20);
  const uint64_t t1 = GetTickCount64();
  // 19 rather than 20 allows for both readings being cut to whole milliseconds.
  EXPECT_GE(t1 - t0, 19u);  // whole milliseconds on both sides
  // Sleep(0) returns, and the 64-bit tick never goes back.
  Sleep(0);
  EXPECT_GE(GetTickCount64(), t1);
}

// File times count 100 ns ticks from 1601-01-01 UTC, so 116444736000000000 = 11644473600 s * 10^7
// is 1970-01-01. The brace order is year, month, day of week (0 is Sunday), day, hour, minute,
// second, milliseconds, and the last row is the largest signed 64-bit value.
TEST(Clock, FileTimeCalendarTable) {
  struct Row {
    uint64_t fileTime;
    SystemTime utc;
  } rows[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
      {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
      {133536836967890000ULL, {2024, 2, 4, 29, 12, 34, 56, 789}},  // leap day
      {126227807999990000ULL, {2000, 12, 0, 31, 23, 59, 59, 999}},
      {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}},  // the last one
  };
  for (const auto& r : rows) {
    SystemTime t;
    ASSERT_TRUE(FileTimeToSystemTime(r.fileTime, &t)) << r.fileTime;
    EXPECT_TRUE(Same(t, r.utc)) << r.fileTime << " gave " << t.year << "-" << t.month << "-"
                                << t.day << " dow " << t.dayOfWeek;
    // The round trip is checked only for years up to 30827, which skips the last row.
    if (r.utc.year <= 30827) {
      uint64_t back = 1;
      ASSERT_TRUE(SystemTimeToFileTime(r.utc, &back));
      // SystemTime keeps milliseconds, so the round trip drops the remainder below 10000 ticks.
      EXPECT_EQ(back, r.fileTime - r.fileTime % 10000);  // milliseconds survive
    }
  }
  // The 64-bit value is split into two 32-bit halves and joined back unchanged.
  const FileTime split = U64ToFileTime(133536836967890000ULL);
  EXPECT_EQ(FileTimeToU64(split), 133536836967890000ULL);
  EXPECT_EQ(split.high, static_cast<uint32_t>(133536836967890000ULL >> 32));
}

TEST(Clock, InvalidCalendarFieldsTable) {
  // Each row breaks exactly one rule: leap years (including the century rule), days per month,
  // month 1 to 12, day from 1, hour below 24, minute and second below 60, milliseconds below 1000,
  // or a year before 1601.
  const SystemTime rows[] = {
      {2023, 2, 0, 29, 0, 0, 0, 0},  // not a leap year
      {1900, 2, 0, 29, 0, 0, 0, 0},  // century, not a leap year
      {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},   {2024, 0, 0, 1, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0},   {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SetLastError(0);
    uint64_t out = 5;
    EXPECT_FALSE(SystemTimeToFileTime(r, &out)) << r.year << "-" << r.month << "-" << r.day;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // 2000 is divisible by 400, so it is a leap year despite being a century.
  SystemTime ok{2000, 2, 0, 29, 0, 0, 0, 0};  // a 400-year leap day
  uint64_t out = 0;
  EXPECT_TRUE(SystemTimeToFileTime(ok, &out));
  SystemTime t;
  // A file time with the top bit set is past the signed maximum and is refused.
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ULL, &t));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Clock, UnixAndFileTime) {
  EXPECT_EQ(UnixTimeToFileTime(0, 0), 116444736000000000ULL);
  // Arguments are seconds and nanoseconds: 1 s is 10^7 ticks, and 999 ns is cut to 9 ticks.
  EXPECT_EQ(UnixTimeToFileTime(1, 999), 116444736010000009ULL);
  // One second before 1601 comes out as 0.
  EXPECT_EQ(UnixTimeToFileTime(-11644473601LL, 0), 0u);  // before 1601
  int64_t s = 0;
  uint32_t ns = 0;
  FileTimeToUnixTime(116444736010000009ULL, &s, &ns);
  EXPECT_EQ(s, 1);
  // Going back, the 9 ticks become 900 ns, so any part below 100 ns is lost.
  EXPECT_EQ(ns, 900u);
}

TEST(Clock, LocalTimeFollowsTheZone) {
  // The POSIX zone string JST-9 means nine hours ahead of UTC.
  SetZone("JST-9");
  const uint64_t ft = 133536836967890000ULL;  // 2024-02-29 12:34:56.789 UTC
  SystemTime local;
  ASSERT_TRUE(FileTimeToLocalSystemTime(ft, &local));
  EXPECT_TRUE(Same(local, {2024, 2, 4, 29, 21, 34, 56, 789}));

  // 36000000000 ticks is one hour, so this is 12:34 plus 15 hours: 03:34 on Friday, 2024-03-01
  // UTC, and 12:34 local.
  SetFakeWallClock(ft + 15 * 36000000000ULL);  // 03:34 UTC the next day
  EXPECT_TRUE(Same(GetSystemTime(), {2024, 3, 5, 1, 3, 34, 56, 789}));
  EXPECT_TRUE(Same(GetLocalTime(), {2024, 3, 5, 1, 12, 34, 56, 789}));
  EXPECT_EQ(GetSystemTimeAsFileTime(), ft + 15 * 36000000000ULL);

  // In UTC0, local time must equal system time.
  SetZone("UTC0");
  EXPECT_TRUE(Same(GetLocalTime(), GetSystemTime()));
  ClearFakeWallClock();
  const SystemTime now = GetSystemTime();
  EXPECT_GE(now.year, 2024);
}

TEST(Clock, SleepHookLetsPollingLoopsRunOnTheFakeTick) {
  SetFakeTickCount(1000);
  std::vector<uint32_t> slept;
  // The hook replaces real sleeping: it records each request and advances the fake tick by that
  // amount, so Sleep returns at once.
  SetSleepHookForTesting([&](uint32_t ms) {
    slept.push_back(ms);
    AdvanceFakeTickCount(ms);
  });
  // A loop that polls every 500 ms until 3 s have passed finishes at once.
  const uint32_t start = GetTickCount();
  while (GetTickCount() - start < 3000) Sleep(500);
  // Starting at 1000, six 500 ms sleeps reach 3000 elapsed, leaving the tick at 4000.
  EXPECT_EQ(slept.size(), 6u);
  EXPECT_EQ(GetTickCount(), 4000u);

  // With the hook and the fake tick cleared, Sleep waits for real, and slept no longer grows.
  SetSleepHookForTesting(nullptr);
  ClearFakeTickCount();
  const uint64_t t0 = GetTickCount64();
  Sleep(5);  // real again
  EXPECT_GE(GetTickCount64() - t0, 4u);
  EXPECT_EQ(slept.size(), 6u);
}
