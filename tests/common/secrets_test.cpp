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

// The test support's log scan: a registered secret is found in any log file
// of the test's tree, also as a slice of a longer value, and nowhere else.
TEST(Secrets, TheLogScanFindsRegisteredSecretsInLogFilesOnly) {
  const std::string signature = "c2lnbmF0dXJlT2ZUaGVUZXN0MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3A=";
  testenv::RegisterSecret("session id", u"SID=zyx\u00e9987654321");
  testenv::RegisterSecretSlices("signature", signature);
  EXPECT_TRUE(testenv::FindRegisteredSecretsInLogs().empty());

  const auto dir = testenv::MakeDir("scan");
  // Not log files: the peer's request log, a data file.
  testenv::WriteFile(dir / "requests.jsonl",
                     "SID=zyx\xc3\xa9"
                     "987654321");
  testenv::WriteFile(dir / "data.bin", signature);
  EXPECT_TRUE(testenv::FindRegisteredSecretsInLogs().empty());

  testenv::WriteFile(testenv::LogFolder() / "plov.log", "a: " + signature.substr(20, 18) + "\n");
  testenv::WriteFile(dir / "TessaroQOX.log_bak",
                     "x SID=zyx\xc3\xa9"
                     "987654321 y");
  const std::vector<std::string> hits = testenv::FindRegisteredSecretsInLogs();
  bool slice = false, session = false;
  for (const std::string& h : hits) {
    EXPECT_EQ(h.find(signature.substr(20, 18)), std::string::npos) << h;
    if (h.find("plov.log") != std::string::npos && h.find("signature") != std::string::npos)
      slice = true;
    if (h.find("TessaroQOX.log_bak") != std::string::npos &&
        h.find("session id") != std::string::npos)
      session = true;
  }
  EXPECT_TRUE(slice);
  EXPECT_TRUE(session);
  // The files are cleared again, so that the end of this test passes.
  testenv::WriteFile(testenv::LogFolder() / "plov.log", "");
  testenv::WriteFile(dir / "TessaroQOX.log_bak", "");
  EXPECT_TRUE(testenv::FindRegisteredSecretsInLogs().empty());
}

// Every test process starts with the development settings as its user's
// settings, so that exchangers find a signature secret; the installed
// defaults beside the programs carry none.
TEST(Secrets, TheDevelopmentSecretIsTheTestsOwnNotTheInstalledDefaults) {
  const std::string secret = testenv::DevelopmentSecret();
  EXPECT_EQ(secret.size(), 1024u);
  EXPECT_NE(testenv::ReadFile(testenv::UserSettingsFile()).find("SignatureSecret=" + secret),
            std::string::npos);
  const std::string defaults = testenv::ReadFile(testenv::BinDir() / "tessaro.ini");
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(defaults.find(secret.substr(0, 16)), std::string::npos);
  for (const std::string& line :
       {std::string("\nSignatureSecret"), std::string("\nsignaturesecret")})
    EXPECT_EQ(defaults.find(line), std::string::npos) << line;
}

}  // namespace
