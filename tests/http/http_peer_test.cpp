// The HTTP layer against the project's test peer: HTTPS with a test CA,
// its forward proxy (plain and CONNECT, Basic credentials), scripted faults
// and the request log.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/text.h"
#include "testing/peer/harness/peer_process.h"
#include "tests/http/http_test_servers.h"
#include "tests/support/test_env.h"

using namespace platform;
using namespace platform::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Each script entry scripts the reply for one path. "/slow" holds its headers for 5000 ms, well
// past the 500 ms receive limit used in FaultsOfThePeer. "/cut" sends 4096 of its 70000 bytes and
// then closes. The proxy section sets the credentials and realm that the proxy test expects back
// from Provider.
const json kScenario = {
    {"script",
     {
         {{"method", "POST"}, {"path", "/echo-length"}, {"body", "posted"}},
         {{"path", "/blob"}, {"bodyBytes", 200000}},
         {{"path", "/fail"}, {"status", 500}, {"body", "server broke"}},
         {{"path", "/slow"}, {"delayBeforeHeadersMs", 5000}},
         {{"path", "/cut"}, {"bodyBytes", 70000}, {"closeAfterBytes", 4096}},
         {{"path", "/cookie"},
          {"headers", {{"Set-Cookie", json::array({"peer=given; Path=/"})}}},
          {"body", "c"}},
         {{"path", "/plain"}, {"body", "plain"}},
     }},
    {"proxy", {{"user", "alice"}, {"password", "s3cret"}, {"realm", "peer realm"}}}};

// Answers every proxy challenge with the scenario's proxy user and password. It counts the calls
// and keeps the realm it was given, so the test can check that the peer's challenge reached it.
class Provider : public CredentialProvider {
 public:
  uint32_t proxyCredentials(std::u16string_view, std::u16string_view realm, std::u16string& user,
                            std::u16string& password) override {
    ++asked;
    lastRealm = realm;
    user = u"alice";
    password = u"s3cret";
    // askProxyCredentials hands this value back to the caller; the proxy test expects exactly it
    // before it sends again.
    return ERROR_INTERNET_FORCE_RETRY;
  }
  int asked = 0;
  std::u16string lastRealm;
};

// Each test gets a cleared environment, fresh certificates, and one peer process that serves HTTPS
// and also acts as a proxy. It also gets a session that trusts the test CA and an HTTPS connection
// to that peer.
class HttpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsets the proxy variables and TESSARO_CA_FILE, which earlier tests in the same process may
    // have set, before the session is opened.
    httptest::ClearNetworkEnvironment();
    ASSERT_TRUE(peer_harness::MakeTestCerts(testenv::MakeDir("certs"), &certs_));
    const auto dir = testenv::MakeDir("peer");
    log_ = dir / "requests.jsonl";
    testenv::WriteFile(dir / "scenario.json", kScenario.dump());
    // "--port 0" lets the peer choose free ports; peer_.port() and peer_.proxyPort() read them
    // back.
    ASSERT_TRUE(peer_.Start({"--port", "0", "--scenario", (dir / "scenario.json").string(), "--log",
                             log_.string(), "--max-seconds", "300", "--proxy", "--tls",
                             certs_.cert.string(), certs_.key.string()}))
        << peer_.error();
    session_ = SystemInternet().openSession(u"TessaroPeerTest/1.0");
    // The third value is the receive limit; FaultsOfThePeer lowers only that one.
    session_->setTimeouts({20000, 20000, 20000});
    // Without this the peer's certificate is refused, as CertificateTrustedOnlyWithItsCa shows
    // with a session that lacks it.
    session_->setCaFile(certs_.ca.string());
    conn_ = session_->connect(Scheme::Https, u"127.0.0.1", static_cast<uint16_t>(peer_.port()));
    ASSERT_TRUE(conn_);
  }

  // Waits until the peer's request log holds an entry for `path`, because the peer may write its
  // log after the client has its reply.
  json EntryFor(const std::string& path) const {
    return peer_harness::WaitForLogEntry(
        log_, [&](const json& e) { return e.contains("path") && e["path"] == path; });
  }

  peer_harness::TestCerts certs_;
  peer_harness::PeerProcess peer_;
  std::filesystem::path log_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace

