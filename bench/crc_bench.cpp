// Throughput of the CRC-32 that guards every file block, over block sizes
// the executors and the acceleration library use. The target is at least
// 1 GB/s per core; the "bytes_per_second" column shows it.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "common/KelvaneUtility.h"

namespace {

void BM_ComputeCRC(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<unsigned char> data(size);
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = KelvaneUtility::ComputeCRC(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(BM_ComputeCRC)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
