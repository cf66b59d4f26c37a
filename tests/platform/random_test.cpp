/*
 * Checks the random source. Unseeded draws must vary, while a test seed makes RandS, rand_s and
 * RandomBytes repeat their output; each seeding test clears the seed when it is done.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/error.h"

using namespace platform;

TEST(Random, KernelSourceGivesVaryingValues) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    uint32_t v = 0;
    ASSERT_EQ(RandS(&v), 0);
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 60u);  // 64 draws of 32 bits practically never repeat
  unsigned char buf[37] = {};
  // An odd length of 37 bytes succeeds, and so does a zero length with a null buffer.
  EXPECT_TRUE(RandomBytes(buf, sizeof(buf)));
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(Random, NullTargetFails) {
  SetLastError(0);
  EXPECT_EQ(RandS(nullptr), EINVAL);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(RandomBytes(nullptr, 4));
}

TEST(Random, SeedMakesTheSequenceRepeatable) {
  auto draw = [](uint64_t seed) {
    SetRandomSeedForTesting(seed);
    std::vector<uint32_t> v(8);
    for (auto& x : v) rand_s(&x);
    return v;
  };
  const auto a = draw(42);
  EXPECT_EQ(draw(42), a);
  EXPECT_NE(draw(43), a);
  EXPECT_EQ(std::set<uint32_t>(a.begin(), a.end()).size(), a.size());

  SetRandomSeedForTesting(7);
  unsigned char b1[13];
  RandomBytes(b1, sizeof(b1));
  SetRandomSeedForTesting(7);
  unsigned char b2[13];
  RandomBytes(b2, sizeof(b2));
  EXPECT_EQ(std::vector<unsigned char>(b1, b1 + 13), std::vector<unsigned char>(b2, b2 + 13));
  ClearRandomSeedForTesting();
}

// All 2000 values from the four threads differ, so under one seed the threads draw from a single
// shared sequence rather than each replaying it. The jthreads join when the inner block ends,
// before the values are read.
TEST(Random, SeededDrawsFromManyThreadsAreDistinct) {
  SetRandomSeedForTesting(1);
  constexpr int kThreads = 4, kDraws = 500;
  std::vector<std::vector<uint32_t>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDraws; ++i) {
          uint32_t v;
          RandS(&v);
          got[t].push_back(v);
        }
      });
    }
  }
  std::set<uint32_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  ClearRandomSeedForTesting();
}
