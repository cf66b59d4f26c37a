/*
 * Exercises the in-process HTTP double. A Fixture opens a session and a connection through
 * HttpDouble; tests queue replies with push or answer them with a handler, drive requests through
 * sendEx, write, end and read, and then check what the double recorded through exchanges(). Queued
 * replies are served in the order they were pushed, as the proxy test shows with its 407 followed
 * by a 200. A fault attached to a reply makes one chosen step fail, and the error is read back
 * with GetLastError. Each test builds its own Fixture, so the tests share no state.
 */
#include "testing/httpdouble/http_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace httpdouble;
using platform::GetLastError;
namespace http = platform::http;

namespace {

struct Fixture {
  HttpDouble net;
  // The members are built in declaration order: the session comes from net and the connection from
  // the session. Reordering them would use an object before it is constructed.
  std::unique_ptr<http::Session> session = net.openSession(u"Agent/1");
  std::unique_ptr<http::Connection> conn = session->connect(http::Scheme::Https, u"srv", 8443);
};

// Reads in chunks of `piece` bytes until a read fails or returns zero bytes. A failed read ends
// the loop silently, so the result is whatever arrived before the failure.
std::string ReadAll(http::Request& req, size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  size_t got = 0;
  while (req.read(buf.data(), buf.size(), got) && got > 0) out.append(buf.data(), got);
  return out;
}

// Records every (proxy, realm) question it is asked, fills in fixed credentials, and returns the
// code given to the constructor, so each case picks either retry or cancel.
class AnswerProvider : public http::CredentialProvider {
 public:
  explicit AnswerProvider(uint32_t result) : result_(result) {}
  uint32_t proxyCredentials(std::u16string_view proxy, std::u16string_view realm,
                            std::u16string& user, std::u16string& password) override {
    asked.emplace_back(proxy, realm);
    user = u"alice";
    password = u"s3cret";
    return result_;
  }
  std::vector<std::pair<std::u16string, std::u16string>> asked;

 private:
  uint32_t result_;
};

}  // namespace

TEST(HttpDouble, RecordsAStreamedRequestAndServesItsReply) {
  Fixture f;
  f.net.push({.status = 201, .headers = "Server: rec\r\n", .body = "line one\r\nline two"});
  auto req = f.conn->openRequest(u"POST", u"/up?q=1", u"Content-Type: text/plain\r\n");
  ASSERT_TRUE(req);
  // The header is written without a space after the colon, and the double still takes it as the
  // length that sendEx reads below.
  ASSERT_TRUE(req->addHeaders(u"Content-Length:6\r\nX-Extra: a\r\n"));
  req->setSecurityFlags(0x3100);
  // kLengthFromHeader takes the body length from Content-Length, which is 6 here and matches the
  // two 3-byte writes.
  ASSERT_TRUE(req->sendEx(http::kLengthFromHeader));
  ASSERT_TRUE(req->write("abc", 3));
  ASSERT_TRUE(req->write("def", 3));
  ASSERT_TRUE(req->end());

  EXPECT_EQ(req->status(), 201u);
  EXPECT_EQ(req->header("server").value_or(""), "rec");
  // The length comes from the reply body: "line one" (8) + "\r\n" (2) + "line two" (8) = 18.
  EXPECT_EQ(req->contentLength().value_or(0), 18u);
  EXPECT_EQ(req->rawHeaders().substr(0, 13), "HTTP/1.1 201 ");
  char one = 0;
  size_t got = 0;
  // The first read asks for one byte, to show that reads can return less than the whole body;
  // ReadAll then collects the remaining 17 bytes.
  ASSERT_TRUE(req->read(&one, 1, got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(one, 'l');
  EXPECT_EQ(ReadAll(*req, 64 * 1024), "ine one\r\nline two");

  const auto ex = f.net.exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].agent, u"Agent/1");
  EXPECT_EQ(ex[0].scheme, http::Scheme::Https);
  EXPECT_EQ(ex[0].host, u"srv");
  EXPECT_EQ(ex[0].port, 8443);
  EXPECT_EQ(ex[0].verb, u"POST");
  EXPECT_EQ(ex[0].path, u"/up?q=1");
  EXPECT_EQ(ex[0].length, 6u);
  EXPECT_EQ(ex[0].body, "abcdef");
  EXPECT_TRUE(ex[0].ended);
  EXPECT_EQ(ex[0].securityFlags, 0x3100u);
  ASSERT_EQ(ex[0].headers.size(), 2u);  // Content-Length is the layer's own
  EXPECT_EQ(ex[0].headers[0].name, "Content-Type");
  EXPECT_EQ(ex[0].headers[1].value, "a");
}

