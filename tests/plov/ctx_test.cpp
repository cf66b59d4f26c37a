// The handle context: construction and disposal, ring sizing, thread
// limits, liveness, back-off, signals and the polling decisions.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "plov/base/plov_array.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx.h"
#include "plov_fixture.h"

namespace {

// Fixture that records each context Make builds in made_ so TearDown can dispose it; a test that
// hands a context over to the library must take it out of made_ first, or it would be disposed
// twice.
class ContextTest : public PlovTest {
 protected:
  void TearDown() override {
    // Contexts are disposed before the base TearDown runs, in the order they were made.
    for (PLOVContext* c : made_) PLOVContextDispose(c, 1);
    PlovTest::TearDown();
  }
  // A constructed context; options may be adjusted first.
  PLOVContext* Make(std::function<void(PLOVOptions*)> adjust = {},
                    PLOVContext* previous = nullptr) {
    // The options live only for this call: they are disposed right after PLOVContextConstruct, and
    // the tests then read the context's own options member, as ConstructionStartValues does with
    // maxConnections. adjust runs after PLOVOptionsConstruct, so it overrides the defaults.
    PLOVOptions* o = PLOVOptionsNew();
    EXPECT_TRUE(PLOVOptionsConstruct(o));
    if (adjust) adjust(o);
    PLOVContext* c = PLOVContextNew();
    EXPECT_TRUE(PLOVContextInitialize(c));
    EXPECT_TRUE(PLOVContextConstruct(c, o, previous));
    PLOVOptionsDispose(o);
    made_.push_back(c);
    return c;
  }
  // The same with a ring of 64 KiB and 4 KiB blocks.
  PLOVContext* MakeWithRing(std::function<void(PLOVOptions*)> adjust = {}) {
    // ringBufferSize is set before adjust runs, so a caller's adjust can still replace the 65536.
    PLOVContext* c = Make([&](PLOVOptions* o) {
      o->ringBufferSize = 65536;
      if (adjust) adjust(o);
    });
    // Block sizes are context fields, not options, so they are set after construction and before
    // PLOVContextSetupRingBuffer, which fails while a block size is all ones (see
    // RingBufferSizing); 65536 holds sixteen 4096-byte blocks.
    c->writeBlockSize = c->readBlockSize = 4096;
    EXPECT_TRUE(PLOVContextSetupRingBuffer(c));
    return c;
  }
  std::vector<PLOVContext*> made_;
};

TEST_F(ContextTest, ConstructionStartValues) {
  PLOVContext* c = Make();
  // A fresh context marks unset values with -1 or all ones; backOffTable starts at 16 and doubles,
  // so entry 12 is 16 × 2^12 = 65536.
  EXPECT_EQ(c->descriptor.load(), -1);
  EXPECT_EQ(c->lastInboundMessageId, 0xFFFFFFFFu);
  EXPECT_EQ(c->previousInboundMessageId, 0xFFFFFFFFu);
  EXPECT_EQ(c->endingSequence, ~0ull);
  EXPECT_EQ(c->meanRtt.load(), 0xFFFFFFFFu);
  EXPECT_EQ(c->threadMaximum.load(), 32u);
  EXPECT_EQ(c->options.maxConnections, 0xFFFFFFFFu);
  EXPECT_EQ(c->options.qosLimitPermitted, ~0ull);
  EXPECT_EQ(c->backOffTable[0], 16u);
  EXPECT_EQ(c->backOffTable[12], 65536u);
  EXPECT_EQ(c->filePointerFlag, 1);
  EXPECT_EQ(c->ring, nullptr);
  for (uint8_t b : c->key) EXPECT_EQ(b, 0);

  // These values on c are what the next context, built with c as its previous one, must carry
  // over.
  c->key[0] = 0xAB;
  c->key[31] = 0xCD;
  c->nextSequence = 4242;
  c->lastInboundMessageId = 9;
  // The first id a queue hands out is 0, so after this take c's next id is 1, which shows up below
  // as next->previousMessageId.
  int32_t id = 0;
  ASSERT_TRUE(PLOVMessagingQueueTakeId(c->outgoing, &id));
  // next copies the key and moves c's nextSequence and lastInboundMessageId into its previous
  // fields, while its own nextSequence starts again at 0.
  PLOVContext* next = Make({}, c);
  EXPECT_EQ(next->key[0], 0xAB);
  EXPECT_EQ(next->key[31], 0xCD);
  EXPECT_EQ(next->previousNextSequence, 4242u);
  EXPECT_EQ(next->previousInboundMessageId, 9u);
  EXPECT_EQ(next->previousMessageId, 1u);
  EXPECT_EQ(next->nextSequence, 0u);
}

// The ring holds a whole block of each direction the handle moves; a
// handle of no direction yet is held to both blocks.
TEST_F(ContextTest, RingBufferSizing) {
  enum Direction { kNone, kRead, kWrite };
  struct Case {
    const char* name;
    // option11, option10 and option8 go into ringBufferSize, maxRingBufferSize and maxThreads;
    // write and read are the block sizes, and size is the ring size expected when ok. Worked
    // cases: 3 threads with a 256 KiB larger block give 1 MiB, four times that block; 32 threads
    // are held to the 8 MiB cap; an explicit 100000 becomes 131072; a cap of 131073 becomes
    // 262144, which holds a 256 KiB write block, while a cap of 131072 does not.
    uint32_t option11, option10, option8, write, read;
    bool ok;
    uint32_t size;
    // Cases that name no direction keep kNone, leaving both readHandle and writeHandle at 0.
    Direction direction = kNone;
  } cases[] = {
      {"four times the larger block", 0xFFFFFFFFu, 8u << 20, 3, 256u << 10, 64u << 10, true,
       1u << 20},
      {"capped by option 10", 0xFFFFFFFFu, 8u << 20, 32, 256u << 10, 256u << 10, true, 8u << 20},
      {"read block size unknown", 0xFFFFFFFFu, 8u << 20, 32, 256u << 10, 0xFFFFFFFFu, false, 0},
      {"explicit size", 100000, 8u << 20, 32, 4096, 4096, true, 131072},
      {"smaller than one block", 65536, 8u << 20, 32, 256u << 10, 4096, false, 0},
      {"download: the write block takes no room", 0xFFFFFFFFu, 65536, 32, 256u << 10, 65536, true,
       65536, kRead},
      {"download: smaller than its read block", 0xFFFFFFFFu, 65536, 32, 64u << 10, 256u << 10,
       false, 0, kRead},
      {"upload: smaller than its write block", 0xFFFFFFFFu, 65536, 32, 256u << 10, 4096, false, 0,
       kWrite},
      {"upload: the read block takes no room", 0xFFFFFFFFu, 65536, 32, 65536, 256u << 10, true,
       65536, kWrite},
      {"a cap rounded up to hold the block", 0xFFFFFFFFu, 131073, 32, 256u << 10, 4096, true,
       256u << 10, kWrite},
      {"a cap rounded up short of the block", 0xFFFFFFFFu, 131072, 32, 256u << 10, 4096, false, 0,
       kWrite},
  };
  for (const auto& k : cases) {
    PLOVContext* c = Make([&](PLOVOptions* o) {
      o->ringBufferSize = k.option11;
      o->maxRingBufferSize = k.option10;
      o->maxThreads = k.option8;
    });
    c->writeBlockSize = k.write;
    c->readBlockSize = k.read;
    // At most one direction flag is set per case: a download sets readHandle, so only the read
    // block must fit, and an upload sets writeHandle, so only the write block must fit.
    c->readHandle = k.direction == kRead ? 1 : 0;
    c->writeHandle = k.direction == kWrite ? 1 : 0;
    EXPECT_EQ(bool(PLOVContextSetupRingBuffer(c)), k.ok) << k.name;
    if (k.ok) {
      ASSERT_NE(c->ring, nullptr) << k.name;
      EXPECT_EQ(c->ring->size, k.size) << k.name;
    } else {
      // A refused size sets ERROR_INVALID_STATE and leaves ring null.
      EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE) << k.name;
      EXPECT_EQ(c->ring, nullptr) << k.name;
    }
  }
}

