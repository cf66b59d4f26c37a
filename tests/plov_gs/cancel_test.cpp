// The cancel mark of an options object against the test peer: another
// thread ends a call that waits on the network (an open, a find, a gather
// write, a close) within a moment, marking it only once the peer holds the
// request the call waits for, and the marked object opens nothing.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "peer_fixture.h"

namespace plovgs {
namespace {

using Clock = std::chrono::steady_clock;

// Every request of the command is held until the peer stops; the peer logs
// each as it arrives.
json Held(const char* command) {
  return {{"faults", {{{"command", command}, {"from", 1}, {"times", 100000}, {"kind", "held"}}}}};
}

class CancelTest : public PeerFixture {
 protected:
  // An options object with a long set-up time-out, and the time-outs of a
  // request long enough that only the mark ends a wait.
  HANDLE Object() {
    HANDLE o = PLOVDuplicateOptions();
    EXPECT_NE(o, INVALID_HANDLE_VALUE);
    const uint32_t setup = 20000, request = 60000;
    EXPECT_TRUE(PLOVSetOption(o, PLOVOptionSetupTimeout, &setup, 4));
    EXPECT_TRUE(PLOVSetOption(o, PLOVOptionReceiveTimeout, &request, 4));
    EXPECT_TRUE(PLOVSetOption(o, PLOVOptionSendTimeout, &request, 4));
    return o;
  }

  // Whether the peer holds a request of the command (it logs one as it
  // arrives).
  bool Holds(const std::string& command) {
    for (const json& e : Log()) {
      if (e.contains("note") && e["note"].is_object() &&
          e["note"].value("command", "") == command && e["fault"].is_object() &&
          e["fault"].contains("heldUntil"))
        return true;
    }
    return false;
  }

