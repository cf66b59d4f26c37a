// The exchanger over the in-memory HTTP double: request bodies and headers
// as the server sees them, stored failures, proxy sign-in, and teardown.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "pex/PexSignatureSecret.h"
#include "pex/TessaroParameterExchanger.h"
#include "pex/TessaroPexOtherResponses.h"
#include "pex/TessaroPexRequests.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "pex/TessaroPexUtility.h"
#include "pex_test_util.h"
#include "testing/httpdouble/http_double.h"

namespace {

using Clock = std::chrono::steady_clock;

// Canned success replies for the double: a StartUpload result with a serverUrl and an empty files
// list, and an EndUpload result. Each test pushes one before the request that should get it.
const char kStartUploadReply[] =
    R"({"result":"success","resultList":[{"type":"resp","commandName":"StartUpload","result":0,"serverUrl":"https://t.example/x/","files":[]}]})";
const char kEndUploadReply[] =
    R"({"result":"success","resultList":[{"type":"resp","commandName":"EndUpload","result":0}]})";

// A server with the same time-out for each step.
PexServerSettings Server(const std::u16string& url, const std::u16string& session, int timeoutSec,
                         std::shared_ptr<CTessaroPexProxyAuthenticationUIHandler> ui,
                         platform::http::Internet* net) {
  // One value sets all three timeouts, in seconds. Callers that need a particular language change
  // the field after this returns.
  return {.serverUrl = url,
          .sessionId = session,
          .userAgent = u"A",
          .language = u"en",
          .appVersion = u"2.0",
          .connectTimeoutSec = timeoutSec,
          .sendTimeoutSec = timeoutSec,
          .receiveTimeoutSec = timeoutSec,
          .uiHandler = ui,
          .network = net};
}

// Answers the proxy with fixed credentials, or refuses.
class TestProvider : public platform::http::CredentialProvider {
 public:
  // m_answer chooses between giving credentials and refusing.
  explicit TestProvider(bool answer) : m_answer(answer) {}
  // Returning ERROR_INTERNET_FORCE_RETRY with user and password filled in leads to a resend
  // carrying them. ERROR_CANCELLED ends the exchange with an IOException (see the proxy test).
  uint32_t proxyCredentials(std::u16string_view, std::u16string_view, std::u16string& user,
                            std::u16string& password) override {
    ++asked;
    if (!m_answer) return platform::ERROR_CANCELLED;
    user = u"puser";
    password = u"ppass";
    return platform::ERROR_INTERNET_FORCE_RETRY;
  }
  // Counts calls; the proxy test expects one call per 407 reply.
  int asked = 0;

 private:
  bool m_answer;
};

// Every exchanger made in these tests sends through the fixture's double, unless a test builds its
// own double.
class ExchangerTest : public ::testing::Test {
 protected:
  // The secret must be installed before start, because start computes appSignature from it.
  void SetUp() override { PexSetSignatureSecret(pextest::TestSecret()); }
  // Clearing the secret keeps one test's secret from leaking into the next.
  void TearDown() override { PexSetSignatureSecret(u""); }

  // The defaults give an http URL with port 8080 and base path /pex/, a session of the form
  // name=value, and delivery id DELIV1. The 5-second timeouts reach the double as 5000 ms.
  std::unique_ptr<CTessaroUploadParameterExchanger> makeUpload(
      const std::u16string& url = u"http://pex.example:8080/pex/",
      const std::u16string& session = u"SID=c2Vzc2lvbg",
      std::shared_ptr<CTessaroPexProxyAuthenticationUIHandler> ui = nullptr) {
    return std::unique_ptr<CTessaroUploadParameterExchanger>(
        CTessaroUploadParameterExchanger::create({.serverUrl = url,
                                                  .sessionId = session,
                                                  .userAgent = u"Tessaro(2.0.2)",
                                                  .language = u"ja",
                                                  .appVersion = u"2.0.2.Rev.000",
                                                  .connectTimeoutSec = 5,
                                                  .sendTimeoutSec = 5,
                                                  .receiveTimeoutSec = 5,
                                                  .uiHandler = ui,
                                                  .network = &net},
                                                 u"DELIV1"));
  }

