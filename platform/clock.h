#pragma once
// Time: the millisecond tick, wall-clock time as calendar records, 100 ns
// file times, and sleeping.
//
// The tick comes from the steady clock, so it never jumps with the wall
// clock. Tests replace it with a fake tick that only moves when told to
// (SetFakeTickCount / AdvanceFakeTickCount), and can fix the wall clock
// (SetFakeWallClock). Both hooks are process-wide and thread-safe.

#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds of the steady clock. The 32-bit form wraps about every 49.7
// days; callers compare ticks by unsigned difference.
uint32_t GetTickCount();
uint64_t GetTickCount64();

// Test hooks for the tick: once set, the tick stays at the given value
// until advanced or cleared.
void SetFakeTickCount(uint64_t ms);
void AdvanceFakeTickCount(uint64_t ms);
void ClearFakeTickCount();

// A calendar time with milliseconds. Day of week: 0 = Sunday.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;  // 1-12
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;  // 1-31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// A 100 ns count since 1601-01-01 00:00 UTC, split in two 32-bit words as
// records on the wire and in find results carry it.
struct FileTime {
  uint32_t low = 0;
  uint32_t high = 0;
};

constexpr uint64_t FileTimeToU64(FileTime t) { return (uint64_t{t.high} << 32) | t.low; }
constexpr FileTime U64ToFileTime(uint64_t v) {
  return FileTime{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// The current time, UTC and in the local time zone.
SystemTime GetSystemTime();
SystemTime GetLocalTime();
// The current time as a file time (UTC).
uint64_t GetSystemTimeAsFileTime();

// Unix time (seconds and nanoseconds since 1970 UTC) <-> file time. Times
// before 1601 are clamped to 0.
uint64_t UnixTimeToFileTime(int64_t seconds, uint32_t nanoseconds);
void FileTimeToUnixTime(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds);

// File time <-> calendar time, both UTC. False with ERROR_INVALID_PARAMETER
// for a field out of range (month 13, 31 April, hour 24, a year outside
// 1601-30827, a file time above 0x7FFFFFFFFFFFFFFF).
bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out);
bool SystemTimeToFileTime(const SystemTime& in, uint64_t* out);

// UTC file time -> the calendar time in the local time zone.
bool FileTimeToLocalSystemTime(uint64_t fileTime, SystemTime* out);

// Test hook for the wall clock: fixes "now" (as a file time, UTC) until
// cleared.
void SetFakeWallClock(uint64_t fileTime);
void ClearFakeWallClock();

// Suspends the calling thread; 0 just yields.
void Sleep(uint32_t ms);

// Test hook: Sleep calls `hook` with the duration instead of sleeping (for
// instance to advance the fake tick, so that polling loops run at once). An
// empty hook restores real sleeping.
void SetSleepHookForTesting(std::function<void(uint32_t ms)> hook);
// True while a sleep hook is set: waits that could end early go through
// Sleep instead, so that the hook sees them.
bool IsSleepHookedForTesting();

}  // namespace platform