using httptest::ReadAll;

// The announced 12 equals 3 + 4 + 5, the sizes of the three pieces. The log then shows a plain
// Content-Length body: no chunked transfer encoding, no Expect header and no Content-Type.
TEST_F(HttpPeer, StreamedPostInThreePiecesArrivesWithExactLength) {
  auto req = conn_->openRequest(u"POST", u"/echo-length");
  ASSERT_TRUE(req->sendEx(12));
  for (const char* piece : {"abc", "defg", "hijkl"}) {
    ASSERT_TRUE(req->write(piece, strlen(piece))) << GetLastError();
  }
  ASSERT_TRUE(req->end()) << GetLastError();
  EXPECT_EQ(req->status(), 200u);
  EXPECT_EQ(ReadAll(*req, 64), "posted");
  const json e = EntryFor("/echo-length");
  EXPECT_EQ(e["contentLength"], "12");
  EXPECT_TRUE(e["transferEncoding"].is_null());
  EXPECT_TRUE(e["expect"].is_null());
  EXPECT_TRUE(e["contentType"].is_null());
  EXPECT_EQ(e["body"], "abcdefghijkl");
}

// Five one-byte reads come first, then 64 KiB pieces. The sum must still be the exact 200000
// pattern bytes, so nothing buffered past the first byte may be lost.
TEST_F(HttpPeer, BodiesReadInPiecesOfAnySize) {
  auto req = conn_->openRequest(u"GET", u"/blob");
  ASSERT_TRUE(req->send({}));
  ASSERT_EQ(req->status(), 200u);
  std::string got;
  for (int i = 0; i < 5; ++i) {
    char c;
    size_t n = 0;
    ASSERT_TRUE(req->read(&c, 1, n));
    got.push_back(c);
  }
  got += ReadAll(*req, 64 * 1024);
  EXPECT_TRUE(got == peer_harness::PatternBytes(200000)) << got.size() << " bytes";

  // Pieces larger than the body: over TLS too, a read never waits for more
  // than the body still holds (the receive limit is 20 s).
  auto whole = conn_->openRequest(u"GET", u"/blob");
  ASSERT_TRUE(whole->send({}));
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  // A 1 MiB piece is larger than the 200000-byte body. Finishing within 10 s, half the 20 s
  // receive limit, shows the reads returned without waiting for a timeout.
  EXPECT_TRUE(ReadAll(*whole, 1 << 20, &ok) == peer_harness::PatternBytes(200000));
  EXPECT_TRUE(ok) << GetLastError();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  auto fail = conn_->openRequest(u"GET", u"/fail");
  ASSERT_TRUE(fail->send({}));
  EXPECT_EQ(fail->status(), 500u);
  // A 7-byte piece takes two reads for the 12-byte body. The body of a 500 reply reads like any
  // other.
  EXPECT_EQ(ReadAll(*fail, 7), "server broke");
}

TEST_F(HttpPeer, FaultsOfThePeer) {
  // A reply cut after 4096 of 70000 bytes.
  auto cut = conn_->openRequest(u"GET", u"/cut");
  ASSERT_TRUE(cut->send({}));
  bool ok = true;
  // ReadAll keeps the 4096 bytes that came before the failure. `ok` ends false because the last
  // read failed rather than returning zero bytes.
  const std::string part = ReadAll(*cut, 1000, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
  EXPECT_EQ(part, peer_harness::PatternBytes(4096));

  // Headers that come later than the receive limit.
  session_->setTimeouts({20000, 20000, 500});
  auto slow = conn_->openRequest(u"GET", u"/slow");
  const auto start = Clock::now();
  EXPECT_FALSE(slow->send({}));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));

  // The same, ended by a cancel from another thread.
  session_->setTimeouts({20000, 0, 0});
  auto stalled = conn_->openRequest(u"GET", u"/slow");
  uint32_t error = 0;
  // SendAndCancel cancels after 200 ms and measures only from the cancel to the send's return.
  EXPECT_LT(httptest::SendAndCancel(*stalled, error), std::chrono::seconds(1));
  EXPECT_EQ(error, ERROR_INTERNET_OPERATION_CANCELLED);
}

