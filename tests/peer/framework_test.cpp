// The peer program: start-up, scripted replies, the request log, TLS,
// refusal of unknown options and knobs.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "curl_run.h"
#include "peer_fixture.h"

using nlohmann::json;
using peer_harness::PatternBytes;

// Each script entry matches by exact path or by the regex pathPattern, optionally by method.
// {base} in a body is replaced by the peer's base URL, the value Url("") returns. A header given
// as an array is sent once per element, and bodyBytes generates that many pattern bytes.
TEST_F(PeerTest, ServesScriptedReplies) {
  StartPeer({{"script",
              {{{"method", "GET"}, {"path", "/text"}, {"body", "hello {base}"}},
               {{"path", "/cookies"},
                {"status", 201},
                {"headers",
                 {{"Set-Cookie", {"a=1; Path=/", "b=2"}}, {"Content-Type", "application/json"}}},
                {"body", "{}"}},
               {{"path", "/generated"}, {"bodyBytes", 70000}},
               {{"pathPattern", "/any/.*"}, {"status", 500}, {"body", "broken"}},
               {{"path", "/once"}, {"times", 1}, {"body", "first"}},
               {{"path", "/once"}, {"body", "later"}},
               {{"method", "POST"}, {"path", "/post-only"}, {"body", "posted"}}}}});
  // Each case lists curl's arguments with the URL last, then the expected status, body and header
  // lines.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::vector<std::string> headerLines;
  };
  std::string base = Url("");
  // /once is served first by the entry with times 1, then by the next /once entry; the pattern
  // entry ignores the query string; a GET to the POST-only path falls through to 404, like an
  // unscripted path.
  const Case cases[] = {
      {{Url("/text")}, 200, "hello " + base, {}},
      {{Url("/cookies")},
       201,
       "{}",
       {"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2", "Content-Type: application/json"}},
      {{Url("/generated")}, 200, PatternBytes(70000), {"Content-Length: 70000"}},
      {{Url("/any/thing?x=1")}, 500, "broken", {}},
      {{Url("/once")}, 200, "first", {}},
      {{Url("/once")}, 200, "later", {}},
      {{Url("/post-only")}, 404, "", {}},
      {{"--data-binary", "", Url("/post-only")}, 200, "posted", {}},
      {{Url("/unscripted")}, 404, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    CurlResult r = RunCurl(c.args);
    // Every case, the 404s included, must end with curl exit code 0, since each reply is a
    // complete HTTP answer.
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 404) {
      EXPECT_EQ(r.body, c.body);
    }
    // The trailing CRLF makes each expected line match a whole header line rather than the prefix
    // of a longer one.
    for (const auto& line : c.headerLines)
      EXPECT_NE(r.headers.find(line + "\r\n"), std::string::npos) << line;
  }
}

TEST_F(PeerTest, CloseMidBodyDeliversOnlyTheScriptedBytes) {
  // The header declares all 100000 bytes, but the connection closes after the first 4096 pattern
  // bytes.
  StartPeer({{"script", {{{"path", "/cut"}, {"bodyBytes", 100000}, {"closeAfterBytes", 4096}}}}});
  CurlResult r = RunCurl({Url("/cut")});
  EXPECT_EQ(r.exitCode, 18);  // partial file: the connection ended before the declared length
  EXPECT_NE(r.headers.find("Content-Length: 100000"), std::string::npos);
  EXPECT_EQ(r.body, PatternBytes(4096));
  EXPECT_EQ(EntryFor("/cut")["fault"], json({{"closeAfterBytes", 4096}}));
}

