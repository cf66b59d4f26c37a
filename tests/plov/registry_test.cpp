// The handle registry with its reference counts, the CRC-32, protocol
// versions and the options record.

#include <zlib.h>

#include <random>

#include "plov/base/plov_ver.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/context/plov_opt.h"
#include "plov_fixture.h"

namespace {

// The fixture hands out distinct pointer values taken from the addresses of its own array, so
// handles can be registered without building real contexts.
class RegistryTest : public PlovTest {
 protected:
  // Distinct fake handles; the registry never looks inside them.
  PLOVContext* H(int i) { return reinterpret_cast<PLOVContext*>(&slots_[i]); }
  // With 120 slots, H(100) and the never-registered H(7) still point inside the array, one past
  // the registry's limit of 100.
  uint64_t slots_[120] = {};
};

// The registry takes at most 100 handles. The 101st registration fails with
// ERROR_NOT_ENOUGH_MEMORY, the count stays at 100, and the refused handle is reported as absent.
TEST_F(RegistryTest, HoldsAHundredHandles) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(PLOVSystemContextRegisterContext(H(i))) << i;
  EXPECT_FALSE(PLOVSystemContextRegisterContext(H(100)));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(PLOVSystemContextCount(), 100u);
  // found starts at 1, so the later check proves that HasContext wrote 0 and did not leave the
  // value untouched.
  uint8_t found = 1;
  ASSERT_TRUE(PLOVSystemContextHasContext(H(100), &found));
  EXPECT_EQ(found, 0);
}

// Unregistering an unknown handle or looking up a null one still succeeds but reports found 0.
// Only a null out pointer makes the call itself fail.
TEST_F(RegistryTest, UnregisterKeepsOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(PLOVSystemContextRegisterContext(H(i)));
  uint8_t found = 0;
  ASSERT_TRUE(PLOVSystemContextUnegisterContext(H(0), &found));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(PLOVSystemContextCount(), 2u);
  ASSERT_TRUE(PLOVSystemContextUnegisterContext(H(7), &found));
  EXPECT_EQ(found, 0);
  ASSERT_TRUE(PLOVSystemContextHasContext(nullptr, &found));
  EXPECT_EQ(found, 0);
  ASSERT_TRUE(PLOVSystemContextHasContext(H(2), &found));
  EXPECT_EQ(found, 1);
  EXPECT_FALSE(PLOVSystemContextHasContext(H(2), nullptr));
}

// The dispose lambda captures nothing, so it records its argument in this global, which the test
// clears first.
std::vector<PLOVContext*> g_disposed;

// Each acquire adds a reference. DisposeWhenUnused on an unregistered handle calls the callback
// only when the count drops to zero: with two acquisitions, the first release does nothing and the
// second disposes.
TEST_F(RegistryTest, DisposalWaitsForTheLastReference) {
  g_disposed.clear();
  auto dispose = [](PLOVContext* c) { g_disposed.push_back(c); };
  ASSERT_TRUE(PLOVSystemContextRegisterContext(H(0)));
  uint8_t found = 0;
  ASSERT_TRUE(PLOVSystemContextAcquireContext(H(0), &found));
  ASSERT_EQ(found, 1);
  ASSERT_TRUE(PLOVSystemContextAcquireContext(H(0), &found));
  // A worker releases the handle while two calls still use it.
  ASSERT_TRUE(PLOVSystemContextUnegisterContext(H(0), &found));
  ASSERT_TRUE(PLOVSystemContextDisposeWhenUnused(H(0), dispose));
  EXPECT_TRUE(g_disposed.empty());
  ASSERT_TRUE(PLOVSystemContextReleaseContext(H(0)));
  EXPECT_TRUE(g_disposed.empty());
  ASSERT_TRUE(PLOVSystemContextReleaseContext(H(0)));
  EXPECT_EQ(g_disposed, std::vector<PLOVContext*>{H(0)});
  // Unreferenced: disposed at once; a gone handle cannot be acquired.
  ASSERT_TRUE(PLOVSystemContextRegisterContext(H(1)));
  ASSERT_TRUE(PLOVSystemContextUnegisterContext(H(1), &found));
  // With no reference outstanding, disposal happens inside this call, bringing the count of
  // disposed handles to two.
  ASSERT_TRUE(PLOVSystemContextDisposeWhenUnused(H(1), dispose));
  EXPECT_EQ(g_disposed.size(), 2u);
  // Acquiring a disposed handle still succeeds but reports found 0, and releasing it fails, since
  // no reference was taken.
  ASSERT_TRUE(PLOVSystemContextAcquireContext(H(1), &found));
  EXPECT_EQ(found, 0);
  EXPECT_FALSE(PLOVSystemContextReleaseContext(H(1)));
}

