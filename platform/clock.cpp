/*
 * Clock, calendar and sleep services for the platform layer. The tick reads the steady clock and
 * the wall clock reads CLOCK_REALTIME, unless a test has fixed either through the fake-value
 * atomics below. Every wall-clock query goes through NowUnix, then through UnixTimeToFileTime or
 * FromUnix, which splits a Unix time into a calendar record with the day-number helpers. Sleep
 * hands its duration to a test hook when one is set, and otherwise yields or sleeps.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/error.h"

namespace platform {

namespace {

// Each fake value has its own flag. The setters store the value before raising the flag, so a
// reader that sees the flag also sees the value.
std::atomic<bool> g_fakeTick{false};
std::atomic<uint64_t> g_fakeTickValue{0};
std::atomic<bool> g_fakeWall{false};
std::atomic<bool> g_sleepHooked{false};
// Guards only the swap of g_sleepHook. g_sleepHooked lets Sleep skip the mutex when no hook is
// set.
std::mutex g_sleepHookLock;
std::shared_ptr<const std::function<void(uint32_t)>> g_sleepHook;
std::atomic<uint64_t> g_fakeWallValue{0};

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100 ns units
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11'644'473'600;
// The largest file time that converts to a calendar record (year 30828).
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of the counted year. Worked example:
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years, so each era is a full 400-year cycle.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of DaysFromCivil. For z = 0 it gives era 4, doe 135080, yoe 369, doy 306 and mp
  // 10, which comes out as 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

uint16_t DayOfWeek(int64_t daysSince1970) {
  // 1970-01-01 was a Thursday.
  const int64_t w = (daysSince1970 + 4) % 7;
  // C++ % keeps the sign of the dividend. For day -5 the remainder is -1, and the correction gives
  // 6 (Saturday).
  return static_cast<uint16_t>(w < 0 ? w + 7 : w);
}

// The calendar record of a Unix time.
SystemTime FromUnix(int64_t seconds, uint32_t nanoseconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Keeps the time of day in 0..86399. Seconds -1 become day -1 at 86399, which is 1969-12-31
  // 23:59:59.
  if (rest < 0) rest += 86400, --days;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  SystemTime t;
  t.year = static_cast<uint16_t>(y);
  t.month = static_cast<uint16_t>(m);
  t.day = static_cast<uint16_t>(d);
  t.dayOfWeek = DayOfWeek(days);
  t.hour = static_cast<uint16_t>(rest / 3600);
  t.minute = static_cast<uint16_t>(rest / 60 % 60);
  t.second = static_cast<uint16_t>(rest % 60);
  t.milliseconds = static_cast<uint16_t>(nanoseconds / 1'000'000);
  return t;
}

void NowUnix(int64_t& seconds, uint32_t& nanoseconds) {
  if (g_fakeWall.load()) {
    // A fixed wall clock is kept as a file time and converted back, so every query reports the
    // same instant.
    FileTimeToUnixTime(g_fakeWallValue.load(), &seconds, &nanoseconds);
    return;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
}

// Offset of local time from UTC at the given moment, in seconds.
int64_t LocalOffset(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  // tm_gmtoff is evaluated at the given moment, so daylight saving is applied for that instant. If
  // the conversion fails, local time equals UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace

uint64_t GetTickCount64() {
  if (g_fakeTick.load()) return g_fakeTickValue.load();
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Truncates the 64-bit tick, so it wraps to 0 after 2^32 ms.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

void SetFakeTickCount(uint64_t ms) {
  g_fakeTickValue.store(ms);
  g_fakeTick.store(true);
}

// Only moves the value; without SetFakeTickCount the real tick is still reported.
void AdvanceFakeTickCount(uint64_t ms) { g_fakeTickValue.fetch_add(ms); }

void ClearFakeTickCount() { g_fakeTick.store(false); }

void SetFakeWallClock(uint64_t fileTime) {
  g_fakeWallValue.store(fileTime);
  g_fakeWall.store(true);
}

void ClearFakeWallClock() { g_fakeWall.store(false); }

uint64_t UnixTimeToFileTime(int64_t seconds, uint32_t nanoseconds) {
  // Instants before 1601 clamp to 0 rather than wrapping the unsigned result. Seconds 0 give
  // 11644473600 * 10^7 = 116444736000000000.
  if (seconds < -kEpochDelta) return 0;
  return static_cast<uint64_t>(seconds + kEpochDelta) * kTicksPerSecond + nanoseconds / 100;
}

void FileTimeToUnixTime(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds) {
  // The file time is unsigned, so whole is never negative, and its largest value fits int64.
  const auto whole = static_cast<int64_t>(fileTime / kTicksPerSecond);
  if (seconds != nullptr) *seconds = whole - kEpochDelta;
  if (nanoseconds != nullptr)
    *nanoseconds = static_cast<uint32_t>(fileTime % kTicksPerSecond) * 100;
}

uint64_t GetSystemTimeAsFileTime() {
  int64_t s;
  uint32_t ns;
  NowUnix(s, ns);
  return UnixTimeToFileTime(s, ns);
}

SystemTime GetSystemTime() {
  int64_t s;
  uint32_t ns;
  NowUnix(s, ns);
  return FromUnix(s, ns);
}

SystemTime GetLocalTime() {
  int64_t s;
  uint32_t ns;
  NowUnix(s, ns);
  return FromUnix(s + LocalOffset(s), ns);
}

bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out) {
  // Above this value the call fails rather than producing a calendar record.
  if (out == nullptr || fileTime > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  int64_t s;
  uint32_t ns;
  FileTimeToUnixTime(fileTime, &s, &ns);
  *out = FromUnix(s, ns);
  return true;
}

bool FileTimeToLocalSystemTime(uint64_t fileTime, SystemTime* out) {
  if (out == nullptr || fileTime > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  int64_t s;
  uint32_t ns;
  FileTimeToUnixTime(fileTime, &s, &ns);
  *out = FromUnix(s + LocalOffset(s), ns);
  return true;
}

bool SystemTimeToFileTime(const SystemTime& in, uint64_t* out) {
  if (out == nullptr || in.year < 1601 || in.year > 30827 || in.month < 1 || in.month > 12 ||
      in.day < 1 || in.day > DaysInMonth(in.year, in.month) || in.hour > 23 || in.minute > 59 ||
      in.second > 59 || in.milliseconds > 999) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const int64_t days = DaysFromCivil(in.year, in.month, in.day);
  // The checks above bound every field, so this sum and the millisecond product (at most
  // 999000000) cannot overflow.
  const int64_t seconds = days * 86400 + in.hour * 3600 + in.minute * 60 + in.second;
  *out = UnixTimeToFileTime(seconds, in.milliseconds * 1'000'000u);
  return true;
}

void SetSleepHookForTesting(std::function<void(uint32_t ms)> hook) {
  std::lock_guard lock(g_sleepHookLock);
  // An empty function is stored as null, so the flag and the pointer always agree.
  g_sleepHook =
      hook ? std::make_shared<const std::function<void(uint32_t)>>(std::move(hook)) : nullptr;
  g_sleepHooked.store(g_sleepHook != nullptr);
}

bool IsSleepHookedForTesting() { return g_sleepHooked.load(); }

void Sleep(uint32_t ms) {
  if (g_sleepHooked.load()) {
    std::shared_ptr<const std::function<void(uint32_t)>> hook;
    {
      std::lock_guard lock(g_sleepHookLock);
      // Copies the pointer under the lock and calls it after the lock is released. The hook then
      // stays alive even if it is replaced meanwhile, and it may itself call
      // SetSleepHookForTesting without deadlock. If the hook was cleared after the flag was read,
      // the pointer is null and a real sleep follows.
      hook = g_sleepHook;
    }
    if (hook != nullptr) {
      (*hook)(ms);
      return;
    }
  }
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
