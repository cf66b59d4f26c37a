/*
 * Tests DatagramEndpoint, which binds a name as a Unix datagram socket under UserRuntimeFolder()
 * and receives from it, and DatagramSender, which opens a name and sends with a timeout. Receive
 * returns 1 with a datagram and 0 when none is waiting. The fixture installs a log sink that
 * collects warning text, and the tests use it to check which datagrams the endpoint dropped. Most
 * tests reuse the name "qrtest", so each relies on the endpoint from the previous test having
 * removed its socket file.
 */
#include "platform/datagram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/userdirs.h"
#include "tests/support/test_env.h"

using namespace platform;

namespace {

// Guards g_warnings between the sink and Warnings().
std::mutex g_logMutex;
std::vector<std::u16string> g_warnings;

// Keeps the text of warning-level lines only; the other arguments are ignored.
void RecordLine(int level, std::u16string_view, std::u16string_view, std::u16string_view text,
                int) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (level == kLogWarning) g_warnings.emplace_back(text);
}

// Returns a copy taken under the lock.
std::vector<std::u16string> Warnings() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_warnings;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

bool SendText(DatagramSender& s, const std::string& text, uint32_t timeoutMs = 5000) {
  return s.Send(text.data(), text.size(), timeoutMs);
}

// The path the tests expect an endpoint with this name to bind.
std::string SocketPath(const char* name) { return UserRuntimeFolder() + "/" + name; }

// Binds a socket at `path` the way a program would, then closes it without
// removing the file: what a killed program leaves behind.
void LeaveStaleSocket(const std::string& path) {
  // addr is zeroed and strncpy copies at most one less than sun_path holds, so the path always
  // stays terminated.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

class Datagram : public ::testing::Test {
 protected:
  // The list is cleared before the sink is installed, so each test sees only its own warnings;
  // TearDown removes the sink again.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_warnings.clear();
    }
    SetLogSink(&RecordLine);
  }
  void TearDown() override { SetLogSink(nullptr); }
};

}  // namespace

