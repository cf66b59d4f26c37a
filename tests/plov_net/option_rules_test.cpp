// The rules of every option, walked on the process defaults, on an options
// object and on a live handle: which ids each can set and query, the bounds
// of each value, the lengths of texts, and what setting some options does at
// once.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "plov/api/plov_api_init.h"
#include "plov/base/plov_log.h"
#include "plov/context/plov_ctx.h"
#include "plov/context/plov_ctx_sys.h"
#include "support/test_env.h"

namespace {

enum class Kind { None, U32, I32, U64, Text, Table };
enum Where : uint8_t {
  kSetRecord = 1,
  kQueryRecord = 2,
  kSetHandle = 4,
  kQueryHandle = 8,
  kQuietOnHandle = 16,  // set on a handle: FALSE, last error untouched
  kNotOnDefaults = 32,  // kSetRecord holds for options objects only
};
constexpr uint8_t kAll = kSetRecord | kQueryRecord | kSetHandle | kQueryHandle;
constexpr uint8_t kRecord = kSetRecord | kQueryRecord;
constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;
constexpr uint64_t kMaxU64 = ~0ull;

// What each option id must accept, written out from the option list rather
// than taken from the library's table. A text's `high` is its length
// limit; 0 with `limitBy` means the record's option limitBy bounds it.
struct Expect {
  uint32_t id;
  Kind kind;
  uint64_t low, high;
  bool orNotSet;
  uint8_t where;
  uint32_t limitBy = 0;
};

const Expect kExpected[] = {
    {0, Kind::None, 0, 0, false, 0},
    {1, Kind::U32, 0, kMaxU32, false, kAll},
    {2, Kind::U32, 0, kMaxU32, false, kAll},
    {3, Kind::U32, 0, kMaxU32, false, kAll},
    {4, Kind::U32, 0, kMaxU32, false, kAll},
    {5, Kind::U32, 1, 2, true, kAll},
    {6, Kind::Text, 0, 8192, false, kRecord},
    {7, Kind::U32, 1, 1024, false, kAll},
    {8, Kind::U32, 1, 64, false, kAll},
    {9, Kind::None, 0, 0, false, 0},
    {10, Kind::U32, 65536, 33554432, false, kRecord | kQueryHandle | kQuietOnHandle},
    {11, Kind::U32, 65536, 33554432, true, kRecord | kQueryHandle | kQuietOnHandle},
    {12, Kind::U32, 1, 8388608, true, kAll},
    {13, Kind::U32, 1, 8388608, true, kAll},
    {14, Kind::U32, 0, kMaxU32, false, kRecord},
    {15, Kind::U32, 0, kMaxU32, false, kAll},
    {16, Kind::U32, 1, 2, true, kAll},
    {17, Kind::U64, 0, kMaxU64, false, kAll},
    {18, Kind::U64, 0, kMaxU64, false, kAll},
    {19, Kind::U64, 0, kMaxU64, false, kQueryHandle},
    {20, Kind::U64, 0, kMaxU64, false, kQueryHandle},
    {21, Kind::Text, 0, 256, false, kAll},
    {22, Kind::Text, 0, 256, false, kAll},
    {23, Kind::Text, 0, 10, false, kAll},
    {24, Kind::Text, 0, 10, false, kAll},
    {25, Kind::Text, 0, 20, false, kAll},
    {26, Kind::Text, 0, 256, false, kAll},
    {27, Kind::I32, 0, 0x7FFFFFFF, false, kAll},
    {28, Kind::Text, 0, 0, false, kAll, 27},
    {29, Kind::Text, 0, 0, false, kAll, 27},
    {30, Kind::Text, 0, 0, false, kAll, 27},
    {31, Kind::I32, 0, 0x7FFFFFFF, false, kAll},
    {32, Kind::Text, 0, 0, false, kAll, 31},
    {33, Kind::Text, 0, 1024, false, kRecord | kQueryHandle},
    {34, Kind::U64, 0, kMaxU64, false, kRecord},
    {35, Kind::Text, 0, 1024, false, kRecord},
    {36, Kind::Text, 0, 1024, false, kRecord | kQueryHandle},
    {37, Kind::Table, 0, 0, false, kSetRecord},
    {38, Kind::U32, 0, 8, false, kSetRecord},
    {39, Kind::U32, 1, 1, false, kSetRecord | kNotOnDefaults},
    {40, Kind::None, 0, 0, false, 0},
};

constexpr uint32_t kUntouched = 777;

class OptionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tick that stands still: a handle time-out of 0 does not time the
    // live handle out while the walk runs.
    platform::SetFakeTickCount(1000000);
    ASSERT_TRUE(PLOVStartup());
  }
  void TearDown() override {
    PLOVCleanup();  // disposes the live handle and the options objects
    platform::ClearFakeTickCount();
  }

  // A registered handle with a ring, as the guard of a live handle wants.
  PLOVContext* LiveHandle() {
    PLOVContext* c = PLOVContextNew();
    EXPECT_TRUE(PLOVContextInitialize(c));
    EXPECT_TRUE(PLOVContextConstruct(c, PLOVProcessDefaults(), nullptr));
    c->writeBlockSize = c->readBlockSize = 4096;
    EXPECT_TRUE(PLOVContextSetupRingBuffer(c));
    EXPECT_TRUE(PLOVSystemContextRegisterContext(c));
    return c;
  }

  // Sets a number of the option's width (or another width), TRUE or FALSE.
  static BOOL SetNumber(HANDLE target, uint32_t id, uint64_t value, uint32_t width) {
    uint32_t narrow = uint32_t(value);
    return PLOVSetOption(target, id, width == 8 ? static_cast<const void*>(&value) : &narrow,
                         width);
  }
  static bool QueryNumber(HANDLE target, uint32_t id, uint32_t width, uint64_t* out) {
    uint64_t wide = 0;
    uint32_t length = width;
    if (!PLOVQueryOption(target, id, &wide, &length)) return false;
    *out = width == 8 ? wide : uint32_t(wide);
    return length == width;
  }
  static BOOL SetText(HANDLE target, uint32_t id, size_t length) {
    std::u16string text(length, u'x');
    return PLOVSetOption(target, id, text.data(), uint32_t(length));
  }
  static bool QueryTextLength(HANDLE target, uint32_t id, uint32_t* out) {
    std::u16string buffer(9000, u'\0');
    uint32_t length = uint32_t(buffer.size());
    if (!PLOVQueryOption(target, id, buffer.data(), &length)) return false;
    *out = uint32_t(std::u16string(buffer.c_str()).size());
    return true;
  }

  // A value the option takes, for the calls that must be refused.
  static BOOL SetSomething(HANDLE target, const Expect& e) {
    switch (e.kind) {
      case Kind::U32:
      case Kind::I32:
      case Kind::None:
        return SetNumber(target, e.id, e.low, 4);
      case Kind::U64:
        return SetNumber(target, e.id, e.low, 8);
      case Kind::Text:
        return SetText(target, e.id, 1);
      case Kind::Table:
        return PLOVSetOption(target, e.id, nullptr, sizeof(PLOVLogTable));
    }
    return FALSE;
  }

  void WalkNumber(HANDLE target, const Expect& e) {
    const uint32_t width = e.kind == Kind::U64 ? 8 : 4;
    const uint64_t notSet = width == 8 ? kMaxU64 : kMaxU32;  // -1
    const bool readable = e.where & (target == handle_ ? kQueryHandle : kQueryRecord);
    uint64_t initial = 4;  // the log level, which cannot be read back
    if (readable) {
      ASSERT_TRUE(QueryNumber(target, e.id, width, &initial));
    }
    auto accepted = [&](uint64_t v) {
      EXPECT_TRUE(SetNumber(target, e.id, v, width)) << v;
      uint64_t back = 0;
      if (readable) {
        EXPECT_TRUE(QueryNumber(target, e.id, width, &back));
        EXPECT_EQ(back, v);
      }
    };
    auto refused = [&](uint64_t v) {
      uint64_t before = 0;
      if (readable) {
        ASSERT_TRUE(QueryNumber(target, e.id, width, &before));
      }
      EXPECT_FALSE(SetNumber(target, e.id, v, width)) << v;
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS) << v;
      uint64_t after = 0;
      if (readable) {
        EXPECT_TRUE(QueryNumber(target, e.id, width, &after));
        EXPECT_EQ(after, before) << "a refused value leaves the stored one";
      }
    };
    if (e.low > 0) refused(e.low - 1);
    if (e.high < notSet) {
      if (e.high + 1 != notSet) refused(e.high + 1);
      if (e.orNotSet)
        accepted(notSet);
      else
        refused(notSet);
    }
    accepted(e.high);
    accepted(e.low);
    EXPECT_FALSE(SetNumber(target, e.id, e.low, width == 8 ? 4 : 8)) << "wrong width";
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
    if (Takes(e, initial)) {
      EXPECT_TRUE(SetNumber(target, e.id, initial, width));
    }
  }

  static bool Takes(const Expect& e, uint64_t v) {
    return (v >= e.low && v <= e.high) ||
           (e.orNotSet && v == (e.kind == Kind::U64 ? kMaxU64 : kMaxU32));
  }

  void WalkText(HANDLE target, const Expect& e) {
    uint32_t limit = uint32_t(e.high);
    if (e.limitBy) {
      // The bound follows the same record's option 27 or 31.
      limit = 12;
      ASSERT_TRUE(SetNumber(target, e.limitBy, 5, 4));
      EXPECT_FALSE(SetText(target, e.id, 6));
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
      ASSERT_TRUE(SetNumber(target, e.limitBy, limit, 4));
    }
    EXPECT_FALSE(SetText(target, e.id, limit + 1));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
    EXPECT_TRUE(SetText(target, e.id, limit));
    uint32_t length = 0;
    const bool readable = e.where & (target == handle_ ? kQueryHandle : kQueryRecord);
    if (readable) {
      ASSERT_TRUE(QueryTextLength(target, e.id, &length));
      EXPECT_EQ(length, limit);
    }
    EXPECT_TRUE(PLOVSetOption(target, e.id, nullptr, 0)) << "a null text clears it";
    if (readable) {
      ASSERT_TRUE(QueryTextLength(target, e.id, &length));
      EXPECT_EQ(length, 0u);
    }
  }

  void Walk(HANDLE target) {
    const bool onHandle = target == handle_;
    for (const Expect& e : kExpected) {
      SCOPED_TRACE(testing::Message() << "option " << e.id);
      const bool settable = (e.where & (onHandle ? kSetHandle : kSetRecord)) &&
                            !(target == nullptr && (e.where & kNotOnDefaults));
      const bool readable = e.where & (onHandle ? kQueryHandle : kQueryRecord);
      if (!settable) {
        platform::SetLastError(kUntouched);
        EXPECT_FALSE(SetSomething(target, e));
        EXPECT_EQ(platform::GetLastError(), (onHandle && (e.where & kQuietOnHandle))
                                                ? kUntouched
                                                : platform::ERROR_BAD_ARGUMENTS);
      } else if (e.kind == Kind::Text && e.id != PLOVOptionLogFile) {
        WalkText(target, e);
      } else if (e.kind == Kind::U32 || e.kind == Kind::I32 || e.kind == Kind::U64) {
        WalkNumber(target, e);
      }
      if (!readable) {
        uint64_t value = 0;
        uint32_t length = 0;
        EXPECT_FALSE(PLOVQueryOption(target, e.id, &value, &length));
        EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
      }
    }
  }

  PLOVContext* handle_ = nullptr;
};