TEST(HttpDouble, InjectedFailuresStrikeAtTheirStep) {
  struct Case {
    const char* name;
    Fault fault;
    Step failsAt;
    std::string bodySeen;  // what the server recorded
    std::string bodyRead;  // what reads returned before the failure
  } cases[] = {
      {"send", {Step::Send, platform::ERROR_INTERNET_CANNOT_CONNECT}, Step::Send, "", ""},
      {"write",
       {Step::Write, platform::ERROR_INTERNET_CONNECTION_RESET, 3},
       Step::Write,
       "abc",
       ""},
      {"end", {Step::End, platform::ERROR_INTERNET_TIMEOUT}, Step::End, "abcdef", ""},
      {"read",
       {Step::Read, platform::ERROR_INTERNET_CONNECTION_ABORTED, 4},
       Step::Read,
       "abcdef",
       "0123"},
      {"short body", {Step::Read, 0, 4}, Step::None, "abcdef", "0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.net.push({.body = "0123456789", .fault = c.fault});
    auto req = f.conn->openRequest(u"POST", u"/x");
    ASSERT_TRUE(req);
    Step failed = Step::None;
    std::string readBack;
    // The steps are chained so that the first failing one stops the rest. If every step succeeds,
    // failed stays None.
    if (!req->sendEx(6)) {
      failed = Step::Send;
    } else if (!req->write("abcdef", 6)) {
      failed = Step::Write;
    } else if (!req->end()) {
      failed = Step::End;
    } else {
      // With a 3-byte buffer, the 4-byte cut falls inside the second read: the first read returns
      // "012", the second returns "3", and then the fault or the end of the body strikes.
      char buf[3];
      size_t got = 0;
      for (;;) {
        if (!req->read(buf, sizeof buf, got)) {
          failed = Step::Read;
          break;
        }
        if (got == 0) break;
        readBack.append(buf, got);
      }
    }
    EXPECT_EQ(failed, c.failsAt);
    // The short-body case reports no error, so GetLastError is not checked for it.
    if (c.failsAt != Step::None) {
      EXPECT_EQ(GetLastError(), c.fault.error);
    }
    EXPECT_EQ(readBack, c.bodyRead);
    // at(0) throws if nothing was recorded. Even a request whose send failed must leave an
    // exchange, here one with an empty body.
    EXPECT_EQ(f.net.exchanges().at(0).body, c.bodySeen);
  }
}

TEST(HttpDouble, RefusesBadUseAndBadHeaders) {
  Fixture f;
  // The injected failure hits only the next openRequest; the open that follows succeeds.
  f.net.failNextOpen(platform::ERROR_INTERNET_CANNOT_CONNECT);
  EXPECT_FALSE(f.conn->openRequest(u"GET", u"/"));
  EXPECT_EQ(GetLastError(), platform::ERROR_INTERNET_CANNOT_CONNECT);

  auto req = f.conn->openRequest(u"GET", u"/");
  ASSERT_TRUE(req);
  for (const char16_t* bad :
       {u"X-A: one\ntwo\r\n", u"X-A: one\rtwo", u": v\r\n", u"No colon\r\n", u"Bad Name: v\r\n"}) {
    EXPECT_FALSE(req->addHeaders(bad));
    EXPECT_EQ(GetLastError(), platform::ERROR_HTTP_INVALID_HEADER);
  }
  // The explicit length of 8 keeps the embedded NUL, which a plain literal would cut off.
  EXPECT_FALSE(req->addHeaders(std::u16string(u"X-A: a\0b", 8)));
  // Before any send there is no status. The call returns 0 and sets ERROR_HTTP_HEADER_NOT_FOUND.
  EXPECT_EQ(req->status(), 0u);
  EXPECT_EQ(GetLastError(), platform::ERROR_HTTP_HEADER_NOT_FOUND);
  EXPECT_FALSE(req->sendEx(http::kLengthFromHeader));  // no Content-Length given
  // After declaring 2 bytes, a 3-byte write overruns the length and is refused. end with nothing
  // written then fails with the handle-state error checked below.
  ASSERT_TRUE(req->sendEx(2));
  EXPECT_FALSE(req->write("abc", 3));
  EXPECT_FALSE(req->end());  // nothing written yet
  EXPECT_EQ(GetLastError(), platform::ERROR_INTERNET_INCORRECT_HANDLE_STATE);
}

TEST(HttpDouble, StallEndsByCancelOrTimeout) {
  {
    Fixture f;
    // The third timeout field is the receive limit; 0 leaves the stalled end waiting until the
    // cancel arrives.
    f.session->setTimeouts({1000, 1000, 0});  // no receive limit: only a cancel ends it
    f.net.push({.fault = {.step = Step::End, .stall = true}});
    auto req = f.conn->openRequest(u"GET", u"/");
    ASSERT_TRUE(req->sendEx(0));
    // cancel is called from a second thread while end blocks on this one. The thread is joined
    // only after end has returned.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      req->cancel();
    });
    EXPECT_FALSE(req->end());
    EXPECT_EQ(GetLastError(), platform::ERROR_INTERNET_OPERATION_CANCELLED);
    canceller.join();
    size_t got;
    char c;
    // After a cancel, reads on the same request fail with the same error.
    EXPECT_FALSE(req->read(&c, 1, got));
    EXPECT_EQ(GetLastError(), platform::ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_TRUE(f.net.exchanges().at(0).cancelled);
  }
  {
    Fixture f;
    f.session->setTimeouts({1000, 1000, 30});
    // afterBytes 1 means the first read gets only "a" of "ab". The next read stalls until the
    // receive limit of 30 set above runs out.
    f.net.push({.body = "ab", .fault = {.step = Step::Read, .afterBytes = 1, .stall = true}});
    auto req = f.conn->openRequest(u"GET", u"/");
    ASSERT_TRUE(req->send({}));
    char buf[4];
    size_t got = 0;
    ASSERT_TRUE(req->read(buf, sizeof buf, got));
    EXPECT_EQ(got, 1u);
    EXPECT_FALSE(req->read(buf, sizeof buf, got));
    EXPECT_EQ(GetLastError(), platform::ERROR_INTERNET_TIMEOUT);
  }
}

