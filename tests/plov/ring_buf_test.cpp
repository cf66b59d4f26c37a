// The byte ring: allocation, wrap-around copies, writing to a request and
// giving areas back; a producer/consumer stress for the thread checkers.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "plov/base/plov_ring_buf.h"
#include "plov_fixture.h"
#include "testing/httpdouble/http_double.h"

namespace {

// Make uses EXPECT rather than ASSERT because a helper that returns a value cannot use ASSERT.
class RingTest : public PlovTest {
 protected:
  PLOVRingBuffer* Make(uint32_t size) {
    PLOVRingBuffer* r = PLOVRingBufferNew();
    EXPECT_TRUE(PLOVRingBufferConstruct(r, size));
    return r;
  }
};

// An open request on the in-memory HTTP double, ready for its body.
struct OpenRequest {
  // A fault, when given, is queued as the double's first reply before the session opens, so it
  // hits this request. sendEx announces the body length ahead of the writes, and Body returns what
  // the first exchange received.
  explicit OpenRequest(uint64_t length, httpdouble::Fault fault = {}) {
    if (fault.step != httpdouble::Step::None) net.push(httpdouble::Reply{.fault = fault});
    session = net.openSession(u"test");
    connection = session->connect(platform::http::Scheme::Http, u"127.0.0.1", 80);
    request = connection->openRequest(u"POST", u"/acc/io");
    EXPECT_TRUE(request->sendEx(length));
  }
  std::string Body() { return net.exchanges().at(0).body; }
  httpdouble::HttpDouble net;
  std::unique_ptr<platform::http::Session> session;
  std::unique_ptr<platform::http::Connection> connection;
  std::unique_ptr<platform::http::Request> request;
};

// Requested sizes round up to a power of two, with a minimum of 2. For example, 17 becomes 32 and
// 5000000 becomes 8388608. The mask is size - 1, so positions wrap with a bitwise AND.
TEST_F(RingTest, SizesArePowersOfTwo) {
  struct Case {
    uint32_t request, size;
  } cases[] = {{5000000, 8388608}, {1, 2}, {2, 2}, {16, 16}, {17, 32}};
  for (const auto& c : cases) {
    PLOVRingBuffer* r = Make(c.request);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->mask, c.size - 1);
    PLOVRingBufferDispose(r);
  }
}

// Trace on a 16-byte ring: 10 bytes go at 0 and 4 at 10, giving head 14. Releasing 0..10 moves the
// tail to 10. Eight more bytes start at 14 and wrap over 14, 15 and 0..5, leaving head at 6.
TEST_F(RingTest, AllocateWriteReadReleaseWithWrap) {
  PLOVRingBuffer* r = Make(16);
  uint32_t p = 99;
  // Each step: allocate (length, expected position) or release (pos, len).
  ASSERT_TRUE(PLOVRingBufferAllocate(r, 10, &p));
  EXPECT_EQ(p, 0u);
  ASSERT_TRUE(PLOVRingBufferAllocate(r, 4, &p));
  EXPECT_EQ(p, 10u);
  ASSERT_TRUE(PLOVRingBufferRelease(r, 0, 10));
  EXPECT_EQ(r->tail, 10u);
  ASSERT_TRUE(PLOVRingBufferAllocate(r, 8, &p));
  EXPECT_EQ(p, 14u);
  EXPECT_EQ(r->head, 6u);
  const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The write splits at the ring's end: src[0..1] land at 14 and 15, and src[2..7] at 0..5.
  ASSERT_TRUE(PLOVRingBufferWrite(r, 14, src, 0, 8));
  EXPECT_EQ(r->data[14], 1);
  EXPECT_EQ(r->data[15], 2);
  EXPECT_EQ(r->data[0], 3);
  EXPECT_EQ(r->data[5], 8);
  uint8_t back[8] = {};
  ASSERT_TRUE(PLOVRingBufferRead(r, 14, back, 0, 8));
  EXPECT_EQ(0, memcmp(back, src, 8));

  OpenRequest req(8);
  uint32_t written = 0;
  // One call sends only as far as the ring's end, which is 2 bytes from 14. The second call, at
  // position 16, sends the 6 bytes from the ring's start, so the body holds all 8 bytes in order.
  ASSERT_TRUE(PLOVRingBufferWriteToInternet(r, 14, 8, &written, req.request.get()));
  EXPECT_EQ(written, 2u);
  ASSERT_TRUE(PLOVRingBufferWriteToInternet(r, 16, 6, &written, req.request.get()));
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(req.Body(), std::string(src, src + 8));
  PLOVRingBufferDispose(r);
}

// After 6 + 10 bytes the ring is exactly full. A further byte fails with ERROR_NOT_ENOUGH_MEMORY
// and leaves head and used untouched, while a zero-length allocation still succeeds.
TEST_F(RingTest, AllocationLimits) {
  PLOVRingBuffer* r = Make(16);
  uint32_t p = 0;
  ASSERT_TRUE(PLOVRingBufferAllocate(r, 6, &p));
  ASSERT_TRUE(PLOVRingBufferAllocate(r, 10, &p));  // exactly size - used
  EXPECT_EQ(r->used, 16u);
  uint32_t head = r->head;
  EXPECT_FALSE(PLOVRingBufferAllocate(r, 1, &p));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(r->head, head);
  EXPECT_EQ(r->used, 16u);
  ASSERT_TRUE(PLOVRingBufferAllocate(r, 0, &p));
  PLOVRingBufferDispose(r);
}