  // Polls like a program's timer until the response or the failure is there.
  static CTessaroPexResponseCommand* waitFor(CTessaroParameterExchanger& ex,
                                             CTessaroPexRequestCommand* request) {
    // Checks every 5 ms for up to 10 s. getResponse returns null while the exchange is pending. A
    // stored failure is thrown from getResponse and passes through this helper to the caller, as
    // the proxy test relies on.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (CTessaroPexResponseCommand* r = ex.getResponse(request)) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // On timeout it records a failure and returns null, so callers must check the result.
    ADD_FAILURE() << "no response in time";
    return nullptr;
  }

  // The request carries the exchanger's own version and signature, and the delivery id that
  // makeUpload passes to create.
  CTessaroPexStartUploadRequest* startUpload(CTessaroParameterExchanger& ex) {
    return CTessaroPexStartUploadRequest::create(u"DELIV1", ex.appVersion(), ex.appSignature(),
                                                 {{u"k", u"v"}}, {});
  }

  // Replies are queued with push and used one per exchange, in order. exchanges() records what
  // each round sent.
  httpdouble::HttpDouble net;
};

// A missing header comes back as "<absent>", so absence can be compared like any value.
std::string Header(const httpdouble::Exchange& e, const char* name) {
  const platform::http::HeaderField* f = platform::http::FindField(e.headers, name);
  return f ? f->value : std::string("<absent>");
}

}  // namespace

TEST_F(ExchangerTest, RoundTripSendsTheSignedBodyWithCookieAndHeaders) {
  net.push({.status = 200, .body = kStartUploadReply});
  auto ex = makeUpload();
  ex->start();
  // The expected signature source is the cookie value (the text after "SID=") followed directly by
  // the delivery id; the two literals join at compile time. It is signed with the test secret.
  EXPECT_EQ(ex->appSignature(),
            CTessaroPexUtility::generateApplicationSignature(u"c2Vzc2lvbg"
                                                             u"DELIV1",
                                                             pextest::TestSecret()));
  CTessaroPexStartUploadRequest* req = startUpload(*ex);
  ex->pushRequest(req);
  CTessaroPexResponseCommand* resp = waitFor(*ex, req);
  ASSERT_NE(resp, nullptr);
  auto* up = dynamic_cast<CTessaroPexStartUploadResponse*>(resp);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->serverUrl, u"https://t.example/x/");

  // Exactly one round: a successful reply needs no retry.
  const auto rounds = net.exchanges();
  ASSERT_EQ(rounds.size(), 1u);
  const httpdouble::Exchange& e = rounds[0];
  EXPECT_EQ(e.verb, u"POST");
  EXPECT_EQ(e.scheme, platform::http::Scheme::Http);
  EXPECT_EQ(e.host, u"pex.example");
  EXPECT_EQ(e.port, 8080);
  // The path is the URL's base path plus the command name: "/pex/" + "StartUpload".
  EXPECT_EQ(e.path, u"/pex/StartUpload");
  EXPECT_EQ(e.agent, u"Tessaro(2.0.2)");
  EXPECT_EQ(Header(e, "Content-Type"), "application/json");
  EXPECT_EQ(Header(e, "Accept-Language"), "ja");
  EXPECT_EQ(e.cookie, "SID=c2Vzc2lvbg");
  // The body on the wire must equal what the request writes, with nothing added.
  EXPECT_EQ(e.body, req->toJson());
  EXPECT_EQ(e.timeouts.connectMs, 5000u);
  EXPECT_EQ(e.timeouts.receiveMs, 5000u);
  // The request and its response go back together once the test is done with them.
  ex->releasePair(req, resp);
  ex->teardown();
}

