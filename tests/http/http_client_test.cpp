// The HTTP layer against real servers on 127.0.0.1: an in-process HTTP
// server, a silent listener, a credential-demanding proxy and a TLS server.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_headers.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "tests/http/http_test_servers.h"

using namespace platform;
using namespace platform::http;
using Clock = std::chrono::steady_clock;

namespace {

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string target;  // as it arrived, escapes and query included
  std::multimap<std::string, std::string> headers;
  std::string body;
  int remotePort = 0;

  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsNoCase(k, name)) return true;
    }
    return false;
  }
  std::string get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsNoCase(k, name)) return v;
    }
    return {};
  }
};

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class Server {
 public:
  Server() {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    svr_.set_keep_alive_max_count(1000);
    // Every request is recorded, whatever the route did with it.
    svr_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      Seen s{req.method, req.path, req.target, {}, req.body, req.remote_port};
      for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(s));
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    };
    svr_.Post(".*", echo);
    svr_.Put(".*", echo);
    svr_.Get("/blob/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(Pattern(std::stoul(req.matches[1]), 7), "application/octet-stream");
    });
    svr_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("server broke", "text/plain");
    });
    svr_.Get("/set", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "srv=kept; Path=/");
      res.set_content("set", "text/plain");
    });
    svr_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // The HTTP library listens with a queue of five; the parallel tests
    // connect 32 at once, and on a busy machine an overflowing queue turns
    // connections away (reset after a SYN cookie). A second listen() on the
    // bound socket only lengthens the queue.
    svr_.set_socket_options([this](int fd) {
      int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (listenFd_ < 0) listenFd_ = fd;
    });
    port_ = static_cast<uint16_t>(svr_.bind_to_any_port("127.0.0.1"));
    if (listenFd_ >= 0) ::listen(listenFd_, 256);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    svr_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // The requests seen so far, once there are at least `count` (the server
  // records a request after its reply went out).
  std::vector<Seen> seen(size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (seen_.size() >= count) return seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server svr_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

using httptest::ReadAll;

std::unique_ptr<Session> NewSession(Timeouts t = {20000, 20000, 20000}) {
  auto s = SystemInternet().openSession(u"TessaroTest/1.0");
  s->setTimeouts(t);
  return s;
}

class Provider : public CredentialProvider {
 public:
  uint32_t proxyCredentials(std::u16string_view proxy, std::u16string_view realm,
                            std::u16string& user, std::u16string& password) override {
    ++asked;
    lastProxy = proxy;
    lastRealm = realm;
    user = answerUser;
    password = answerPassword;
    return answer;
  }
  int asked = 0;
  std::u16string lastProxy, lastRealm;
  std::u16string answerUser = u"alice", answerPassword = u"s3cret";
  uint32_t answer = ERROR_INTERNET_FORCE_RETRY;
};

enum class Step { None, End, Read };

// Sends a request through the 407 loop the callers run; false when a step
// fails or the provider cancels.
bool SendWithProxyAuth(Request& req, std::string_view body, uint32_t* askResult = nullptr) {
  for (int round = 0; round < 5; ++round) {
    if (!req.send(body)) return false;
    if (req.status() != 407) return true;
    const uint32_t r = req.askProxyCredentials();
    if (askResult) *askResult = r;
    if (r != ERROR_INTERNET_FORCE_RETRY) return false;
  }
  return false;
}

// Each test starts without proxies or an extra CA from the environment.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { httptest::ClearNetworkEnvironment(); }
};

}  // namespace