// A role that may cut uploads reads its request bodies piece by piece: the
// request the fault strikes loses its connection after the set bytes,
// unanswered; the others arrive whole and are answered as before. Over
// plain HTTP and over TLS alike.
TEST_F(PeerTest, CutRequestBodyDropsTheConnectionPartWay) {
  // skip 1 lets the first Probe request through and strikes the second; closeAfterBytes 10000 is
  // the least the peer reads before dropping the connection.
  const json fault = {
      {"method", "Probe"}, {"kind", "cutRequestBody"}, {"skip", 1}, {"closeAfterBytes", 10000}};
  // The body begins with a Method:Probe line, the method the fault names, and is filled with 'b'
  // to 300000 bytes, then written to a file for curl's '@' form.
  std::string body = "Method:Probe\r\n";
  body.resize(300000, 'b');
  testenv::WriteFile(testenv::Root() / "upload", body);
  peer_harness::TestCerts certs;
  ASSERT_TRUE(peer_harness::MakeTestCerts(testenv::MakeDir("certs"), &certs));
  // Each pass starts a new peer and stops it at the end, so the log holds only that pass's three
  // requests.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    StartPeer({{"transfer", {{"faults", json::array({fault})}}}},
              tls ? std::vector<std::string>{"--tls", certs.cert.string(), certs.key.string()}
                  : std::vector<std::string>{});
    std::vector<std::string> post = {"--data-binary", '@' + (testenv::Root() / "upload").string(),
                                     Url("/transfer", tls ? "https" : "http")};
    // For TLS the test CA is given so that curl accepts the peer's certificate.
    if (tls) post.insert(post.begin(), {"--cacert", certs.ca.string()});
    // The three posts run in this order: answered, cut, answered again.
    const int exitCodes[] = {RunCurl(post).exitCode, RunCurl(post).exitCode,
                             RunCurl(post).exitCode};
    EXPECT_EQ(exitCodes[0], 0);
    EXPECT_NE(exitCodes[1], 0);  // nothing came back
    EXPECT_EQ(exitCodes[2], 0);
    const std::vector<json> log = Log();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(log[i]["status"], 200);
      // Whole requests log the full 300000-byte body and status 200.
      EXPECT_EQ(log[i]["bodyLength"], body.size());
    }
    // The cut request logs status 0, as no reply was sent.
    EXPECT_EQ(log[1]["status"], 0);
    EXPECT_EQ(log[1]["note"]["fault"], "cutRequestBody");
    // The body is read in pieces, so the cut lands at or past 10000 bytes but well short of half
    // the body; the logged bodyLength is that same count.
    const uint64_t read = log[1]["fault"]["cutRequestBodyAfter"].get<uint64_t>();
    EXPECT_GE(read, 10000u);
    EXPECT_LT(read, body.size() / 2);
    EXPECT_EQ(log[1]["bodyLength"], read);
    peer_.Stop();
  }
}

// Cuts while other connections come and go: each cut drops its own
// connection, unanswered, and no other.
TEST_F(PeerTest, CutsAmongManyConnectionsDropOnlyTheirOwn) {
  // times 100000 covers every one of the 80 Probe posts, so each one is cut.
  const json fault = {{"method", "Probe"},
                      {"kind", "cutRequestBody"},
                      {"times", 100000},
                      {"closeAfterBytes", 10000}};
  StartPeer({{"transfer", {{"faults", json::array({fault})}}},
             {"script", {{{"path", "/side"}, {"body", "side"}}}}});
  std::string body = "Method:Probe\r\n";
  body.resize(300000, 'b');
  constexpr int kClients = 8, kRounds = 10;
  // answeredCuts counts posts that got any reply and must stay 0; intact counts /side replies that
  // came back whole.
  std::atomic<int> answeredCuts{0}, intact{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // A new client per round opens a new connection, so cut and intact connections keep
        // interleaving.
        httplib::Client client("127.0.0.1", peer_.port());
        client.set_read_timeout(60);
        if (client.Post("/transfer", body, "application/octet-stream")) ++answeredCuts;
      }
    });
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        httplib::Client client("127.0.0.1", peer_.port());
        client.set_read_timeout(60);
        auto res = client.Get("/side");
        if (res && res->status == 200 && res->body == "side") ++intact;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answeredCuts.load(), 0);
  EXPECT_EQ(intact.load(), kClients * kRounds);
  // The peer must still exit with status 0 after all the cuts.
  EXPECT_EQ(peer_.Stop(), 0);
}

// A held reply waits for its gate, however long: its request is logged as
// it arrives, and the reply goes out once the test makes the gate's file.
TEST_F(PeerTest, AHeldReplyWaitsForItsGate) {
  // The gate file does not exist yet; creating it is what releases the held reply.
  const std::filesystem::path gate = testenv::MakeDir("gates") / "open";
  const json fault = {{"method", "Probe"}, {"kind", "held"}, {"gate", gate.string()}};
  StartPeer({{"transfer", {{"faults", json::array({fault})}}}});
  // curl runs on its own thread so the test can inspect the log while the reply is held.
  std::future<CurlResult> reply = std::async(std::launch::async, [this] {
    return RunCurl({"--data-binary", "Method:Probe\r\n", Url("/transfer")});
  });
  const json entry = EntryFor("/transfer");
  ASSERT_FALSE(entry.is_null());
  // The log records which gate file holds the request.
  EXPECT_EQ(entry["fault"], json({{"heldUntil", gate.string()}}));
  // Nothing opens the gate but the test.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // An empty file is enough to open the gate.
  testenv::WriteFile(gate, "");
  const CurlResult result = reply.get();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.status, 200);
}