TEST_F(Datagram, CarriesRecordsByteForByte) {
  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  std::vector<uint8_t> got;
  // A new endpoint with nothing queued gives 0 from both Receive and Pending.
  EXPECT_EQ(ep->Receive(got), 0);
  EXPECT_EQ(ep->Pending(), 0);

  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  // An explicit length keeps the embedded and trailing NUL bytes and the 0xFF byte, so the check
  // fails if any step treats the record as text.
  const std::string record("1\0 0\xff\x00", 6);
  ASSERT_TRUE(SendText(*tx, record));
  // An empty datagram is still a record and arrives as an empty vector.
  ASSERT_TRUE(SendText(*tx, ""));
  size_t next = 99;
  // With two datagrams queued, Pending still returns 1; it reports that one is waiting and sets
  // next to the size of the first (6).
  EXPECT_EQ(ep->Pending(&next), 1);
  EXPECT_EQ(next, record.size());
  ASSERT_EQ(ep->Receive(got), 1);
  EXPECT_EQ(Bytes(got), record);
  ASSERT_EQ(ep->Receive(got), 1);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(ep->Receive(got), 0);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(Datagram, OneLiveEndpointPerName) {
  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  // A second Bind to a live name fails with ERROR_ALREADY_EXISTS.
  EXPECT_EQ(DatagramEndpoint::Bind(u"qrtest"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  // Nor in another process.
  const pid_t pid = fork();
  // The child exits 0 only if its Bind fails; _exit leaves the test framework's cleanup to the
  // parent.
  if (pid == 0) _exit(DatagramEndpoint::Bind(u"qrtest") == nullptr ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The first one still receives, and the name is free once it goes.
  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  ASSERT_TRUE(SendText(*tx, "still here"));
  std::vector<uint8_t> got;
  ASSERT_EQ(ep->Receive(got), 1);
  EXPECT_EQ(Bytes(got), "still here");
  // Destroying the endpoint removes its socket file, which frees the name for the next Bind.
  ep.reset();
  EXPECT_FALSE(std::filesystem::exists(SocketPath("qrtest")));
  EXPECT_NE(DatagramEndpoint::Bind(u"qrtest"), nullptr);
}

TEST_F(Datagram, RecoversAStaleSocket) {
  ASSERT_FALSE(UserRuntimeFolder().empty());
  // With nothing bound behind the leftover file, Open fails with ERROR_FILE_NOT_FOUND, but Bind
  // replaces the file.
  LeaveStaleSocket(SocketPath("qrtest"));
  EXPECT_EQ(DatagramSender::Open(u"qrtest"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  ASSERT_TRUE(SendText(*tx, "hello"));
  std::vector<uint8_t> got;
  ASSERT_EQ(ep->Receive(got), 1);
  EXPECT_EQ(Bytes(got), "hello");
}

// Only a socket is ever replaced: a file of another kind at the name stays.
TEST_F(Datagram, LeavesOtherFilesAlone) {
  ASSERT_FALSE(UserRuntimeFolder().empty());
  // Bind fails on a plain file and leaves its contents alone, so the test removes the file itself.
  testenv::WriteFile(SocketPath("qrfile"), "data");
  EXPECT_EQ(DatagramEndpoint::Bind(u"qrfile"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(testenv::ReadFile(SocketPath("qrfile")), "data");
  std::filesystem::remove(SocketPath("qrfile"));
}

TEST_F(Datagram, RefusesBadNamesAndMissingEndpoints) {
  // An empty name, "..", and a name containing a slash are all refused with ERROR_INVALID_NAME.
  for (std::u16string_view name : {u"", u"..", u"a/b"}) {
    EXPECT_EQ(DatagramEndpoint::Bind(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_EQ(DatagramSender::Open(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
  // A 200-character name makes a path too long for sun_path.
  EXPECT_EQ(DatagramEndpoint::Bind(std::u16string(200, u'x')), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(DatagramSender::Open(u"nobody"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A datagram whose credentials name another user is dropped with a WRN
// line; the kernel lets only a privileged sender claim another uid.
TEST_F(Datagram, DropsDatagramsOfOtherUsers) {
  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  // A raw socket connected to the endpoint's path, so the test can attach credentials of its own
  // choosing.
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, ep->path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  char payload[] = "foreign";
  iovec iov{payload, sizeof payload - 1};
  // Aligned for cmsghdr and sized by CMSG_SPACE to hold one ucred.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  // The test's own pid, with a uid and gid offset so that they name some other user.
  const ucred other{getpid(), getuid() + 4242, getgid() + 4242};
  std::memcpy(CMSG_DATA(c), &other, sizeof other);
  // Without privilege the kernel refuses the foreign uid, and the test is skipped.
  if (sendmsg(fd, &msg, 0) < 0) {
    close(fd);
    GTEST_SKIP() << "this user may not send another uid's credentials: " << strerror(errno);
  }
  // A plain send carries the real credentials, so this datagram is kept while the earlier one is
  // dropped.
  ASSERT_EQ(send(fd, "own", 3, 0), 3);
  close(fd);

  std::vector<uint8_t> got;
  ASSERT_EQ(ep->Receive(got), 1);
  EXPECT_EQ(Bytes(got), "own");
  // The dropped datagram leaves nothing behind after "own".
  EXPECT_EQ(ep->Receive(got), 0);
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the uid that the datagram claimed.
  EXPECT_NE(warnings[0].find(Utf8ToUtf16("uid " + std::to_string(getuid() + 4242))),
            std::u16string::npos);
}

TEST_F(Datagram, RefusesTruncatedDatagrams) {
  // The second argument is the largest datagram the endpoint accepts: the 17-byte one is refused
  // with a warning giving its size, and the 16-byte one is delivered.
  auto ep = DatagramEndpoint::Bind(u"qrtest", 16);
  ASSERT_NE(ep, nullptr);
  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  ASSERT_TRUE(SendText(*tx, std::string(17, 'a')));
  ASSERT_TRUE(SendText(*tx, std::string(16, 'b')));
  std::vector<uint8_t> got;
  ASSERT_EQ(ep->Receive(got), 1);
  EXPECT_EQ(Bytes(got), std::string(16, 'b'));
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find(u"17 bytes"), std::u16string::npos);
}

// The kernel queues only about ten datagrams per receiver: the sender waits
// for room instead of failing, so a burst reaches a receiver that drains it
// later.
TEST_F(Datagram, ABurstWaitsForTheReceiver) {
  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  std::atomic<int> sent{0};
  std::atomic<bool> failed{false};
  // Each of the 12 sends may wait up to 60 s; the receiver starts only after 200 ms, so the queue
  // fills and later sends must wait for room.
  std::thread sender([&] {
    for (int i = 0; i < 12; ++i) {
      if (!SendText(*tx, "record " + std::to_string(i), 60000)) failed = true;
      ++sent;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<std::string> received;
  std::vector<uint8_t> got;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // When nothing is waiting, the loop sleeps 5 ms and polls again, for at most 60 s in all.
  while (received.size() < 12 && std::chrono::steady_clock::now() < bound) {
    const int rc = ep->Receive(got);
    ASSERT_GE(rc, 0);
    if (rc == 1) {
      received.push_back(Bytes(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  sender.join();
  EXPECT_FALSE(failed);
  ASSERT_EQ(received.size(), 12u);
  // Records arrive in the order they were sent.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(received[i], "record " + std::to_string(i));
}

TEST_F(Datagram, AFullQueueWaitsOutTheTimeOut) {
  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  int queued = 0;
  while (SendText(*tx, "x", 0)) ASSERT_LT(++queued, 100000);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendText(*tx, "x", 150));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // A 150 ms timeout must really wait; checking for 140 leaves slack for the clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));

  // Room again after one is taken.
  std::vector<uint8_t> got;
  ASSERT_EQ(ep->Receive(got), 1);
  // Receiving one datagram makes room for the next send.
  EXPECT_TRUE(SendText(*tx, "y", 1000));
}

TEST_F(Datagram, ASendToAGoneEndpointFails) {
  auto ep = DatagramEndpoint::Bind(u"qrtest");
  ASSERT_NE(ep, nullptr);
  auto tx = DatagramSender::Open(u"qrtest");
  ASSERT_NE(tx, nullptr);
  // Once the endpoint is gone, a send through the open sender fails with ERROR_CONNECTION_REFUSED.
  ep.reset();
  EXPECT_FALSE(SendText(*tx, "late"));
  EXPECT_EQ(GetLastError(), ERROR_CONNECTION_REFUSED);
}