  // Runs call on this thread and sets the object's mark from another one
  // once `waiting` holds (the call waits for a request); how long the call
  // went on after the mark, and its last error. A call that ends before
  // fails the test: it waited for nothing the mark could end.
  Clock::duration CancelDuring(HANDLE object, const std::function<bool()>& waiting,
                               const std::function<bool()>& call, uint32_t* error) {
    std::atomic<bool> returned{false};
    std::atomic<bool> marked{false};
    Clock::time_point markedAt{};
    std::thread canceller([&] {
      const auto bound = Clock::now() + std::chrono::seconds(60);
      while (!waiting()) {
        if (returned.load() || Clock::now() > bound) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      markedAt = Clock::now();
      const uint32_t one = 1;
      EXPECT_TRUE(PLOVSetOption(object, PLOVOptionCancel, &one, 4));
      marked = true;
    });
    const bool ok = call();
    *error = platform::GetLastError();
    const Clock::time_point returned_at = Clock::now();
    returned = true;
    canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(marked.load()) << "the call ended before it waited";
    return returned_at - markedAt;
  }
};

// Every call that waits on the network ends once the mark is set, with
// ERROR_CANCELLED, and no later than a moment after it.
TEST_F(CancelTest, TheMarkEndsEveryWaitOfACall) {
  fs::create_directories(root_ / "f");
  testenv::WriteFile(root_ / "f" / "a.bin", std::string(300000, 'a'));
  PLOVFindData record{};
  auto find = [&](const std::u16string& url, HANDLE object) {
    return PLOVFindFirstFileScatter(url.c_str(), &record, object) != INVALID_HANDLE_VALUE;
  };
  struct Case {
    const char* name;
    json section;
    // The command of the request the peer holds and the call then waits
    // for; null where no server is there to hold one.
    const char* held;
    // The call that waits; it may open a handle before, into `handle`.
    std::function<bool(HANDLE object, HANDLE* handle)> call;
  };
  const Case cases[] = {
      // Its OPEN finds no one and it tries again until the set-up time-out:
      // the library's log tells that it has sent one.
      {"an open where nothing listens", json::object(), nullptr,
       [&](HANDLE object, HANDLE*) {
         return find(platform::Utf8ToUtf16(
                         "plov://127.0.0.1:" + std::to_string(testenv::UnusedPort()) + "/f"),
                     object);
       }},
      {"an open whose round trip is never answered", Held("NOP"), "NOP",
       [&](HANDLE object, HANDLE*) { return find(Url("f"), object); }},
      {"a find that waits for its first header", Held("READ"), "READ",
       [&](HANDLE object, HANDLE*) { return find(Url("f"), object); }},
      // The ring holds four blocks; the server holds every WRITE, so the
      // call waits for room once the first one is out.
      {"a gather write that waits for room", Held("WRITE"), "WRITE",
       [&](HANDLE object, HANDLE* handle) {
         const uint32_t ring = 65536, block = 16384;
         EXPECT_TRUE(PLOVSetOption(object, PLOVOptionRingBufferSize, &ring, 4));
         EXPECT_TRUE(PLOVSetOption(object, PLOVOptionWriteBlockSize, &block, 4));
         EXPECT_TRUE(PLOVSetOption(object, PLOVOptionReadBlockSize, &block, 4));
         const std::u16string url = Url("up/g.bin");
         const char16_t* urls[] = {url.c_str()};
         HANDLE child = nullptr;
         uint32_t accepted = 0;
         *handle =
             PLOVCreateFilesGather(1, urls, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_FLAG_SEQUENTIAL_SCAN, nullptr, &accepted, &child, object);
         EXPECT_NE(*handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
         if (*handle == INVALID_HANDLE_VALUE) return false;
         const std::string data(1 << 20, 'g');
         uint32_t written = 0;
         return PLOVWriteFilesGather(*handle, child, data.data(), uint32_t(data.size()), &written,
                                     nullptr) != FALSE;
       }},
      {"a close the server does not answer", Held("CLOSE"), "CLOSE",
       [&](HANDLE object, HANDLE* handle) {
         *handle = PLOVFindFirstFileScatter(Url("f").c_str(), &record, object);
         EXPECT_NE(*handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
         if (*handle == INVALID_HANDLE_VALUE) return false;
         while (PLOVFindNextFileScatter(*handle, &record)) {
         }
         return CloseHandle(*handle);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer(c.section);
    HANDLE object = Object();
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint32_t error = 0;
    const std::streamoff from = LogEnd();
    const auto waiting = [&] { return c.held ? Holds(c.held) : Logged("PLOV[0400]", from); };
    const Clock::duration after = CancelDuring(
        object, waiting, [&] { return c.call(object, &handle); }, &error);
    EXPECT_EQ(error, platform::ERROR_CANCELLED);
    EXPECT_LT(after, std::chrono::seconds(3));
    // A handle the cancelled call leaves is let go as after any failure.
    if (handle != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(PLOVShutdownHandle(handle, -1, nullptr, 0));
    }
    PLOVDisposeOptions(object);
    peer_.Stop();
  }
}

// The process defaults are every caller's and take no mark; an object that
// is marked already opens nothing and sends nothing.
TEST_F(CancelTest, OnlyAnObjectTakesTheMarkAndAMarkedOneOpensNothing) {
  testenv::WriteFile(root_ / "f.bin", "data");
  StartPeer();
  const uint32_t one = 1, zero = 0;
  EXPECT_FALSE(PLOVSetOption(nullptr, PLOVOptionCancel, &one, 4));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  HANDLE object = Object();
  EXPECT_FALSE(PLOVSetOption(object, PLOVOptionCancel, &zero, 4));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  // A duplicate starts unmarked, whatever the object it came after.
  ASSERT_TRUE(PLOVSetOption(object, PLOVOptionCancel, &one, 4));
  HANDLE other = PLOVDuplicateOptions();
  PLOVFindData record{};
  EXPECT_EQ(PLOVFindFirstFileScatter(Url("f.bin").c_str(), &record, object), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_CANCELLED);
  EXPECT_TRUE(Log().empty());
  HANDLE find = PLOVFindFirstFileScatter(Url("f.bin").c_str(), &record, other);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
  EXPECT_TRUE(CloseHandle(find));
  PLOVDisposeOptions(object);
  PLOVDisposeOptions(other);
}

// A handle that the server shut down, in a transfer whose calls were
// cancelled: letting it go does not wait for an acknowledgement of the
// server's shutdown, which the mark keeps from going out (the server holds
// the one that went before the mark).
TEST_F(CancelTest, LettingGoOfAHandleTheServerShutDownDoesNotWaitWhenMarked) {
  testenv::WriteFile(root_ / "a.bin", std::string(1 << 20, 'a'));
  // The session is shut down at a block past the find's header, whatever
  // order the READs arrive in.
  StartPeer({{"shutdown",
              {{"atPosition", 4 * 16384}, {"code", 999}, {"text", "no more"}, {"holdAck", true}}}});
  HANDLE object = Object();
  const uint32_t block = 16384;
  ASSERT_TRUE(PLOVSetOption(object, PLOVOptionReadBlockSize, &block, 4));
  PLOVFindData record{};
  HANDLE find = PLOVFindFirstFileScatter(Url("a.bin").c_str(), &record, object);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_EQ(record.nFileSizeLow, 1u << 20);
  std::string data;
  EXPECT_FALSE(ReadFound(find, record.nFileSizeLow, &data));
  uint8_t remote = 0;
  uint32_t length = 4;
  ASSERT_TRUE(PLOVQueryShutdownState(find, PLOVShutdownByRemote, &remote, &length));
  ASSERT_EQ(remote, 1);

  const uint32_t one = 1;
  ASSERT_TRUE(PLOVSetOption(object, PLOVOptionCancel, &one, 4));
  // An offer far longer than the bound: a wait for the acknowledgement the
  // peer holds shows as a call that outlasts it.
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(PLOVShutdownHandle(find, -1, nullptr, 600000)) << platform::GetLastError();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  PLOVDisposeOptions(object);
}

}  // namespace
}  // namespace plovgs