TEST_F(PeerTest, DelaysHoldHeadersOrBody) {
  StartPeer({{"script",
              {{{"path", "/late-headers"}, {"delayBeforeHeadersMs", 400}, {"body", "x"}},
               {{"path", "/late-body"}, {"delayBeforeBodyMs", 1000}, {"body", "y"}}}}});
  // Only lower bounds: the delay is at least what was scripted, and it falls
  // before the headers or between the headers and the body.
  CurlResult late_headers = RunCurl({Url("/late-headers")});
  EXPECT_EQ(late_headers.body, "x");
  // time_starttransfer counts up to the first reply byte, so a 400 ms header delay puts it at 0.4
  // s or later.
  EXPECT_GE(late_headers.firstByteSeconds, 0.4);
  CurlResult late_body = RunCurl({Url("/late-body")});
  EXPECT_EQ(late_body.body, "y");
  // The client may see the headers late on a loaded machine; half the delay
  // between headers and body is still proof enough of where it fell.
  EXPECT_GE(late_body.totalSeconds - late_body.firstByteSeconds, 0.5)
      << late_body.firstByteSeconds << " " << late_body.totalSeconds;
  // The request is logged when it arrives, before the delayed reply.
  EXPECT_EQ(EntryFor("/late-headers")["fault"], json({{"delayBeforeHeadersMs", 400}}));
  // Each delay kind is logged under its own key with the scripted value.
  EXPECT_EQ(EntryFor("/late-body")["fault"], json({{"delayBeforeBodyMs", 1000}}));
}

// A stall holds the body after the scripted bytes; a client that gives up
// (curl's time limit here) has exactly those bytes.
TEST_F(PeerTest, StallAfterBytesHoldsTheRestOfTheBody) {
  // /stall stops after 5000 of 100000 bytes with no stallMs, which the log records as 0, and holds
  // the rest until the client quits; /pause stops after 3 bytes for 600 ms, then sends the rest.
  StartPeer(
      {{"script",
        {{{"path", "/stall"}, {"bodyBytes", 100000}, {"stallAfterBytes", 5000}},
         {{"path", "/pause"}, {"body", "abcdef"}, {"stallAfterBytes", 3}, {"stallMs", 600}}}}});
  // The untimed request goes first: a sanitizer build under load takes
  // seconds to answer its first request, which the time limit below would
  // count against the stall.
  CurlResult paused = RunCurl({Url("/pause")});
  EXPECT_EQ(paused.exitCode, 0);
  EXPECT_EQ(paused.body, "abcdef");
  // Only 0.3 s of the 600 ms pause is required, leaving slack for timing.
  EXPECT_GE(paused.totalSeconds - paused.firstByteSeconds, 0.3);
  // This --max-time comes after RunCurl's own 60 and so replaces it.
  CurlResult held = RunCurl({"--max-time", "4", Url("/stall")});
  EXPECT_EQ(held.exitCode, 28);  // the time limit ended it
  EXPECT_EQ(held.body, PatternBytes(5000));
  EXPECT_EQ(EntryFor("/stall")["fault"], json({{"stallAfterBytes", 5000}, {"stallMs", 0}}));
}

// A trickled body comes whole, one byte at a time.
TEST_F(PeerTest, TrickleMsSendsTheBodyAByteAtATime) {
  // Four bytes 300 ms apart leave three gaps, 0.9 s, between the first and last body byte; the
  // check asks only for 0.6.
  StartPeer({{"script", {{{"path", "/trickle"}, {"body", "abcd"}, {"trickleMs", 300}}}}});
  CurlResult trickled = RunCurl({Url("/trickle")});
  EXPECT_EQ(trickled.exitCode, 0);
  EXPECT_EQ(trickled.body, "abcd");
  EXPECT_GE(trickled.totalSeconds - trickled.firstByteSeconds, 0.6);
  EXPECT_EQ(EntryFor("/trickle")["fault"], json({{"trickleMs", 300}}));
}

