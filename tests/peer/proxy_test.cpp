// The forward proxy mode: 407 with a Basic challenge until the credentials
// come, then plain forwarding and CONNECT tunnels to the loopback only.

#include "curl_run.h"
#include "peer_fixture.h"

using nlohmann::json;

namespace {

// The script answers "/through" with "arrived"; the proxy block sets the credentials and the realm
// that the 407 challenge must name.
const json kScenario = {
    {"script", {{{"path", "/through"}, {"body", "arrived"}}}},
    {"proxy", {{"user", "alice"}, {"password", "s3cret"}, {"realm", "peer test"}}}};

}  // namespace

// The target is an https URL, so curl reaches it through a CONNECT tunnel. The three cases run in
// the order missing, wrong, ok, which is the order the log check below expects.
TEST_F(PeerTest, ProxyAsksForCredentialsThenForwards) {
  peer_harness::TestCerts certs;
  ASSERT_TRUE(peer_harness::MakeTestCerts(testenv::MakeDir("certs"), &certs));
  // The certificate and key let the peer serve the https URL; curl trusts it through the CA passed
  // as --cacert.
  StartPeer(kScenario, {"--proxy", "--tls", certs.cert.string(), certs.key.string()});
  std::string proxy = "http://127.0.0.1:" + std::to_string(peer_.proxyPort());
  std::string https_url = Url("/through", "https");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"tunnel without credentials",
       {"-x", proxy, "--cacert", certs.ca.string(), https_url},
       407,
       ""},
      {"tunnel with wrong credentials",
       {"-x", proxy, "--proxy-user", "alice:guess", "--cacert", certs.ca.string(), https_url},
       407,
       ""},
      {"tunnel with credentials",
       {"-x", proxy, "--proxy-user", "alice:s3cret", "--cacert", certs.ca.string(), https_url},
       200,
       "arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult r = RunCurl(c.args);
    // A refused tunnel ends at the CONNECT answer, so the 407 cases compare connectStatus. The 200
    // case compares the status of the request sent through the tunnel.
    EXPECT_EQ(c.status == 200 ? r.status : r.connectStatus, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 407) {
      EXPECT_NE(r.headers.find("Proxy-Authenticate: Basic realm=\"peer test\""), std::string::npos)
          << r.headers;
    }
  }
  auto log = Log();
  std::vector<std::string> verdicts;
  // The proxy entries are taken in log order, so the expected list needs exactly one proxy entry
  // per case, in case order.
  for (const auto& e : log)
    if (e["role"] == "proxy") verdicts.push_back(e["auth"]);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"missing", "wrong", "ok"}));
  for (const auto& e : log) {
    if (e["role"] == "proxy") {
      // The whole serialized entry is searched, so the password must not appear in any field,
      // headers included.
      EXPECT_EQ(e.dump().find("s3cret"), std::string::npos);  // credentials never logged
    }
  }
}

TEST_F(PeerTest, ProxyForwardsPlainRequests) {
  StartPeer(kScenario, {"--proxy"});
  std::string proxy = "http://127.0.0.1:" + std::to_string(peer_.proxyPort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    int connect;  // the proxy's answer to CONNECT, 0 when none was sent
    const char* body;
  };
  // With -p curl tunnels even to an http URL, so that case expects CONNECT 200 and then the
  // origin's reply. A refused tunnel expects status 0, because no request follows the 407. An
  // off-loopback target expects 502 instead of being forwarded.
  const Case cases[] = {
      {"no credentials", {"-x", proxy, Url("/through")}, 407, 0, ""},
      {"credentials",
       {"-x", proxy, "--proxy-user", "alice:s3cret", Url("/through")},
       200,
       0,
       "arrived"},
      {"post with credentials",
       {"-x", proxy, "--proxy-user", "alice:s3cret", "--data-binary", "payload", Url("/through")},
       200,
       0,
       "arrived"},
      {"tunnel to a plain server",
       {"-p", "-x", proxy, "--proxy-user", "alice:s3cret", Url("/through")},
       200,
       200,
       "arrived"},
      {"tunnel without credentials", {"-p", "-x", proxy, Url("/through")}, 0, 407, ""},
      {"target off the loopback",
       {"-x", proxy, "--proxy-user", "alice:s3cret", "http://192.0.2.1:9/x"},
       502,
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult r = RunCurl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.connectStatus, c.connect);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The origin saw the request in origin form, without the proxy's header.
  json post = peer_harness::WaitForLogEntry(
      log_, [](const json& e) { return e["role"] == "script" && e["method"] == "POST"; });
  // The only POST comes from the "post with credentials" case; 7 is the length of "payload".
  ASSERT_FALSE(post.is_null());
  EXPECT_EQ(post["target"], "/through");
  EXPECT_EQ(post["bodyLength"], 7);
  EXPECT_EQ(peer_harness::LoggedHeader(post, "Proxy-Authorization"), "");
}

TEST_F(PeerTest, ProxyWithoutCredentialsLetsEveryoneThrough) {
  // The scenario has no proxy block, so no 407 is expected and the request goes straight through.
  StartPeer({{"script", {{{"path", "/through"}, {"body", "arrived"}}}}}, {"--proxy"});
  CurlResult r =
      RunCurl({"-x", "http://127.0.0.1:" + std::to_string(peer_.proxyPort()), Url("/through")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
}