TEST_F(ContextTest, ThreadMaximum) {
  PLOVContext* c = Make();
  // Zero threads is refused outright with ERROR_BAD_ARGUMENTS.
  EXPECT_FALSE(PLOVContextSetMaximumNumberOfThreads(c, 0));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c, 1));
  EXPECT_EQ(c->threadMaximum.load(), 1u);
  // The pool is sized above threadMaximum: with 1 allowed it holds 2.
  EXPECT_EQ(c->pool->Maximum(), 2u) << "room for a READ ending beside each request";
  // A server limit of 10 makes 11 a silent no-op: the call still succeeds but the old maximum of 1
  // stays, while 10 itself is accepted.
  c->serverThreadLimit = 10;
  ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c, 11));
  EXPECT_EQ(c->threadMaximum.load(), 1u) << "over the server's limit: ignored";
  ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c, 10));
  EXPECT_EQ(c->threadMaximum.load(), 10u);
  // Both 0 and all ones act as no server limit, so 200 goes through each time.
  for (uint32_t limit : {0u, 0xFFFFFFFFu}) {
    c->serverThreadLimit = limit;
    ASSERT_TRUE(PLOVContextSetMaximumNumberOfThreads(c, 200));
    EXPECT_EQ(c->threadMaximum.load(), 200u);
  }
}

