// NotifyReceivingResult and Send: request lines and the five closing reply
// lines, plus the framework's sending, status and proxy rules.

#include "tests/transfer_executors/executor_fixture.h"
#include "transfer/executors/KelvaneNotifyReceivingResultExecutor.h"
#include "transfer/executors/KelvaneSendExecutor.h"

namespace {

// The ExitCode value "0" passed through B64, which every accepting reply in this file uses; the
// cases below show that a bare "ExitCode:42" is refused.
const std::string kOk = B64("0");

// One scripted server reply with its HTTP status, paired with the result code and error detail the
// executor must produce for it.
struct ReplyCase {
  const char* name;
  std::string reply;
  uint32_t status;
  TransferResultCode expected;
  std::u16string errorDetail;  // empty: no error text
};

// Builds the same reply table for NotifyReceivingResult and Send, with only the Method value
// changed. The accepted reply has five lines in this order: Version, Method, IFResult-Code,
// APIVersion, ExitCode. Line names match in any case, but the values must match exactly, so
// "Version: 1.0.0" with a blank is refused. A reply that stops after any line is too short. Codes
// 150 and 301 map to a network error. Codes 1, 204, 999, 5 and "abc" all give a protocol error,
// with the server text followed by "IF:code:description".
std::vector<ReplyCase> ClosingCases(const std::string& method) {
  // Message 1408 opens every server-reported error detail; the reply's own fields follow it after
  // a CRLF.
  const std::u16string server = exsup::LoadMessage(1408);
  return {
      {"accepted",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:0", "APIVersion:1.0.0",
              "ExitCode:" + kOk}),
       200, RESULT_OK, u""},
      {"names in capitals",
       Lines({"VERSION:1.0.0", "METHOD:" + method, "ifresult-code:0", "APIVERSION:1.0.0",
              "EXITCODE:" + kOk}),
       200, RESULT_OK, u""},
      {"blank before version", Lines({"Version: 1.0.0"}), 200, RESULT_PROTOCOL_ERROR, u""},
      {"empty version", Lines({"Version:"}), 200, RESULT_PROTOCOL_ERROR, u""},
      {"empty reply", "", 200, RESULT_RESPONSE_TOO_SHORT, u""},
      {"status 500 without lines", "", 500, RESULT_RESPONSE_TOO_SHORT, u""},
      {"wrong method", Lines({"Version:1.0.0", "Method:Other"}), 200, RESULT_PROTOCOL_ERROR,
       exsup::LoadMessage(1407)},
      {"wrong line name", Lines({"Version:1.0.0", "Way:" + method}), 200, RESULT_PROTOCOL_ERROR,
       exsup::LoadMessage(1407)},
      {"continue is not success",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:1", "IFResult-Description:more"}),
       200, RESULT_PROTOCOL_ERROR, server + u"\r\nIF:1:more"},
      {"key error is not special",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:204", "IFResult-Description:k"}),
       200, RESULT_PROTOCOL_ERROR, server + u"\r\nIF:204:k"},
      {"server error 999",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:999", "IFResult-Description:x"}),
       200, RESULT_PROTOCOL_ERROR, server + u"\r\nIF:999:x"},
      {"empty description",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:5", "IFResult-Description:"}),
       200, RESULT_PROTOCOL_ERROR, server + u"\r\nIF:5"},
      {"code not a number",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:abc", "IFResult-Description:d"}),
       200, RESULT_PROTOCOL_ERROR, server + u"\r\nIF:abc:d"},
      {"io error class 150", Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:150"}), 200,
       RESULT_NETWORK_ERROR, u""},
      {"io error 301", Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:301"}), 200,
       RESULT_NETWORK_ERROR, u""},
      {"stops after the code", Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:0"}), 200,
       RESULT_RESPONSE_TOO_SHORT, u""},
      {"wrong api version",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:0", "APIVersion:2.0.0"}), 200,
       RESULT_PROTOCOL_ERROR, u""},
      {"exit code in plain digits",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:0", "APIVersion:1.0.0",
              "ExitCode:42"}),
       200, RESULT_PROTOCOL_ERROR, u""},
      {"exit code 42 accepted",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:0", "APIVersion:1.0.0",
              "ExitCode:" + B64("42")}),
       200, RESULT_OK, u""},
      {"exit code 100 with message",
       Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:0", "APIVersion:1.0.0",
              "ExitCode:" + B64("100"), "ExitMessage:" + B64("disk full")}),
       200, RESULT_PROTOCOL_ERROR, server + u"\r\nAPI:100:disk full"},
  };
}

