// Text messages: the payload on the wire, the outgoing queue with its
// window of two, acknowledgements and re-offers.

#include "plov/base/plov_array.h"
#include "plov/base/plov_message.h"
#include "plov/base/plov_msg.h"
#include "plov/base/plov_util.h"
#include "plov/wire/plov_codec.h"
#include "plov_fixture.h"

namespace {

class MessagingTest : public PlovTest {
 protected:
  void SetUp() override {
    PlovTest::SetUp();
    q_ = PLOVMessagingQueueNew();
    ASSERT_TRUE(PLOVMessagingQueueConstruct(q_));
  }
  void TearDown() override {
    PLOVMessagingQueueDispose(q_);
    PlovTest::TearDown();
  }
  PLOVMessaging* Make(int32_t id, uint8_t bit30 = 0, const char16_t* text = nullptr) {
    PLOVMessaging* m = PLOVMessagingNew();
    EXPECT_TRUE(PLOVMessagingConstruct(m));
    m->id = id;
    m->bit30 = bit30;
    if (text) {
      EXPECT_TRUE(PLOVMakeString(text, PLOVStringLength(text), &m->text));
    }
    return m;
  }
  // Polls one message and returns its id, or -1 for none.
  int32_t PollId(uint32_t rtt = 0xFFFFFFFFu) {
    PLOVMessaging* out = nullptr;
    EXPECT_TRUE(PLOVMessagingQueuePoll(q_, &out, rtt));
    if (!out) return -1;
    int32_t id = out->id;
    PLOVMessagingDispose(out);
    return id;
  }
  PLOVMessagingQueue* q_ = nullptr;
};

std::vector<uint8_t> DecodeLine(const uint8_t* text) {
  std::string t(reinterpret_cast<const char*>(text));
  std::vector<uint8_t> raw, plain;
  EXPECT_TRUE(plov::codec::Base64Decode(t, 0, raw));
  EXPECT_TRUE(plov::codec::Unscramble(raw.data(), raw.size(), plain));
  return plain;
}

TEST_F(MessagingTest, PayloadGoldenBytes) {
  PLOVMessaging* m = Make(7, 0, u"abc");
  m->value = 5;
  uint8_t* text = nullptr;
  ASSERT_TRUE(PLOVMessagingEncode(m, &text));
  std::vector<uint8_t> plain = DecodeLine(text);
  const std::vector<uint8_t> expected = {0,    0, 0, 0,   // type 0
                                         0,    0, 0, 19,  // length
                                         0x80, 0, 0, 0,   // only bit 31
                                         0,    0, 0, 0,   // fourth word
                                         0,    0, 0, 7,  0xFF, 0xFF, 0xFF, 0xFF, 0,  0,
                                         0,    5, 0, 0,  0,    0,    'a',  'b',  'c'};
  EXPECT_EQ(plain, expected);
  PLOVFreeArray(text);

  // Decoding the carrying message gives the record back.
  PLOVMessage* wire = nullptr;
  std::string t = plov::codec::Base64Encode(
      plov::codec::Scramble(expected.data(), expected.size(), 1).data(), expected.size() + 4, 0);
  ASSERT_TRUE(PLOVMessageDecode(std::u16string(t.begin(), t.end()).c_str(), &wire));
  PLOVMessaging* back = Make(-1);
  ASSERT_TRUE(PLOVMessagingDecode(back, wire));
  EXPECT_EQ(back->id, 7);
  EXPECT_EQ(back->childId, -1);
  EXPECT_EQ(back->value, 5u);
  EXPECT_EQ(back->bit31, 1);
  EXPECT_EQ(back->bit30, 0);
  EXPECT_EQ(std::u16string(back->text), u"abc");
  PLOVMessagingDispose(back);
  PLOVMessageDispose(wire);
  PLOVMessagingDispose(m);
}

TEST_F(MessagingTest, NonAsciiTextCountsItsUtf8Bytes) {
  PLOVMessaging* m = Make(1, 1, u"a\u00e4");
  uint8_t* text = nullptr;
  ASSERT_TRUE(PLOVMessagingEncode(m, &text));
  std::vector<uint8_t> plain = DecodeLine(text);
  EXPECT_EQ(plov::codec::GetU32(plain.data() + 4), 16u + 3u);
  EXPECT_EQ(plov::codec::GetU32(plain.data() + 8), 0xC0000000u);
  PLOVFreeArray(text);
  PLOVMessagingDispose(m);
}

TEST_F(MessagingTest, ShortPayloadIsRefused) {
  PLOVMessage* wire = PLOVMessageNew();
  ASSERT_TRUE(PLOVMessageSetPayload(wire, reinterpret_cast<const uint8_t*>("0123456789abcde"), 15));
  PLOVMessaging* m = Make(-1);
  EXPECT_FALSE(PLOVMessagingDecode(m, wire));
  EXPECT_EQ(m->id, -1);
  PLOVMessagingDispose(m);
  PLOVMessageDispose(wire);
}

TEST_F(MessagingTest, QueueOrderAndWindowOfTwo) {
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(3)));
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(1)));
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(2, 1)));
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(4)));
  EXPECT_EQ(PollId(), 2);
  EXPECT_EQ(PollId(), 1);
  EXPECT_EQ(PollId(), -1) << "two await acknowledgement";
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 1));
  EXPECT_EQ(PollId(), 3);
  EXPECT_EQ(q_->count, 3);
}