TEST_F(ContextTest, ConnectionLimitIsTheHandlesOwnElseTheProcesss) {
  struct Case {
    uint32_t process, handle, limit;  // kPLOVNotSet: not set
  };
  // Each case gives the process limit, the handle limit and the expected result: the handle's own
  // limit wins, the process limit applies only when the handle has none, and with neither set the
  // result is kPLOVNotSet.
  const Case cases[] = {
      {kPLOVNotSet, kPLOVNotSet, kPLOVNotSet}, {3, kPLOVNotSet, 3}, {3, 5, 5}, {kPLOVNotSet, 2, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.process << " / " << k.handle);
    // The process-wide limit is cleared at the start of every case, so an earlier case's value
    // cannot carry into this one.
    PLOVSystemContextSetConnectionLimit(kPLOVNotSet);
    if (k.process != kPLOVNotSet) {
      // A null context sets the process-wide limit rather than a handle's.
      ASSERT_TRUE(PLOVSetInetMaxConnections(k.process, nullptr));
    }
    PLOVContext* c = Make();
    if (k.handle != kPLOVNotSet) {
      ASSERT_TRUE(PLOVSetInetMaxConnections(k.handle, c));
    }
    EXPECT_EQ(PLOVContextConnectionLimit(c), k.limit);
  }
  // Zero is not a valid limit.
  EXPECT_FALSE(PLOVSetInetMaxConnections(0, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
}

TEST_F(ContextTest, RequestsBeyondTheConnectionLimitWaitForAConnection) {
  PLOVContext* c = Make();
  ASSERT_TRUE(PLOVSetInetMaxConnections(2, c));
  // Both connections allowed by a limit of 2 are taken, so the next take has to block.
  ASSERT_TRUE(PLOVContextTakeConnection(c));
  ASSERT_TRUE(PLOVContextTakeConnection(c));
  std::atomic<int> taken{0};
  std::thread third([&] {
    if (PLOVContextTakeConnection(c)) taken = 1;
  });
  // The 100 ms pause gives the third thread time to reach its take; taken still being 0 shows that
  // the take is blocked and was not refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(taken.load(), 0) << "a third request went out beside two";
  // Giving one connection back lets the blocked take through, which leaves 2 in use against a
  // limit of 2 again.
  PLOVContextGiveConnection(c);
  third.join();
  EXPECT_EQ(taken.load(), 1);
  // A raised limit lets a waiting request go at once; a stop ends the wait.
  std::thread fourth([&] {
    if (PLOVContextTakeConnection(c)) taken = 2;
  });
  // With 2 of 2 in use, the fourth take blocks until the limit rises to 3; no connection is given
  // back.
  ASSERT_TRUE(PLOVSetInetMaxConnections(3, c));
  fourth.join();
  EXPECT_EQ(taken.load(), 2);
  std::thread fifth([&] {
    if (!PLOVContextTakeConnection(c)) taken = int(platform::GetLastError());
  });
  // Now 3 of 3 are in use; setting stopRequested makes the blocked take fail, and the thread
  // stores the error code in taken.
  c->stopRequested = 1;
  fifth.join();
  EXPECT_EQ(taken.load(), int(platform::ERROR_OPERATION_ABORTED));
}

TEST_F(ContextTest, ObjectNameEncoding) {
  PLOVContext* c = Make();
  struct Case {
    std::u16string in, out;
  } cases[] = {{u"acc/io", u"acc/io"}, {u"a b/\u00e4?x", u"a+b/%C3%A4%3Fx"}, {u"", u""}};
  for (const auto& k : cases) {
    // The previous case's name is freed and nulled, so PLOVMakeString writes into an empty slot.
    PLOVFreeArray(c->objectName);
    c->objectName = nullptr;
    ASSERT_TRUE(PLOVMakeString(k.in.c_str(), uint32_t(k.in.size()), &c->objectName));
    ASSERT_TRUE(PLOVContextUrlEncodeObjectName(c));
    EXPECT_EQ(std::u16string(c->objectName), k.out);
  }
}

TEST_F(ContextTest, KeepAlive) {
  PLOVContext* c = MakeWithRing();
  uint8_t due = 9;
  // A fresh context with a ring is not yet due a keep-alive; due stays 0 through 11250 ms and
  // turns 1 at 11251 ms.
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(c, &due));
  EXPECT_EQ(due, 0);
  Advance(11250);
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(c, &due));
  EXPECT_EQ(due, 0);
  Advance(1);
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(c, &due));
  EXPECT_EQ(due, 1);
  // A keep-alive that was reported due counts as in flight, so even 20000 ms later nothing new is
  // due until PLOVContextKeepAliveDone clears it, and then one is due at once.
  Advance(20000);
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(c, &due));
  EXPECT_EQ(due, 0) << "one in flight";
  ASSERT_TRUE(PLOVContextKeepAliveDone(c));
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(c, &due));
  EXPECT_EQ(due, 1);

  PLOVContext* s = MakeWithRing();
  // A scatter handle uses a far shorter interval: 100 ms is not enough, while 101 ms is.
  s->scatter = 1;
  Advance(100);
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(s, &due));
  EXPECT_EQ(due, 0);
  Advance(1);
  ASSERT_TRUE(PLOVContextNeedToKeepAlive(s, &due));
  EXPECT_EQ(due, 1);
}

