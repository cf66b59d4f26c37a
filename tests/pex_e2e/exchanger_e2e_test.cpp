// The parameter exchangers end to end: the real exchanger classes over the
// libcurl HTTP layer against a tessaro-peer process on 127.0.0.1 that plays
// the exchange server, checks every request's form and verifies its
// application signature with the development secret that this test process
// and the peer read from their settings. The program log is written at its
// most detailed level, and the secrets of each case must not appear in it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/kvLog.h"
#include "pex/PexLogSinks.h"
#include "pex/PexSignatureSecret.h"
#include "pex/TessaroParameterExchanger.h"
#include "pex/TessaroPexOtherResponses.h"
#include "pex/TessaroPexProxyAuthenticationUIHandler.h"
#include "pex/TessaroPexRequests.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "platform/base64.h"
#include "platform/error.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "tests/peer/peer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

enum class Command { StartUpload, StartDownload, EndUpload, EndDownload };

const char* Name(Command c) {
  switch (c) {
    case Command::StartUpload:
      return "StartUpload";
    case Command::StartDownload:
      return "StartDownload";
    case Command::EndUpload:
      return "EndUpload";
    case Command::EndDownload:
      return "EndDownload";
  }
  return "";
}

bool IsUpload(Command c) { return c == Command::StartUpload || c == Command::EndUpload; }

// A well-formed secret that differs from the installed one.
std::string OtherSecret() {
  std::string bytes;
  for (int i = 0; i < 768; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) % 256));
  return platform::Base64Encode(bytes);
}

// How an exchange ended for the program: a response, or the failure that
// getResponse raised.
struct Outcome {
  CTessaroPexResponseCommand* response = nullptr;
  std::string failure;  // what() of the raised exception; empty on success
};

class PexEndToEndTest : public PeerTest {
 protected:
  void SetUp() override {
    log_ = std::make_unique<CkvLog>(testenv::LogFolder().u16string());
    log_->SetLevel(CkvLog::kDebug);
    CkvLog::SetCurrent(log_.get());
    InstallPexLogSinks();
    testenv::RegisterSecretSlices("signature secret", testenv::DevelopmentSecret());
  }

  void TearDown() override {
    PexInstallLogTable(nullptr);
    CkvLog::SetCurrent(nullptr);
    log_.reset();
    PexSetSignatureSecret(u"");
    // A peer that crashed or reported a fault of its own ends non-zero.
    if (peer_.pid() > 0) {
      EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
    }
  }

  void StartExchangePeer(const json& exchange) {
    StartPeer(json{{"exchange", exchange}}, {"--roles", "exchange"});
  }

  // An upload exchanger for a delivery id, or a download exchanger for a
  // receive id, on the peer under `prefix`, started.
  std::unique_ptr<CTessaroParameterExchanger> Started(bool upload, const std::string& prefix,
                                                      const std::u16string& session,
                                                      const std::u16string& id,
                                                      int timeoutSec = 60) {
    const std::u16string url = platform::Utf8ToUtf16(Url(prefix));
    const PexServerSettings server{.serverUrl = url,
                                   .sessionId = session,
                                   .userAgent = u"Tessaro(2.0.2)",
                                   .language = u"ja",
                                   .appVersion = u"2.0.2.Rev.000",
                                   .connectTimeoutSec = timeoutSec,
                                   .sendTimeoutSec = timeoutSec,
                                   .receiveTimeoutSec = timeoutSec};
    std::unique_ptr<CTessaroParameterExchanger> ex;
    if (upload) {
      ex.reset(CTessaroUploadParameterExchanger::create(server, id));
    } else {
      ex.reset(CTessaroDownloadParameterExchanger::create(server, id));
    }
    EXPECT_NE(ex, nullptr);
    const size_t eq = session.find(u'=');
    testenv::RegisterSecret("session cookie value", session.substr(eq + 1));
    if (ex) ex->start();
    if (ex)
      testenv::RegisterSecretSlices("appSignature", platform::Utf16ToUtf8(ex->appSignature()));
    return ex;
  }

  // The program log written so far.
  std::string ProgramLog() const {
    return testenv::ReadFile(testenv::LogFolder() / "TessaroQOX.log");
  }

