/*
 * Tests the manager that passes requests from a program thread to a worker and keeps each outcome
 * until the program releases the pair. A request is pushed, then popped by the worker as the
 * current exchange, then completed with a response or failed. The program reads the outcome with
 * getResponse and gives up its share with releasePair. The command subclasses count their own
 * deletions in atomics, so each test can check that every command is freed exactly once, wherever
 * the release falls. Calls made out of order, or after teardown, raise an illegal-state exception
 * whose what() names the manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pex/TessaroPexCommandPair.h"
#include "pex_test_util.h"

namespace {

// Commands that report their deletion.
class TestRequest : public CTessaroPexRequestCommand {
 public:
  explicit TestRequest(std::atomic<int>* deleted)
      : CTessaroPexRequestCommand(u"Test"), m_deleted(deleted) {}
  // The counter is atomic because the threaded test destroys commands on both the worker and the
  // program thread.
  ~TestRequest() override { ++*m_deleted; }
  std::string toJson() override { return "{}"; }
  void dump() override {}
  void deserialize(const nlohmann::json&, const std::u16string&, const std::u16string&,
                   const std::u16string&) override {}

 private:
  std::atomic<int>* m_deleted;
};

// Response counterpart of TestRequest, counted in its own atomic.
class TestResponse : public CTessaroPexResponseCommand {
 public:
  explicit TestResponse(std::atomic<int>* deleted) : m_deleted(deleted) {}
  ~TestResponse() override { ++*m_deleted; }
  void dump() override {}

 protected:
  const char16_t* className() const override { return u"TestResponse"; }

 private:
  std::atomic<int>* m_deleted;
};

// The class and place that every state error's what() must start with.
const char* kState = "CTessaroPexIllegalStateException";
const char* kWhere = "CTessaroPexCommandPairManager";

class PairManagerTest : public ::testing::Test {
 protected:
  // Every fixture test begins with a started manager. Calling start a second time is itself a
  // state error.
  void SetUp() override { manager.start(); }
  TestRequest* newRequest() { return new TestRequest(&requestsDeleted); }
  TestResponse* newResponse() { return new TestResponse(&responsesDeleted); }

  // The counters are declared before the manager, so they are destroyed after it. Any commands the
  // manager deletes in its destructor can still update them.
  std::atomic<int> requestsDeleted{0};
  std::atomic<int> responsesDeleted{0};
  CTessaroPexCommandPairManager manager;
};

}  // namespace

TEST_F(PairManagerTest, LifeOfASuccessfulRequest) {
  TestRequest* req = newRequest();
  // Creating a request gives the program its one reference, and pushRequest adds the manager's.
  // popRequest then hands the request to the worker without changing the count.
  EXPECT_EQ(req->useCount(), 1);
  manager.pushRequest(req);
  EXPECT_EQ(req->useCount(), 2);
  // Null here means the request has not finished, both while it is pending and while it is
  // current.
  EXPECT_EQ(manager.getResponse(req), nullptr);  // pending
  EXPECT_EQ(manager.popRequest(), req);
  EXPECT_EQ(req->useCount(), 2);
  EXPECT_EQ(manager.getResponse(req), nullptr);  // current
  TestResponse* resp = newResponse();
  manager.completeCurrent(req, resp);
  EXPECT_EQ(req->useCount(), 2);
  // completeCurrent takes the response at one reference without adding one, and leaves the request
  // at two.
  EXPECT_EQ(resp->useCount(), 1);
  EXPECT_EQ(manager.getResponse(req), resp);
  EXPECT_EQ(resp->useCount(), 2);
  EXPECT_EQ(manager.getResponse(req), resp);  // one more reference per call
  EXPECT_EQ(resp->useCount(), 3);
  // This drops one of the two references that getResponse gave the caller, taking the count from 3
  // to 2. releasePair then brings both the request and the response to zero.
  CTessaroPexCommand::releaseAndDelete(resp);
  manager.releasePair(req, resp);
  EXPECT_EQ(requestsDeleted, 1);
  EXPECT_EQ(responsesDeleted, 1);
  // A second release finds nothing (the pointers are gone: use null).
  manager.releasePair(nullptr, nullptr);
}

// A program that gives up on a request just as its reply arrives releases it
// without a response: both commands are still freed.
TEST_F(PairManagerTest, ReleaseWithoutResponseFreesAFinishedPair) {
  // The pair has finished but the response was never read. A null response in releasePair still
  // frees the stored response.
  TestRequest* req = newRequest();
  manager.pushRequest(req);
  ASSERT_EQ(manager.popRequest(), req);
  manager.completeCurrent(req, newResponse());
  manager.releasePair(req, nullptr);
  EXPECT_EQ(requestsDeleted, 1);
  EXPECT_EQ(responsesDeleted, 1);
}

TEST_F(PairManagerTest, LifeOfAFailedRequest) {
  TestRequest* req = newRequest();
  manager.pushRequest(req);
  ASSERT_EQ(manager.popRequest(), req);
  // The failure is stored on the request before failCurrent. failCurrent then leaves the request
  // with only the program's reference.
  req->setStoredFailure(new CTessaroPexTLSException(u"H", 1, u"certificate"));
  manager.failCurrent(req);
  EXPECT_EQ(req->useCount(), 1);
  // The stored failure comes back as the first family it belongs to.
  pextest::ExpectPexThrow([&] { manager.getResponse(req); }, "CTessaroPexIOException", "H",
                          "certificate");
  // A second read raises again, so getResponse does not remove a failed entry. Only releasePair
  // does.
  EXPECT_THROW(manager.getResponse(req), CTessaroPexIOException);  // the entry stays
  manager.releasePair(req, nullptr);
  EXPECT_EQ(requestsDeleted, 1);
}

// Each stored failure is raised as its family. The HTTP and illegal-state failures come out as IO,
// node-not-found comes out as JSON, and the QR-failed one keeps its own class. With no stored
// failure at all, IO is still raised.
TEST_F(PairManagerTest, StoredFailuresAreRaisedByFamily) {
  struct Case {
    CTessaroPexException* stored;
    const char* cls;
  } cases[] = {
      {new CTessaroPexHTTPException(u"H", 1), "CTessaroPexIOException"},
      {new CTessaroPexQRFailedResponseException(u"H", 1, u"c", u"m", u"failed"),
       "CTessaroPexQRFailedResponseException"},
      {new CTessaroPexJsonNodeNotFoundException(u"H", 1, u"x"), "CTessaroPexJsonException"},
      {new CTessaroPexIllegalStateException(u"H", 1), "CTessaroPexIOException"},
      {nullptr, "CTessaroPexIOException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    TestRequest* req = newRequest();
    manager.pushRequest(req);
    ASSERT_EQ(manager.popRequest(), req);
    req->setStoredFailure(c.stored);
    manager.failCurrent(req);
    try {
      manager.getResponse(req);
      ADD_FAILURE();
    } catch (const CTessaroPexException& e) {
      // rfind at position 0 tests that what() begins with the class name followed by " @ ".
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.cls) + " @ ", 0), 0u) << e.what();
    }
    manager.releasePair(req, nullptr);
  }
  // Five cases, each deleting its one request on release.
  EXPECT_EQ(requestsDeleted, 5);
}

TEST_F(PairManagerTest, ReleasingAPendingRequestMeansItIsNeverSent) {
  TestRequest* a = newRequest();
  TestRequest* b = newRequest();
  manager.pushRequest(a);
  manager.pushRequest(b);
  // Releasing a still-pending request deletes it at once. The next popRequest then skips straight
  // to b.
  manager.releasePair(a, nullptr);
  EXPECT_EQ(requestsDeleted, 1);
  EXPECT_EQ(manager.popRequest(), b);
  // b fails with no stored failure set, and its release still deletes it.
  manager.failCurrent(b);
  manager.releasePair(b, nullptr);
  EXPECT_EQ(requestsDeleted, 2);
}

// The program drops its reference outside the manager. The manager's share keeps the request alive
// until completeCurrent, which then deletes it together with the response that nobody can read any
// more.
TEST_F(PairManagerTest, RequestDroppedBeforeItsEndIsDeletedWithItsResponse) {
  TestRequest* req = newRequest();
  manager.pushRequest(req);
  ASSERT_EQ(manager.popRequest(), req);
  // The program drops its own reference without the manager.
  CTessaroPexCommand::releaseAndDelete(req);
  EXPECT_EQ(requestsDeleted, 0);
  manager.completeCurrent(req, newResponse());
  EXPECT_EQ(requestsDeleted, 1);
  EXPECT_EQ(responsesDeleted, 1);
}

// Releasing the request that is being exchanged drops the program's
// reference at once; the worker's outcome then frees everything.
TEST_F(PairManagerTest, ReleasingTheCurrentRequestLeaksNothing) {
  // Both outcomes are run, with the counters reset each round.
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    requestsDeleted = 0;
    responsesDeleted = 0;
    TestRequest* req = newRequest();
    manager.pushRequest(req);
    ASSERT_EQ(manager.popRequest(), req);
    // Releasing the current request leaves only the manager's reference. A second release must not
    // drop it again.
    manager.releasePair(req, nullptr);
    EXPECT_EQ(req->useCount(), 1);
    manager.releasePair(req, nullptr);  // a repeated release changes nothing
    EXPECT_EQ(req->useCount(), 1);
    if (success) {
      manager.completeCurrent(req, newResponse());
      EXPECT_EQ(responsesDeleted, 1);
    } else {
      manager.failCurrent(req);
    }
    EXPECT_EQ(requestsDeleted, 1);
    // After each round nothing is left to pop.
    EXPECT_EQ(manager.popRequest(), nullptr);
  }
}

// An exchange that finishes just after the program tore the manager down:
// the response is refused and freed, and the pair goes with the manager.
TEST(PairManagerTeardown, AResponseAfterTeardownIsFreed) {
  std::atomic<int> requestsDeleted{0};
  std::atomic<int> responsesDeleted{0};
  {
    CTessaroPexCommandPairManager manager;
    manager.start();
    auto* req = new TestRequest(&requestsDeleted);
    manager.pushRequest(req);
    ASSERT_EQ(manager.popRequest(), req);
    manager.releasePair(req, nullptr);
    // Teardown happens while req is still current. The later completeCurrent raises a state error
    // but still deletes the response it was given.
    manager.teardown();
    pextest::ExpectPexThrow(
        [&] { manager.completeCurrent(req, new TestResponse(&responsesDeleted)); }, kState, kWhere,
        "");
    EXPECT_EQ(responsesDeleted, 1);
  }
  // The request is freed only when the manager itself is destroyed at the end of the scope.
  EXPECT_EQ(requestsDeleted, 1);
}

TEST_F(PairManagerTest, StateErrors) {
  using pextest::ExpectPexThrow;
  ExpectPexThrow([&] { manager.start(); }, kState, kWhere, "");
  TestRequest* a = newRequest();
  TestRequest* b = newRequest();
  manager.pushRequest(a);
  manager.pushRequest(b);
  ASSERT_EQ(manager.popRequest(), a);
  // Popping while a request is current is refused. So is completing or failing a request that is
  // not the current one.
  ExpectPexThrow([&] { manager.popRequest(); }, kState, kWhere, "");
  ExpectPexThrow([&] { manager.completeCurrent(b, nullptr); }, kState, kWhere, "");
  ExpectPexThrow([&] { manager.failCurrent(b); }, kState, kWhere, "");
  // Completing with a null response is accepted. getResponse then raises response-not-found
  // instead of returning null.
  manager.completeCurrent(a, nullptr);
  ExpectPexThrow([&] { manager.getResponse(a); }, "CTessaroPexResponseNotFoundException", kWhere,
                 "");
  // The second teardown only logs a warning, which this capture lets the test check.
  pextest::LogCapture log;
  manager.teardown();
  manager.teardown();
  EXPECT_TRUE(log.contains(u"This command pair manager already has been teardown."));
  // A refused push adds no reference, and the count stays at 1, so the unique_ptr deletes this
  // request itself.
  std::unique_ptr<TestRequest> refused(newRequest());
  ExpectPexThrow([&] { manager.pushRequest(refused.get()); }, kState, kWhere, "");
  EXPECT_EQ(refused->useCount(), 1);
  ExpectPexThrow([&] { manager.popRequest(); }, kState, kWhere, "");
  ExpectPexThrow([&] { manager.getResponse(a); }, kState, kWhere, "");
  // Release still works after teardown.
  manager.releasePair(a, nullptr);
  manager.releasePair(b, nullptr);
  EXPECT_EQ(requestsDeleted, 2);
}

// A worker pops, completes and fails while a program thread pushes, polls
// and releases. Every command must be deleted exactly once.
TEST(PairManagerThreads, PushPopCompleteReleaseUnderLoad) {
  std::atomic<int> requestsDeleted{0};
  std::atomic<int> responsesDeleted{0};
  CTessaroPexCommandPairManager manager;
  manager.start();
  // The program thread creates 200 requests, while the worker pops until done is set and sleeps
  // briefly whenever the queue is empty.
  constexpr int kRequests = 200;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    int n = 0;
    while (!done.load()) {
      CTessaroPexRequestCommand* r = manager.popRequest();
      if (r == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      // Every third request the worker pops fails with a stored IO error, and the rest complete
      // with a response.
      if (++n % 3 == 0) {
        r->setStoredFailure(new CTessaroPexIOException(u"W", 1));
        manager.failCurrent(r);
      } else {
        manager.completeCurrent(r, new TestResponse(&responsesDeleted));
      }
    }
  });
  std::vector<TestRequest*> open;
  int created = 0;
  while (created < kRequests || !open.empty()) {
    // At most 8 requests are open at a time. Every seventh request created is released right after
    // the push, whether it is still pending or already popped.
    if (created < kRequests && open.size() < 8) {
      TestRequest* r = new TestRequest(&requestsDeleted);
      manager.pushRequest(r);
      open.push_back(r);
      ++created;
      // Some requests are released at once, pending or being sent.
      if (created % 7 == 0) {
        manager.releasePair(r, nullptr);
        open.pop_back();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    for (size_t i = 0; i < open.size();) {
      CTessaroPexResponseCommand* resp = nullptr;
      bool finished = true;
      try {
        // A pair counts as finished if it has a response or if getResponse raised an IO error.
        // Finished pairs are released and erased, and unfinished ones are polled again on the next
        // pass.
        resp = manager.getResponse(open[i]);
        finished = resp != nullptr;
      } catch (const CTessaroPexIOException&) {
      }
      if (finished) {
        manager.releasePair(open[i], resp);
        // i is not advanced here, because the next element moves into position i.
        open.erase(open.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }
  // Wait until the worker has nothing left in hand.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Requests that were released at once may still be in the worker's hands when the loop ends. The
  // test therefore waits up to 60 seconds for all 200 deletions before stopping the worker.
  while (requestsDeleted.load() < kRequests && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  worker.join();
  EXPECT_EQ(requestsDeleted, kRequests);
  // Only a lower bound is checked, since which requests are released before they are popped
  // depends on timing.
  EXPECT_GT(responsesDeleted, 0);
}