TEST_F(OptionRules, EveryRuleHoldsOnDefaultsObjectsAndLiveHandles) {
  // The library knows exactly the ids listed here.
  for (const auto& rule : PLOVOptionRules()) {
    bool listed = false;
    for (const Expect& e : kExpected) listed = listed || (e.id == rule.id && e.kind != Kind::None);
    EXPECT_TRUE(listed) << rule.id;
  }
  handle_ = LiveHandle();
  HANDLE object = PLOVDuplicateOptions();
  ASSERT_NE(object, INVALID_HANDLE_VALUE);
  {
    SCOPED_TRACE("defaults");
    Walk(nullptr);
  }
  {
    SCOPED_TRACE("options object");
    Walk(object);
  }
  {
    SCOPED_TRACE("live handle");
    Walk(handle_);
  }
}

TEST_F(OptionRules, HandlesReadTheServersValuesAndStartWithoutAConnectionLimit) {
  uint32_t conns = 200;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionMaxConnections, &conns, 4));
  handle_ = LiveHandle();
  uint64_t value = 0;
  ASSERT_TRUE(QueryNumber(handle_, PLOVOptionQoSLimitPermitted, 8, &value));
  EXPECT_EQ(value, kMaxU64);  // until the server permits one
  ASSERT_TRUE(QueryNumber(handle_, PLOVOptionMaxConnections, 4, &value));
  EXPECT_EQ(value, kMaxU32);
  // A duplicate does not take option 7 over from the defaults.
  HANDLE object = PLOVDuplicateOptions();
  ASSERT_TRUE(QueryNumber(object, PLOVOptionMaxConnections, 4, &value));
  EXPECT_EQ(value, 0u);
}