  // The request a program builds for `command` from the exchanger's values.
  static CTessaroPexRequestCommand* Request(Command command, CTessaroParameterExchanger& ex,
                                            const std::u16string& id) {
    const CTessaroPexStrParamList texts = {{u"subject", u"月次報告"}, {u"subject", u"second"}};
    const CTessaroPexIntParamList numbers = {{u"priority", -3}};
    switch (command) {
      case Command::StartUpload:
        return CTessaroPexStartUploadRequest::create(id, ex.appVersion(), ex.appSignature(), texts,
                                                     numbers);
      case Command::StartDownload:
        return CTessaroPexStartDownloadRequest::create(id, ex.appVersion(), ex.appSignature(), {},
                                                       {});
      case Command::EndUpload:
        return CTessaroPexEndUploadRequest::create(id, ex.appVersion(), ex.appSignature());
      case Command::EndDownload:
        return CTessaroPexEndDownloadRequest::create(id, ex.appVersion(), ex.appSignature(),
                                                     u"MSG-0001");
    }
    return nullptr;
  }

  // Polls like a program's timer until the response or the failure is there
  // (or, against a hang, until the bound has passed).
  static Outcome Await(CTessaroParameterExchanger& ex, CTessaroPexRequestCommand* request,
                       Clock::duration bound = std::chrono::seconds(90)) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      try {
        if (CTessaroPexResponseCommand* r = ex.getResponse(request)) return {r, ""};
      } catch (const std::exception& e) {
        return {nullptr, e.what()};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no outcome in time";
    return {nullptr, "<none>"};
  }