class ClosingTest : public ExecutorTest {};

// Each case uses a fresh executor and argument, so no state carries over from the previous reply.
// A non-empty detail is checked after it is wrapped with message 1406, which belongs to this
// method.
TEST_F(ClosingTest, NotifyReceivingResultReplies) {
  for (const ReplyCase& c : ClosingCases("NotifyReceivingResult")) {
    SCOPED_TRACE(c.name);
    // Replies are queued in order and consumed one per exchange, as the proxy tests show with a
    // 407 followed by a real answer.
    Reply(c.reply, c.status);
    KelvaneNotifyReceivingResultExecutor executor;
    CTessaroNotifyReceivingResultArgument arg(Common({.sessionId = u"S"}));
    EXPECT_EQ(Run(executor, arg), c.expected);
    EXPECT_EQ(executor.GetErrorMessage(),
              c.errorDetail.empty() ? u"" : ErrorText(1406, c.errorDetail));
  }
}

// Same table as above, but for Send the expected error text is wrapped with message 1403.
TEST_F(ClosingTest, SendReplies) {
  for (const ReplyCase& c : ClosingCases("Send")) {
    SCOPED_TRACE(c.name);
    Reply(c.reply, c.status);
    KelvaneSendExecutor executor;
    CTessaroSendArgument arg(Common({.sessionId = u"S"}));
    EXPECT_EQ(Run(executor, arg), c.expected);
    EXPECT_EQ(executor.GetErrorMessage(),
              c.errorDetail.empty() ? u"" : ErrorText(1403, c.errorDetail));
  }
}

// The Method value is compared without regard to case: "send" is accepted for Send, while "Other"
// in the shared table is refused.
TEST_F(ClosingTest, SendAcceptsItsMethodInAnyCase) {
  Reply(Lines(
      {"Version:1.0.0", "Method:send", "IFResult-Code:0", "APIVersion:1.0.0", "ExitCode:" + kOk}));
  KelvaneSendExecutor executor;
  CTessaroSendArgument arg(Common({.sessionId = u"S"}));
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
}

// Checks the request body the executors write. A null session or message id drops its line
// entirely rather than sending it empty. MessageID goes through B64 but the session id does not,
// and ReceivingResult is sent as plain decimal. Every request must be a POST with the same path,
// port, agent and timeouts, whatever the argument holds.
TEST_F(ClosingTest, RequestLines) {
  struct Case {
    const char* name;
    const char16_t* session;
    const char16_t* messageId;
    int result;
    std::string body;
  };
  const Case cases[] = {
      {"full", u"SID", u"m-1", 1,
       Lines({"Version:1.0.0", "Method:NotifyReceivingResult", "FileTransfer-SessionID:SID",
              "APIVersion:1.0.0", "MessageID:" + B64("m-1"), "ReceivingResult:1"})},
      {"no message id", u"SID", nullptr, 0,
       Lines({"Version:1.0.0", "Method:NotifyReceivingResult", "FileTransfer-SessionID:SID",
              "APIVersion:1.0.0", "ReceivingResult:0"})},
      {"no session", nullptr, u"m", 0,
       Lines({"Version:1.0.0", "Method:NotifyReceivingResult", "APIVersion:1.0.0",
              "MessageID:" + B64("m"), "ReceivingResult:0"})},
  };
  // Each Run adds exactly one exchange, so this counter indexes the exchange made by the current
  // case; at() throws instead of reading past the end.
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KelvaneNotifyReceivingResultExecutor executor;
    CTessaroNotifyReceivingResultArgument arg(Common({.sessionId = c.session}));
    arg.messageId = c.messageId;
    arg.receivingResult = c.result;
    Run(executor, arg);
    auto ex = net_.exchanges().at(round++);
    EXPECT_EQ(ex.body, c.body);
    // The declared content length must equal the body size exactly, with no slack.
    EXPECT_EQ(ex.length, c.body.size());
    EXPECT_EQ(ex.verb, u"POST");
    EXPECT_EQ(ex.path, u"/transfer/line?x=1");
    EXPECT_EQ(ex.port, 8080);
    EXPECT_EQ(ex.agent, kAgent);
    EXPECT_EQ(ex.timeouts.connectMs, 5000u);
    EXPECT_EQ(ex.timeouts.sendMs, 6000u);
    EXPECT_EQ(ex.timeouts.receiveMs, 7000u);
  }
  // Send writes only four lines and no message id or result, even on the same fixture after three
  // earlier exchanges.
  KelvaneSendExecutor send;
  CTessaroSendArgument arg(Common({.sessionId = u"SID"}));
  Run(send, arg);
  EXPECT_EQ(SentBody(round), Lines({"Version:1.0.0", "Method:Send", "FileTransfer-SessionID:SID",
                                    "APIVersion:1.0.0"}));
}