TEST_F(ContextTest, AccessStampsAndTimeOut) {
  // handleTimeout 10000 is the T of the comments below; this handle writes, and 9000 ms between
  // stamps stays under T.
  PLOVContext* c = MakeWithRing([](PLOVOptions* o) { o->handleTimeout = 10000; });
  c->writeHandle = 1;
  uint8_t out = 9;
  Advance(9000);
  ASSERT_TRUE(PLOVContextUpdateLastAccessed(c, 0));
  Advance(9000);
  ASSERT_TRUE(PLOVContextIsHandleTimedOut(c, &out));
  EXPECT_EQ(out, 0);
  // A data stamp late by more than T while the ring holds bytes changes
  // nothing.
  uint32_t pos = 0;
  // Ten bytes are allocated so the ring is not empty for the data stamp below; they are released
  // again right after it.
  ASSERT_TRUE(PLOVRingBufferAllocate(c->ring, 10, &pos));
  uint32_t lastData = c->lastDataAccess;
  ASSERT_TRUE(PLOVContextUpdateLastAccessed(c, 1));
  EXPECT_EQ(c->lastDataAccess, lastData);
  EXPECT_EQ(c->timedOut.load(), 0);
  ASSERT_TRUE(PLOVRingBufferRelease(c->ring, 0, 10));
  // A stamp more than T after the previous one times the handle out.
  Advance(10001);
  ASSERT_TRUE(PLOVContextUpdateLastAccessed(c, 0));
  // The stamp itself sets timedOut, and PLOVContextIsHandleTimedOut then reports it.
  EXPECT_EQ(c->timedOut.load(), 1);
  ASSERT_TRUE(PLOVContextIsHandleTimedOut(c, &out));
  EXPECT_EQ(out, 1);

  PLOVContext* idle = Make();
  // idle was built without a ring, so the check refuses with ERROR_INVALID_STATE instead of
  // answering.
  EXPECT_FALSE(PLOVContextIsHandleTimedOut(idle, &out)) << "needs a ring";
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
}

TEST_F(ContextTest, ReadHandleTimesOutWhileDataIsExpected) {
  PLOVContext* c = MakeWithRing([](PLOVOptions* o) { o->handleTimeout = 10000; });
  c->readHandle = 1;
  // fileSize 100 on a read handle means data is still expected. The plain stamp at 6000 ms does
  // not count as data, so at 10001 ms no data has come for more than T = 10000, and the handle
  // times out although its last stamp is only 4001 ms old.
  c->fileSize = 100;
  Advance(6000);
  ASSERT_TRUE(PLOVContextUpdateLastAccessed(c, 0));
  Advance(4001);
  uint8_t out = 0;
  ASSERT_TRUE(PLOVContextIsHandleTimedOut(c, &out));
  EXPECT_EQ(out, 1) << "no data for longer than T";
}

TEST_F(ContextTest, BackOffSequences) {
  struct Case {
    uint32_t timeout;
    std::vector<uint32_t> waits;
  } cases[] = {
      {180000, {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 11250, 11250, 11250, 11250}},
      {2000, {16, 32, 64, 125, 125}},
      {900000, {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 15000, 15000, 15000, 15000}},
  };
  // Waits double from 16 and stop at T / 16, held to at most 15000: 180000 / 16 = 11250; 2000 / 16
  // = 125, so 64 is followed by 125; and 900000 / 16 = 56250 is held to 15000.
  for (const auto& k : cases) {
    PLOVContext* c = Make([&](PLOVOptions* o) { o->handleTimeout = k.timeout; });
    for (size_t i = 0; i < k.waits.size(); ++i) {
      uint32_t w = 0;
      ASSERT_TRUE(PLOVContextNextExpBackOffWait(c, &w));
      EXPECT_EQ(w, k.waits[i]) << "T " << k.timeout << " step " << i;
    }
    // A reset starts the sequence over at 16.
    ASSERT_TRUE(PLOVContextResetExpBackOffCount(c));
    uint32_t w = 0;
    ASSERT_TRUE(PLOVContextNextExpBackOffWait(c, &w));
    EXPECT_EQ(w, 16u);
  }
}

TEST_F(ContextTest, ResetOnOneHandleWakesAWaiterOnAnother) {
  PLOVContext* a = Make();
  PLOVContext* b = Make();
  uint32_t w = 0;
  // Twelve steps take a past 8192 to its 11250 cap, so its next wait is 11250 ms.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(PLOVContextNextExpBackOffWait(a, &w));
  ASSERT_TRUE(PLOVContextNextExpBackOffWait(b, &w));  // b is in back-off too
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { EXPECT_TRUE(PLOVContextExpBackOff(a)); });  // waits 11250 ms
  platform::Sleep(50);
  // Resetting b, not a, must wake a; finishing in under 8 s shows that a did not wait out its
  // 11250 ms.
  ASSERT_TRUE(PLOVContextResetExpBackOffCount(b));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // A handle being stopped does not wait at all.
  a->stopRequested = 1;
  EXPECT_TRUE(PLOVContextExpBackOff(a));
}