TEST_F(PeerTest, LogsWhatArrived) {
  // One pattern entry answers every /log/ path, so the cases differ only in what each request
  // carried.
  StartPeer({{"script", {{{"pathPattern", "/log/.*"}, {"body", "ok"}}}}});
  std::string payload(3000, 'p');
  testenv::WriteFile(testenv::Root() / "payload", payload);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    json contentLength, transferEncoding, expect, contentType, cookie;
    size_t bodyLength;
  };
  // An empty "Content-Type:" header stops curl from sending its default form type, so contentType
  // logs null. Headers a request lacks also log as null, and contentLength is logged as the
  // header's text while bodyLength is a number.
  const Case cases[] = {
      {"/log/plain", {}, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
      {"/log/post",
       {"-H", "Content-Type:", "--data-binary", '@' + (testenv::Root() / "payload").string()},
       "3000",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       3000},
      {"/log/json",
       {"-H", "Content-Type: application/json", "-H", "Cookie: sid=abc; other=1", "--data-binary",
        "{\"a\":1}"},
       "7",
       nullptr,
       nullptr,
       "application/json",
       "sid=abc; other=1",
       7},
      {"/log/chunked",
       {"-H", "Transfer-Encoding: chunked", "-H", "Content-Type:", "--data-binary", "abcdef"},
       nullptr,
       "chunked",
       nullptr,
       nullptr,
       nullptr,
       6},
      {"/log/expect",
       {"-H", "Expect: 100-continue", "-H", "Content-Type:", "--data-binary", "0123456789"},
       "10",
       nullptr,
       "100-continue",
       nullptr,
       nullptr,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> args = c.args;
    // The query goes on every URL; the log keeps it without the '?'.
    args.push_back(Url(c.path + "?q=1&r=two"));
    CurlResult r = RunCurl(args);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.body, "ok");
    json e = EntryFor(c.path);
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["role"], "script");
    EXPECT_EQ(e["query"], "q=1&r=two");
    EXPECT_EQ(e["contentLength"], c.contentLength);
    EXPECT_EQ(e["transferEncoding"], c.transferEncoding);
    EXPECT_EQ(e["expect"], c.expect);
    EXPECT_EQ(e["contentType"], c.contentType);
    EXPECT_EQ(e["cookie"], c.cookie);
    EXPECT_EQ(e["bodyLength"], c.bodyLength);
    EXPECT_EQ(e["status"], 200);
  }
  EXPECT_EQ(EntryFor("/log/json")["body"], "{\"a\":1}");
  // LoggedHeader finds the cookie header under its lower-case name.
  EXPECT_EQ(peer_harness::LoggedHeader(EntryFor("/log/json"), "cookie"), "sid=abc; other=1");
  // Sequence numbers follow the arrival order.
  auto log = Log();
  // seq starts at 1 for the first request the peer logged.
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]["seq"], i + 1);
}