// Transport failures, certificates and proxy sign-in, through Send.
struct TransportCase {
  const char* name;
  httpdouble::Fault fault;
  bool failOpen;
  TransferResultCode expected;
  // How many exchanges the double must record. It is 0 when opening fails, because nothing is sent
  // then.
  size_t rounds;
};

// Each case builds its own HttpDouble and passes it through .network, so the open failure or
// injected fault affects only that run. Connection and time-out errors give a network error, each
// certificate error gives a setup failure, and a reset while reading gives a too-short reply. In
// every case the request is attempted at most once.
TEST_F(ClosingTest, TransportFailures) {
  const TransportCase cases[] = {
      {"open fails", {}, true, RESULT_SETUP_FAILED, 0},
      {"cannot connect",
       {httpdouble::Step::Send, platform::ERROR_INTERNET_CANNOT_CONNECT},
       false,
       RESULT_NETWORK_ERROR,
       1},
      {"time-out",
       {httpdouble::Step::Send, platform::ERROR_INTERNET_TIMEOUT},
       false,
       RESULT_NETWORK_ERROR,
       1},
      {"untrusted certificate",
       {httpdouble::Step::Send, platform::ERROR_INTERNET_INVALID_CA},
       false,
       RESULT_SETUP_FAILED,
       1},
      {"certificate name",
       {httpdouble::Step::Send, platform::ERROR_INTERNET_SEC_CERT_CN_INVALID},
       false,
       RESULT_SETUP_FAILED,
       1},
      {"certificate refused by the platform",
       {httpdouble::Step::Send, platform::ERROR_INTERNET_SEC_INVALID_CERT},
       false,
       RESULT_SETUP_FAILED,
       1},
      {"certificate revoked",
       {httpdouble::Step::Send, platform::ERROR_INTERNET_SEC_CERT_REVOKED},
       false,
       RESULT_SETUP_FAILED,
       1},
      {"reply cut",
       {httpdouble::Step::Read, platform::ERROR_INTERNET_CONNECTION_RESET, 10},
       false,
       RESULT_RESPONSE_TOO_SHORT,
       1},
  };
  for (const TransportCase& c : cases) {
    SCOPED_TRACE(c.name);
    httpdouble::HttpDouble net;
    // The double's first open fails, so the executor must give up during setup without ever
    // sending.
    if (c.failOpen) net.failNextOpen(platform::ERROR_INTERNET_CANNOT_CONNECT);
    httpdouble::Reply r;
    r.body = Lines(
        {"Version:1.0.0", "Method:Send", "IFResult-Code:0", "APIVersion:1.0.0", "ExitCode:" + kOk});
    r.fault = c.fault;
    net.push(r);
    KelvaneSendExecutor executor;
    CTessaroSendArgument arg(Common({.sessionId = u"S", .network = &net}));
    EXPECT_EQ(Run(executor, arg), c.expected);
    EXPECT_EQ(net.exchanges().size(), c.rounds);  // never resent
  }
}