  // The exchange role's log entries, once there are at least `count`.
  std::vector<json> ExchangeEntries(size_t count) const {
    std::vector<json> entries;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    do {
      entries.clear();
      for (const json& e : Log())
        if (e.value("role", json()) == "exchange") entries.push_back(e);
      if (entries.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return entries;
  }

  std::unique_ptr<CkvLog> log_;
};

// Without a signature secret in the settings (the installed defaults carry
// none) an exchanger does not start: start raises an exception that names
// the setting, the log has it at ERROR, and nothing reaches the server.
TEST_F(PexEndToEndTest, WithoutASignatureSecretTheExchangerDoesNotStart) {
  StartExchangePeer(json::object());
  ASSERT_TRUE(platform::ProcessSettings().Remove(u"Pex", u"SignatureSecret"));
  for (bool upload : {true, false}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    const PexServerSettings server{.serverUrl = platform::Utf8ToUtf16(Url("/pex/")),
                                   .sessionId = u"SID=c2Vzc2lvbg",
                                   .userAgent = u"Tessaro",
                                   .language = u"ja",
                                   .appVersion = u"2.0.2.Rev.000",
                                   .connectTimeoutSec = 60,
                                   .sendTimeoutSec = 60,
                                   .receiveTimeoutSec = 60};
    std::unique_ptr<CTessaroParameterExchanger> ex;
    if (upload) {
      ex.reset(CTessaroUploadParameterExchanger::create(server, u"DELIV1"));
    } else {
      ex.reset(CTessaroDownloadParameterExchanger::create(server, u"R1"));
    }
    ASSERT_NE(ex, nullptr);
    std::string what;
    try {
      ex->start();
    } catch (const CTessaroPexException& e) {
      what = e.what();
    }
    EXPECT_EQ(what.rfind("CTessaroPexIllegalStateException @ CTessaroParameterExchanger:L", 0), 0u)
        << what;
    EXPECT_NE(what.find("[Pex] SignatureSecret"), std::string::npos) << what;
    CTessaroPexRequestCommand* req =
        CTessaroPexEndUploadRequest::create(u"DELIV1", ex->appVersion(), u"");
    EXPECT_THROW(ex->pushRequest(req), CTessaroPexIllegalStateException);
    CTessaroPexCommand::releaseAndDelete(req);
    ex->teardown();
  }
  const std::string log = ProgramLog();
  size_t errors = 0;
  for (size_t at = log.find("  ERROR "); at != std::string::npos;
       at = log.find("  ERROR ", at + 1)) {
    const size_t end = log.find('\n', at);
    EXPECT_NE(log.substr(at, end - at).find("[Pex] SignatureSecret"), std::string::npos);
    ++errors;
  }
  EXPECT_EQ(errors, 2u) << log;
  ASSERT_TRUE(platform::ProcessSettings().SetString(
      u"Pex", u"SignatureSecret", platform::Utf8ToUtf16(testenv::DevelopmentSecret())));
  // The peer is up and answers, yet no request ever reached it.
  EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  EXPECT_TRUE(Log().empty());
}

// Each command makes one round trip with the peer verifying the signature.
// The cases differ only in data: the signature source (cookie value followed
// by the id) has lengths that need no, one, two and three "0" of padding.
TEST_F(PexEndToEndTest, EachCommandRoundTripsWithAVerifiedSignature) {
  struct Case {
    Command command;
    const char16_t* session;
    const char16_t* id;
  };
  const Case cases[] = {
      {Command::StartUpload, u"SID=c2Vzc2lvbg", u"DELIV1"},
      {Command::EndUpload, u"SID=c2Vzc2lvbg", u"DELIV12"},
      {Command::StartDownload, u"JSESSIONID=abcd", u"R1"},
      {Command::EndDownload, u"JSESSIONID=abcdefgh", u"RECV9"},
  };
  // The StartDownload reply is larger than one read of the handler.
  StartExchangePeer({{"replies", {{"StartDownload", {{"padTo", 20000}}}}}});
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.command));
    // A folder of its own per case: the session cookie of one case must not
    // ride on the requests of the next.
    const std::string prefix = "/pex" + std::to_string(++row) + "/";
    auto ex = Started(IsUpload(c.command), prefix, c.session, c.id);
    ASSERT_NE(ex, nullptr);
    CTessaroPexRequestCommand* req = Request(c.command, *ex, c.id);
    ASSERT_NE(req, nullptr);
    const std::string sentBody = req->toJson();
    ex->pushRequest(req);
    Outcome out = Await(*ex, req);
    ASSERT_NE(out.response, nullptr) << out.failure;
    EXPECT_EQ(platform::Utf16ToUtf8(out.response->commandName()), Name(c.command));
    EXPECT_EQ(out.response->result, 0);
    switch (c.command) {
      case Command::StartUpload: {
        auto* up = dynamic_cast<CTessaroPexStartUploadResponse*>(out.response);
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(platform::Utf16ToUtf8(up->serverUrl), Url("/transfer"));
        ASSERT_EQ(up->files.size(), 1u);
        EXPECT_EQ(up->files[0].name, u"sample.txt");
        break;
      }
      case Command::StartDownload: {
        auto* down = dynamic_cast<CTessaroPexStartDownloadResponse*>(out.response);
        ASSERT_NE(down, nullptr);
        ASSERT_NE(down->getSingleMessageId(), nullptr);
        EXPECT_EQ(down->getSingleMessageId()->messageId, u"MSG-0001");
        break;
      }
      case Command::EndUpload:
        EXPECT_NE(dynamic_cast<CTessaroPexEndUploadResponse*>(out.response), nullptr);
        break;
      case Command::EndDownload:
        EXPECT_NE(dynamic_cast<CTessaroPexEndDownloadResponse*>(out.response), nullptr);
        break;
    }
    ex->releasePair(req, out.response);
    ex->teardown();

    const std::vector<json> entries = ExchangeEntries(row);
    ASSERT_EQ(entries.size(), static_cast<size_t>(row));
    const json& e = entries.back();
    EXPECT_EQ(e["path"], prefix + Name(c.command));
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["status"], 200);
    EXPECT_EQ(e["note"]["signature"], "ok") << e.dump();
    EXPECT_TRUE(e["note"]["problems"].empty()) << e.dump();
    EXPECT_EQ(e["cookie"], platform::Utf16ToUtf8(c.session));
    EXPECT_EQ(e["body"], sentBody);
    EXPECT_EQ(peer_harness::LoggedHeader(e, "Accept-Language"), "ja");
    EXPECT_EQ(peer_harness::LoggedHeader(e, "User-Agent"), "Tessaro(2.0.2)");
  }
}