TEST_F(HttpClient, StreamedBodiesArriveWithExactLengthAndNoExtraHeaders) {
  struct Case {
    const char* name;
    const char16_t* verb;
    const char16_t* headers;
    std::vector<size_t> pieces;
    bool fromHeader;  // length taken from a Content-Length header
  } cases[] = {
      {"three pieces", u"POST", u"", {3, 4, 5}, false},
      {"length from header", u"POST", u"Content-Length:12\r\n", {6, 6}, true},
      {"3 MiB in 100 KiB pieces", u"PUT", u"", std::vector<size_t>(31, 100 * 1024), false},
      {"empty POST", u"POST", u"", {}, false},
      {"GET with Content-Length 0", u"GET", u"Content-Length:0\r\n", {}, true},
  };
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  ASSERT_TRUE(conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t p : c.pieces) total += p;
    const std::string body = Pattern(total, 3);
    auto req = conn->openRequest(c.verb, u"/up", c.headers);
    ASSERT_TRUE(req);
    ASSERT_TRUE(req->sendEx(c.fromHeader ? kLengthFromHeader : total)) << GetLastError();
    size_t at = 0;
    for (size_t p : c.pieces) {
      ASSERT_TRUE(req->write(body.data() + at, p)) << GetLastError();
      at += p;
    }
    ASSERT_TRUE(req->end()) << GetLastError();
    EXPECT_EQ(req->status(), 200u);
    if (c.verb != std::u16string_view(u"GET")) {
      EXPECT_TRUE(ReadAll(*req, 65536) == body);
    }
    const auto all = server.seen(&c - cases + 1);
    ASSERT_EQ(all.size(), static_cast<size_t>(&c - cases + 1));
    const Seen& s = all.back();
    EXPECT_EQ(s.method, platform::Utf16ToUtf8(c.verb));
    EXPECT_EQ(s.get("Content-Length"), std::to_string(total));
    EXPECT_TRUE(s.body == body) << s.body.size() << " bytes arrived";
    EXPECT_FALSE(s.has("Transfer-Encoding"));
    EXPECT_FALSE(s.has("Expect"));
    EXPECT_FALSE(s.has("Content-Type"));
    EXPECT_EQ(s.get("User-Agent"), "TessaroTest/1.0");
  }
}

TEST_F(HttpClient, CallerHeadersAndTargetsCannotSplitTheRequest) {
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  auto req = conn->openRequest(u"POST", u"/a b\r\nX-Injected: 1",
                               u"Content-Type: application/json\r\nAccept-Language: ja\r\n");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->addHeaders(u"X-Evil: a\r\nb"));
  EXPECT_FALSE(req->addHeaders(u"X-Evil: a\nX-Injected: 1"));
  EXPECT_FALSE(conn->openRequest(u"PO ST", u"/"));
  ASSERT_TRUE(req->send("{}"));
  EXPECT_NE(req->status(), 0u);
  const auto seen = server.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.path, "/a b\r\nX-Injected: 1");  // arrived escaped, decoded by the server
  EXPECT_FALSE(s.has("X-Injected"));
  EXPECT_FALSE(s.has("X-Evil"));
  EXPECT_EQ(s.get("Content-Type"), "application/json");
  EXPECT_EQ(s.get("Accept-Language"), "ja");
}

TEST_F(HttpClient, TargetsArriveAsGiven) {
  struct Row {
    std::u16string path;
    std::string target;
  } rows[] = {
      {u"/a/../b/./c", "/a/../b/./c"},
      {u"/acc/io?plov_q=AbC-_+/=%2F", "/acc/io?plov_q=AbC-_+/=%2F"},
      {u"/file#1.txt", "/file%231.txt"},
      {u"/\u00e9t\u00e9", "/%C3%A9t%C3%A9"},
      {u"", "/"},
  };
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  size_t n = 0;
  for (const auto& r : rows) {
    ASSERT_TRUE(conn->openRequest(u"GET", r.path)->send({}));
    const auto seen = server.seen(++n);
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back().target, r.target);
  }
}

TEST_F(HttpClient, ReadsOfAnySizeReturnTheBodyInOrder) {
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  const size_t size = 1 << 20;
  auto req = conn->openRequest(u"GET", u"/blob/" + platform::Widen(std::to_string(size)));
  ASSERT_TRUE(req->send({}));
  ASSERT_EQ(req->status(), 200u);
  EXPECT_EQ(req->contentLength().value_or(0), size);
  EXPECT_EQ(req->header("content-type").value_or(""), "application/octet-stream");
  EXPECT_EQ(req->rawHeaders().substr(0, 15), "HTTP/1.1 200 OK");
  std::string got;
  for (int i = 0; i < 10; ++i) {
    char c;
    size_t n = 0;
    ASSERT_TRUE(req->read(&c, 1, n));
    ASSERT_EQ(n, 1u);
    got.push_back(c);
  }
  got += ReadAll(*req, 64 * 1024);
  EXPECT_TRUE(got == Pattern(size, 7)) << got.size() << " bytes read";
  size_t n = 1;
  char c;
  EXPECT_TRUE(req->read(&c, 1, n));  // the end stays the end
  EXPECT_EQ(n, 0u);
}