// The language from the start URL becomes the value of one Accept-Language
// header only when it is a plain language list; anything else (CR LF that
// would add header lines, other characters) is dropped with a warning.
TEST_F(ExchangerTest, TheLanguageIsOneHeaderValueOrNone) {
  struct Case {
    std::u16string language;
    const char* sent;  // the Accept-Language value; null: no header
  };
  const Case cases[] = {
      {u"ja", "ja"},
      {u"en-US,en;q=0.9, *;q=0.1", "en-US,en;q=0.9, *;q=0.1"},
      {u"zh_Hant", "zh_Hant"},
      {u"ja\r\nX-Injected: 1", nullptr},
      {u"ja\nX-Injected: 1", nullptr},
      {u"ja:x", nullptr},
      {u"\u65e5\u672c", nullptr},
      {u"", nullptr},
  };
  // Each case gets a fresh double, log capture and exchanger, so each sees exactly one exchange
  // and only its own warnings.
  for (const Case& c : cases) {
    SCOPED_TRACE(pextest::U8(c.language));
    pextest::LogCapture log;
    httpdouble::HttpDouble double_;
    double_.push({.status = 200, .body = kEndUploadReply});
    PexServerSettings server =
        Server(u"http://pex.example/pex/", u"SID=c2Vzc2lvbg", 5, nullptr, &double_);
    // Set after Server() so only the language differs between cases.
    server.language = c.language;
    std::unique_ptr<CTessaroUploadParameterExchanger> ex(
        CTessaroUploadParameterExchanger::create(server, u"DELIV1"));
    ex->start();
    CTessaroPexRequestCommand* req =
        CTessaroPexEndUploadRequest::create(u"DELIV1", ex->appVersion(), ex->appSignature());
    ex->pushRequest(req);
    CTessaroPexResponseCommand* resp = waitFor(*ex, req);
    ex->releasePair(req, resp);
    ex->teardown();
    const auto rounds = double_.exchanges();
    ASSERT_EQ(rounds.size(), 1u);
    // Dropped languages send no header at all. The X-Injected check shows that the CR LF cases did
    // not create an extra header line either.
    EXPECT_EQ(Header(rounds[0], "Accept-Language"), c.sent ? c.sent : "<absent>");
    EXPECT_EQ(Header(rounds[0], "X-Injected"), "<absent>");
    EXPECT_EQ(Header(rounds[0], "Content-Type"), "application/json");
    // The drop warning must not contain a newline, so the bad value cannot add lines to the log.
    bool warned = false;
    for (const pextest::LogLine& l : log.lines()) {
      if (l.slot == kPexLogSlotWarning && l.text.find(u"is dropped") != std::u16string::npos) {
        warned = true;
        EXPECT_EQ(l.text.find(u'\n'), std::u16string::npos);
      }
    }
    // A warning appears only for a language that was not empty and was dropped. An empty language
    // leaves the header out without a warning.
    EXPECT_EQ(warned, c.sent == nullptr && !c.language.empty());
  }
}