TEST_F(HttpPeer, CookiesRideOnLaterRequests) {
  // The base URL uses the peer's chosen port, so the cookie's URL names the same host and port
  // that conn_ reaches.
  const std::u16string base = u"https://127.0.0.1:" + Widen(std::to_string(peer_.port()));
  ASSERT_TRUE(SystemInternet().setCookie(base + u"/plain", u"sid", u"xyz"));
  // "/cookie" must come first: its Set-Cookie reply, with Path=/, is what "/plain" is expected to
  // carry.
  ASSERT_TRUE(conn_->openRequest(u"GET", u"/cookie")->send({}));
  ASSERT_TRUE(conn_->openRequest(u"GET", u"/plain")->send({}));
  const json e = EntryFor("/plain");
  // With no Cookie header the logged value is not a string. It counts as empty, so the finds below
  // fail with a readable message.
  const std::string cookie = e["cookie"].is_string() ? e["cookie"].get<std::string>() : "";
  EXPECT_NE(cookie.find("sid=xyz"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("peer=given"), std::string::npos) << cookie;
}

// A cookie set for an https URL rides only on https requests; one set for an
// http URL rides on both. The requests name a host of their own in "Host"
// (cookies follow that name), since a loopback name would count as a secure
// context whatever the scheme.
TEST_F(HttpPeer, ACookieSetFromAnHttpsUrlIsSentOnlyOverHttps) {
  // A second peer without "--tls" or "--proxy" serves plain HTTP. Only its log and the success of
  // send are checked.
  peer_harness::PeerProcess plainPeer;
  const auto dir = testenv::MakeDir("plain");
  const auto plainLog = dir / "requests.jsonl";
  // Only the script is copied; this peer gets no proxy section.
  testenv::WriteFile(dir / "scenario.json", json{{"script", kScenario["script"]}}.dump());
  ASSERT_TRUE(plainPeer.Start({"--port", "0", "--scenario", (dir / "scenario.json").string(),
                               "--log", plainLog.string(), "--max-seconds", "300"}))
      << plainPeer.error();
  // Both cookies are set from "/app/x", and both are expected on requests for "/app/plain".
  ASSERT_TRUE(
      SystemInternet().setCookie(u"https://exchange.tessaro.test/app/x", u"secretsid", u"overtls"));
  ASSERT_TRUE(
      SystemInternet().setCookie(u"http://exchange.tessaro.test/app/x", u"opensid", u"anywhere"));

  auto plainConn =
      session_->connect(Scheme::Http, u"127.0.0.1", static_cast<uint16_t>(plainPeer.port()));
  auto overPlainRequest = plainConn->openRequest(u"GET", u"/app/plain");
  ASSERT_TRUE(overPlainRequest->addHeaders(u"Host: exchange.tessaro.test\r\n"));
  ASSERT_TRUE(overPlainRequest->send({})) << GetLastError();
  auto overTlsRequest = conn_->openRequest(u"GET", u"/app/plain");
  ASSERT_TRUE(overTlsRequest->addHeaders(u"Host: exchange.tessaro.test\r\n"));
  ASSERT_TRUE(overTlsRequest->send({})) << GetLastError();

  auto cookieOf = [](const json& e) {
    return e["cookie"].is_string() ? e["cookie"].get<std::string>() : std::string();
  };
  const std::string overPlain = cookieOf(peer_harness::WaitForLogEntry(
      plainLog, [](const json& e) { return e.contains("path") && e["path"] == "/app/plain"; }));
  EXPECT_EQ(overPlain.find("secretsid"), std::string::npos) << overPlain;
  EXPECT_NE(overPlain.find("opensid=anywhere"), std::string::npos) << overPlain;
  const std::string overTls = cookieOf(EntryFor("/app/plain"));
  EXPECT_NE(overTls.find("secretsid=overtls"), std::string::npos) << overTls;
  EXPECT_NE(overTls.find("opensid=anywhere"), std::string::npos) << overTls;
  EXPECT_EQ(plainPeer.Stop(), 0);
}

// The bare session has no CA file, so the peer's certificate is refused.
TEST_F(HttpPeer, CertificateTrustedOnlyWithItsCa) {
  auto bare = SystemInternet().openSession(u"TessaroPeerTest/1.0");
  auto conn = bare->connect(Scheme::Https, u"127.0.0.1", static_cast<uint16_t>(peer_.port()));
  auto req = conn->openRequest(u"GET", u"/plain");
  EXPECT_FALSE(req->send({}));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
  // The variable is set after the connection exists, and the next request on that same connection
  // is expected to trust the CA. SetUp unsets the variable again for later tests.
  setenv("TESSARO_CA_FILE", certs_.ca.c_str(), 1);
  auto again = conn->openRequest(u"GET", u"/plain");
  ASSERT_TRUE(again->send({})) << GetLastError();
  EXPECT_EQ(again->status(), 200u);
}

TEST_F(HttpPeer, ProxyCredentialsFromTheProviderForPlainAndTunnelledRequests) {
  struct Case {
    const char* name;
    Scheme scheme;
    uint16_t port;
  };
  // Plain requests go to a second, plain peer through the same proxy.
  peer_harness::PeerProcess plainPeer;
  const auto dir = testenv::MakeDir("plain");
  testenv::WriteFile(dir / "scenario.json", json{{"script", kScenario["script"]}}.dump());
  ASSERT_TRUE(plainPeer.Start(
      {"--port", "0", "--scenario", (dir / "scenario.json").string(), "--max-seconds", "300"}))
      << plainPeer.error();
  // Both cases go through the one proxy of peer_. The HTTPS case tunnels with CONNECT to peer_
  // itself; the HTTP case is a plain proxied request to plainPeer.
  const Case cases[] = {
      {"CONNECT tunnel", Scheme::Https, static_cast<uint16_t>(peer_.port())},
      {"plain request", Scheme::Http, static_cast<uint16_t>(plainPeer.port())},
  };
  const std::string proxy = "http://127.0.0.1:" + std::to_string(peer_.proxyPort());
  // Set after session_ was opened. The next test's SetUp unsets them.
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider for each case, so `asked` and `lastRealm` describe only that case.
    Provider provider;
    session_->setCredentialProvider(&provider);
    auto conn = session_->connect(c.scheme, u"127.0.0.1", c.port);
    auto req = conn->openRequest(u"GET", u"/plain");
    bool sent = req->send({});
    // Credentials of an earlier case may already be cached for this proxy.
    if (sent && req->status() == 407) {
      EXPECT_EQ(req->askProxyCredentials(), ERROR_INTERNET_FORCE_RETRY);
      // The realm comes from the proxy's 407 challenge and must match the scenario's "peer realm".
      EXPECT_EQ(provider.lastRealm, u"peer realm");
      sent = req->send({});
    }
    ASSERT_TRUE(sent) << GetLastError();
    EXPECT_EQ(req->status(), 200u);
    EXPECT_EQ(ReadAll(*req, 100), "plain");
  }
  // The providers lived only inside the loop, so the session must not keep a pointer to the last
  // one.
  session_->setCredentialProvider(nullptr);
  std::vector<std::string> verdicts;
  // The proxy runs inside peer_, so its entries share log_ and are marked with role "proxy". The
  // first proxied request arrives without credentials; the last one is accepted.
  for (const auto& e : peer_harness::ReadLog(log_)) {
    if (e["role"] == "proxy") verdicts.push_back(e["auth"]);
  }
  ASSERT_FALSE(verdicts.empty());
  EXPECT_EQ(verdicts.front(), "missing");
  EXPECT_EQ(verdicts.back(), "ok");
}