TEST_F(HttpClient, ErrorReplyBodyIsReadable) {
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  auto req = conn->openRequest(u"GET", u"/fail");
  ASSERT_TRUE(req->send({}));
  EXPECT_EQ(req->status(), 500u);
  EXPECT_EQ(ReadAll(*req, 3), "server broke");
}

TEST_F(HttpClient, CookiesSetForAUrlOrByTheServerRideOnLaterRequests) {
  Server server;
  const std::u16string base = u"http://127.0.0.1:" + platform::Widen(std::to_string(server.port()));
  ASSERT_TRUE(SystemInternet().setCookie(base + u"/api/StartUpload", u"sid", u"abc123"));
  EXPECT_FALSE(SystemInternet().setCookie(base + u"/api/x", u"sid", u"a;b=c"));
  EXPECT_FALSE(SystemInternet().setCookie(u"ftp://127.0.0.1/x", u"sid", u"a"));

  auto first = NewSession();  // the store is shared by every session
  auto conn = first->connect(Scheme::Http, u"127.0.0.1", server.port());
  ASSERT_TRUE(conn->openRequest(u"GET", u"/set")->send({}));
  auto second = NewSession();
  auto conn2 = second->connect(Scheme::Http, u"127.0.0.1", server.port());
  for (const char16_t* path : {u"/api/EndUpload", u"/other"}) {
    auto req = conn2->openRequest(u"POST", path);
    ASSERT_TRUE(req->send("x"));
  }
  const auto seen = server.seen(3);
  ASSERT_EQ(seen.size(), 3u);
  // The server records a request once its reply went out, so requests of
  // two connections may be recorded in either order: each is found by its
  // target.
  const auto cookieOf = [&](const std::string& target) {
    for (const Seen& s : seen) {
      if (s.target == target) return s.get("Cookie");
    }
    ADD_FAILURE() << target << " was not seen";
    return std::string();
  };
  EXPECT_EQ(cookieOf("/set"), "");
  const std::string api = cookieOf("/api/EndUpload");
  EXPECT_NE(api.find("sid=abc123"), std::string::npos) << api;
  EXPECT_NE(api.find("srv=kept"), std::string::npos) << api;
  EXPECT_EQ(cookieOf("/other"), "srv=kept");
}

