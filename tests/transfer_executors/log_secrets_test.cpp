// A log written at its most detailed level holds no session id, transfer
// key or data key in the clear.

#include <filesystem>

#include "common/kvLog.h"
#include "tests/support/test_env.h"
#include "tests/transfer_executors/executor_fixture.h"
#include "transfer/executors/KelvaneReceiveFileEntityExecutor.h"
#include "transfer/executors/KelvaneRequestReceivingExecutor.h"
#include "transfer/executors/KelvaneRequestSendingExecutor.h"
#include "transfer/executors/KelvaneSendExecutor.h"
#include "transfer/executors/KelvaneSendFileEntityExecutor.h"

namespace {

class LogSecretsTest : public ExecutorTest {};

// Each secret is 44 characters with a distinct prefix, so a match in the log cannot come from
// ordinary text.
TEST_F(LogSecretsTest, NoSecretReachesADebugLog) {
  const std::string sid = "SID0" + std::string(40, 's');
  const std::string key = "KEY0" + std::string(40, 'k');
  const std::string newKey = "NEW0" + std::string(40, 'n');
  const std::string cryptKey = "crypt-secret";
  // The log writes to a fresh folder at its debug level and is made current, so the executors
  // below write to it.
  const std::u16string folder = platform::Utf8ToUtf16(testenv::MakeDir("log").string());
  CkvLog log(folder);
  log.SetLevel(CkvLog::kDebug);
  CkvLog::SetCurrent(&log);

  // The same session header lines, carrying the session id and key, are served to both request
  // steps.
  const std::string session = Lines({"FileTransfer-SessionID:" + sid, "FileTransfer-Key:" + key,
                                     "FileTransfer-Timeout:60", "FileTransfer-Available:65536"});
  const std::string tail = Lines({"APIVersion:1.0.0", "ExitCode:" + B64("0"), "ExitMessage:"});
  // The cookie-form session id goes into both request steps, and only its value after the equals
  // sign is searched for at the end.
  const CTessaroExecutorCommon pex = Common({.sessionId = u"PexSession=cookie-secret"});
  CTessaroRequestArgumentValues v;
  // A nonzero crypt method with a key, so both the key and its Base64 form are searched for at the
  // end.
  v.cryptMethod = 1;
  const std::u16string crypt16 = platform::Utf8ToUtf16(cryptKey);
  v.cryptKey = crypt16.c_str();

  Reply(Lines({"Version:1.0.0", "Method:RequestSending", "IFResult-Code:1"}) + session + tail);
  CTessaroRequestSendingArgument sending(pex, v);
  KelvaneRequestSendingExecutor requestSending;
  ASSERT_EQ(Run(requestSending, sending), RESULT_OK);

  Reply(Lines({"Version:1.0.0", "Method:RequestReceiving", "IFResult-Code:1"}) + session +
        Lines({"Number-Of-Entry:1"}) + tail);
  CTessaroRequestReceivingArgument receiving(pex, v, u"message");
  KelvaneRequestReceivingExecutor requestReceiving;
  ASSERT_EQ(Run(requestReceiving, receiving), RESULT_OK);

  const std::u16string sid16 = platform::Utf8ToUtf16(sid), key16 = platform::Utf8ToUtf16(key);
  // IFResult-Code 204 is a transfer-key error, and this reply also hands over a new key that must
  // stay out of the log.
  Reply(Lines({"Version:1.0.0", "Method:SendFileEntity", "IFResult-Code:204",
               "IFResult-Description:x", "Transfer-Available:9", "New-Transfer-Key:" + newKey}));
  CTessaroSendFileEntityArgument block(
      Common({.sessionId = sid16.c_str(), .transferKey = key16.c_str()}));
  block.fileEntryNumber = 1;
  block.createFolder = true;
  block.relativePath = u"dir";
  KelvaneSendFileEntityExecutor sendEntity;
  ASSERT_EQ(Run(sendEntity, block), RESULT_TRANSFER_KEY_ERROR);

  Reply(Lines({"Version:1.0.0", "Method:Send", "IFResult-Code:0"}) + tail);
  CTessaroSendArgument commit(Common({.sessionId = sid16.c_str()}));
  KelvaneSendExecutor send;
  ASSERT_EQ(Run(send, commit), RESULT_OK);

  // The log is detached before its file is read back.
  CkvLog::SetCurrent(nullptr);
  std::string text = testenv::ReadFile(platform::Utf16ToUtf8(log.FilePath()));
  // Shows that the reply headers were logged, so the absence checks below cannot pass on an empty
  // log.
  ASSERT_NE(text.find("FileTransfer-SessionID:"), std::string::npos);  // the lines are there
  for (const std::string& secret :
       {sid, key, newKey, cryptKey, B64(cryptKey), std::string("cookie-secret")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
