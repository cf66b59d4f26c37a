#pragma once
// Shared set-up of the library's records for the tests: the system context
// (log, registry, tables) and a controllable clock.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/error.h"
#include "plov/plov_ctx_sys.h"
#include "plov/plov_sys.h"

class PlovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PLOVSystemContextInitialize());
    plov::sys::SetTickHook([this] { return now_.load(); });
  }
  void TearDown() override {
    plov::sys::SetTickHook(nullptr);
    plov::sys::ClearRandomSeedForTest();
    plov::sys::FailAfter(0);
    PLOVSystemContextCleanup();
  }
  void Advance(uint32_t ms) { now_ += ms; }
  std::atomic<uint32_t> now_{1000000};
};

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
