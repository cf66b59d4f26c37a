#pragma once
// Shared set-up of the library's records for the tests: the system context
// (log, registry, tables) and a fake tick that moves only when told to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/random.h"
#include "plov/base/plov_sys.h"
#include "plov/context/plov_ctx_sys.h"

class PlovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PLOVSystemContextInitialize());
    platform::SetFakeTickCount(1000000);
  }
  void TearDown() override {
    platform::ClearFakeTickCount();
    platform::ClearRandomSeedForTesting();
    plov::sys::FailAfter(0);
    PLOVSystemContextCleanup();
  }
  static void Advance(uint32_t ms) { platform::AdvanceFakeTickCount(ms); }
};

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