TEST_F(ContextTest, Signals) {
  PLOVContext* c = Make();
  uint8_t flag = 9;
  ASSERT_TRUE(PLOVContextIsHandleShutdownByLocal(c, &flag));
  EXPECT_EQ(flag, 0);
  // "stopä" is five characters but six UTF-8 bytes, which is the length the message records; word
  // carries the 7 passed here.
  ASSERT_TRUE(PLOVContextSetErrorSignal(c, 7, u"stop\u00e4", 0xFFFFFFFFu));
  // Only the first local signal is kept, and a second one is refused with ERROR_INVALID_STATE.
  EXPECT_FALSE(PLOVContextSetErrorSignal(c, 8, nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  PLOVMessage* local = c->localSignal.load();
  EXPECT_EQ(local->type, 0x80000001u);
  EXPECT_EQ(local->word, 7u);
  EXPECT_EQ(local->length, 6u);
  ASSERT_TRUE(PLOVContextIsHandleShutdownByLocal(c, &flag));
  EXPECT_EQ(flag, 1);

  PLOVMessage* remote = PLOVMessageNew();
  remote->type = 0x80000001u;
  remote->word = 3;
  ASSERT_TRUE(PLOVMessageSetPayload(remote, reinterpret_cast<const uint8_t*>("bye"), 3));
  ASSERT_TRUE(PLOVContextSetErrorSignalByRemote(c, remote));
  // remote->word is changed to 4 after the first set, so reading 3 back shows that the context
  // keeps its own copy, and that a second remote signal neither replaces nor alters the first.
  remote->word = 4;
  ASSERT_TRUE(PLOVContextSetErrorSignalByRemote(c, remote));
  EXPECT_EQ(c->remoteSignal.load()->word, 3u) << "the first signal stays";
  PLOVMessageDispose(remote);
  PLOVMessage* take = nullptr;
  // Before the ack, the remote signal is handed out to be acknowledged; after
  // PLOVContextAckErrorSignalByRemote none is, yet the handle still counts as shut down by the
  // remote.
  ASSERT_TRUE(PLOVContextTakeErrorSingalByRemoteToAck(c, &take));
  EXPECT_NE(take, nullptr);
  ASSERT_TRUE(PLOVContextAckErrorSignalByRemote(c));
  ASSERT_TRUE(PLOVContextTakeErrorSingalByRemoteToAck(c, &take));
  EXPECT_EQ(take, nullptr);
  ASSERT_TRUE(PLOVContextIsHandleShutdownByRemote(c, &flag));
  EXPECT_EQ(flag, 1);

  // As with the remote signal, the first reset code, 304, is kept and 400 is dropped.
  ASSERT_TRUE(PLOVContextSetErrorSignalByRemoteReset(c, 304));
  ASSERT_TRUE(PLOVContextSetErrorSignalByRemoteReset(c, 400));
  EXPECT_EQ(c->remoteReset.load()->word, 304u);
  ASSERT_TRUE(PLOVContextIsHandleShutdownByRemoteReset(c, &flag));
  EXPECT_EQ(flag, 1);
}

TEST_F(ContextTest, MessagingDecision) {
  PLOVContext* c = Make();
  uint8_t due = 9;
  PLOVMessaging *msg = nullptr, *ack = nullptr;
  PLOVMessage *local = nullptr, *remote = nullptr;
  // decide disposes msg and ack after each call, so the caller owns them; local is compared with
  // c->localSignal below and is not disposed, since it points at the context's own signal.
  auto decide = [&] {
    EXPECT_TRUE(PLOVContextNeedToMessaging(c, &due, &msg, &ack, &local, &remote));
    PLOVMessagingDispose(msg);
    PLOVMessagingDispose(ack);
  };
  decide();
  EXPECT_EQ(due, 0);
  EXPECT_EQ(c->pullRequested.load(), 0);
  // Asking for a pull makes the next decision due, and that decision clears pullRequested again.
  ASSERT_TRUE(PLOVContextUpdateToPullMessage(1, c));
  decide();
  EXPECT_EQ(due, 1);
  EXPECT_EQ(c->pullRequested.load(), 0);

  // The local signal is offered every max(RTT + 16, 300) ms until its
  // limit passes.
  ASSERT_TRUE(PLOVContextSetErrorSignal(c, 1, nullptr, 1000));
  // With a limit of 1000 ms the signal is offered at once, not again at 300 ms, again at 301 ms,
  // and no longer at 1001 ms, past its limit; localSignalFinished then marks it done.
  decide();
  EXPECT_EQ(local, c->localSignal.load());
  Advance(300);
  decide();
  EXPECT_EQ(local, nullptr);
  Advance(1);
  decide();
  EXPECT_NE(local, nullptr);
  Advance(700);
  decide();
  EXPECT_EQ(local, nullptr);
  EXPECT_EQ(c->localSignalFinished.load(), 1);

  // Acknowledgements waiting to be sent go out oldest first.
  PLOVMessaging* a = PLOVMessagingNew();
  ASSERT_TRUE(PLOVMessagingConstruct(a));
  a->id = 12;
  ASSERT_TRUE(PLOVContextAddMessagingAck(a, c));
  // The queued ack comes back through ack with its id 12 and makes the decision due.
  EXPECT_TRUE(PLOVContextNeedToMessaging(c, &due, &msg, &ack, &local, &remote));
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->id, 12);
  EXPECT_EQ(due, 1);
  PLOVMessagingDispose(ack);
}

TEST_F(ContextTest, ReadAcknowledgement) {
  PLOVContext* c = Make();
  uint8_t due = 9;
  c->applicationPosition = 1000;
  c->acknowledgedPosition = 1000;
  // Equal positions need no READ-ACK, and one byte read past the acknowledged position makes one
  // due.
  ASSERT_TRUE(PLOVContextIsRequireToNotifyReadAck(c, &due));
  EXPECT_EQ(due, 0);
  c->applicationPosition = 1001;
  ASSERT_TRUE(PLOVContextIsRequireToNotifyReadAck(c, &due));
  EXPECT_EQ(due, 1);
  // A READ-ACK that was reported due stays pending, so asking again straight away gives 0.
  ASSERT_TRUE(PLOVContextIsRequireToNotifyReadAck(c, &due));
  EXPECT_EQ(due, 0) << "one pending";
  // A failed READ-ACK clears pending and keeps the position.
  ASSERT_TRUE(PLOVContextUpdateReadAckNotification(c, 1001, 1, 1, 1));
  EXPECT_EQ(c->acknowledgedPosition, 1000u);
  ASSERT_TRUE(PLOVContextIsRequireToNotifyReadAck(c, &due));
  EXPECT_EQ(due, 0);
  // After a failure the next READ-ACK is held back: it is not due at once, but is due 101 ms
  // later.
  Advance(101);
  ASSERT_TRUE(PLOVContextIsRequireToNotifyReadAck(c, &due));
  EXPECT_EQ(due, 1);
  // A successful READ-ACK moves acknowledgedPosition up to 1001, and a later, lower 500 leaves it
  // there.
  ASSERT_TRUE(PLOVContextUpdateReadAckNotification(c, 1001, 1, 0, 1));
  EXPECT_EQ(c->acknowledgedPosition, 1001u);
  ASSERT_TRUE(PLOVContextUpdateReadAckNotification(c, 500, 0, 0, 1));
  EXPECT_EQ(c->acknowledgedPosition, 1001u) << "never backwards";
}

TEST_F(ContextTest, ScatterSequences) {
  PLOVContext* c = Make();
  c->scatter = 1;
  // The first update sets endingSequence to 5000, and the later 4000 does not lower it.
  ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(c, 5000, 1, 0));
  ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(c, 4000, 1, 0));
  EXPECT_EQ(c->endingSequence, 5000u);
  uint64_t remaining = 0;
  uint8_t known = 0;
  c->nextSequence = 6000;
  // Remaining is endingSequence minus nextSequence, and 0 once next is past the end: 6000 gives 0,
  // and 1000 gives 5000 − 1000 = 4000.
  ASSERT_TRUE(PLOVContextGetRemainingLengthToScatter(c, &remaining, &known));
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(known, 1);
  c->nextSequence = 1000;
  ASSERT_TRUE(PLOVContextGetRemainingLengthToScatter(c, &remaining, &known));
  EXPECT_EQ(remaining, 4000u);
  c->scatter = 0;
  // A handle that is not a scatter refuses the query.
  EXPECT_FALSE(PLOVContextGetRemainingLengthToScatter(c, &remaining, &known));
}