// A signature made with another secret than the server's is refused, and the
// program gets the server's refusal as a stored failure of that request; the
// exchanger goes on.
TEST_F(PexEndToEndTest, ASignatureUnderTheWrongSecretIsRefusedCleanly) {
  struct Case {
    const char* what;
    bool clientUsesOther;  // else the peer does
  };
  const Case cases[] = {{"client secret differs", true}, {"server secret differs", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json exchange = json::object();
    if (c.clientUsesOther) {
      PexSetSignatureSecret(platform::Utf8ToUtf16(OtherSecret()));
    } else {
      PexSetSignatureSecret(u"");
      exchange["signatureSecret"] = OtherSecret();
    }
    StartExchangePeer(exchange);
    auto ex = Started(true, "/pex/", u"SID=c2Vzc2lvbg", u"DELIV1");
    ASSERT_NE(ex, nullptr);
    for (int attempt = 0; attempt < 2; ++attempt) {
      CTessaroPexRequestCommand* req = Request(Command::StartUpload, *ex, u"DELIV1");
      ex->pushRequest(req);
      Outcome out = Await(*ex, req);
      EXPECT_EQ(out.response, nullptr);
      EXPECT_EQ(out.failure.rfind("CTessaroPexQRFailedResponseException @ ", 0), 0u) << out.failure;
      EXPECT_NE(out.failure.find("BAD_SIGNATURE"), std::string::npos) << out.failure;
      ex->releasePair(req, out.response);
    }
    ex->teardown();
    const std::vector<json> entries = ExchangeEntries(2);
    ASSERT_EQ(entries.size(), 2u);
    for (const json& e : entries) {
      EXPECT_EQ(e["status"], 403);
      EXPECT_EQ(e["note"]["signature"], "bad");
    }
    EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  }
}

// Requests queued together on one exchanger reach the server one after the
// other in queue order: with every reply held back, each request arrives
// only after the reply to the one before could have left.
TEST_F(PexEndToEndTest, OneExchangerSendsOneRequestAtATime) {
  constexpr int kDelayMs = 200;
  const json held = {{"delayBeforeHeadersMs", kDelayMs}};
  StartExchangePeer({{"replies", {{"StartUpload", held}, {"EndUpload", held}}}});
  auto ex = Started(true, "/pex/", u"SID=c2Vzc2lvbg", u"DELIV1");
  ASSERT_NE(ex, nullptr);
  const std::vector<Command> order = {Command::StartUpload, Command::EndUpload,
                                      Command::StartUpload, Command::EndUpload};
  std::vector<CTessaroPexRequestCommand*> requests;
  for (Command c : order) {
    requests.push_back(Request(c, *ex, u"DELIV1"));
    ex->pushRequest(requests.back());
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    Outcome out = Await(*ex, requests[i]);
    ASSERT_NE(out.response, nullptr) << out.failure;
    EXPECT_EQ(platform::Utf16ToUtf8(out.response->commandName()), Name(order[i]));
    ex->releasePair(requests[i], out.response);
  }
  ex->teardown();

  const std::vector<json> entries = ExchangeEntries(order.size());
  ASSERT_EQ(entries.size(), order.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i]["note"]["command"], Name(order[i]));
    EXPECT_EQ(entries[i]["note"]["signature"], "ok");
    if (i == 0) continue;
    // The log takes a request when it arrives, before its reply is held.
    const int64_t gap = entries[i]["ms"].get<int64_t>() - entries[i - 1]["ms"].get<int64_t>();
    EXPECT_GE(gap, kDelayMs) << "request " << i << " overlapped the one before";
  }
}

