// Array lists, byte order, counted strings and the power-of-two rule.

#include "plov/base/plov_array.h"
#include "plov/base/plov_cnv.h"
#include "plov/base/plov_util.h"
#include "plov_fixture.h"

namespace {

class ArrayListTest : public PlovTest {};

TEST_F(ArrayListTest, GrowsByStepAndShrinksAboveInitialCapacity) {
  PLOVArrayList* l = PLOVArrayListNew();
  ASSERT_TRUE(PLOVArrayListConstruct(l, 20));
  // Static so the addresses stay valid for the whole test; only the pointers are stored and
  // compared.
  static int items[60];
  // capacity after adding n elements
  struct Grow {
    int n;
    int capacity;
  } grows[] = {{10, 10}, {11, 30}, {30, 30}, {31, 50}};
  // Capacity starts at 10 and grows by 20 each time the list is full: the 11th add takes it from
  // 10 to 30, the 31st from 30 to 50.
  int added = 0;
  for (const auto& g : grows) {
    while (added < g.n) ASSERT_TRUE(PLOVArrayListAdd(l, &items[added++]));
    EXPECT_EQ(l->capacity, g.capacity) << g.n;
  }
  // Oldest first, gap closed.
  void* out = nullptr;
  ASSERT_TRUE(PLOVArrayListRemoveByIndex(l, 0, &out));
  EXPECT_EQ(out, &items[0]);
  ASSERT_TRUE(PLOVArrayListRemoveByIndex(l, 0, &out));
  EXPECT_EQ(out, &items[1]);
  int32_t size = 0;
  // Removing down to 10 elements keeps capacity 50; only the drop to count 9 shrinks it by one
  // step to 30, and emptying the list to 0 doesn't go below 30.
  while (PLOVArrayListSize(l, &size) && size > 10)
    ASSERT_TRUE(PLOVArrayListRemoveByIndex(l, 0, &out));
  EXPECT_EQ(l->capacity, 50);
  ASSERT_TRUE(PLOVArrayListRemoveByIndex(l, 0, &out));  // count 9
  EXPECT_EQ(l->capacity, 30);
  while (PLOVArrayListSize(l, &size) && size > 0)
    ASSERT_TRUE(PLOVArrayListRemoveByIndex(l, 0, &out));
  EXPECT_EQ(l->capacity, 30);
  // Index 0 is always the oldest element, so the last one removed is the 31st added, items[30].
  EXPECT_EQ(out, &items[30]);
  // Removing from an empty list fails with ERROR_BAD_ARGUMENTS.
  EXPECT_FALSE(PLOVArrayListRemoveByIndex(l, 0, &out));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  // The lock is free again after the failure.
  EXPECT_TRUE(PLOVArrayListAdd(l, &items[0]));
  // Clearing brings the capacity back to 10, not just the count to 0.
  EXPECT_TRUE(PLOVArrayListClear(l));
  EXPECT_EQ(l->capacity, 10);
  EXPECT_FALSE(PLOVArrayListAdd(l, nullptr));
  PLOVArrayListDispose(l);
}

TEST_F(ArrayListTest, ByteOrder) {
  const uint8_t b8[] = {0, 0, 0, 1, 0, 0, 0, 2};
  uint64_t v64 = 0;
  ASSERT_TRUE(PLOVnbtohll(b8, &v64));
  // Bytes are read big-endian: 00 00 00 01 00 00 00 02 is 1 * 2^32 + 2 = 4294967298.
  EXPECT_EQ(v64, 4294967298ull);
  uint32_t v32 = 0;
  ASSERT_TRUE(PLOVnbtohl(b8 + 4, &v32));
  EXPECT_EQ(v32, 2u);
  uint16_t v16 = 0;
  // Two bytes read from offset 2, 00 01, give 1.
  ASSERT_TRUE(PLOVnbtohs(b8 + 2, &v16));
  EXPECT_EQ(v16, 1u);
  uint32_t one = PLOVhlton(1);
  const uint8_t* mem = reinterpret_cast<const uint8_t*>(&one);
  EXPECT_EQ(std::vector<uint8_t>(mem, mem + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
  // The swap expected here holds on a little-endian host, where 0x1234 in network order reads as
  // 0x3412.
  EXPECT_EQ(PLOVntohs(0x1234), 0x3412);
  EXPECT_EQ(PLOVntohll(PLOVhllton(0x0102030405060708ull)), 0x0102030405060708ull);
  uint32_t hi = 0, lo = 0;
  // 4294967298 splits into high word 1 and low word 2, matching the 8-byte read above.
  ASSERT_TRUE(PLOVulltodw(4294967298ull, &hi, &lo));
  EXPECT_EQ(hi, 1u);
  EXPECT_EQ(lo, 2u);
  EXPECT_FALSE(PLOVnbtohl(nullptr, &v32));
  EXPECT_FALSE(PLOVulltodw(1, nullptr, &lo));
}

TEST_F(ArrayListTest, PowerOfTwo) {
  struct Case {
    uint32_t n, pow;
  } cases[] = {{0, 2},
               {1, 2},
               {2, 2},
               {3, 4},
               {5, 8},
               {8388608, 8388608},
               {8388609, 16777216},
               {0x80000000u, 0x80000000u}};
  // The result is the least power of two at or above n, never below 2: 0 and 1 give 2, 3 gives 4,
  // 8388609 gives 16777216, and 0x80000000 is its own result.
  for (const auto& c : cases) EXPECT_EQ(PLOVCalculatePowOf2(c.n), c.pow) << c.n;
}

TEST_F(ArrayListTest, MakeString) {
  // The sentinel shows that a null source returns TRUE without writing to out.
  char16_t* out = reinterpret_cast<char16_t*>(0x1);
  ASSERT_TRUE(PLOVMakeString(nullptr, 3, &out));
  EXPECT_EQ(out, reinterpret_cast<char16_t*>(0x1));
  ASSERT_TRUE(PLOVMakeString(u"abcdef", 3, &out));
  EXPECT_EQ(std::u16string(out), u"abc");
  PLOVFreeArray(out);
  ASSERT_TRUE(PLOVMakeString(u"ab", 0, &out));
  EXPECT_EQ(std::u16string(out), u"");
  PLOVFreeArray(out);
  // The count is an upper bound: copying also stops at an embedded terminator, so only "a" is
  // kept.
  ASSERT_TRUE(PLOVMakeString(u"a\0bc", 4, &out));  // a terminator ends the copy
  EXPECT_EQ(std::u16string(out), u"a");
  PLOVFreeArray(out);
  // A null output pointer fails, and a char array of length 0 is not allocated.
  EXPECT_FALSE(PLOVMakeString(u"x", 1, nullptr));
  EXPECT_EQ(PLOVCharArrayNew(0), nullptr);
}

}  // namespace