TEST_F(PeerTest, ServesManyConnectionsAtOnce) {
  StartPeer(
      {{"script", {{{"path", "/burst"}, {"bodyBytes", 20000}, {"delayBeforeHeadersMs", 200}}}}});
  // With a worker per connection, 100 parallel requests all wait on the
  // scripted delay together instead of queueing behind each other.
  constexpr int kClients = 100;
  // Each thread uses its own client, and intact counts only full 20000-byte pattern bodies, so all
  // 100 must arrive whole.
  std::vector<std::thread> threads;
  std::atomic<int> intact{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", peer_.port());
      client.set_read_timeout(60);
      auto res = client.Get("/burst");
      if (res && res->status == 200 && res->body == PatternBytes(20000)) ++intact;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(intact.load(), kClients);
}

TEST_F(PeerTest, KeepAliveConnectionServesManyRequests) {
  StartPeer({{"script", {{{"path", "/again"}, {"body", "x"}}}}});
  // curl reuses one connection for all the URLs of one run.
  std::vector<std::string> urls(20, Url("/again"));
  ASSERT_EQ(RunCurl(urls).exitCode, 0);
  auto log = Log();
  ASSERT_EQ(log.size(), 20u);
  // Every entry reports the remote port of the first, so all 20 requests came over one connection.
  for (const auto& e : log) EXPECT_EQ(e["remotePort"], log[0]["remotePort"]);
}

TEST_F(PeerTest, HttpsWithTheTestCa) {
  peer_harness::TestCerts certs;
  ASSERT_TRUE(peer_harness::MakeTestCerts(testenv::MakeDir("certs"), &certs));
  StartPeer({{"script", {{{"path", "/secure"}, {"body", "sealed"}}}}},
            {"--tls", certs.cert.string(), certs.key.string()});
  // With the test CA, curl accepts the peer's certificate at the address Url uses.
  CurlResult trusted = RunCurl({"--cacert", certs.ca.string(), Url("/secure", "https")});
  EXPECT_EQ(trusted.exitCode, 0);
  EXPECT_EQ(trusted.body, "sealed");
  CurlResult by_name = RunCurl({"--cacert", certs.ca.string(), "--resolve",
                                "localhost:" + std::to_string(peer_.port()) + ":127.0.0.1",
                                "https://localhost:" + std::to_string(peer_.port()) + "/secure"});
  EXPECT_EQ(by_name.exitCode, 0);
  CurlResult untrusted = RunCurl({Url("/secure", "https")});
  EXPECT_EQ(untrusted.exitCode, 60);  // peer certificate cannot be authenticated
  // Plain HTTP to the TLS port gets no 200 reply.
  CurlResult plain = RunCurl({Url("/secure")});
  EXPECT_NE(plain.status, 200);
}

// Each case must make the peer exit with status 2 and print the given text on standard error.
TEST(PeerCommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* scenario;  // written to a file and passed when not null
    const char* message;   // part of what it prints on standard error
  };
  const Case cases[] = {
      {"unknown option", {"--colour"}, nullptr, "unknown option: --colour"},
      {"option without value", {"--port"}, nullptr, "--port needs a value"},
      {"bad port", {"--port", "70000"}, nullptr, "bad port"},
      {"bind address not numeric", {"--bind", "localhost"}, nullptr, "bad --bind address"},
      {"unknown role", {"--roles", "script,teapot"}, nullptr, "unknown role: teapot"},
      {"missing scenario",
       {"--scenario", "/nonexistent/s.json"},
       nullptr,
       "cannot read the scenario"},
      {"scenario not json", {}, "{not json", "not JSON"},
      {"unknown section", {}, R"({"teapot": {}})", "unknown scenario section \"teapot\""},
      {"unknown knob",
       {},
       R"({"script": [{"path": "/x", "colour": "red"}]})",
       "unknown knob \"colour\""},
      {"knob of wrong type",
       {},
       R"({"script": [{"path": "/x", "status": "200"}]})",
       "expected an integer"},
      {"path and pattern", {}, R"({"script": [{"body": "x"}]})", "exactly one of"},
      {"proxy without --proxy",
       {},
       R"({"proxy": {"user": "u", "password": "p"}})",
       "--proxy is not given"},
      {"unknown proxy knob",
       {"--proxy"},
       R"({"proxy": {"user": "u", "pass": "p"}})",
       "unknown knob \"pass\""},
      // A fault picks its requests by number or by position, not both.
      {"fault by position and by number",
       {"--roles", "acceleration"},
       R"({"acceleration": {"faults": [{"command": "READ", "fromPosition": 65536, "from": 5,
                                        "kind": "held"}]}})",
       "a byte position, without from and times"},
      {"fault window that ends before it starts",
       {"--roles", "acceleration"},
       R"({"acceleration": {"faults": [{"command": "READ", "fromPosition": 65536,
                                        "toPosition": 65536, "kind": "held"}]}})",
       "toPosition: a byte position past fromPosition"},
      {"fault window without a start",
       {"--roles", "acceleration"},
       R"({"acceleration": {"faults": [{"command": "READ", "toPosition": 65536,
                                        "kind": "held"}]}})",
       "toPosition: a byte position past fromPosition"},
      {"shutdown after blocks and at a position",
       {"--roles", "acceleration"},
       R"({"acceleration": {"shutdown": {"afterBlocks": 4, "atPosition": 65536}}})",
       "afterBlocks and atPosition exclude each other"},
      {"children to refuse that are not texts",
       {"--roles", "acceleration"},
       R"({"acceleration": {"refuseChildren": ["a.txt", 3]}})",
       "refuseChildren: expected texts"},
      {"shutdown at no position",
       {"--roles", "acceleration"},
       R"({"acceleration": {"shutdown": {"atPosition": -1}}})",
       "atPosition: a byte position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Scenario text goes into a file passed with --scenario after the case's own options.
    if (c.scenario) {
      auto file = testenv::MakeDir("scenario") / "s.json";
      testenv::WriteFile(file, c.scenario);
      args.insert(args.end(), {"--scenario", file.string()});
    }
    std::string err;
    EXPECT_EQ(peer_harness::PeerProcess::RunToEnd(args, &err), 2);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Port 0 lets the peer pick its port, which port() then reports. The first peer ends when stopped;
// the second, given --max-seconds 1, must exit by itself with status 0.
TEST(PeerLifetime, EndsOnSignalOrAfterMaxSeconds) {
  peer_harness::PeerProcess stopped;
  ASSERT_TRUE(stopped.Start({"--port", "0"})) << stopped.error();
  EXPECT_GT(stopped.port(), 0);
  EXPECT_EQ(stopped.Stop(), 0);

  peer_harness::PeerProcess bounded;
  ASSERT_TRUE(bounded.Start({"--port", "0", "--max-seconds", "1"})) << bounded.error();
  EXPECT_EQ(bounded.Wait(30000), 0);
}