// The ring's state is set directly. Releasing the oldest area advances the tail (4 to 8).
// Releasing the newest moves the head back (12 to 8). Releasing a middle area shifts the later
// data down (head 12 to 10). Each refused case leaves tail and head unchanged.
TEST_F(RingTest, ReleaseCases) {
  struct Case {
    const char* name;
    uint32_t tail, head, used;
    uint32_t pos, len;
    bool ok;
    uint32_t error, newTail, newHead;
  } cases[] = {
      {"oldest area", 4, 12, 8, 4, 4, true, 0, 8, 12},
      {"newest area moves the head back", 4, 12, 8, 8, 4, true, 0, 4, 8},
      {"middle area moves the rest down", 4, 12, 8, 6, 2, true, 0, 4, 10},
      {"below the tail without wrap", 4, 12, 8, 0, 8, false, platform::ERROR_INVALID_STATE, 4, 12},
      {"length above the size", 0, 0, 0, 0, 17, false, platform::ERROR_BAD_ARGUMENTS, 0, 0},
      {"position outside the ring", 0, 4, 4, 16, 1, false, platform::ERROR_BAD_ARGUMENTS, 0, 4},
      {"past the head", 4, 12, 8, 10, 4, false, platform::ERROR_BAD_ARGUMENTS, 4, 12},
      {"wrapped, newest in front part", 12, 4, 8, 0, 4, true, 0, 12, 0},
      {"more than allocated", 4, 6, 2, 4, 4, false, platform::ERROR_BAD_ARGUMENTS, 4, 6},
  };
  for (const auto& c : cases) {
    PLOVRingBuffer* r = Make(16);
    r->tail = c.tail;
    r->head = c.head;
    r->used = c.used;
    BOOL ok = PLOVRingBufferRelease(r, c.pos, c.len);
    EXPECT_EQ(bool(ok), c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(platform::GetLastError(), c.error) << c.name;
    }
    EXPECT_EQ(r->tail, c.newTail) << c.name;
    EXPECT_EQ(r->head, c.newHead) << c.name;
    PLOVRingBufferDispose(r);
  }
}

// The double fails the write step, and the failing call leaves the double's connection-reset code
// as the last error. A null request is refused as well.
TEST_F(RingTest, WriteToInternetFailureKeepsTheError) {
  PLOVRingBuffer* r = Make(16);
  OpenRequest req(8, httpdouble::Fault{.step = httpdouble::Step::Write,
                                       .error = platform::ERROR_INTERNET_CONNECTION_RESET});
  uint32_t written = 0;
  EXPECT_FALSE(PLOVRingBufferWriteToInternet(r, 0, 8, &written, req.request.get()));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNET_CONNECTION_RESET);
  EXPECT_FALSE(PLOVRingBufferWriteToInternet(r, 0, 8, &written, nullptr));
  PLOVRingBufferDispose(r);
}

TEST_F(RingTest, ProducerConsumerStressMovesBytesIntact) {
  // Real time is used here, since the fake tick would not advance while the threads wait on each
  // other.
  platform::ClearFakeTickCount();
  PLOVRingBuffer* r = Make(4096);
  constexpr uint32_t kTotal = 4 * 1024 * 1024;
  struct Area {
    uint32_t pos, len;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Area> areas;
  bool done = false;
  std::thread producer([&] {
    std::mt19937 rng(3);
    uint32_t sent = 0;
    std::vector<uint8_t> chunk;
    // When the ring is full, the producer yields and retries until the consumer has released
    // enough space.
    while (sent < kTotal) {
      uint32_t len = 1 + rng() % 700;
      // The last chunk is clipped so that exactly kTotal bytes are sent.
      if (len > kTotal - sent) len = kTotal - sent;
      uint32_t pos = 0;
      if (!PLOVRingBufferAllocate(r, len, &pos)) {
        std::this_thread::yield();
        continue;
      }
      chunk.resize(len);
      // Each byte is derived from its absolute offset in the stream, so a byte that is misplaced,
      // reordered or overwritten breaks the pattern.
      for (uint32_t k = 0; k < len; ++k) chunk[k] = uint8_t((sent + k) * 131 + 7);
      ASSERT_TRUE(PLOVRingBufferWrite(r, pos, chunk.data(), 0, len));
      sent += len;
      std::lock_guard<std::mutex> g(m);
      areas.push_back({pos, len});
      cv.notify_one();
    }
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  });
  uint32_t got = 0;
  bool intact = true;
  std::vector<uint8_t> buf;
  while (true) {
    Area a;
    {
      std::unique_lock<std::mutex> g(m);
      // done is set only after the last area is queued, so an empty queue once done is set means
      // every area has been consumed.
      cv.wait(g, [&] { return !areas.empty() || done; });
      if (areas.empty()) break;
      a = areas.front();
      areas.pop_front();
    }
    buf.resize(a.len);
    ASSERT_TRUE(PLOVRingBufferRead(r, a.pos, buf.data(), 0, a.len));
    // Mismatches collect in one flag instead of raising millions of per-byte expectations.
    for (uint32_t k = 0; k < a.len; ++k) intact &= buf[k] == uint8_t((got + k) * 131 + 7);
    // Areas are released in the order they were allocated, so each release is of the oldest area,
    // and the ring ends with used at 0.
    ASSERT_TRUE(PLOVRingBufferRelease(r, a.pos, a.len));
    got += a.len;
  }
  producer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_EQ(r->used, 0u);
  PLOVRingBufferDispose(r);
}

}  // namespace
