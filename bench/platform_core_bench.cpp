// The platform services on the hot paths: formatting of log lines (done for
// every trace call, even when the level filters the line out), number
// parsing, named-mutex round trips and thread-pool hand-offs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdarg>

#include "platform/format.h"
#include "platform/numbers.h"
#include "platform/sync.h"
#include "platform/threadpool.h"

namespace {

void BM_FormatLogLine(benchmark::State& state) {
  for (auto _ : state) {
    // Fifteen conversions in one call, as in a full log line, so the per-argument cost of Format
    // shows; DoNotOptimize keeps the unused result from being optimized away.
    auto s = platform::Format(u"%04d/%02d/%02d %02d:%02d:%02d.%03d %d %d %s %s %s %s %d %s\n", 2024,
                              6, 29, 10, 15, 2, 47, 4312, 5120, u"", u"INFO", u"CKelvaneQoxApp",
                              u"InitInstance", 463, u"Starting the program");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_FormatShort(benchmark::State& state) {
  for (auto _ : state) {
    // Only two conversions, one of them an empty string, so this row shows the fixed cost of each
    // Format call.
    auto s = platform::Format(u"%sRETURN:%d", u"", 1);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatShort);

// Wraps FormatV in a C variadic function so the va_list path is timed as C-style callers reach it;
// va_end runs only after FormatV has returned.
std::u16string VaFormat(const char16_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::u16string s = platform::FormatV(fmt, args);
  va_end(args);
  return s;
}

void BM_FormatVariadicC(benchmark::State& state) {
  int object = 0;
  for (auto _ : state) {
    // The arguments match the specifiers in order, so pointer, unsigned and 64-bit conversions are
    // each exercised once per call.
    auto s = VaFormat(u"PLOV[3005]:New maximum number of threads is set (0x%p, %d, %u, %llu).",
                      &object, 8, 16u, 123456789ULL);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatVariadicC);

void BM_ParseInteger(benchmark::State& state) {
  for (auto _ : state) {
    size_t end = 0;
    // 18446744073709551615 is 2^64-1, the largest uint64 value, and the input begins with spaces.
    benchmark::DoNotOptimize(platform::Wcstoui64(u"  18446744073709551615", &end, 10));
  }
}
BENCHMARK(BM_ParseInteger);

void BM_NamedMutexRoundTrip(benchmark::State& state) {
  auto m = platform::CreateMutex(u"Bench#Mutex");
  for (auto _ : state) {
    m->Wait(platform::kInfinite);
    m->Release();
  }
}
BENCHMARK(BM_NamedMutexRoundTrip)->Threads(1)->Threads(4);

void BM_ThreadPoolSubmit(benchmark::State& state) {
  platform::ThreadPool pool(static_cast<uint32_t>(state.range(0)));
  std::atomic<int64_t> done{0};
  // Only Submit is timed, so tasks may still be running when the loop ends.
  for (auto _ : state) pool.Submit([&] { done.fetch_add(1, std::memory_order_relaxed); });
  // Waiting here lets every queued task finish before done is read and before pool and done, which
  // the tasks reference, go out of scope.
  pool.WaitIdle(platform::kInfinite);
  state.SetItemsProcessed(done.load());
}
BENCHMARK(BM_ThreadPoolSubmit)->Arg(1)->Arg(4);

}  // namespace