// The two table entries checked are those of the standard CRC-32 table that zlib uses. The sum is
// then compared with zlib's crc32, seeded with 0, at lengths 0, 1, 7, 4096 and 100000.
TEST_F(RegistryTest, CrcEqualsZlibOverRandomData) {
  EXPECT_EQ(PLOVSystemContextCRC32LUT(1), 0x77073096u);
  EXPECT_EQ(PLOVSystemContextCRC32LUT(255), 0x2D02EF8Du);
  std::mt19937 rng(5);
  std::vector<uint8_t> data(100000);
  for (auto& b : data) b = uint8_t(rng());
  for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(4096), data.size()}) {
    uint32_t mine = PLOVSystemContextCalculateCRC32(0, data.data(), int32_t(len));
    EXPECT_EQ(mine, uint32_t(crc32(0, data.data(), uInt(len)))) << len;
    // The CRC of the first third is used as the seed for the remainder, and the result must equal
    // the one-pass value. For example, 4096 splits into 1365 and 2731 bytes, and 7 into 2 and 5.
    size_t half = len / 3;
    uint32_t first = PLOVSystemContextCalculateCRC32(0, data.data(), int32_t(half));
    EXPECT_EQ(PLOVSystemContextCalculateCRC32(first, data.data() + half, int32_t(len - half)),
              mine);
  }
  // A negative length reads nothing and returns the seed unchanged.
  EXPECT_EQ(PLOVSystemContextCalculateCRC32(1234, data.data(), -5), 1234u);
}

class VersionTest : public PlovTest {
 protected:
  static PLOVProtocolVersion V(uint32_t a, uint32_t b, uint32_t c) { return {a, b, c}; }
};

// A one-byte buffer fails with ERROR_INSUFFICIENT_BUFFER and nothing is written. With two bytes,
// the current version is written high byte first as 0x30 0x00, the wire form of 3.0.0 per the
// table below.
TEST_F(VersionTest, WireForm) {
  uint8_t bytes[2] = {};
  uint32_t len = 1;
  EXPECT_FALSE(PLOVProtocolVersionGetInBytes(bytes, &len));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(bytes[0], 0);
  len = 2;
  ASSERT_TRUE(PLOVProtocolVersionGetInBytes(bytes, &len));
  EXPECT_EQ(bytes[0], 0x30);
  EXPECT_EQ(bytes[1], 0x00);
  // The cases fix the 16-bit layout as 4 bits major, 6 bits minor and 6 bits patch. For example,
  // 0x3041 is 0011 000001 000001, which gives 3.1.1, and 0xFFFF gives 15.63.63. Load and ToWire
  // must round-trip each value.
  struct Case {
    uint16_t wire;
    uint32_t major, minor, patch;
  } cases[] = {{0x3000, 3, 0, 0}, {0x3041, 3, 1, 1}, {0xFFFF, 15, 63, 63}};
  for (const auto& c : cases) {
    PLOVProtocolVersion* v = nullptr;
    ASSERT_TRUE(PLOVProtocolVersionLoad(c.wire, &v));
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(PLOVProtocolVersionToWire(v), c.wire);
    PLOVProtocolVersionDispose(v);
  }
}