TEST_F(HttpClient, KeepAliveConnectionIsReusedWithinASession) {
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  for (int i = 0; i < 3; ++i) {
    auto req = conn->openRequest(u"GET", u"/blob/5000");
    ASSERT_TRUE(req->send({}));
    char c;
    size_t n;
    ASSERT_TRUE(req->read(&c, 1, n));  // the rest is left unread on purpose
  }
  const auto seen = server.seen(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
}

TEST_F(HttpClient, FailuresToConnect) {
  uint16_t port = 0;
  close(httptest::Listen(port));  // a port nobody listens on
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", port);
  auto req = conn->openRequest(u"POST", u"/");
  EXPECT_FALSE(req->sendEx(3));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
  EXPECT_FALSE(req->write("abc", 3));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
  EXPECT_EQ(req->status(), 0u);
  EXPECT_FALSE(session->connect(Scheme::Http, u"bad/host", 80));
  EXPECT_FALSE(session->connect(Scheme::Http, u"h", 0));
}

TEST_F(HttpClient, IdleServerTimesOutWithinTheReceiveLimit) {
  httptest::SilentServer silent;
  auto session = NewSession({2000, 2000, 500});
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", silent.port());
  auto req = conn->openRequest(u"POST", u"/");
  const auto start = Clock::now();
  ASSERT_TRUE(req->sendEx(2));
  ASSERT_TRUE(req->write("hi", 2));
  EXPECT_FALSE(req->end());
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST_F(HttpClient, ServerThatStopsReadingTimesOutWithinTheSendLimit) {
  httptest::SilentServer deaf(/*reads=*/false);
  auto session = NewSession({2000, 500, 2000});
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", deaf.port());
  auto req = conn->openRequest(u"PUT", u"/");
  const std::string piece(1 << 20, 'x');
  const uint64_t total = 512ull << 20;  // far more than the socket buffers hold
  ASSERT_TRUE(req->sendEx(total));
  Clock::time_point start;
  bool ok = true;
  for (uint64_t sent = 0; ok && sent < total; sent += piece.size()) {
    start = Clock::now();
    ok = req->write(piece.data(), piece.size());
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(HttpClient, MalformedOrCutRepliesAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
    Step failsAt;
    std::string bodyBefore;  // what reads return before the failure
    uint32_t error;
  } cases[] = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", Step::Read,
       "0123456789", ERROR_INTERNET_CONNECTION_ABORTED},
      {"closed before a reply", "", Step::End, "", ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"not HTTP", "HELLO\r\n\r\n", Step::End, "", ERROR_HTTP_INVALID_SERVER_RESPONSE},
      {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
       Step::Read, "abcde", ERROR_INTERNET_CONNECTION_ABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::RawServer server(c.reply);
    auto session = NewSession();
    auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
    auto req = conn->openRequest(u"GET", u"/");
    Step failed = Step::None;
    std::string body;
    if (!req->send({})) {
      failed = Step::End;
    } else {
      bool ok = true;
      body = ReadAll(*req, 4, &ok);
      if (!ok) failed = Step::Read;
    }
    EXPECT_EQ(failed, c.failsAt);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(body, c.bodyBefore);
  }
}

// A read waits for its whole piece where the reply's length allows it, and
// still returns what the reply has: a body shorter than the piece, a chunked
// one, one cut short, bytes that trickle in (the receive limit counts from
// the last byte, not from the start of the piece), and pieces larger than the
// socket's buffer; a reply that cannot be framed (two lengths) or taken in (a
// header line too long) is refused with its headers, and logged. Servers hold
// the connection open after their reply unless they close it, so a read that
// waited for bytes that never come would run into the receive limit.
namespace {

// The lines the HTTP layer logs while a test runs.
std::mutex g_loggedMutex;
std::vector<std::u16string> g_logged;
void RecordLine(int, std::u16string_view, std::u16string_view, std::u16string_view text, int) {
  std::lock_guard lock(g_loggedMutex);
  g_logged.emplace_back(text);
}

}  // namespace

TEST_F(HttpClient, ReadsReturnWhatEachReplyShapeHolds) {
  using Piece = httptest::PacedServer::Piece;
  const std::string big = Pattern(8 << 20, 3);
  // A receive limit no reply here comes near unless the read waits for bytes
  // the reply does not hold.
  constexpr uint32_t kLongLimitMs = 60000;
  struct Case {
    std::string name;
    std::vector<Piece> reply;
    bool closeAfter;
    size_t piece;      // bytes asked for per read
    uint32_t limitMs;  // receive time-out
    std::string body;  // what the reads return
    uint32_t error;    // of the last read; 0: it ended the body cleanly
    int minMs;         // the reads take at least this long
  };
  std::vector<Case> cases = {
      {"body shorter than the piece",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}},
       false,
       64 * 1024,
       5000,
       "0123456789",
       0,
       0},
      {"body in pieces shorter than the read",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012"}, {"3456", 100}, {"789", 100}},
       false,
       64 * 1024,
       5000,
       "0123456789",
       0,
       0},
      {"chunked body",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
        {"3\r\nfgh\r\n", 100},
        {"0\r\n\r\n", 100}},
       false,
       64 * 1024,
       5000,
       "abcdefgh",
       0,
       0},
      {"body that ends early",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n01234"}, {"56789", 100}},
       true,
       64 * 1024,
       5000,
       "0123456789",
       ERROR_INTERNET_CONNECTION_ABORTED,
       0},
      {"one byte a second, all of the body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\na"}, {"b", 1000}, {"c", 1000}},
       false,
       64 * 1024,
       1500,
       "abc",
       0,
       1900},
      {"one byte a second, then nothing",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\na"}, {"b", 1000}, {"c", 1000}},
       false,
       64 * 1024,
       1500,
       "abc",
       ERROR_INTERNET_TIMEOUT,
       3400},
      {"pieces larger than the socket's buffer",
       {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big}},
       false,
       4 << 20,
       5000,
       big,
       0,
       0},
      // Two lengths: whichever is taken, the reply cannot be told from what
      // follows it on the connection. It is refused at once, never waited
      // on for the bytes of the larger one.
      {"two Content-Length values",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 5\r\n\r\n"}, {"01234", 200}},
       false,
       64 * 1024,
       3000,
       "",
       ERROR_HTTP_INVALID_SERVER_RESPONSE,
       0},
      {"the same Content-Length twice",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"}, {"01234", 200}},
       false,
       64 * 1024,
       3000,
       "01234",
       0,
       0},
      {"the same Content-Length twice, once with a tail",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5x\r\n\r\n"}, {"01234", 200}},
       false,
       64 * 1024,
       kLongLimitMs,
       "01234",
       0,
       0},
      // curl gives up on a header line of 100 KiB or more.
      {"a header line longer than curl takes",
       {{"HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a') +
         "\r\nContent-Length: 5\r\n\r\n01234"}},
       false,
       64 * 1024,
       kLongLimitMs,
       "",
       ERROR_HTTP_INVALID_SERVER_RESPONSE,
       0},
  };
  // A reply refused at once, within the long receive limit.
  auto refused = [&](std::string name, std::vector<Piece> reply) {
    cases.push_back({std::move(name), std::move(reply), false, 64 * 1024, kLongLimitMs, "",
                     ERROR_HTTP_INVALID_SERVER_RESPONSE, 0});
  };
  // curl reads these values as 5 (it frames the body by the last length).
  // After a first length they are a second one, refused like any other; on
  // their own they are the body's length. Neither reply is waited on for
  // the first length's bytes until the long receive limit.
  for (const std::string odd : {"+5", "5x", "5;", "5 5"}) {
    refused("Content-Length: 100000, then " + odd,
            {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Length: " + odd + "\r\n\r\n"},
             {"01234", 200}});
    cases.push_back({"Content-Length: " + odd + " alone",
                     {{"HTTP/1.1 200 OK\r\nContent-Length: " + odd + "\r\n\r\n"}, {"01234", 200}},
                     false,
                     64 * 1024,
                     kLongLimitMs,
                     "01234",
                     0,
                     0});
  }
  // curl reads a transfer coding only from a line that starts with
  // "Transfer-Encoding:". Spelt any other way, the line is one it ignores: it
  // frames the body by the last length, and the two lengths are refused like
  // any others, never read as five bytes of the chunks.
  for (const std::string spelling : {"Transfer-Encoding : chunked", "Transfer-Encoding\t: chunked",
                                     " Transfer-Encoding: chunked"}) {
    refused("two Content-Length values and \"" + spelling + "\"",
            {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Length: 5\r\n" + spelling +
              "\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"}});
  }
  // Read from that line, any coding frames the body without a length: one
  // that is not chunked by the connection's close, so the two lengths beside
  // it are not refused and the reads take everything up to the close.
  for (const std::string coding : {"Transfer-Encoding: identity", "Transfer-Encoding:"}) {
    cases.push_back({"two Content-Length values and \"" + coding + "\"",
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Length: 5\r\n" +
                       coding + "\r\n\r\nabcde01234"}},
                     true,
                     64 * 1024,
                     kLongLimitMs,
                     "abcde01234",
                     0,
                     0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::PacedServer server(c.reply, c.closeAfter);
    auto session = NewSession({5000, 5000, c.limitMs});
    auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
    auto req = conn->openRequest(u"GET", u"/");
    {
      std::lock_guard lock(g_loggedMutex);
      g_logged.clear();
    }
    SetLogSink(&RecordLine);
    const auto start = Clock::now();
    // A reply that cannot be read is refused with its headers.
    bool ok = req->send({});
    const std::string body = ok ? ReadAll(*req, c.piece, &ok) : std::string();
    const auto elapsed = Clock::now() - start;
    SetLogSink(nullptr);
    {
      // A refused reply is logged; the others are not.
      std::lock_guard lock(g_loggedMutex);
      EXPECT_EQ(g_logged.size(), c.error == ERROR_HTTP_INVALID_SERVER_RESPONSE ? 1u : 0u);
    }
    EXPECT_EQ(ok, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(body == c.body) << body.size() << " bytes";
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.minMs));
    // A read never waits out the receive limit for bytes the reply does not
    // hold; only the reply that stops sending reaches it.
    const auto bound = std::chrono::milliseconds(
        c.minMs + (c.error == ERROR_INTERNET_TIMEOUT ? c.limitMs + 1000 : c.limitMs - 500));
    EXPECT_LT(elapsed, bound);
  }
}