// A server names the highest id it has seen: that answers the message with
// that id and no other. A lower one whose request failed stays, and is
// offered again; one still waiting was never sent, so an id that names it
// (a server's answer meant for another message) leaves it queued.
TEST_F(MessagingTest, AnAckTakesOnlyTheHandedOutMessageItNames) {
  for (int32_t id : {0, 1, 2, 3}) ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(id)));
  EXPECT_EQ(PollId(), 0);
  EXPECT_EQ(PollId(), 1);
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 1));
  EXPECT_EQ(q_->sentCount, 1);
  EXPECT_EQ(q_->count, 3);
  EXPECT_EQ(PollId(), 2);
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 3));  // still waiting
  EXPECT_EQ(q_->count, 3);
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 17));  // unknown id
  EXPECT_EQ(q_->count, 3);
  Advance(301);
  EXPECT_EQ(PollId(), 0) << "the message the ack of 1 did not answer is offered again";
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 0));
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 2));
  EXPECT_EQ(PollId(), 3) << "the message an early ack named is still sent";
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 3));
  EXPECT_EQ(q_->count, 0);
  EXPECT_EQ(q_->sentCount, 0);
  EXPECT_FALSE(PLOVMessagingQueueAck(q_, -1));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
}

TEST_F(MessagingTest, UnacknowledgedMessageIsOfferedAgain) {
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(0)));
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(1)));
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(2)));
  EXPECT_EQ(PollId(50), 0);
  EXPECT_EQ(PollId(50), 1);
  Advance(300);
  EXPECT_EQ(PollId(50), -1) << "max(50 + 16, 300) ms have not passed";
  Advance(1);
  EXPECT_EQ(PollId(50), 0);
  EXPECT_EQ(PollId(50), 1);
  EXPECT_EQ(PollId(50), -1);
  // A longer round-trip time stretches the interval.
  Advance(400);
  EXPECT_EQ(PollId(1000), -1);
  Advance(700);
  EXPECT_EQ(PollId(1000), 0);
}

TEST_F(MessagingTest, TakeIdCountsAndNeverWraps) {
  int32_t id = -1;
  for (int32_t want : {0, 1, 2}) {
    ASSERT_TRUE(PLOVMessagingQueueTakeId(q_, &id));
    EXPECT_EQ(id, want);
  }
  ASSERT_TRUE(PLOVMessagingQueueGetCurrentId(q_, &id));
  EXPECT_EQ(id, 3);
  q_->nextId = INT32_MAX - 1;
  ASSERT_TRUE(PLOVMessagingQueueTakeId(q_, &id));
  EXPECT_EQ(id, INT32_MAX - 1);
  EXPECT_FALSE(PLOVMessagingQueueTakeId(q_, &id));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INTERNAL_ERROR);
  EXPECT_FALSE(PLOVMessagingQueueTakeId(q_, &id));
}

// A full queue takes nothing and says so at once: the caller waits for
// room, so that its own time-out, cancel and stop end the wait.
TEST_F(MessagingTest, AFullQueueRefusesUntilAMessageIsAnswered) {
  q_->capacity = 2;
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(0)));
  ASSERT_TRUE(PLOVMessagingQueueAdd(q_, Make(1)));
  PLOVMessaging* third = Make(2);
  EXPECT_FALSE(PLOVMessagingQueueAdd(q_, third));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BUSY);
  EXPECT_EQ(q_->count, 2);
  EXPECT_EQ(PollId(), 0);
  ASSERT_TRUE(PLOVMessagingQueueAck(q_, 0));
  EXPECT_TRUE(PLOVMessagingQueueAdd(q_, third));
  EXPECT_EQ(q_->count, 2);
}

// The queue of a handle that goes on the previous handle's server session
// takes its ids on from the previous handle's next id, and only while it
// has handed out none.
TEST_F(MessagingTest, IdsGoOnFromThePreviousHandle) {
  ASSERT_TRUE(PLOVMessagingQueueContinueIds(q_, 7));
  int32_t id = -1;
  ASSERT_TRUE(PLOVMessagingQueueTakeId(q_, &id));
  EXPECT_EQ(id, 7);
  EXPECT_FALSE(PLOVMessagingQueueContinueIds(q_, 0));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  ASSERT_TRUE(PLOVMessagingQueueGetCurrentId(q_, &id));
  EXPECT_EQ(id, 8);
  EXPECT_FALSE(PLOVMessagingQueueContinueIds(q_, -1));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
}

TEST_F(MessagingTest, DuplicateCopiesTheText) {
  PLOVMessaging* m = Make(4, 1, u"hi");
  PLOVMessaging* c = nullptr;
  ASSERT_TRUE(PLOVMessagingDuplicate(m, &c));
  EXPECT_NE(c->text, m->text);
  EXPECT_EQ(std::u16string(c->text), u"hi");
  EXPECT_EQ(c->bit30, 1);
  PLOVMessagingDispose(m);
  PLOVMessagingDispose(c);
}

}  // namespace