// A READ-AHEAD asks how far the stream goes: only while its end is unknown
// and the handle knows of less than its requests could take at once, one at
// a time, and a round trip after an answer that told nothing new.
TEST_F(ContextTest, ReadAheadIsDueOnlyWhileTheStreamIsShortOfTheRequests) {
  PLOVContext* c = Make();
  c->scatter = 1;
  // Two 1000-byte blocks across two threads mean the requests could take 2000 bytes at once;
  // meanRtt 40 is the round trip that holds back the next READ-AHEAD below.
  c->readBlockSize = 1000;
  c->threadMaximum = 2;
  c->meanRtt = 40;
  auto due = [c] {
    uint8_t out = 0;
    EXPECT_TRUE(PLOVContextNeedToReadAhead(c, &out));
    return out != 0;
  };
  // Known up to 2500 with 1000 reserved: 1500 is less than two blocks.
  ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(c, 2500, 0, 0));
  c->nextSequence = 1000;
  EXPECT_TRUE(due());
  EXPECT_FALSE(due()) << "one in flight";
  // Its answer tells more: two blocks' worth is known, enough for now.
  ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(c, 3000, 0, 1));
  // 3000 − 1000 = 2000 is exactly two blocks, not less, so none is due.
  EXPECT_FALSE(due());
  // The reader reserves a block; the next READ-AHEAD goes at once.
  c->nextSequence = 2000;
  // 3000 − 2000 = 1000 is again short of 2000.
  EXPECT_TRUE(due());
  // An answer that tells nothing new, and a failed one, each hold the next
  // for a round trip.
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    if (failed)
      PLOVContextEndReadAhead(c, false);
    else
      ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(c, 3000, 0, 1));
    // With meanRtt 40, 39 ms is too soon and 40 ms is enough.
    Advance(39);
    EXPECT_FALSE(due());
    Advance(1);
    EXPECT_TRUE(due());
  }
  // Once the end is known there is nothing left to ask.
  ASSERT_TRUE(PLOVContextUpdateSequenceInScatter(c, 3500, 1, 1));
  c->nextSequence = 3500;
  Advance(1000);
  EXPECT_FALSE(due());
  c->scatter = 0;
  EXPECT_FALSE(due()) << "a handle of one file";
}