// Each case pushes a faulty reply, expects the failure to be thrown from getResponse, then sends a
// good request on the same exchanger, which must succeed. This shows that a failure does not stop
// the worker.
TEST_F(ExchangerTest, StoredFailuresComeBackByFamilyAndTheNextRequestSucceeds) {
  struct Case {
    httpdouble::Reply reply;
    const char* cls;
    const char* inMessage;
  };
  // A 500 reply with HTML and an empty 200 reply both fail as JSON parse errors. result "failed"
  // becomes a QR failure whose message reads E9:failed:no. Transport faults become IOExceptions
  // whose text carries lastError with the number of the injected error, including a connection
  // reset injected after 5 bytes of the body.
  std::vector<Case> cases = {
      {{.status = 500, .body = "<html>oops</html>"}, "CTessaroPexJsonException", "parse error"},
      {{.status = 200, .body = ""}, "CTessaroPexJsonException", "parse error"},
      {{.status = 200,
        .body = R"({"result":"failed","msgCode":"E9","messageContents":"no","resultList":[]})"},
       "CTessaroPexQRFailedResponseException",
       "E9:failed:no"},
      {{.fault = {.step = httpdouble::Step::Send,
                  .error = platform::ERROR_INTERNET_CANNOT_CONNECT}},
       "CTessaroPexIOException",
       "lastError=12029"},
      {{.fault = {.step = httpdouble::Step::Send, .error = platform::ERROR_INTERNET_INVALID_CA}},
       "CTessaroPexIOException",
       "lastError=12045"},
      {{.status = 200,
        .body = "{\"result\":",
        .fault = {.step = httpdouble::Step::Read,
                  .error = platform::ERROR_INTERNET_CONNECTION_RESET,
                  .afterBytes = 5}},
       "CTessaroPexIOException",
       "lastError=12031"},
  };
  auto ex = makeUpload();
  ex->start();
  // The exchanger is started once and reused across all cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls);
    net.push(c.reply);
    CTessaroPexStartUploadRequest* bad = startUpload(*ex);
    ex->pushRequest(bad);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool raised = false;
    while (!raised && Clock::now() < deadline) {
      try {
        CTessaroPexResponseCommand* r = ex->getResponse(bad);
        // A non-null response means the faulty reply was accepted, and ASSERT ends the test there.
        ASSERT_EQ(r, nullptr) << "a failure was expected";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } catch (const CTessaroPexException& e) {
        raised = true;
        const std::string what = e.what();
        // rfind with position 0 is a prefix test: the text must start with "<class> @ ".
        EXPECT_EQ(what.rfind(std::string(c.cls) + " @ ", 0), 0u) << what;
        EXPECT_NE(what.find(c.inMessage), std::string::npos) << what;
      }
    }
    EXPECT_TRUE(raised);
    // The failed request gets no response, so null is released with it.
    ex->releasePair(bad, nullptr);

    // The good request uses a fresh reply, consumed after the faulty one.
    net.push({.status = 200, .body = kStartUploadReply});
    CTessaroPexStartUploadRequest* good = startUpload(*ex);
    ex->pushRequest(good);
    CTessaroPexResponseCommand* resp = waitFor(*ex, good);
    EXPECT_NE(resp, nullptr);
    ex->releasePair(good, resp);
  }
  ex->teardown();
}

// A reply cut inside a secret fails to parse, and so does one whose number
// is out of range; neither the stored failure nor the log quotes what the
// parser last read, only the error's id and byte.
TEST_F(ExchangerTest, AReplyCutInsideASecretIsNotQuotedByTheParseError) {
  // Only the first 8 characters of each secret are searched for. That catches a partial quote as
  // well as a full one.
  const std::string secret = "Zm3zDuZmc4WjezC2R5L2FDUzPWV7";
  const std::string number = "31415926535897932384";
  // Four ways a reply can fail to parse: the body ends inside the secret string; the string holds
  // a 0x01 byte, which JSON does not allow inside a string; a bare non-literal token stands where
  // a value should be; a 20-digit number has exponent e99999. In the last case the text up to the
  // value is 24 bytes, and with 20 digits and 6 exponent bytes reading stops at byte 50.
  const struct {
    std::string body;
    std::string secret;
    std::string error;
  } cases[] = {
      {R"({"result":"success","sessionKey":")" + secret, secret,
       "[json.exception.parse_error.101] parse error at byte "},
      {R"({"result":"success","sessionKey":")" + secret + "\x01\"}", secret,
       "[json.exception.parse_error.101] parse error at byte "},
      {R"({"result":"success","x":)" + secret, secret,
       "[json.exception.parse_error.101] parse error at byte "},
      {R"({"result":"success","x":)" + number + "e99999}", number,
       "[json.exception.out_of_range.406] reading stopped at byte 50"},
  };
  // The capture spans every case and the teardown, so log lines written later are checked too.
  pextest::LogCapture log;
  auto ex = makeUpload();
  ex->start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    net.push({.status = 200, .body = c.body});
    CTessaroPexStartUploadRequest* req = startUpload(*ex);
    ex->pushRequest(req);
    std::string what;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (what.empty() && Clock::now() < deadline) {
      try {
        EXPECT_EQ(ex->getResponse(req), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } catch (const CTessaroPexException& e) {
        what = e.what();
      }
    }
    EXPECT_EQ(what.rfind("CTessaroPexJsonException @ ", 0), 0u) << what;
    EXPECT_NE(what.find(c.error), std::string::npos) << what;
    // The thrown text may give the parser's error id and byte position, but not the content it
    // read.
    EXPECT_EQ(what.find(c.secret.substr(0, 8)), std::string::npos) << what;
    ex->releasePair(req, nullptr);
  }
  ex->teardown();
  // The same check runs over everything logged.
  for (const auto& c : cases) {
    EXPECT_EQ(log.all().find(platform::Utf8ToUtf16(c.secret.substr(0, 8))), std::u16string::npos)
        << c.secret;
  }
}