TEST(HttpDouble, ProxyAuthenticationRounds) {
  struct Case {
    const char* name;
    bool withProvider;
    uint32_t answer;
    uint32_t expected;
  } cases[] = {
      {"retry", true, platform::ERROR_INTERNET_FORCE_RETRY, platform::ERROR_INTERNET_FORCE_RETRY},
      {"user cancels", true, platform::ERROR_CANCELLED, platform::ERROR_CANCELLED},
      {"no provider", false, 0, platform::ERROR_CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AnswerProvider provider(c.answer);
    if (c.withProvider) f.session->setCredentialProvider(&provider);
    f.net.setProxyName(u"gate:3128");
    // Two replies are queued: the first send gets the 407, and the retried send gets the 200.
    f.net.push({.status = 407, .headers = "Proxy-Authenticate: Basic realm=\"corp\"\r\n"});
    f.net.push({.status = 200, .body = "ok"});
    auto req = f.conn->openRequest(u"POST", u"/cmd");
    ASSERT_TRUE(req->send("{}"));
    ASSERT_EQ(req->status(), 407u);
    EXPECT_EQ(req->askProxyCredentials(), c.expected);
    // Only the retry case goes on to resend.
    if (c.expected != platform::ERROR_INTERNET_FORCE_RETRY) continue;
    ASSERT_EQ(provider.asked.size(), 1u);
    EXPECT_EQ(provider.asked[0].first, u"gate:3128");
    // The realm is the quoted value taken from the Proxy-Authenticate header of the 407 reply.
    EXPECT_EQ(provider.asked[0].second, u"corp");
    ASSERT_TRUE(req->send("{}"));
    EXPECT_EQ(req->status(), 200u);
    EXPECT_EQ(ReadAll(*req, 8), "ok");
    const auto ex = f.net.exchanges();
    ASSERT_EQ(ex.size(), 2u);
    // The first attempt carried no proxy credentials; only the retried exchange carries the ones
    // the provider supplied.
    EXPECT_EQ(ex[0].proxyUser, u"");
    EXPECT_EQ(ex[1].proxyUser, u"alice");
    EXPECT_EQ(ex[1].proxyPassword, u"s3cret");
    EXPECT_EQ(ex[1].body, "{}");
  }
}

TEST(HttpDouble, CookiesRideOnMatchingRequests) {
  Fixture f;
  // The URL includes port 8443, which matches the fixture's connection. Its path /api/StartUpload
  // scopes the cookie to /api.
  ASSERT_TRUE(f.net.setCookie(u"https://srv:8443/api/StartUpload", u"sid", u"abc123"));
  // A value containing ';' is refused, and so is a URL whose scheme is not http(s).
  EXPECT_FALSE(f.net.setCookie(u"https://srv/api/x", u"sid", u"a;b"));
  EXPECT_FALSE(f.net.setCookie(u"ftp://srv/api/x", u"sid", u"a"));
  for (const char16_t* path : {u"/api/EndUpload", u"/apix/EndUpload", u"/"}) {
    auto req = f.conn->openRequest(u"POST", path);
    ASSERT_TRUE(req->send({}));
  }
  const auto ex = f.net.exchanges();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].cookie, "sid=abc123");
  // /apix shares the /api prefix but not the path segment, so it gets no cookie. Neither does "/".
  EXPECT_EQ(ex[1].cookie, "");
  EXPECT_EQ(ex[2].cookie, "");
}

TEST(HttpDouble, HandlerAnswersParallelRequests) {
  Fixture f;
  // The handler is called for every request instead of taking replies from the queue, and here it
  // runs from 16 threads at once.
  f.net.setHandler(
      [](const Exchange& e) { return Reply{.status = 200, .body = "echo:" + e.body}; });
  constexpr int kThreads = 16;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto req = f.conn->openRequest(u"PUT", u"/block");
      // Each thread sends a body with its own length and letter, so a reply swapped between
      // threads would fail the comparison.
      const std::string body(1000 + i, static_cast<char>('a' + i));
      // Each thread writes only its own slot of seen. The joins below come before any slot is
      // read.
      if (req && req->send(body)) seen[i] = ReadAll(*req, 100);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], "echo:" + std::string(1000 + i, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(f.net.exchanges().size(), static_cast<size_t>(kThreads));
}