TEST_F(HttpClient, RedirectsAreReportedNotFollowed) {
  httptest::RawServer server(
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere?r=abc\r\n"
      "Content-Length: 5\r\n\r\nmoved");
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  auto req = conn->openRequest(u"GET", u"/");
  ASSERT_TRUE(req->send({}));
  EXPECT_EQ(req->status(), 302u);
  EXPECT_EQ(req->header("Location").value_or(""), "http://127.0.0.1:1/elsewhere?r=abc");
  EXPECT_EQ(ReadAll(*req, 100), "moved");
}

TEST_F(HttpClient, CancelFromAnotherThreadEndsAStalledRequest) {
  httptest::SilentServer silent;
  auto session = NewSession({2000, 0, 0});  // no limits: only the cancel ends it
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", silent.port());
  auto req = conn->openRequest(u"GET", u"/");
  uint32_t error = 0;
  EXPECT_LT(httptest::SendAndCancel(*req, error), std::chrono::seconds(1));
  EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
  size_t n;
  char c;
  EXPECT_FALSE(req->read(&c, 1, n));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
}

TEST_F(HttpClient, ParallelRequestsMoveTheirBodiesIntact) {
  Server server;
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  constexpr int kRequests = 32;
  std::vector<std::string> replies(kRequests);
  std::vector<uint32_t> errors(kRequests, 0);
  std::vector<std::thread> threads;
  auto body = [](int i) {
    return Pattern(200 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(i));
  };
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      const std::string sent = body(i);
      auto req = conn->openRequest(u"POST", u"/echo");
      bool ok = req && req->sendEx(sent.size());
      for (size_t at = 0; ok && at < sent.size(); at += 30000) {
        ok = req->write(sent.data() + at, std::min<size_t>(30000, sent.size() - at));
      }
      ok = ok && req->end() && req->status() == 200;
      if (ok) replies[i] = ReadAll(*req, 8192, &ok);
      if (!ok) errors[i] = GetLastError();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(errors[i], 0u) << "request " << i;
    EXPECT_TRUE(replies[i] == body(i)) << "request " << i << ": " << replies[i].size() << " bytes";
  }
}

