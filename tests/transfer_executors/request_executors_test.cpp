// RequestSending, RequestReceiving and RequestResumeSending: request lines
// and the session replies.

#include "tests/transfer_executors/executor_fixture.h"
#include "transfer/executors/CTessaroAccelerationParameters.h"
#include "transfer/executors/CTessaroRequestResumeSendingExecutor.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"
#include "transfer/executors/KelvaneRequestReceivingExecutor.h"
#include "transfer/executors/KelvaneRequestSendingExecutor.h"

namespace {

// Session id and key of exactly 44 characters, the only length the reply checks below accept.
const std::string kSid(44, 'S');
const std::string kKey(44, 'K');

// Builds a reply that every session check accepts: result code 1 and the four session values, then
// an optional Number-Of-Entry:3 that RequestReceiving replies need. Next come the exit lines, with
// exit code base64 "0" and an empty message, and finally each tail line with its CRLF.
std::string SessionReply(const std::string& method, std::initializer_list<std::string> tail,
                         bool withEntries = false) {
  std::string r = Lines({"Version:1.0.0", "Method:" + method, "IFResult-Code:1",
                         "FileTransfer-SessionID:" + kSid, "FileTransfer-Key:" + kKey,
                         "FileTransfer-Timeout:600", "FileTransfer-Available:65536"});
  if (withEntries) r += Lines({"Number-Of-Entry:3"});
  r += Lines({"APIVersion:1.0.0", "ExitCode:" + B64("0"), "ExitMessage:"});
  for (const std::string& t : tail) r += t + "\r\n";
  return r;
}

// ExecutorTest provides Reply to script the next answer, Run to run a step against it, and
// SentBody and net_ to read what went out.
class RequestTest : public ExecutorTest {
 protected:
  // The request steps carry the exchange server's session cookie.
  CTessaroExecutorCommon Session() {
    return Common({.connectTimeout = 10,
                   .sendTimeout = 20,
                   .receiveTimeout = 30,
                   .sessionId = u"PexSession=abc=def"});
  }
  CTessaroRequestArgumentValues Values() {
    CTessaroRequestArgumentValues v;
    v.retryCount = 3;
    return v;
  }
};

// The expected body fixes the order: fixed lines, encryption, API version, acceleration, message
// fields, string parameters sorted by name, integer parameters, then one Folder or File pair per
// entry, numbered by position.
TEST_F(RequestTest, SendingBodyLines) {
  KelvaneFileSystemEntry folder, a, drive;
  folder.SetFolder(1);
  folder.SetName(u"Docs");
  folder.SetSize(100);
  a.SetName(u"a.txt");
  // 5 << 32 is 21474836480, sent in full as decimal, past any 32-bit size.
  a.SetSize(int64_t(5) << 32);
  // The colon of a drive name is dropped: "D:" goes out as the name "D".
  drive.SetName(u"D:");
  drive.SetSize(0);
  CTessaroAccelerationParameters acc;
  acc.ConTimeoutSec = 7;
  acc.HdlTimeoutSec = 8;
  acc.FlowCtrl = 2;
  acc.QoSLimitReq = -1;
  acc.QosGuaranteeReq = 5000;
  auto v = Values();
  v.entries = {&folder, &a, &drive};
  // Given Zeta before Alpha, Alpha is sent first; each value goes as the base64 of its UTF-8
  // bytes.
  v.stringParameters = {{u"Zeta", u"z"}, {u"Alpha", u"\u65e5"}};
  v.integerParameters = {{u"Count", 5}};
  // Method 0 still sends the encryption lines; only a negative method leaves them out.
  v.cryptMethod = 0;
  v.cryptKey = u"pw";
  v.accParameters = &acc;
  v.accRequested = true;
  CTessaroRequestSendingArgument arg(Session(), v);
  arg.to = u"to@x";
  arg.body = u"hello";
  KelvaneRequestSendingExecutor executor;
  Reply(SessionReply("RequestSending", {}));
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
  EXPECT_EQ(SentBody(), Lines({"Version:1.0.0",
                               "Method:RequestSending",
                               "TransferRetryCount:3",
                               "ConnectTimeOutSec:10",
                               "SendTimeOutSec:20",
                               "RecvTimeOutSec:30",
                               "EncryptionDataMethod:0",
                               "EncryptionDataKey:" + B64("pw"),
                               "APIVersion:1.0.0",
                               "RequestAcceleration:1",
                               "AccConnectTimeOutSec:7",
                               "AccSessionTimeOutSec:8",
                               "AccFlowControl:2",
                               "AccQoSLimit:-1",
                               "AccQoSGuarantee:5000",
                               "To:" + B64("to@x"),
                               "Body:" + B64("hello"),
                               "Alpha:" + B64("\xE6\x97\xA5"),
                               "Zeta:" + B64("z"),
                               "Count:" + B64("5"),
                               "Folder1-Name:" + B64("Docs"),
                               "Folder1-Size:100",
                               "File2-Name:" + B64("a.txt"),
                               "File2-Size:21474836480",
                               "File3-Name:" + B64("D"),
                               "File3-Size:0"}));
  EXPECT_EQ(net_.exchanges()[0].cookie, "PexSession=abc=def");
  // The length the HTTP layer was given matches the body exactly.
  EXPECT_EQ(net_.exchanges()[0].length, SentBody().size());
}

// A parameter name holding a line break or a colon is left out, so only Good survives. Method -1
// drops the encryption lines although a key is set, and no acceleration lines appear because none
// was requested.
TEST_F(RequestTest, SendingLeavesOutWhatIsNotAsked) {
  auto v = Values();
  v.cryptMethod = -1;
  v.cryptKey = u"pw";
  v.stringParameters = {{u"Bad\r\nName", u"x"}, {u"Colon:Name", u"y"}, {u"Good", u"g"}};
  v.integerParameters = {{u"Line\nBreak", 1}};
  CTessaroRequestSendingArgument arg(Session(), v);
  KelvaneRequestSendingExecutor executor;
  Reply(SessionReply("RequestSending", {}));
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
  EXPECT_EQ(SentBody(), Lines({"Version:1.0.0", "Method:RequestSending", "TransferRetryCount:3",
                               "ConnectTimeOutSec:10", "SendTimeOutSec:20", "RecvTimeOutSec:30",
                               "APIVersion:1.0.0", "Good:" + B64("g")}));
}

// A null entry refuses the step with RESULT_NULL_ARGUMENT before any body goes out.
TEST_F(RequestTest, SendingStopsAtANullEntry) {
  KelvaneFileSystemEntry a;
  a.SetName(u"a");
  auto v = Values();
  v.entries = {&a, nullptr};
  CTessaroRequestSendingArgument arg(Session(), v);
  KelvaneRequestSendingExecutor executor;
  EXPECT_EQ(Run(executor, arg), RESULT_NULL_ARGUMENT);
  EXPECT_TRUE(net_.exchanges().empty() || net_.exchanges()[0].body.empty());
}

// acceleration is the accelerationAvailable value expected when the reply is accepted.
struct SessionCase {
  const char* name;
  std::string reply;
  TransferResultCode expected;
  bool acceleration;
};

// head builds a reply up to the result code; withValues fills the four session values with chosen
// text.
TEST_F(RequestTest, SendingReplies) {
  auto head = [](std::initializer_list<std::string> lines) {
    return Lines({"Version:1.0.0", "Method:RequestSending", "IFResult-Code:1"}) + Lines(lines);
  };
  const std::string tail = Lines({"APIVersion:1.0.0", "ExitCode:" + B64("0"), "ExitMessage:"});
  auto withValues = [&](const std::string& sid, const std::string& key, const std::string& timeout,
                        const std::string& available) {
    return head({"FileTransfer-SessionID:" + sid, "FileTransfer-Key:" + key,
                 "FileTransfer-Timeout:" + timeout, "FileTransfer-Available:" + available}) +
           tail;
  };
  // The last AccelerationAvailable line counts, its name matched whatever the case, and only the
  // exact text 1 grants acceleration. After the exit message, at most 100 free lines and 64 KiB
  // are read: 99 Other lines plus one make 100, while two 40000-byte lines make 80000. Session id
  // and key must be 44 characters; time-out and available take 0 to 4294967295. Code 204 is
  // refused like any other code, 208 is a network error, and a reply that ends early is too short.
  const SessionCase cases[] = {
      {"plain", SessionReply("RequestSending", {}), RESULT_OK, false},
      {"acceleration granted", SessionReply("RequestSending", {"AccelerationAvailable:1"}),
       RESULT_OK, true},
      {"last acceleration line counts",
       SessionReply("RequestSending",
                    {"AccelerationAvailable:1", "Other:x", "accelerationavailable:0"}),
       RESULT_OK, false},
      {"01 is not 1", SessionReply("RequestSending", {"AccelerationAvailable:01"}), RESULT_OK,
       false},
      // The free lines after the exit message are bounded as a block's
      // trailer is: 100 lines, 64 KiB.
      {"100 trailing lines",
       SessionReply("RequestSending", {}) + Repeat(99, "Other:x") + "AccelerationAvailable:1\r\n",
       RESULT_OK, true},
      {"101 trailing lines", SessionReply("RequestSending", {}) + Repeat(101, "Other:x"),
       RESULT_PROTOCOL_ERROR, false},
      {"trailing lines above 64 KiB",
       SessionReply("RequestSending", {}) + Repeat(2, std::string(40000, 'x')),
       RESULT_PROTOCOL_ERROR, false},
      {"a trailing line longer than a line may be",
       SessionReply("RequestSending", {}) + Repeat(1, std::string(70000, 'x')),
       RESULT_PROTOCOL_ERROR, false},
      {"session id 43", withValues(std::string(43, 'S'), kKey, "1", "1"), RESULT_PROTOCOL_ERROR,
       false},
      {"session id 45", withValues(std::string(45, 'S'), kKey, "1", "1"), RESULT_PROTOCOL_ERROR,
       false},
      {"empty session id", withValues("", kKey, "1", "1"), RESULT_PROTOCOL_ERROR, false},
      {"key 43", withValues(kSid, std::string(43, 'K'), "1", "1"), RESULT_PROTOCOL_ERROR, false},
      {"time-out 2^32", withValues(kSid, kKey, "4294967296", "1"), RESULT_PROTOCOL_ERROR, false},
      {"time-out 2^32-1", withValues(kSid, kKey, "4294967295", "1"), RESULT_OK, false},
      {"time-out empty", withValues(kSid, kKey, "", "1"), RESULT_PROTOCOL_ERROR, false},
      {"time-out letters", withValues(kSid, kKey, "ab", "1"), RESULT_PROTOCOL_ERROR, false},
      {"available 0", withValues(kSid, kKey, "1", "0"), RESULT_OK, false},
      {"available 2^32", withValues(kSid, kKey, "1", "4294967296"), RESULT_PROTOCOL_ERROR, false},
      {"short error form", head({"APIVersion:1.0.0", "ExitCode:" + B64("3")}),
       RESULT_PROTOCOL_ERROR, false},
      {"short error form, refused exit code",
       head({"APIVersion:1.0.0", "ExitCode:" + B64("120"), "ExitMessage:" + B64("no")}),
       RESULT_PROTOCOL_ERROR, false},
      {"unknown line after the code", head({"Surprise:1"}), RESULT_PROTOCOL_ERROR, false},
      {"ends before the key", head({"FileTransfer-SessionID:" + kSid}), RESULT_RESPONSE_TOO_SHORT,
       false},
      {"ends before ExitMessage",
       head({"FileTransfer-SessionID:" + kSid, "FileTransfer-Key:" + kKey, "FileTransfer-Timeout:1",
             "FileTransfer-Available:1", "APIVersion:1.0.0", "ExitCode:" + B64("0")}),
       RESULT_RESPONSE_TOO_SHORT, false},
      {"key error is not special",
       Lines({"Version:1.0.0", "Method:RequestSending", "IFResult-Code:204",
              "IFResult-Description:d"}),
       RESULT_PROTOCOL_ERROR, false},
      {"io error", Lines({"Version:1.0.0", "Method:RequestSending", "IFResult-Code:208"}),
       RESULT_NETWORK_ERROR, false},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    CTessaroRequestSendingArgument arg(Session(), Values());
    KelvaneRequestSendingExecutor executor;
    ASSERT_EQ(Run(executor, arg), c.expected);
    // Session values are checked only for accepted replies.
    if (c.expected == RESULT_OK) {
      EXPECT_EQ(executor.GetSession().sessionId, platform::Widen(kSid));
      EXPECT_EQ(executor.GetSession().transferKey, platform::Widen(kKey));
      EXPECT_EQ(executor.GetSession().accelerationAvailable, c.acceleration);
    }
  }
}

// After result code 1, the next line is read as the session id line, so the short error form is
// refused and no error message is taken from its exit code.
TEST_F(RequestTest, SendingShortFormWithAcceptedCodeIsCheckedAsSessionId) {
  Reply(Lines({"Version:1.0.0", "Method:RequestSending", "IFResult-Code:1", "APIVersion:1.0.0",
               "ExitCode:" + B64("3")}));
  CTessaroRequestSendingArgument arg(Session(), Values());
  KelvaneRequestSendingExecutor executor;
  EXPECT_EQ(Run(executor, arg), RESULT_PROTOCOL_ERROR);
  EXPECT_EQ(executor.GetErrorMessage(), u"");
}

// Backslashes in a path go out as slashes. A null entry leaves a hole in the numbering instead of
// refusing the step as RequestSending does. With no entries, the whole message is asked for with
// ReceivingType:0.
TEST_F(RequestTest, ReceivingBodyLines) {
  KelvaneFileSystemEntry p1, p3;
  p1.SetPath(u"dir\\one.txt");
  p3.SetPath(u"three.txt");
  struct Case {
    const char* name;
    std::vector<KelvaneFileSystemEntry*> entries;
    std::string tail;
  };
  const Case cases[] = {
      {"whole message", {}, Lines({"ReceivingType:0", "MessageID:" + B64("msg-7")})},
      {"items with a hole",
       {&p1, nullptr, &p3},
       Lines({"ReceivingType:1", "MessageID:" + B64("msg-7"), "File1-Path:" + B64("dir/one.txt"),
              "File3-Path:" + B64("three.txt")})},
  };
  // Each case adds one exchange, so the sent body is read by round.
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Values();
    v.entries = c.entries;
    v.cryptMethod = -1;
    // A negative integer parameter is sent as the base64 of its decimal text, sign included.
    v.integerParameters = {{u"N", -2}};
    CTessaroRequestReceivingArgument arg(Session(), v, u"msg-7");
    KelvaneRequestReceivingExecutor executor;
    Reply(SessionReply("RequestReceiving", {}, true));
    EXPECT_EQ(Run(executor, arg), RESULT_OK);
    EXPECT_EQ(SentBody(round++),
              Lines({"Version:1.0.0", "Method:RequestReceiving", "TransferRetryCount:3",
                     "ConnectTimeOutSec:10", "SendTimeOutSec:20", "RecvTimeOutSec:30",
                     "APIVersion:1.0.0"}) +
                  c.tail + Lines({"N:" + B64("-2")}));
    EXPECT_EQ(executor.GetSession().numberOfEntries, 3);
  }
}