// A failure of the first attempt is stored with its request and reported by
// its family; the next request of the same exchanger succeeds.
TEST_F(PexEndToEndTest, AStoredFailureIsFollowedByASuccess) {
  struct Case {
    const char* what;
    json firstReply;
    const char* cls;
    const char* inMessage;
  };
  const Case cases[] = {
      {"failed envelope",
       {{"envelope", {{"result", "failed"}, {"msgCode", "E100"}, {"messageContents", "quota"}}}},
       "CTessaroPexQRFailedResponseException",
       "E100"},
      {"status 500 with a failed envelope",
       {{"status", 500}, {"envelope", {{"result", "failed"}, {"msgCode", "E500"}}}},
       "CTessaroPexQRFailedResponseException",
       "E500"},
      {"status 500 with an HTML page",
       {{"status", 500},
        {"body", "<html>down</html>"},
        {"headers", {{"Content-Type", "text/html"}}}},
       "CTessaroPexJsonException",
       "parse error"},
      {"reply cut short",
       {{"padTo", 9000}, {"closeAfterBytes", 100}},
       "CTessaroPexIOException",
       "lastError="},
      {"reply body over 16 MiB",
       {{"padTo", 16 * 1024 * 1024 + 1}},
       "CTessaroPexIOException",
       "the body is larger than 16777216 bytes"},
  };
  // The exchange's time-outs only end a hang: a reply of 16 MiB that the
  // peer builds and sends on a loaded machine may pause longer than a
  // minute, and a time-out would replace the failure under test. The wait
  // for an outcome is bounded above them.
  constexpr int kTimeoutSec = 300;
  const auto bound = std::chrono::seconds(2 * kTimeoutSec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartExchangePeer(
        {{"replies", {{"StartUpload", json::array({c.firstReply, json::object()})}}}});
    auto ex = Started(true, "/pex/", u"SID=c2Vzc2lvbg", u"DELIV1", kTimeoutSec);
    ASSERT_NE(ex, nullptr);
    CTessaroPexRequestCommand* first = Request(Command::StartUpload, *ex, u"DELIV1");
    CTessaroPexRequestCommand* second = Request(Command::StartUpload, *ex, u"DELIV1");
    ex->pushRequest(first);
    ex->pushRequest(second);

    Outcome failed = Await(*ex, first, bound);
    EXPECT_EQ(failed.response, nullptr);
    EXPECT_EQ(failed.failure.rfind(std::string(c.cls) + " @ ", 0), 0u) << failed.failure;
    EXPECT_NE(failed.failure.find(c.inMessage), std::string::npos) << failed.failure;
    // The failure stays with the request until the program releases it.
    Outcome again = Await(*ex, first, bound);
    EXPECT_EQ(again.failure, failed.failure);
    ex->releasePair(first, nullptr);

    Outcome ok = Await(*ex, second, bound);
    ASSERT_NE(ok.response, nullptr) << ok.failure;
    EXPECT_NE(dynamic_cast<CTessaroPexStartUploadResponse*>(ok.response), nullptr);
    ex->releasePair(second, ok.response);
    ex->teardown();

    const std::vector<json> entries = ExchangeEntries(2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["note"]["use"], 1);
    EXPECT_EQ(entries[1]["note"]["use"], 2);
    EXPECT_EQ(entries[1]["status"], 200);
    EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  }
}

