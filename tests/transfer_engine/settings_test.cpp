// Filling a row's settings from the start replies: the multiplicity cap at
// 64, the free-parameter merge, and the copies for the rows of a
// multiple-message download.

#include <gtest/gtest.h>

#include <memory>

#include "engine_fixture.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/TransportSettingFill.h"

namespace {

using enginetest::EngineEnvironment;

// Deleter for the replies: they come from create() and go back through
// CTessaroPexCommand::releaseAndDelete rather than a plain delete, so every reply in these tests
// is held in a unique_ptr with this type.
struct ReleaseCommand {
  void operator()(CTessaroPexCommand* c) const { CTessaroPexCommand::releaseAndDelete(c); }
};

// Values above 64 are stored as 64 and logged once; 64 itself, zero and a negative value pass
// through unchanged with no log line. Example: 1000 comes out as 64 with a line naming 1000 as the
// received value.
TEST(TransportSetting, MultiplicityIsCappedAt64WithALogLineOnlyWhenRounded) {
  struct Case {
    int32_t received;
    int32_t stored;
    bool logged;
  } const cases[] = {
      {65, 64, true}, {1000, 64, true}, {64, 64, false}, {0, 0, false}, {-3, -3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    // A fresh environment per case, so CountInLog sees only the line written by this case's fill
    // and a rounded case cannot make a later case count 1.
    EngineEnvironment env;
    std::unique_ptr<CTessaroPexStartUploadResponse, ReleaseCommand> reply(
        CTessaroPexStartUploadResponse::create());
    reply->transportAccMultiplicity = c.received;
    CPexTransportParam param;
    CTransportSetting setting;
    // The two trailing strings are the program's own OS name and language; the merge test below
    // shows them landing in strParams as _os_name and _os_lang.
    FillTransportSetting(setting, *reply, param, u"Linux", u"English");
    EXPECT_EQ(setting.transportAccMultiplicity, c.stored);
    const std::string line = "Round the received transport acceleration multiplicity from " +
                             std::to_string(c.received) + " to 64.";
    EXPECT_EQ(env.CountInLog(line), c.logged ? 1 : 0);
  }
}

// An upload fill copies each reply field one to one, a negative accQoSLimitReq included, while the
// session id and the integer parameters come from the request parameters rather than from the
// reply.
TEST(TransportSetting, UploadFieldsComeFromTheReplyAndTheSessionFromTheParameters) {
  std::unique_ptr<CTessaroPexStartUploadResponse, ReleaseCommand> reply(
      CTessaroPexStartUploadResponse::create());
  reply->serverUrl = u"https://transfer.example/up";
  reply->sendDivSize = 4096;
  reply->maxPathLength = 200;
  reply->accSendDivSize = 65536;
  reply->accSendHandleTimeoutSec = 77;
  reply->accGatherThreshold = 12;
  reply->accQoSLimitReq = -1;
  reply->uploadNGFileList = u".exe";
  reply->userID = u"user";
  reply->orgCode = u"org";
  CPexTransportParam param;
  param.m_strSessionId = u"SID=abc";
  param.m_mapIntParams = {{u"n", 7}};
  CTransportSetting setting;
  FillTransportSetting(setting, *reply, param, u"Linux", u"English");
  EXPECT_EQ(setting.serverUrl, u"https://transfer.example/up");
  EXPECT_EQ(setting.sessionId, u"SID=abc");
  EXPECT_EQ(setting.sendDivSize, 4096);
  EXPECT_EQ(setting.maxPathLength, 200);
  EXPECT_EQ(setting.accSendDivSize, 65536);
  EXPECT_EQ(setting.accSendHandleTimeoutSec, 77);
  EXPECT_EQ(setting.accGatherThreshold, 12);
  EXPECT_EQ(setting.accQoSLimitReq, -1);
  EXPECT_EQ(setting.uploadNGFileList, u".exe");
  EXPECT_EQ(setting.userID, u"user");
  EXPECT_EQ(setting.orgCode, u"org");
  EXPECT_EQ(setting.transferRetryCount, 10);  // the reply's own default
  EXPECT_EQ(setting.intParams, param.m_mapIntParams);
}

// strParams is built in three layers: the request's m_mapStrParams first, then the reply's list
// over it, then _os_name and _os_lang only where that key is still free. A key in both request and
// reply takes the reply's value, and a key repeated in the reply takes its last value, so a=x then
// a=y gives a=y.
TEST(TransportSetting, FreeParametersMergeRequestThenReplyThenTheProgramsOwn) {
  struct Case {
    const char* name;
    CTessaroPexStrParamList reply;
    std::map<std::u16string, std::u16string> expected;
  } const cases[] = {
      {"the reply wins a shared key",
       {{u"b", u"20"}, {u"c", u"30"}},
       {{u"a", u"1"},
        {u"b", u"20"},
        {u"c", u"30"},
        {u"_os_name", u"Linux"},
        {u"_os_lang", u"English"}}},
      {"a server _os_name stays",
       {{u"_os_name", u"ServerOS"}},
       {{u"a", u"1"}, {u"b", u"2"}, {u"_os_name", u"ServerOS"}, {u"_os_lang", u"English"}}},
      {"the last of a repeated reply key wins",
       {{u"a", u"x"}, {u"a", u"y"}},
       {{u"a", u"y"}, {u"b", u"2"}, {u"_os_name", u"Linux"}, {u"_os_lang", u"English"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CTessaroPexStartDownloadResponse, ReleaseCommand> reply(
        CTessaroPexStartDownloadResponse::create());
    reply->strParams = c.reply;
    CPexTransportParam param;
    // The same request pair for every case; each expected map shows which of a and b survive the
    // reply.
    param.m_mapStrParams = {{u"a", u"1"}, {u"b", u"2"}};
    CTransportSetting setting;
    FillTransportSetting(setting, *reply, param, u"Linux", u"English");
    EXPECT_EQ(setting.strParams, c.expected);
  }
}

// A download fill, then the two copies made for the rows of a multiple-message download: the
// setting copy and the parameter copy.
TEST(TransportSetting, DownloadFieldsAndTheCopiesForAMultipleMessageRow) {
  std::unique_ptr<CTessaroPexStartDownloadResponse, ReleaseCommand> reply(
      CTessaroPexStartDownloadResponse::create());
  reply->serverUrl = u"https://transfer.example/down";
  reply->recvDivSize = 8192;
  reply->accRecvDivSize = 131072;
  reply->accRecvHandleTimeoutSec = 99;
  reply->accScatterThreshold = 3;
  reply->transportAccMultiplicity = 8;
  reply->userID = u"user";
  reply->orgCode = u"org";
  CPexTransportParam param;
  param.m_strServerUrl = u"http://pex.example/";
  param.m_strSessionId = u"SID=abc";
  param.m_strReceiveId = u"R1";
  param.m_mapStrParams = {{u"a", u"1"}};
  param.m_mapIntParams = {{u"n", 7}};
  param.m_nConnectTimeoutSec = 11;
  param.m_nSendTimeoutSec = 12;
  param.m_nRecvTimeoutSec = 13;
  param.m_strClientDescription = u"Tessaro(2.0.2.0)";
  param.m_strLanguage = u"ja";
  // Not a real request: the address of param is only a non-null marker, so the copy's null pending
  // request below shows a reset rather than an inherited null.
  param.m_pPendingRequest = reinterpret_cast<CTessaroPexRequestCommand*>(&param);
  CTransportSetting setting;
  FillTransportSetting(setting, *reply, param, u"Linux", u"English");
  EXPECT_EQ(setting.recvDivSize, 8192);
  EXPECT_EQ(setting.accRecvDivSize, 131072);
  EXPECT_EQ(setting.accRecvHandleTimeoutSec, 99);
  EXPECT_EQ(setting.accScatterThreshold, 3);
  // uploadNGFileList is filled only from an upload reply; a download fill leaves it empty.
  EXPECT_TRUE(setting.uploadNGFileList.empty());

  // The caller owns the returned copy. It keeps every download field, the multiplicity, the
  // session, the URL and both parameter maps of the filled setting.
  std::unique_ptr<CTransportSetting> settingCopy(setting.CopyForMessageRow());
  EXPECT_EQ(settingCopy->serverUrl, setting.serverUrl);
  EXPECT_EQ(settingCopy->sessionId, setting.sessionId);
  EXPECT_EQ(settingCopy->recvDivSize, 8192);
  EXPECT_EQ(settingCopy->accRecvDivSize, 131072);
  EXPECT_EQ(settingCopy->accRecvHandleTimeoutSec, 99);
  EXPECT_EQ(settingCopy->accScatterThreshold, 3);
  EXPECT_EQ(settingCopy->transportAccMultiplicity, 8);
  EXPECT_EQ(settingCopy->userID, u"user");
  EXPECT_EQ(settingCopy->orgCode, u"org");
  EXPECT_EQ(settingCopy->strParams, setting.strParams);
  EXPECT_EQ(settingCopy->intParams, setting.intParams);

  // Everything but the pending request is copied; that pointer comes back null, so the copy never
  // shares the original's pending request.
  std::unique_ptr<CPexTransportParam> paramCopy(param.CopyForAnotherRow());
  EXPECT_EQ(paramCopy->m_strServerUrl, param.m_strServerUrl);
  EXPECT_EQ(paramCopy->m_strSessionId, param.m_strSessionId);
  EXPECT_EQ(paramCopy->m_strReceiveId, u"R1");
  EXPECT_EQ(paramCopy->m_mapStrParams, param.m_mapStrParams);
  EXPECT_EQ(paramCopy->m_mapIntParams, param.m_mapIntParams);
  EXPECT_EQ(paramCopy->m_nConnectTimeoutSec, 11u);
  EXPECT_EQ(paramCopy->m_nSendTimeoutSec, 12u);
  EXPECT_EQ(paramCopy->m_nRecvTimeoutSec, 13u);
  EXPECT_EQ(paramCopy->m_strClientDescription, param.m_strClientDescription);
  EXPECT_EQ(paramCopy->m_strLanguage, u"ja");
  EXPECT_EQ(paramCopy->m_pPendingRequest, nullptr);
  // The marker is cleared before param leaves scope, so nothing afterwards reads the fake address
  // as a request.
  param.m_pPendingRequest = nullptr;
}

}  // namespace