TEST_F(ContextTest, GatherChildren) {
  PLOVContext* c = Make();
  c->gather = 1;
  struct Case {
    uint32_t next;
    std::vector<int32_t> states;
    int32_t picked;
  } cases[] = {
      {0, {0, 0, 256}, 1}, {2, {0, 0, 0}, -1}, {0, {0, 256, 0}, 2}, {0, {0, 128, 256}, -1}};
  // Each case builds fresh children with ids 0, 1 and 2 and the given states, sets
  // nextChildToWrite, and asks, with no wanted child (nullptr), which id comes next; -1 means none
  // was returned.
  for (const auto& k : cases) {
    auto** kids = new PLOVSubContext*[k.states.size()];
    for (size_t i = 0; i < k.states.size(); ++i) {
      kids[i] = PLOVSubContextNew();
      ASSERT_TRUE(PLOVSubContextConstruct(u"f", int32_t(i), kids[i]));
      kids[i]->state = k.states[i];
    }
    ASSERT_TRUE(PLOVContextSetSubContexts(c, kids, uint32_t(k.states.size())));
    c->nextChildToWrite = k.next;
    PLOVSubContext* out = nullptr;
    ASSERT_TRUE(PLOVContextNextSubContextToWrite(nullptr, c, &out));
    EXPECT_EQ(out ? out->id : -1, k.picked);
  }
  // A wanted child that is not the next open one is refused.
  c->nextChildToWrite = 0;
  // With next at 0 and every child at state 0, child 2 is not the next one, so asking for it fails
  // with ERROR_BAD_ARGUMENTS.
  c->children[1]->state = 0;
  c->children[2]->state = 0;
  PLOVSubContext* out = nullptr;
  EXPECT_FALSE(PLOVContextNextSubContextToWrite(c->children[2], c, &out));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  // An acknowledged block completes the children that ended in it.
  PLOVBuffer b{};
  b.firstEndingChild = 0;
  b.lastEndingChild = 1;
  // The range from firstEndingChild to lastEndingChild includes both ends: children 0 and 1 go to
  // state 256, and child 2 is untouched.
  ASSERT_TRUE(PLOVContextUpdateSequenceInGather(&b, c, 0));
  EXPECT_EQ(c->children[0]->state, 256);
  EXPECT_EQ(c->children[1]->state, 256);
  EXPECT_EQ(c->children[2]->state, 0);
  PLOVSubContext* look = c->children[2];
  // PLOVContextFindSubContext succeeds either way; it keeps the pointer when it is one of the
  // children and nulls it otherwise.
  ASSERT_TRUE(PLOVContextFindSubContext(c, &look));
  EXPECT_EQ(look, c->children[2]);
  PLOVSubContext stranger{};
  look = &stranger;
  ASSERT_TRUE(PLOVContextFindSubContext(c, &look));
  EXPECT_EQ(look, nullptr);
}

// Written by the release hook and polled by the test body below.
std::atomic<int> g_released{0};