TEST_F(HttpClient, PlainProxyAsksForCredentialsAndCachesThem) {
  httptest::AuthProxy proxy("alice", "s3cret");
  setenv("http_proxy", proxy.url().c_str(), 1);
  Provider provider;
  auto session = NewSession();
  session->setCredentialProvider(&provider);
  auto conn = session->connect(Scheme::Http, u"origin.test", 80);

  // First request: 407, the provider answers, the resend succeeds.
  auto req = conn->openRequest(u"POST", u"/cmd");
  ASSERT_TRUE(req->send("{}"));
  ASSERT_EQ(req->status(), 407u);
  EXPECT_EQ(ReadAll(*req, 100), "denied");
  ASSERT_EQ(req->askProxyCredentials(), ERROR_INTERNET_FORCE_RETRY);
  EXPECT_EQ(provider.lastProxy, u"127.0.0.1:" + platform::Widen(std::to_string(proxy.port())));
  EXPECT_EQ(provider.lastRealm, u"corp");
  ASSERT_TRUE(req->send("{}"));
  EXPECT_EQ(req->status(), 200u);
  EXPECT_EQ(ReadAll(*req, 100), "via proxy http://origin.test/cmd");

  // A later request uses the cached credentials without asking.
  auto again = conn->openRequest(u"GET", u"/two");
  ASSERT_TRUE(SendWithProxyAuth(*again, {}));
  EXPECT_EQ(again->status(), 200u);
  EXPECT_EQ(provider.asked, 1);

  // Cached credentials that stop working are dropped and asked for again.
  proxy.setCredentials("alice", "n3w");
  provider.answerPassword = u"n3w";
  auto third = conn->openRequest(u"GET", u"/three");
  ASSERT_TRUE(SendWithProxyAuth(*third, {}));
  EXPECT_EQ(third->status(), 200u);
  EXPECT_EQ(provider.asked, 2);

  // Cancelled by the provider, or no provider at all: the 407 stands.
  proxy.setCredentials("bob", "other");
  provider.answer = ERROR_CANCELLED;
  uint32_t result = 0;
  auto fourth = conn->openRequest(u"GET", u"/four");
  EXPECT_FALSE(SendWithProxyAuth(*fourth, {}, &result));
  EXPECT_EQ(result, ERROR_CANCELLED);
  EXPECT_EQ(fourth->status(), 407u);
  session->setCredentialProvider(nullptr);
  auto fifth = conn->openRequest(u"GET", u"/five");
  EXPECT_FALSE(SendWithProxyAuth(*fifth, {}, &result));
  EXPECT_EQ(result, ERROR_CANCELLED);
}