// Teardown while the server holds its reply back cancels the exchange in
// progress instead of waiting out the time-outs.
TEST_F(PexEndToEndTest, TeardownDuringAStalledReplyReturnsPromptly) {
  struct Case {
    const char* what;
    json reply;
  };
  const Case cases[] = {
      {"no status line yet", {{"delayBeforeHeadersMs", 60000}}},
      {"headers sent, body held", {{"delayBeforeBodyMs", 60000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartExchangePeer({{"replies", {{"EndUpload", c.reply}}}});
    auto ex = Started(true, "/pex/", u"SID=c2Vzc2lvbg", u"DELIV1", 120);
    ASSERT_NE(ex, nullptr);
    CTessaroPexRequestCommand* req = Request(Command::EndUpload, *ex, u"DELIV1");
    ex->pushRequest(req);
    ASSERT_EQ(ExchangeEntries(1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto before = Clock::now();
    ex->teardown();
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before).count();
    std::cout << "teardown during a stalled reply (" << c.what << "): " << tookMs << " ms\n";
    RecordProperty(
        std::string("teardown_ms_") + (c.reply.contains("delayBeforeBodyMs") ? "body" : "headers"),
        static_cast<int>(tookMs));
    // Generous: the bound is about a second, and CI runs under sanitizers.
    EXPECT_LT(tookMs, 3000);
    EXPECT_THROW(ex->getResponse(req), CTessaroPexIllegalStateException);
    ex->releasePair(req, nullptr);
    ex.reset();
    EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  }
}

}  // namespace

namespace {

// Answers a proxy's request for credentials, or cancels.
class ScriptedProvider : public platform::http::CredentialProvider {
 public:
  explicit ScriptedProvider(bool answer) : m_answer(answer) {}
  uint32_t proxyCredentials(std::u16string_view, std::u16string_view realm, std::u16string& user,
                            std::u16string& password) override {
    asked.push_back(platform::Utf16ToUtf8(realm));
    if (!m_answer) return platform::ERROR_CANCELLED;
    user = u"alice";
    password = u"s3cret";
    return platform::ERROR_INTERNET_FORCE_RETRY;
  }
  std::vector<std::string> asked;

 private:
  bool m_answer;
};

// HTTPS to the exchange server, directly or through a proxy that wants a
// sign-in: the certificate is verified against the configured CA, and the
// proxy's 407 goes to the program's credential provider, after which the
// same request is sent again.
TEST_F(PexEndToEndTest, HttpsAndProxySignIn) {
  struct Case {
    const char* what;
    bool trustCa;
    bool viaProxy;
    bool providerAnswers;
    const char* failure;  // start of the failure; null: a response
    const char* inFailure;
    std::vector<std::string> proxyAuth;  // the proxy's verdicts, in order
  };
  // The sign-in that succeeds comes last: the layer keeps its credentials.
  const Case cases[] = {
      {"untrusted certificate",
       false,
       false,
       false,
       "CTessaroPexIOException @ ",
       "certificate could not be verified",
       {}},
      {"trusted certificate", true, false, false, nullptr, "", {}},
      {"sign-in cancelled",
       true,
       true,
       false,
       "CTessaroPexIOException @ ",
       "Handling proxy authentication was canceled or failed.",
       {"missing"}},
      {"sign-in answered", true, true, true, nullptr, "", {"missing", "ok"}},
  };
  peer_harness::TestCerts certs;
  ASSERT_TRUE(peer_harness::MakeTestCerts(testenv::MakeDir("certs"), &certs));
  StartPeer(json{{"exchange", json::object()},
                 {"proxy", {{"user", "alice"}, {"password", "s3cret"}, {"realm", "corp"}}}},
            {"--roles", "exchange", "--proxy", "--tls", certs.cert.string(), certs.key.string()});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(peer_.proxyPort());
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  size_t seen = 0;
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.trustCa)
      setenv("TESSARO_CA_FILE", certs.ca.c_str(), 1);
    else
      unsetenv("TESSARO_CA_FILE");
    if (c.viaProxy)
      setenv("https_proxy", proxy.c_str(), 1);
    else
      unsetenv("https_proxy");
    ScriptedProvider provider(c.providerAnswers);
    auto ui = std::make_shared<CTessaroPexProxyAuthenticationUIHandlerImpl>(&provider);
    const std::string prefix = "/pex-tls" + std::to_string(++row) + "/";
    std::unique_ptr<CTessaroParameterExchanger> ex(CTessaroUploadParameterExchanger::create(
        {.serverUrl = platform::Utf8ToUtf16(Url(prefix, "https")),
         .sessionId = u"SID=c2Vzc2lvbg",
         .userAgent = u"Tessaro",
         .language = u"en",
         .appVersion = u"2.0.2.Rev.000",
         .connectTimeoutSec = 60,
         .sendTimeoutSec = 60,
         .receiveTimeoutSec = 60,
         .uiHandler = ui},
        u"DELIV1"));
    ASSERT_NE(ex, nullptr);
    ex->start();
    CTessaroPexRequestCommand* req = Request(Command::EndUpload, *ex, u"DELIV1");
    ex->pushRequest(req);
    Outcome out = Await(*ex, req);
    if (c.failure == nullptr) {
      ASSERT_NE(out.response, nullptr) << out.failure;
      EXPECT_NE(dynamic_cast<CTessaroPexEndUploadResponse*>(out.response), nullptr);
    } else {
      EXPECT_EQ(out.response, nullptr);
      EXPECT_EQ(out.failure.rfind(c.failure, 0), 0u) << out.failure;
      EXPECT_NE(out.failure.find(c.inFailure), std::string::npos) << out.failure;
    }
    ex->releasePair(req, out.response);
    ex->teardown();
    EXPECT_EQ(provider.asked,
              c.viaProxy ? std::vector<std::string>{"corp"} : std::vector<std::string>{});

    std::vector<std::string> verdicts;
    std::vector<json> origin;
    const std::vector<json> log = Log();
    for (size_t i = seen; i < log.size(); ++i) {
      if (log[i].value("role", json()) == "proxy") verdicts.push_back(log[i]["auth"]);
      if (log[i].value("role", json()) == "exchange") origin.push_back(log[i]);
    }
    seen = log.size();
    EXPECT_EQ(verdicts, c.proxyAuth);
    ASSERT_EQ(origin.size(), c.failure == nullptr ? 1u : 0u);
    if (!origin.empty()) {
      EXPECT_EQ(origin[0]["path"], prefix + "EndUpload");
      EXPECT_EQ(origin[0]["note"]["signature"], "ok");
    }
  }
}

}  // namespace