TEST_F(ContextTest, AcknowledgedShutdownReleasesTheHandleAfterItsWorker) {
  g_released = 0;
  // The hook waits for the handle's pooler and then disposes the handle; it runs only when the
  // library releases a handle.
  PLOVContextSetReleaseHook([](PLOVContext* x) {
    EXPECT_TRUE(PLOVShutdownPoolerAndWait(x));
    PLOVContextDispose(x, 1);
    ++g_released;
  });
  PLOVContext* c = Make();
  // c's disposal now belongs to the hook, so c must leave made_ or TearDown would dispose it
  // again.
  made_.clear();  // released by the library
  ASSERT_TRUE(PLOVSystemContextRegisterContext(c));
  ASSERT_TRUE(PLOVContextSetErrorSignal(c, 1, u"done", 0xFFFFFFFFu));
  // The MSG work item that reports the acknowledgement is a counted worker.
  ASSERT_TRUE(PLOVCountWorker(c));
  PLOVContextEnterWorkerThread(c);
  EXPECT_FALSE(PLOVShutdownPoolerAndWait(c)) << "a worker never waits for itself";
  // Acknowledging the local signal unregisters c at once (count 0), but the release is held while
  // the worker still runs.
  ASSERT_TRUE(PLOVContextAckErrorSignal(c, c->localSignal.load()));
  EXPECT_EQ(PLOVSystemContextCount(), 0u);
  platform::Sleep(50);
  EXPECT_EQ(g_released.load(), 0) << "the worker still runs";
  // Leaving the worker thread and decounting let the release go ahead; the loop below allows up to
  // 500 × 10 ms = 5 s for it.
  PLOVContextLeaveWorkerThread();
  ASSERT_TRUE(PLOVDecountWorker(c));
  for (int i = 0; i < 500 && g_released.load() == 0; ++i) platform::Sleep(10);
  EXPECT_EQ(g_released.load(), 1);
  // The hook is cleared so that later tests do not release their contexts through it.
  PLOVContextSetReleaseHook(nullptr);
}

TEST_F(ContextTest, ConstructionAndDisposalLeakNothingWhenAStepFails) {
  PLOVOptions* o = PLOVOptionsNew();
  ASSERT_TRUE(PLOVOptionsConstruct(o));
  // The password and a 65536-byte ring make construction and ring setup part of every run below.
  ASSERT_TRUE(PLOVMakeString(u"secret", 6, &o->proxyPassword));
  o->ringBufferSize = 65536;
  auto run = [&]() {
    PLOVContext* c = PLOVContextNew();
    if (!c) return false;
    bool ok = PLOVContextConstruct(c, o, nullptr);
    if (ok) {
      c->writeBlockSize = c->readBlockSize = 4096;
      ok = PLOVContextSetupRingBuffer(c);
    }
    // Dispose runs whether or not construction succeeded, so it must cope with a partly built
    // context.
    PLOVContextDispose(c, 1);
    return ok;
  };
  // FailAfter(0) injects no failure; after this full run, Steps() gives how many steps it took,
  // which must be more than 20.
  plov::sys::FailAfter(0);
  ASSERT_TRUE(run());
  uint64_t steps = plov::sys::Steps();
  ASSERT_GT(steps, 20u);
  // Each run makes step k fail, for k from 1 up to that count, and every such run must report
  // failure.
  for (uint64_t k = 1; k <= steps; ++k) {
    plov::sys::FailAfter(k);
    EXPECT_FALSE(run()) << "step " << k << " failed without effect";
  }
  // Injection is turned off again before the options are disposed and later tests run.
  plov::sys::FailAfter(0);
  PLOVOptionsDispose(o);
}

}  // namespace

// A handle's progress: a waiter wakes on a notice from another thread (long
// before its pause ends), returns at once on a stale count, and otherwise
// waits out its pause.
TEST(PLOVProgress, WakesOnANoticeAndOtherwiseWaitsItsPause) {
  plov::sys::Progress progress;
  // Seen gives the current notice count; Notify moves it, so the old value is now stale.
  const uint64_t seen = progress.Seen();
  progress.Notify();
  EXPECT_NE(progress.Seen(), seen);
  auto start = std::chrono::steady_clock::now();
  // With a stale count, Wait returns without its 60000 ms pause; the 30 s bound only has to tell
  // the two cases apart.
  progress.Wait(seen, 60000);  // stale: no wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  start = std::chrono::steady_clock::now();
  // With the current count and no notice, Wait waits its full 30 ms.
  progress.Wait(progress.Seen(), 30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  for (int round = 0; round < 50; ++round) {
    const uint64_t before = progress.Seen();
    std::atomic<int> waiting{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        // waiting is counted before Wait is entered, so Notify may come before a thread reaches
        // Wait; that thread's count is then stale and it returns at once, so either order ends
        // well short of the pause.
        ++waiting;
        progress.Wait(before, 60000);
      });
    while (waiting.load() < 3) std::this_thread::yield();
    // In each of the 50 rounds, all three waiters must wake on one Notify; 30 s against a 60000 ms
    // pause tells a woken waiter from one that waited out its pause.
    start = std::chrono::steady_clock::now();
    progress.Notify();
    for (auto& t : waiters) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << round;
  }
}