// Receiving sends Decryption lines where sending sends Encryption lines.
TEST_F(RequestTest, ReceivingDecryptionLinesAndMissingMessageId) {
  auto v = Values();
  v.cryptMethod = 2;
  v.cryptKey = u"k";
  CTessaroRequestReceivingArgument arg(Session(), v, u"m");
  KelvaneRequestReceivingExecutor executor;
  Reply(SessionReply("RequestReceiving", {}, true));
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
  EXPECT_NE(SentBody().find("DecryptionDataMethod:2\r\nDecryptionDataKey:" + B64("k") + "\r\n"),
            std::string::npos);

  // A null message id is refused at Init, before anything is sent; the exchange count stays at the
  // one from the first half.
  CTessaroRequestReceivingArgument none(Session(), Values(), nullptr);
  KelvaneRequestReceivingExecutor refused;
  EXPECT_EQ(refused.Init(&none), RESULT_NULL_ARGUMENT);
  EXPECT_EQ(net_.exchanges().size(), 1u);
}

// Wraps an entry-count block in an otherwise valid reply.
TEST_F(RequestTest, ReceivingReplies) {
  auto reply = [](const std::string& entries) {
    return Lines({"Version:1.0.0", "Method:RequestReceiving", "IFResult-Code:1",
                  "FileTransfer-SessionID:" + kSid, "FileTransfer-Key:" + kKey,
                  "FileTransfer-Timeout:1", "FileTransfer-Available:1"}) +
           entries + Lines({"APIVersion:1.0.0", "ExitCode:" + B64("0"), "ExitMessage:"});
  };
  // The entry count must be present and a number from 0 to 2147483647; 2147483648 is refused.
  const SessionCase cases[] = {
      {"zero entries", reply(Lines({"Number-Of-Entry:0"})), RESULT_OK, false},
      {"most entries", reply(Lines({"Number-Of-Entry:2147483647"})), RESULT_OK, false},
      {"too many entries", reply(Lines({"Number-Of-Entry:2147483648"})), RESULT_PROTOCOL_ERROR,
       false},
      {"entries not a number", reply(Lines({"Number-Of-Entry:x"})), RESULT_PROTOCOL_ERROR, false},
      {"entries missing", reply(""), RESULT_PROTOCOL_ERROR, false},
      {"101 trailing lines", SessionReply("RequestReceiving", {}, true) + Repeat(101, "Other:x"),
       RESULT_PROTOCOL_ERROR, false},
      {"wrong method", Lines({"Version:1.0.0", "Method:RequestSending"}), RESULT_PROTOCOL_ERROR,
       false},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.reply);
    CTessaroRequestReceivingArgument arg(Session(), Values(), u"m");
    KelvaneRequestReceivingExecutor executor;
    EXPECT_EQ(Run(executor, arg), c.expected);
    // None of these replies carries an exit message, so the error message stays empty for the
    // refused ones too.
    EXPECT_EQ(executor.GetErrorMessage(), u"");  // no error text in any of these
  }
}