// An empty deliveryId makes writing the request fail on the worker. The failure is stored and
// thrown from getResponse as a JSON exception.
TEST_F(ExchangerTest, ARequestThatCannotBeWrittenIsStoredAsAJsonFailure) {
  auto ex = makeUpload();
  ex->start();
  CTessaroPexRequestCommand* req = CTessaroPexEndUploadRequest::create(u"", u"V", u"S");
  ex->pushRequest(req);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  bool raised = false;
  while (!raised && Clock::now() < deadline) {
    try {
      ex->getResponse(req);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const CTessaroPexJsonException& e) {
      raised = true;
      EXPECT_NE(std::string(e.what()).find("The 'deliveryId' field of EndUpload is empty."),
                std::string::npos);
    }
  }
  EXPECT_TRUE(raised);
  // No reply was queued, and none was needed: nothing reaches the network when the body cannot be
  // written.
  EXPECT_TRUE(net.exchanges().empty());
  ex->releasePair(req, nullptr);
}

// The first reply is 407 with a Proxy-Authenticate header. The exchanger asks the provider through
// the UI handler. When the provider answers, the request is sent again with its user and the same
// body. When it refuses, the stored failure is an IOException with the cancel text.
TEST_F(ExchangerTest, ProxySignInResendsWithTheProvidersCredentials) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    httpdouble::HttpDouble proxyNet;
    proxyNet.push({.status = 407, .headers = "Proxy-Authenticate: Basic realm=\"corp\"\r\n"});
    proxyNet.push({.status = 200, .body = kEndUploadReply});
    TestProvider provider(answer);
    // The UI handler only keeps a pointer to the provider, so the provider has to stay alive until
    // teardown.
    auto ui = std::make_shared<CTessaroPexProxyAuthenticationUIHandlerImpl>(&provider);
    std::unique_ptr<CTessaroUploadParameterExchanger> ex(CTessaroUploadParameterExchanger::create(
        Server(u"http://pex.example/", u"SID=abcd", 5, ui, &proxyNet), u"D"));
    ex->start();
    CTessaroPexRequestCommand* req =
        CTessaroPexEndUploadRequest::create(u"D", ex->appVersion(), ex->appSignature());
    ex->pushRequest(req);
    CTessaroPexResponseCommand* resp = nullptr;
    try {
      resp = waitFor(*ex, req);
      // Reaching this line means the exchange succeeded, which should happen only when the
      // provider answered.
      EXPECT_TRUE(answer);
      ASSERT_NE(resp, nullptr);
      const auto rounds = proxyNet.exchanges();
      ASSERT_EQ(rounds.size(), 2u);
      EXPECT_EQ(rounds[1].proxyUser, u"puser");
      EXPECT_EQ(rounds[1].body, rounds[0].body);
    } catch (const CTessaroPexIOException& e) {
      EXPECT_FALSE(answer);
      EXPECT_NE(std::string(e.what()).find("Handling proxy authentication was canceled or failed."),
                std::string::npos);
    }
    // The provider is asked once in either case.
    EXPECT_EQ(provider.asked, 1);
    ex->releasePair(req, resp);
    ex->teardown();
  }
}