// Scripted proxy credential provider that counts how often it is asked. When told to answer, it
// fills user "u" and password "p" and returns FORCE_RETRY, which makes the framework resend;
// otherwise it returns CANCELLED.
class ScriptedProvider : public platform::http::CredentialProvider {
 public:
  explicit ScriptedProvider(bool answer) : answer_(answer) {}
  uint32_t proxyCredentials(std::u16string_view, std::u16string_view, std::u16string& user,
                            std::u16string& password) override {
    ++asked;
    if (!answer_) return platform::ERROR_CANCELLED;
    user = u'u';
    password = u'p';
    return platform::ERROR_INTERNET_FORCE_RETRY;
  }
  int asked = 0;

 private:
  bool answer_;
};

// After a 407, the provider is asked exactly once and the request is sent again with proxy user
// "u". The second body must equal the first byte for byte.
TEST_F(ClosingTest, ProxySignInResendsTheSameBody) {
  ScriptedProvider provider(true);
  platform::http::SetDefaultCredentialProvider(&provider);
  Reply("", 407);
  Reply(Lines({"Version:1.0.0", "Method:NotifyReceivingResult", "IFResult-Code:0",
               "APIVersion:1.0.0", "ExitCode:" + kOk}));
  KelvaneNotifyReceivingResultExecutor executor;
  CTessaroNotifyReceivingResultArgument arg(Common({.sessionId = u"S"}));
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
  // The process-wide default provider is cleared before the assertions, so a failing ASSERT cannot
  // leave it set for later tests.
  platform::http::SetDefaultCredentialProvider(nullptr);
  ASSERT_EQ(net_.exchanges().size(), 2u);
  EXPECT_EQ(SentBody(0), SentBody(1));
  EXPECT_EQ(net_.exchanges()[1].proxyUser, u"u");
  EXPECT_EQ(provider.asked, 1);
}

// Both with no provider and with one that declines, the 407 ends the step as a setup failure with
// message 1418 wrapped in Send's 1403 text. The provider is cleared at the end of each round.
TEST_F(ClosingTest, ProxySignInCancelledOrImpossible) {
  for (bool withProvider : {false, true}) {
    SCOPED_TRACE(withProvider);
    ScriptedProvider provider(false);
    platform::http::SetDefaultCredentialProvider(withProvider ? &provider : nullptr);
    Reply("", 407);
    KelvaneSendExecutor executor;
    CTessaroSendArgument arg(Common({.sessionId = u"S"}));
    EXPECT_EQ(Run(executor, arg), RESULT_SETUP_FAILED);
    EXPECT_EQ(executor.GetErrorMessage(), ErrorText(1403, exsup::LoadMessage(1418)));
    platform::http::SetDefaultCredentialProvider(nullptr);
  }
}

// A non-http scheme, a string without a scheme and a URL without a host are each rejected before
// any exchange, which the final empty-exchange check confirms.
TEST_F(ClosingTest, UnusableUrlFailsTheSetUp) {
  for (const char16_t* url : {u"ftp://host/x", u"not a url", u"http://"}) {
    KelvaneSendExecutor executor;
    CTessaroSendArgument arg(Common({.url = url, .sessionId = u"S"}));
    EXPECT_EQ(Run(executor, arg), RESULT_SETUP_FAILED) << U8(url);
  }
  EXPECT_TRUE(net_.exchanges().empty());
}

// The scheme is recognised in any case. Each run gets an empty reply, because only the outgoing
// request is inspected and the results are ignored.
TEST_F(ClosingTest, HttpsIsRecognisedInAnyCase) {
  for (const char16_t* url : {u"https://h/x", u"HTTPS://h/x", u"HttpS://h:9/x"}) {
    Reply("");
    KelvaneSendExecutor executor;
    CTessaroSendArgument arg(Common({.url = url, .sessionId = u"S"}));
    Run(executor, arg);
  }
  for (const auto& ex : net_.exchanges()) {
    EXPECT_EQ(ex.scheme, platform::http::Scheme::Https);
  }
  // Without an explicit port, https uses 443; an explicit ":9" is kept as given.
  EXPECT_EQ(net_.exchanges().at(0).port, 443);
  EXPECT_EQ(net_.exchanges().at(2).port, 9);
}

}  // namespace