// path is nullopt where the reply has no File-Relative-Path; entry and length are checked only
// when the reply is accepted.
TEST_F(RequestTest, ResumeReplies) {
  struct Case {
    const char* name;
    std::string tail;
    TransferResultCode expected;
    int entry;
    std::optional<std::u16string> path;
    int64_t length;
  };
  const std::string head = Lines({"Version:1.0.0", "Method:RequestResumeSending"});
  // Code 2 means nothing to resume: entry -1, null path, length 0. Code 1 needs an entry number
  // and then a length, with an optional path between them. Lengths above 2^32 pass; negatives, or
  // a File-Offset in place of the length, are refused, and stopping after the entry is too short.
  // Code 199 is a network error, and other codes are refused.
  const Case cases[] = {
      {"nothing to resume", Lines({"IFResult-Code:2"}), RESULT_OK, -1, std::nullopt, 0},
      {"entry with path",
       Lines({"IFResult-Code:1", "FileEntry-Number:2", "File-Relative-Path:" + B64("d/a.bin"),
              "File-Length:4096"}),
       RESULT_OK, 2, u"d/a.bin", 4096},
      {"entry without path", Lines({"IFResult-Code:1", "FileEntry-Number:0", "File-Length:7"}),
       RESULT_OK, 0, std::nullopt, 7},
      {"above 4 GiB", Lines({"IFResult-Code:1", "FileEntry-Number:1", "File-Length:5000000000"}),
       RESULT_OK, 1, std::nullopt, 5000000000},
      {"negative entry", Lines({"IFResult-Code:1", "FileEntry-Number:-1", "File-Length:7"}),
       RESULT_PROTOCOL_ERROR, 0, std::nullopt, 0},
      {"entry not a number", Lines({"IFResult-Code:1", "FileEntry-Number:x"}),
       RESULT_PROTOCOL_ERROR, 0, std::nullopt, 0},
      {"negative length", Lines({"IFResult-Code:1", "FileEntry-Number:1", "File-Length:-5"}),
       RESULT_PROTOCOL_ERROR, 0, std::nullopt, 0},
      {"offset instead of length",
       Lines({"IFResult-Code:1", "FileEntry-Number:1", "File-Offset:5"}), RESULT_PROTOCOL_ERROR, 0,
       std::nullopt, 0},
      {"stops after the entry", Lines({"IFResult-Code:1", "FileEntry-Number:1"}),
       RESULT_RESPONSE_TOO_SHORT, 0, std::nullopt, 0},
      {"io error", Lines({"IFResult-Code:199"}), RESULT_NETWORK_ERROR, 0, std::nullopt, 0},
      {"other code", Lines({"IFResult-Code:7", "IFResult-Description:no"}), RESULT_PROTOCOL_ERROR,
       0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(head + c.tail);
    // The session id goes in the body as a plain FileTransfer-SessionID line, not as a cookie.
    CTessaroRequestResumeSendingArgument arg(Common({.sessionId = u"SESSION"}));
    CTessaroRequestResumeSendingExecutor executor;
    ASSERT_EQ(Run(executor, arg), c.expected);
    if (c.expected != RESULT_OK) continue;
    EXPECT_EQ(executor.GetResumeEntryNumber(), c.entry);
    if (c.path) {
      ASSERT_NE(executor.GetResumeRelativePath(), nullptr);
      EXPECT_EQ(std::u16string(executor.GetResumeRelativePath()), *c.path);
    } else {
      EXPECT_EQ(executor.GetResumeRelativePath(), nullptr);
    }
    EXPECT_EQ(executor.GetResumeFileLength(), c.length);
  }
  // Every case builds the same argument, so the body checked is the same three lines, with no key.
  EXPECT_EQ(SentBody(), Lines({"Version:1.0.0", "Method:RequestResumeSending",
                               "FileTransfer-SessionID:SESSION"}));
}

}  // namespace
