#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/KelvaneUtility.h"
#include "common/TessaroCommandLineInfo.h"
#include "common/kvLog.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

// A log at level 4 holds every line these helpers write; the secrets they
// handle must not appear in it, in the clear or as Base64.
TEST(Secrets, ALevelFourLogHoldsNoSecretInTheClear) {
  const auto dir = testenv::MakeDir("secrets");
  auto log = std::make_unique<CkvLog>(platform::Utf8ToUtf16(dir.string()));
  CkvLog::SetCurrent(log.get());

  const std::u16string sessionId = u"SID0123456789abcdefSESSION0123456789abcdefgh";
  const std::u16string key = u"KEY9876543210zyxwvuTRANSFER9876543210zyxwvu";
  const std::u16string url = u"tessaro-qox://start/?serverurl=https%3A%2F%2Fx%2F&sessionid=" +
                             sessionId + u"&deliveryid=D1&loglevel=4&us_k=v";

  CTessaroCommandLineInfo info;
  info.scheme = CTessaroCommandLineInfo::kQoxScheme;
  info.lockMask = CTessaroCommandLineInfo::kQoxLockMask;
  info.ParseParam(url.c_str(), false, true);
  ASSERT_EQ(info.sessionid, sessionId);
  log->SetLevel(info.loglevel);
  WriteTrace(2, u"CKelvaneQoxApp", u"InitInstance", __LINE__, u"%s",
             CTessaroCommandLineInfo::MaskStartUrl(url));

  // What the executors and the engine do with keys and session ids.
  auto copy = KelvaneUtility::MakeLPCTSTR(sessionId);
  int count = 0;
  auto bytes = KelvaneUtility::ToUTF8Byte(key.c_str(), -1, &count);
  auto back = KelvaneUtility::FromUTF8Byte(bytes.get(), count, &count);
  const std::u16string encoded = KelvaneUtility::EncodeString(key);
  KelvaneUtility::DecodeString(encoded);
  KelvaneUtility::CStringCompare(key, sessionId);
  KelvaneUtility::ReplaceLineBreaksToHumanReadableChars(key);
  std::map<std::u16string, std::u16string> params = info.strParams;
  std::u16string agent;
  KelvaneUtility::MakeUserAgent(params, agent);
  log.reset();

  const std::string text = testenv::ReadFile(dir / "TessaroQOX.log");
  ASSERT_NE(text.find("DEBUG"), std::string::npos);
  ASSERT_NE(text.find("sessionid=***(len=44)"), std::string::npos) << text;
  for (const std::u16string& secret : {sessionId, key, encoded}) {
    EXPECT_EQ(text.find(platform::Utf16ToUtf8(secret)), std::string::npos)
        << platform::Utf16ToUtf8(secret);
  }
}

}  // namespace
