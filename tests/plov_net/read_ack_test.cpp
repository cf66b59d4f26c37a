// What a READ tells the server about the application's reading, and what
// the reply's acknowledgement flag does to the READ-ACK that would follow,
// on the in-memory HTTP double; and the one resend of a block whose first
// send met a certificate error.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/text.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/context/plov_opt.h"
#include "plov/net/plov_net.h"
#include "testing/httpdouble/http_double.h"

namespace {

using namespace plov::net;

constexpr int32_t kDescriptor = 7;
constexpr uint32_t kBlockSize = 4096;

class PlovNetReadAck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PLOVSystemContextInitialize());
    PLOVProtocolVersionInitBaseVersion();
    net_ = std::make_unique<httpdouble::HttpDouble>();
    plov::sys::SetInternet(net_.get());
    PLOVOptions o;
    std::memset(&o, 0, sizeof o);
    PLOVOptionsConstruct(&o);
    o.readBlockSize = o.writeBlockSize = kBlockSize;
    c_ = PLOVContextNew();
    ASSERT_TRUE(PLOVContextInitialize(c_));
    ASSERT_TRUE(PLOVContextConstruct(c_, &o, nullptr));
    PLOVOptionsFreeTexts(&o);
    c_->openMode = kPLOVOpenSequential | kPLOVOpenRead;
    c_->readHandle = 1;
    c_->descriptor = kDescriptor;
    c_->opened = 1;
    c_->port = 80;
    std::u16string host = u"127.0.0.1", path = u"/f.bin";
    PLOVMakeString(host.c_str(), uint32_t(host.size()), &c_->hostName);
    PLOVMakeString(path.c_str(), uint32_t(path.size()), &c_->objectName);
    ASSERT_TRUE(c_->ring || PLOVContextSetupRingBuffer(c_));
  }
  void TearDown() override {
    PLOVContextDispose(c_, 1);
    plov::sys::SetInternet(nullptr);
    net_.reset();
    PLOVSystemContextCleanup();
  }

  // Queues a reply to one READ of a whole block.
  void PushReadReply(uint32_t flags) {
    std::string data(kBlockSize, 'x');
    ReplyRecord reply;
    reply.descriptor = kDescriptor;
    reply.result = 0;
    reply.flags = flags;
    std::string text = EncodeReply(reply, 1234);
    net_->push({.status = 200,
                .headers = "Server: " + std::string(kServerMarker) + " " + text + "\r\n",
                .body = data});
  }

  // Reserves and runs the READ of the first block.
  bool RunRead() {
    if (!PLOVRequestToRead(c_, kBlockSize)) return false;
    PLOVBuffer* block = nullptr;
    if (!PLOVBufferListPeek(c_->blocks, &block) || !block) return false;
    int32_t code = -1;
    return PLOVReadBlock(c_, block, &code);
  }

  // Field 36 of the query record of the request at index i.
  uint64_t SentSequence(size_t i) {
    std::string target = platform::Utf16ToUtf8(net_->exchanges().at(i).path);
    QueryRecord q;
    EXPECT_TRUE(DecodeQuery(RecordTextInQuery(target, 0), q));
    return q.sequence;
  }

  std::unique_ptr<httpdouble::HttpDouble> net_;
  PLOVContext* c_ = nullptr;
};

TEST_F(PlovNetReadAck, ReplyFlagAdvancesTheAcknowledgedPositionToTheOneSent) {
  struct Case {
    const char* name;
    uint64_t acknowledged;  // before the READ
    uint32_t flags;
    uint64_t expected;  // after it
    bool readAckDue;
  };
  const Case cases[] = {
      {"flag set", 0, kReplyFlagReadAck, 1000, false},
      {"flag clear", 0, 0, 0, true},
      {"never backwards", 5000, kReplyFlagReadAck, 5000, false},
      {"other flags only", 0, kReplyFlagMessages | kReplyFlagEndSequence, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    c_->applicationPosition = 1000;
    c_->acknowledgedPosition = k.acknowledged;
    PushReadReply(k.flags);
    ASSERT_TRUE(RunRead()) << platform::GetLastError();
    // The READ carries the application's position, not the reservation's
    // end, so it never acknowledges data that has not arrived.
    EXPECT_EQ(SentSequence(0), 1000u);
    EXPECT_EQ(c_->acknowledgedPosition, k.expected);
    uint8_t due = 0;
    c_->lastReadAck -= 1000;
    ASSERT_TRUE(PLOVContextIsRequireToNotifyReadAck(c_, &due));
    EXPECT_EQ(bool(due), k.readAckDue);
  }
}

TEST_F(PlovNetReadAck, ReadAckSendsTheApplicationPositionAndAdvancesOnSuccessOnly) {
  struct Case {
    const char* name;
    httpdouble::Reply reply;
    uint64_t expected;
  };
  ReplyRecord good;
  good.descriptor = kDescriptor;
  good.result = 0;
  ReplyRecord refused = good;
  refused.result = 2;
  auto server = [](const ReplyRecord& r) {
    return "Server: " + std::string(kServerMarker) + " " + EncodeReply(r, 99) + "\r\n";
  };
  const Case cases[] = {
      {"answered", {.status = 200, .headers = server(good)}, 2500},
      {"refused", {.status = 200, .headers = server(refused)}, 0},
      {"status 500", {.status = 500}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    c_->applicationPosition = 2500;
    c_->readAckPending = 1;
    net_->push(k.reply);
    int32_t code = -1;
    PLOVReadAckBlock(c_, &code);
    EXPECT_EQ(SentSequence(0), 2500u);
    EXPECT_EQ(c_->acknowledgedPosition, k.expected);
    EXPECT_EQ(c_->readAckPending, 0);
  }
}

TEST_F(PlovNetReadAck, ACertificateErrorGetsOneResendWithTheFlagsRecorded) {
  // Option 4 set, option 5 unset: the flags go with the resend only.
  // Verification stays on, so the resend succeeds only once the problem has
  // gone, as it has here.
  constexpr uint32_t kFlags = 0x3380;
  struct Case {
    const char* name;
    uint32_t error;
    bool resent;
  };
  const Case cases[] = {
      {"refused certificate", platform::ERROR_INTERNET_SEC_INVALID_CERT, true},
      {"unknown issuer", platform::ERROR_INTERNET_INVALID_CA, true},
      {"revoked", platform::ERROR_INTERNET_SEC_CERT_REVOKED, true},
      {"no connection", platform::ERROR_INTERNET_CANNOT_CONNECT, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    c_->options.securityFlags = kFlags;
    c_->options.securityFlagsMode = 0xFFFFFFFFu;
    net_->push({.fault = {.step = httpdouble::Step::Send, .error = k.error}});
    PushReadReply(0);
    EXPECT_EQ(RunRead(), k.resent);
    const auto rounds = net_->exchanges();
    ASSERT_EQ(rounds.size(), k.resent ? 2u : 1u);
    EXPECT_EQ(rounds[0].securityFlags & kFlags, 0u);
    if (k.resent) {
      EXPECT_EQ(rounds[1].securityFlags & kFlags, kFlags);
    }
  }
}

}  // namespace