TEST_F(HttpClient, NoProxyListBypassesTheProxy) {
  Server server;
  httptest::AuthProxy proxy("alice", "s3cret");
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("no_proxy", "example.org, 127.0.0.1", 1);
  auto session = NewSession();
  auto conn = session->connect(Scheme::Http, u"127.0.0.1", server.port());
  auto req = conn->openRequest(u"GET", u"/direct");
  ASSERT_TRUE(req->send({}));
  EXPECT_EQ(req->status(), 200u);
  EXPECT_EQ(proxy.refusals() + proxy.granted(), 0);
}

class TlsTest : public HttpClient {
 protected:
  void SetUp() override {
    HttpClient::SetUp();
    ASSERT_TRUE(pki_.ok) << "openssl could not make the test certificates";
    server_ = std::make_unique<httptest::TlsServer>(pki_);
    ASSERT_TRUE(server_->ready()) << "openssl s_server did not start";
  }
  // GET / over TLS; the status, or 0 with the error in `error`.
  uint32_t Get(Session& session, const char16_t* host, uint32_t& error) {
    auto conn = session.connect(Scheme::Https, host, server_->port());
    auto req = conn->openRequest(u"GET", u"/");
    req->setSecurityFlags(0x3380);  // ignore-flags are kept but change nothing
    EXPECT_EQ(req->securityFlags(), 0x3380u);
    error = 0;
    if (!SendWithProxyAuth(*req, {})) {
      error = GetLastError();
      return 0;
    }
    bool ok = false;
    ReadAll(*req, 4096, &ok);
    EXPECT_TRUE(ok) << GetLastError();
    return req->status();
  }
  httptest::TestPki pki_;
  std::unique_ptr<httptest::TlsServer> server_;
};

TEST_F(TlsTest, UntrustedCertificateIsRefusedUntilItsCaIsConfigured) {
  struct Case {
    const char* name;
    const char16_t* host;
    bool sessionCa;
    bool envCa;
    bool settingCa;
    uint32_t status;
    uint32_t error;
  } cases[] = {
      {"unknown CA", u"127.0.0.1", false, false, false, 0, ERROR_INTERNET_INVALID_CA},
      {"CA set on the session", u"127.0.0.1", true, false, false, 200, 0},
      {"CA from TESSARO_CA_FILE", u"127.0.0.1", false, true, false, 200, 0},
      {"CA from the setting", u"127.0.0.1", false, false, true, 200, 0},
      {"name not in the certificate", u"localhost", true, false, false, 0,
       ERROR_INTERNET_SEC_CERT_CN_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.envCa) {
      setenv("TESSARO_CA_FILE", pki_.ca.c_str(), 1);
    } else {
      unsetenv("TESSARO_CA_FILE");
    }
    if (c.settingCa) {
      ASSERT_TRUE(ProcessSettings().SetString(u"HTTP", u"CAFile", Utf8ToUtf16(pki_.ca.string())));
    } else {
      ProcessSettings().Remove(u"HTTP", u"CAFile");
    }
    auto session = NewSession();
    if (c.sessionCa) session->setCaFile(pki_.ca.string());
    uint32_t error = 0;
    EXPECT_EQ(Get(*session, c.host, error), c.status);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(TlsTest, TunnelThroughAProxyThatDemandsCredentials) {
  httptest::AuthProxy proxy("alice", "s3cret");
  setenv("https_proxy", proxy.url().c_str(), 1);
  Provider provider;
  auto session = NewSession();
  session->setCaFile(pki_.ca.string());
  session->setCredentialProvider(&provider);
  uint32_t error = 0;
  EXPECT_EQ(Get(*session, u"127.0.0.1", error), 200u) << error;
  EXPECT_EQ(provider.asked, 1);
  EXPECT_EQ(provider.lastRealm, u"corp");
  EXPECT_GE(proxy.refusals(), 1);
  EXPECT_GE(proxy.granted(), 1);
}