// The table gives the rule. A different major is never less. The same minor compares patches
// (3.2.1 < 3.2.5). A lower minor counts as less only when its patch is 0 (3.1.0 yes, 3.1.1 no).
// Equal or higher versions, and the base 3.0.0 on the right, are never less.
TEST_F(VersionTest, LessThanOnBranch) {
  struct Case {
    PLOVProtocolVersion a, b;
    bool less;
  } cases[] = {
      {V(3, 1, 0), V(3, 0, 0), false},  // the base version on the right
      {V(3, 1, 0), V(3, 2, 5), true},  {V(3, 1, 1), V(3, 2, 5), false},
      {V(3, 2, 1), V(3, 2, 5), true},  {V(3, 2, 5), V(4, 0, 1), false},
      {V(3, 2, 5), V(3, 2, 5), false}, {V(3, 3, 0), V(3, 2, 5), false},
  };
  for (const auto& c : cases) {
    // r starts at 9, so both a 0 and a 1 result prove that the call wrote it.
    uint8_t r = 9;
    ASSERT_TRUE(PLOVProtocolVersionIsLessThanOnBranch(&c.a, &c.b, &r));
    EXPECT_EQ(bool(r), c.less) << c.a.major << "." << c.a.minor << "." << c.a.patch << " vs "
                               << c.b.major << "." << c.b.minor << "." << c.b.patch;
  }
}

// The first Update keeps the manager's own version in every case: when it equals the
// counterpart's, when it is lower on the same major, and when the majors differ. It then sets
// fixed. A second Update with 3.9.9 must leave the version as it is.
TEST_F(VersionTest, ManagerFixesTheCompatibleVersionOnce) {
  struct Case {
    PLOVProtocolVersion current, counter, chosen;
  } cases[] = {
      {V(3, 0, 0), V(3, 0, 0), V(3, 0, 0)},
      {V(3, 1, 0), V(3, 2, 1), V(3, 1, 0)},
      {V(3, 0, 0), V(4, 1, 0), V(3, 0, 0)},
  };
  for (const auto& c : cases) {
    PLOVProtocolVersionManager* m = PLOVProtocolVersionManagerNew();
    ASSERT_TRUE(PLOVProtocolVersionManagerConstruct(m));
    *m->current = c.current;
    ASSERT_TRUE(PLOVProtocolVersionManagerUpdate(&c.counter, m));
    EXPECT_EQ(m->current->major, c.chosen.major);
    EXPECT_EQ(m->current->minor, c.chosen.minor);
    EXPECT_EQ(m->current->patch, c.chosen.patch);
    EXPECT_TRUE(m->fixed);
    PLOVProtocolVersion other = V(3, 9, 9);
    ASSERT_TRUE(PLOVProtocolVersionManagerUpdate(&other, m));
    EXPECT_EQ(m->current->minor, c.chosen.minor) << "a fixed manager keeps its version";
    PLOVProtocolVersionManagerDispose(m);
  }
}

// Duplicate gives openText its own copy, but maxConnections comes back as 0, not the 9 set on the
// original.
TEST(Options, DefaultsAndDuplicate) {
  PLOVOptions* o = PLOVOptionsNew();
  ASSERT_TRUE(PLOVOptionsConstruct(o));
  EXPECT_EQ(std::u16string(o->agent), u"File-Zelter");
  EXPECT_EQ(o->maxThreads, 32u);
  EXPECT_EQ(o->maxRingBufferSize, 8u * 1024 * 1024);
  EXPECT_EQ(o->handleTimeout, 180000u);
  EXPECT_EQ(o->setupTimeout, 30000u);
  EXPECT_EQ(o->flowControl, 1u);
  EXPECT_EQ(o->writeBlockSize, 0xFFFFFFFFu);
  EXPECT_EQ(o->qosLimit, ~0ull);
  EXPECT_EQ(o->proxyPassword, nullptr);
  o->maxConnections = 9;
  o->openText = new char16_t[3]{u'i', u'd', 0};
  PLOVOptions* d = nullptr;
  ASSERT_TRUE(PLOVOptionsDuplicate(o, &d));
  EXPECT_EQ(d->maxConnections, 0u);
  EXPECT_NE(d->openText, o->openText);
  EXPECT_EQ(std::u16string(d->openText), u"id");
  // The buffer allocated here with new[] is freed by this delete[], and the pointer is cleared
  // before Dispose runs on the original.
  delete[] o->openText;
  o->openText = nullptr;
  PLOVOptionsDispose(o);
  PLOVOptionsDispose(d);
}

}  // namespace