// Timeouts are 60 s, so only cancellation can end the stalled exchange within 1 s.
TEST_F(ExchangerTest, TeardownDuringAStalledReplyReturnsWithinASecond) {
  net.push({.status = 200,
            .body = kEndUploadReply,
            .fault = {.step = httpdouble::Step::End, .stall = true}});
  std::unique_ptr<CTessaroUploadParameterExchanger> ex(CTessaroUploadParameterExchanger::create(
      Server(u"http://pex.example/", u"SID=abcd", 60, nullptr, &net), u"D"));
  ex->start();
  CTessaroPexRequestCommand* req =
      CTessaroPexEndUploadRequest::create(u"D", ex->appVersion(), ex->appSignature());
  ex->pushRequest(req);
  // Wait until the exchange is under way.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Wait until the double records the exchange; the extra 50 ms lets it reach the stalled step.
  while (net.exchanges().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = Clock::now();
  ex->teardown();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
  ASSERT_FALSE(net.exchanges().empty());
  // The exchange that was in progress must be marked cancelled, not left to finish.
  EXPECT_TRUE(net.exchanges()[0].cancelled);
  // After teardown, getResponse for a pending request throws an illegal-state exception instead of
  // waiting.
  pextest::ExpectPexThrow([&] { ex->getResponse(req); }, "CTessaroPexIllegalStateException",
                          "CTessaroParameterExchanger", "");
  ex->releasePair(req, nullptr);
}

// The exchanger is deleted without teardown while the reply is stalled. Destruction must still
// stop the worker, within 2 s.
TEST_F(ExchangerTest, DeletingARunningExchangerStopsItsWorker) {
  net.push({.status = 200,
            .body = kEndUploadReply,
            .fault = {.step = httpdouble::Step::End, .stall = true}});
  auto ex = makeUpload();
  ex->start();
  CTessaroPexRequestCommand* req =
      CTessaroPexEndUploadRequest::create(u"D", ex->appVersion(), ex->appSignature());
  ex->pushRequest(req);
  CTessaroPexCommand::releaseAndDelete(req);  // the program gives up its reference
  const auto before = Clock::now();
  // reset runs the destructor, which must not block on the stalled exchange.
  ex.reset();
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

// The order of calls matters. A null request is refused before the state is even checked. Pushing
// before start or after teardown is refused. A second start is refused. A second teardown only
// logs.
TEST_F(ExchangerTest, StateRules) {
  pextest::LogCapture log;
  auto ex = makeUpload();
  pextest::ExpectPexThrow([&] { ex->pushRequest(nullptr); }, "CTessaroPexNullPointerException",
                          "CTessaroParameterExchanger", "");
  CTessaroPexRequestCommand* req = CTessaroPexEndUploadRequest::create(u"D", u"V", u"S");
  pextest::ExpectPexThrow([&] { ex->pushRequest(req); }, "CTessaroPexIllegalStateException",
                          "CTessaroParameterExchanger", "");
  ex->start();
  pextest::ExpectPexThrow([&] { ex->start(); }, "CTessaroPexIllegalStateException",
                          "CTessaroParameterExchanger", "");
  ex->teardown();
  // The repeated teardown does not throw; the log line checked next is its only trace.
  ex->teardown();
  EXPECT_TRUE(log.contains(u"This parameter exchanger already has been joined or teardown."));
  pextest::ExpectPexThrow([&] { ex->pushRequest(req); }, "CTessaroPexIllegalStateException",
                          "CTessaroParameterExchanger", "");
  ex->releasePair(req, nullptr);  // works after teardown; the request was never queued
  // The request was never queued, so the test still holds its reference and frees it here.
  CTessaroPexCommand::releaseAndDelete(req);
}

// start after teardown still starts a worker, which stops at once and logs the unexpected stop.
// Destruction must then finish without waiting.
TEST_F(ExchangerTest, TeardownBeforeStartLeavesAWorkerThatStopsAtOnce) {
  pextest::LogCapture log;
  auto ex = makeUpload();
  ex->teardown();
  ex->start();
  ex.reset();
  EXPECT_TRUE(
      log.contains(u"Parameter exchanger's request/response loop was stopped unexpectedly"));
}

TEST_F(ExchangerTest, SetupRefusesOtherSchemesAndSplitsTheSessionId) {
  // An ftp scheme, a URL with no scheme and a URL with no host all make start throw the setup
  // exception.
  for (const char16_t* url : {u"ftp://pex.example/", u"pex.example/x", u"http://"}) {
    auto ex = makeUpload(url);
    EXPECT_THROW(ex->start(), CTessaroPexTransferHandlerSetupException);
  }
  // The cookie value is the text after the first '='. With no '=', the whole session is used as
  // both name and value, so "abcd" is sent as "abcd=abcd". An empty session sends an empty cookie.
  struct Case {
    const char16_t* session;
    const char* cookie;
    const char16_t* value;
  } cases[] = {
      {u"SID=ab=cd", "SID=ab=cd", u"ab=cd"},
      {u"SID=abc", "SID=abc", u"abc"},
      {u"abcd", "abcd=abcd", u"abcd"},
      {u"", "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pextest::U8(c.session));
    httpdouble::HttpDouble local;
    local.push({.status = 200, .body = kEndUploadReply});
    // An upper-case "HTTPS" scheme is accepted and gives port 443 when the URL has none.
    std::unique_ptr<CTessaroUploadParameterExchanger> ex(CTessaroUploadParameterExchanger::create(
        Server(u"HTTPS://pex.example/api/", c.session, 5, nullptr, &local), u"D"));
    if (std::u16string(c.value).find(u'=') != std::u16string::npos) {
      // The split keeps the second "=" in the value, which the strict
      // decoding of the signature source then refuses: start fails.
      EXPECT_THROW(ex->start(), CTessaroPexBase64DecodeException);
      // cookieValue is already set even though start threw, so the split happens before the
      // decoding that fails.
      EXPECT_EQ(ex->cookieValue(), c.value);
      continue;
    }
    ex->start();
    EXPECT_EQ(ex->cookieValue(), c.value);
    // The signature source is the cookie value followed by the delivery id passed to create.
    EXPECT_EQ(ex->appSignature(), CTessaroPexUtility::generateApplicationSignature(
                                      std::u16string(c.value) + u"D", pextest::TestSecret()));
    CTessaroPexRequestCommand* req =
        CTessaroPexEndUploadRequest::create(u"D", ex->appVersion(), ex->appSignature());
    ex->pushRequest(req);
    CTessaroPexResponseCommand* resp = waitFor(*ex, req);
    ex->releasePair(req, resp);
    ex->teardown();
    ASSERT_EQ(local.exchanges().size(), 1u);
    EXPECT_EQ(local.exchanges()[0].scheme, platform::http::Scheme::Https);
    EXPECT_EQ(local.exchanges()[0].port, 443);
    EXPECT_EQ(local.exchanges()[0].cookie, c.cookie);
  }
}

// A download exchange whose reply carries a decryption password. The log must show the request and
// response JSON, but not the cookie value, the app signature or the password.
TEST_F(ExchangerTest, TheLogShowsNoSecretInTheClear) {
  pextest::LogCapture log;
  net.push(
      {.status = 200,
       .body =
           R"({"result":"success","resultList":[{"type":"resp","commandName":"StartDownload","result":0,"serverUrl":"http://t/","singleMessageId":{"messageId":"m","from":"f","subject":"s","decryptionPassword":"pw-hunter2","dataPaths":[]}}]})"});
  std::unique_ptr<CTessaroDownloadParameterExchanger> ex(CTessaroDownloadParameterExchanger::create(
      Server(u"http://pex.example/", u"SID=c2VjcmV0Y29va2ll", 5, nullptr, &net), u"R1"));
  ex->start();
  CTessaroPexRequestCommand* req = CTessaroPexStartDownloadRequest::create(
      ex->receiveId(), ex->appVersion(), ex->appSignature(), {}, {});
  ex->pushRequest(req);
  CTessaroPexResponseCommand* resp = waitFor(*ex, req);
  ex->releasePair(req, resp);
  ex->teardown();
  // The log is read after teardown, so every line the worker wrote is included.
  const std::u16string all = log.all();
  EXPECT_NE(all.find(u"json(req):"), std::u16string::npos);
  EXPECT_NE(all.find(u"json(resp):"), std::u16string::npos);
  for (const std::u16string& secret :
       {std::u16string(u"c2VjcmV0Y29va2ll"), ex->appSignature(), std::u16string(u"pw-hunter2")}) {
    EXPECT_EQ(all.find(secret), std::u16string::npos) << pextest::U8(secret) << "\n"
                                                      << pextest::U8(all);
  }
}