// A log table that counts the lines it is given.
int g_lines = 0;
void CountLine(const char16_t*, const char16_t*, int, const char16_t*, ...) { ++g_lines; }

TEST_F(OptionRules, SomeOptionsActAtOnce) {
  handle_ = LiveHandle();
  HANDLE object = PLOVDuplicateOptions();
  // 7: the process's connection limit from the defaults or an object, the
  // handle's own from the handle.
  struct Case {
    HANDLE target;
    uint32_t value;
    uint32_t process, handle;  // the limits after the call
  };
  const Case cases[] = {{nullptr, 6, 6, 6}, {object, 200, 200, 200}, {handle_, 3, 200, 3}};
  for (const auto& k : cases) {
    ASSERT_TRUE(PLOVSetOption(k.target, PLOVOptionMaxConnections, &k.value, 4));
    EXPECT_EQ(PLOVSystemContextConnectionLimit(), k.process);
    EXPECT_EQ(PLOVContextConnectionLimit(handle_), k.handle);
  }
  // 8: the live handle's threads at once; the defaults leave it alone; with
  // flow control 2 the count by round-trip time stays a cap.
  uint32_t threads = 9;
  ASSERT_TRUE(PLOVSetOption(handle_, PLOVOptionMaxThreads, &threads, 4));
  EXPECT_EQ(handle_->threadMaximum.load(), 9u);
  EXPECT_EQ(handle_->pool->Maximum(), 18u);  // room for a READ ending beside each
  threads = 20;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionMaxThreads, &threads, 4));
  EXPECT_EQ(handle_->threadMaximum.load(), 9u);
  uint32_t flow = 2;
  ASSERT_TRUE(PLOVSetOption(handle_, PLOVOptionFlowControl, &flow, 4));
  handle_->threadsByRtt = 5;
  ASSERT_TRUE(PLOVSetOption(handle_, PLOVOptionMaxThreads, &threads, 4));
  EXPECT_EQ(handle_->threadMaximum.load(), 5u);
  // 36: the log file is opened at once.
  std::u16string path = (testenv::Root() / "plov.log").u16string();
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogFile, path.data(), uint32_t(path.size())));
  EXPECT_TRUE(std::filesystem::exists(testenv::Root() / "plov.log"));
  // 37 and 38: the log table and the level.
  PLOVLogTable table{};
  table.Info = CountLine;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogTable, &table, sizeof table));
  g_lines = 0;
  uint32_t level = 7;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogLevel, &level, 4));
  EXPECT_GT(g_lines, 0) << "the call's own lines went through the new table";
  EXPECT_EQ(plov::log::Level(), 7u);
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogTable, nullptr, sizeof table));
  int before = g_lines;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionLogLevel, &level, 4));
  EXPECT_EQ(g_lines, before) << "the built-in table is back";
}

}  // namespace
