// Reply fixtures: each file is one whole reply body, mapped to the fields
// read or to the failure raised.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "pex/TessaroPexOtherResponses.h"
#include "pex/TessaroPexResponseFactory.h"
#include "pex/TessaroPexStartDownloadResponse.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "pex_test_util.h"

namespace {

using Check = std::function<void(CTessaroPexResponseCommand&)>;

// One fixture and what reading it must give. A non-empty cls means a Pex failure, and a non-zero
// jsonError means a JSON library error. Otherwise the read must succeed and then run check, if one
// is set.
struct Row {
  const char* fixture;
  // Expected Pex failure: class and where text (empty when none) and a part
  // of the message.
  const char* cls;
  const char* where;
  const char* message;
  // Expected JSON library type error id (0 when none).
  int jsonError;
  Check check;
};

// Wraps a typed check. The reply must have dynamic type T, or the assertion fails and prints the
// actual type name. ASSERT_NE returns only from this lambda.
template <typename T>
Check As(std::function<void(T&)> fn) {
  return [fn](CTessaroPexResponseCommand& r) {
    T* typed = dynamic_cast<T*>(&r);
    ASSERT_NE(typed, nullptr) << typeid(r).name();
    fn(*typed);
  };
}

// A success row: empty texts and a zero error id mean no failure is expected.
Row Ok(const char* fixture, Check check) { return {fixture, "", "", "", 0, std::move(check)}; }
Row Fails(const char* fixture, const char* cls, const char* where, const char* message) {
  // A Pex-failure row, which has no field check.
  return {fixture, cls, where, message, 0, nullptr};
}
// A row that expects a JSON library exception with this id.
Row JsonError(const char* fixture, int id) { return {fixture, "", "", "", id, nullptr}; }

// Short names for the exception classes and where texts used across many rows.
const char* kUJF = "CTessaroPexUnexpectedJsonFormatException";
const char* kNode = "CTessaroPexJsonNodeNotFoundException";
const char* kHandler = "CTessaroPexCommandTransferHandler";
const char* kSU = "CTessaroPexStartUploadResponse";
const char* kSD = "CTessaroPexStartDownloadResponse";

using SU = CTessaroPexStartUploadResponse;
using SD = CTessaroPexStartDownloadResponse;

std::vector<Row> Rows() {
  // Rows are grouped by the part they cover: the envelope and factory, the element's result, each
  // command's fields, and the attachment and end responses.
  return {
      // Envelope and factory.
      Fails("env_failed_caps", "CTessaroPexQRFailedResponseException", kHandler,
            "E42:FAILED:denied"),
      Ok("env_success_caps", As<CTessaroPexEndUploadResponse>([](auto& r) {
           // The result text is kept as it arrived, capital letter included, and the numeric
           // result is 0.
           EXPECT_EQ(r.resultText, u"Success");
           EXPECT_EQ(r.result, 0);
         })),
      Fails("env_result_other", kUJF, kHandler,
            "A field of 'result' on QR defined fields was neither 'success' nor 'failed'."),
      Fails("env_no_result", kUJF, kHandler, "neither 'success' nor 'failed'."),
      Fails("env_no_resultlist", kUJF, kHandler, "A field of 'resultList' was not found."),
      Fails("env_resultlist_empty_array", kUJF, kHandler,
            "The 0th element of a received 'resultList' was not found."),
      Fails("env_resultlist_empty_object", kUJF, kHandler,
            "The 0th element of a received 'resultList' was not found."),
      Fails("env_resultlist_null", kUJF, kHandler,
            "The 0th element of a received 'resultList' was not found."),
      JsonError("env_resultlist_object", 304),
      Ok("env_names_other_case", As<SU>([](SU& r) {
           // The type and command name are stored in the case they arrived in, yet the reply is
           // still read as StartUpload.
           EXPECT_EQ(r.type(), u"RESP");
           EXPECT_EQ(r.commandName(), u"startupload");
         })),
      Fails("env_type_req", "CTessaroPexInvalidCommandTypeException", "CTessaroPexCommand", ""),
      Fails("env_unknown_command", "CTessaroPexUnknownCommandException", "CTessaroPexCommand", ""),
      Fails("env_no_command_name", kNode, "CTessaroPexUtility",
            "Any json node was not found by a name of '.commandName'."),
      Ok("env_envelope_texts", As<CTessaroPexEndDownloadResponse>([](auto& r) {
           // The message code and message contents from the envelope are copied onto the response.
           EXPECT_EQ(r.msgCode, u"W1");
           EXPECT_EQ(r.messageContents, u"note");
         })),
      // The element's "result".
      Ok("res_0", [](auto& r) { EXPECT_EQ(r.result, 0); }),
      Ok("res_255", [](auto& r) { EXPECT_EQ(r.result, 255); }),
      Fails("res_256", kUJF, "CTessaroPexResponseCommand",
            "A valid 'result' field  was not found."),
      Fails("res_minus1", kUJF, "CTessaroPexResponseCommand", "A valid 'result' field"),
      Fails("res_float", kUJF, "CTessaroPexResponseCommand", "A valid 'result' field"),
      Fails("res_string", kUJF, "CTessaroPexResponseCommand", "A valid 'result' field"),
      Fails("res_huge", kUJF, "CTessaroPexResponseCommand", "A valid 'result' field"),
      Fails("res_missing", kUJF, "CTessaroPexResponseCommand", "A valid 'result' field"),
      // StartUpload.
      Ok("su_aar_over", As<SU>([](SU& r) { EXPECT_EQ(r.appAvailableReaction, 0); })),
      Ok("su_aar_min", As<SU>([](SU& r) { EXPECT_EQ(r.appAvailableReaction, INT32_MIN); })),
      Ok("su_aar_float", As<SU>([](SU& r) { EXPECT_EQ(r.appAvailableReaction, 0); })),
      Ok("su_aar_string", As<SU>([](SU& r) { EXPECT_EQ(r.appAvailableReaction, 0); })),
      Ok("su_r2_no_url", As<SU>([](SU& r) { EXPECT_EQ(r.serverUrl, u""); })),
      Fails("su_r0_no_url", kUJF, kSU, "A 'serverUrl' field was not found."),
      Fails("su_r4_aar1_no_url", kUJF, kSU, "A 'serverUrl' field was not found."),
      Ok("su_r4_aar0_no_url", As<SU>([](SU& r) { EXPECT_EQ(r.result, 4); })),
      Fails("su_r0_url_number", kUJF, kSU, "A 'serverUrl' field was not found."),
      Ok("su_r3_url_number", As<SU>([](SU& r) { EXPECT_EQ(r.serverUrl, u""); })),
      Ok("su_divsize_u32max", As<SU>([](SU& r) { EXPECT_EQ(r.sendDivSize, 102400); })),
      Ok("su_divsize_minus1", As<SU>([](SU& r) { EXPECT_EQ(r.sendDivSize, -1); })),
      Ok("su_files_null", As<SU>([](SU& r) { EXPECT_TRUE(r.files.empty()); })),
      Ok("su_files_empty_array", As<SU>([](SU& r) { EXPECT_TRUE(r.files.empty()); })),
      Ok("su_files_empty_object", As<SU>([](SU& r) { EXPECT_TRUE(r.files.empty()); })),
      JsonError("su_files_object", 305),
      JsonError("su_files_string", 305),
      Ok("su_file_edges", As<SU>([](SU& r) {
           // A negative size, numFiles at UINT32 max, an absent removed flag and an empty
           // extension are all accepted.
           ASSERT_EQ(r.files.size(), 1u);
           EXPECT_EQ(r.files[0].size, -5);
           EXPECT_EQ(r.files[0].numFiles, 4294967295u);
           EXPECT_FALSE(r.files[0].removed);
           EXPECT_EQ(r.files[0].extension, u"");
           EXPECT_EQ(r.files[0].type, u"f");
         })),
      Fails("su_file_numfiles_minus1", kUJF, kSU,
            "A valid 'numFiles' field was not found at an element of 'files'."),
      Fails("su_file_numfiles_over", kUJF, kSU, "A valid 'numFiles' field"),
      Fails("su_file_size_float", kUJF, kSU,
            "A valid 'size' field was not found at an element of 'files'."),
      Fails("su_file_size_over_int64", kUJF, kSU, "A valid 'size' field"),
      Fails("su_file_no_path", kUJF, kSU, "A 'path' field was not found at an element of 'files'."),
      Fails("su_file_no_name", kUJF, kSU, "A 'name' field was not found at an element of 'files'."),
      Fails("su_strparams_no_value", kNode, "CTessaroPexUtility",
            "Any json node was not found by a name of '.value'."),
      Ok("su_full", As<SU>([](SU& r) {
           // Every StartUpload field is filled from one complete reply, including texts that are
           // not ASCII.
           EXPECT_EQ(r.serverUrl, u"https://transfer.example/app/");
           EXPECT_EQ(r.sendDivSize, 65536);
           EXPECT_EQ(r.connectTimeOutSec, 11);
           EXPECT_EQ(r.sendTimeOutSec, 12);
           EXPECT_EQ(r.recvTimeOutSec, 13);
           EXPECT_EQ(r.transferRetryCount, 3);
           EXPECT_EQ(r.transferRetryIntervalSec, 4);
           EXPECT_EQ(r.transportAccMultiplicity, 80);
           EXPECT_EQ(r.maxPathLength, 200);
           EXPECT_EQ(r.accSendDivSize, 1048576);
           EXPECT_EQ(r.accConnectTimeoutSec, 60);
           EXPECT_EQ(r.accSendHandleTimeoutSec, 120);
           EXPECT_EQ(r.accMaximumBufferCapacity, 4194304);
           EXPECT_EQ(r.accFlowControl, 0);
           EXPECT_EQ(r.accQoSLimitReq, 1000);
           EXPECT_EQ(r.accQoSGuaranteeReq, 500);
           EXPECT_EQ(r.accGatherThreshold, 1024);
           EXPECT_EQ(r.accLogLevel, 4);
           EXPECT_EQ(r.uploadNGFileList, u"*.exe");
           EXPECT_EQ(r.addressTo, u"to@x");
           EXPECT_EQ(r.addressCc, u"cc@x");
           EXPECT_EQ(r.subject, u"件名");
           EXPECT_EQ(r.message, u"本文");
           EXPECT_EQ(r.messageRetryCount, 2);
           EXPECT_EQ(r.messageRetryIntervalSec, 9);
           EXPECT_EQ(r.userID, u"u1");
           EXPECT_EQ(r.orgCode, u"o1");
           ASSERT_EQ(r.files.size(), 2u);
           // Only the second file and the second text parameter are spot-checked.
           EXPECT_EQ(r.files[1].path, u"/home/u/d");
           EXPECT_EQ(r.files[1].numFiles, 2u);
           EXPECT_TRUE(r.files[1].removed);
           ASSERT_EQ(r.strParams.size(), 2u);
           EXPECT_EQ(r.strParams[1].value, u"値");
         })),
      // StartDownload.
      Ok("sd_single_null", As<SD>([](SD& r) { EXPECT_EQ(r.singleMessageId, nullptr); })),
      Ok("sd_single_empty_object", As<SD>([](SD& r) { EXPECT_EQ(r.singleMessageId, nullptr); })),
      Ok("sd_single_empty_array", As<SD>([](SD& r) { EXPECT_EQ(r.singleMessageId, nullptr); })),
      Fails("sd_single_array", kUJF, kSD,
            "A 'messageId' field in 'singleMessageId' was not found."),
      Fails("sd_single_string", kUJF, kSD, "A 'messageId' field in 'singleMessageId'"),
      Fails("sd_single_no_from", kUJF, kSD, "A 'from' field in 'singleMessageId' was not found."),
      Ok("sd_single_datapaths_null", As<SD>([](SD& r) {
           // A null dataPaths is read as an empty list, whereas a reply with no dataPaths at all
           // fails.
           ASSERT_NE(r.singleMessageId, nullptr);
           EXPECT_TRUE(r.singleMessageId->dataPaths.empty());
         })),
      Fails("sd_single_no_datapaths", kUJF, kSD,
            "A 'dataPaths' field in 'singleMessageId' was not found."),
      Ok("sd_single_full", As<SD>([](SD& r) {
           // getSingleMessageId returns the single id here. On a reply with multiple ids it raises
           // illegal-state.
           CTessaroPexSingleMessageId* m = r.getSingleMessageId();
           EXPECT_EQ(m->messageId, u"m1");
           EXPECT_EQ(m->from, u"f@x");
           EXPECT_EQ(m->decryptionMethod, 2);
           EXPECT_EQ(m->decryptionPassword, u"hunter2secret");
           ASSERT_EQ(m->dataPaths.size(), 2u);
           // The sizes -1 and 5000000000 both round-trip, so size holds more than 32 bits.
           EXPECT_EQ(m->dataPaths[0].size, -1);
           EXPECT_EQ(m->dataPaths[0].fileCount, 3u);
           EXPECT_EQ(m->dataPaths[1].size, 5000000000);
         })),
      Fails("sd_datapath_filecount_over", kUJF, kSD,
            "A valid 'fileCount' field in an element on 'dataPaths' was not found."),
      Fails("sd_datapath_no_size", kUJF, kSD,
            "A valid 'size' field in an element on 'dataPaths' was not found."),
      Ok("sd_multi_mixed", As<SD>([](SD& r) {
           // Only one entry of the mixed list survives. The skipped entries are logged by their
           // index.
           ASSERT_EQ(r.multipleMessageIds.size(), 1u);
           EXPECT_EQ(r.multipleMessageIds[0].decryptionMethod, -1);
           EXPECT_EQ(r.multipleMessageIds[0].size, 2);
           EXPECT_THROW(r.getSingleMessageId(), CTessaroPexIllegalStateException);
         })),
      JsonError("sd_multi_object", 305),
      Ok("sd_multi_empty_object", As<SD>([](SD& r) { EXPECT_TRUE(r.multipleMessageIds.empty()); })),
      Fails("sd_multi_filecount_over", kUJF, kSD,
            "A 'fileCount' field in an element on 'multipleMessageIds' was not found."),
      Fails("sd_multi_no_subject", kUJF, kSD,
            "A 'subject' field in an element on 'multipleMessageIds' was not found."),
      Fails("sd_r0_neither", kUJF, kSD,
            "Neither 'singleMessageId' nor 'multipleMessageIds' were found."),
      Ok("sd_r5_neither", As<SD>([](SD& r) { EXPECT_EQ(r.result, 5); })),
      Fails("sd_r0_multi_null_only", kUJF, kSD, "Neither 'singleMessageId' nor"),
      Fails("sd_r0_no_url", kUJF, kSD, "A 'serverUrl' field was not found."),
      Ok("sd_localwork", As<SD>([](SD& r) { EXPECT_EQ(r.localWorkKSize, 4294967295u); })),
      Ok("sd_localwork_minus1", As<SD>([](SD& r) { EXPECT_EQ(r.localWorkKSize, 0u); })),
      // Attachment and end responses.
      Ok("sa_edges", As<CTessaroPexStartAttachmentResponse>([](auto& r) {
           // UINT32 max is kept, omitted texts are read as empty, and maxPathLength is 230.
           EXPECT_EQ(r.uploadMaxEntry, 4294967295u);
           EXPECT_EQ(r.uploadMaxNumFiles, 0u);
           EXPECT_EQ(r.uploadNGFileList, u"");
           EXPECT_EQ(r.uploadMaxKSize, 100u);
           EXPECT_EQ(r.localWorkKSize, 200u);
           EXPECT_EQ(r.maxPathLength, 230);
           ASSERT_EQ(r.strParams.size(), 1u);
         })),
      Ok("sa_only_result", As<CTessaroPexStartAttachmentResponse>([](auto& r) {
           // When only the result is present, unsigned fields default to 0, maxPathLength to 230
           // and the reaction to 0.
           EXPECT_EQ(r.uploadMaxEntry, 0u);
           EXPECT_EQ(r.maxPathLength, 230);
           EXPECT_EQ(r.getAppAvailableReaction(), 0);
         })),
      Ok("pa_aar", [](auto& r) { EXPECT_EQ(r.getAppAvailableReaction(), 1); }),
      Ok("ea_aar", As<CTessaroPexEndAttachmentResponse>(
                       [](auto& r) { EXPECT_EQ(r.getAppAvailableReaction(), 0); })),
      Ok("ga_edges", As<CTessaroPexGetAttachmentsResponse>([](auto& r) {
           // Both flags are read independently, and numFiles reaches UINT32 max.
           EXPECT_FALSE(r.completed);
           EXPECT_TRUE(r.canceled);
           ASSERT_EQ(r.files.size(), 1u);
           EXPECT_EQ(r.files[0].numFiles, 4294967295u);
         })),
      Fails("ga_file_no_numfiles", kNode, "CTessaroPexUtility", "'.numFiles'."),
      Ok("fa_absent",
         As<CTessaroPexFixAttachmentResponse>([](auto& r) { EXPECT_FALSE(r.alreadyFixed); })),
      Ok("fa_true",
         As<CTessaroPexFixAttachmentResponse>([](auto& r) { EXPECT_TRUE(r.alreadyFixed); })),
      Ok("ra_mixed", As<CTessaroPexRemoveAttachmentsResponse>([](auto& r) {
           // Indexes keep their order and any duplicates.
           EXPECT_EQ(r.fileIndexes, (std::vector<int32_t>{1, 2, 1}));
         })),
      JsonError("ra_string", 302),
      Ok("ra_null", As<CTessaroPexRemoveAttachmentsResponse>(
                        [](auto& r) { EXPECT_TRUE(r.fileIndexes.empty()); })),
      Fails("ra_float_huge", kUJF, "TessaroPexRemoveAttachmentsResponse", "out of range"),
      Ok("ed_plain", As<CTessaroPexEndDownloadResponse>([](auto& r) { EXPECT_EQ(r.result, 0); })),
  };
}

// Reads PEX_FIXTURE_DIR/<name>.json. If the file is missing, a failure is recorded and parse then
// throws on the empty stream, ending the test.
nlohmann::json LoadFixture(const std::string& name) {
  std::ifstream in(std::string(PEX_FIXTURE_DIR) + "/" + name + ".json");
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

}  // namespace

// Each row is traced by its fixture name, so a failure names the fixture.
TEST(PexReplyFixtures, EachFixtureGivesItsFieldsOrItsFailure) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.fixture);
    const nlohmann::json reply = LoadFixture(row.fixture);
    // One read lambda serves all three branches, so every kind of row goes through the same
    // factory call and checks.
    auto read = [&] {
      std::unique_ptr<CTessaroPexResponseCommand> r(
          CTessaroPexResponseFactory::readEnvelope(reply));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->useCount(), 1);
      // Only success rows carry a check. For failure rows the read is expected to throw before
      // this point.
      if (row.check) row.check(*r);
    };
    // JSON library errors are matched by their id alone, not by their message.
    if (row.jsonError != 0) {
      try {
        read();
        ADD_FAILURE() << "no JSON library error";
      } catch (const nlohmann::json::exception& e) {
        EXPECT_EQ(e.id, row.jsonError) << e.what();
      }
    } else if (row.cls[0] != '\0') {
      pextest::ExpectPexThrow(read, row.cls, row.where, row.message);
    } else {
      read();
    }
  }
}

// One fixture per response type. Each response built from it must refuse toJson.
TEST(PexReplyFixtures, ToJsonIsRefusedByEveryResponse) {
  const char* fixtures[] = {"su_r2_no_url", "sd_r5_neither",   "sa_only_result", "pa_aar",
                            "ga_edges",     "fa_absent",       "ra_null",        "ea_aar",
                            "ed_plain",     "env_success_caps"};
  for (const char* f : fixtures) {
    SCOPED_TRACE(f);
    std::unique_ptr<CTessaroPexResponseCommand> r(
        CTessaroPexResponseFactory::readEnvelope(LoadFixture(f)));
    EXPECT_THROW(r->toJson(), CTessaroPexUnsupportedOperationException);
  }
}

TEST(PexReplyFixtures, SkippedMessageIdsAreLoggedByIndex) {
  pextest::LogCapture log;
  std::unique_ptr<CTessaroPexResponseCommand> r(
      CTessaroPexResponseFactory::readEnvelope(LoadFixture("sd_multi_mixed")));
  // Skipped entries are logged with their index, using the text exactly as written here.
  EXPECT_TRUE(
      log.contains(u"No elements found at 'mulptileMessageIds[0]'. So it will be skipped."));
  EXPECT_TRUE(
      log.contains(u"No elements found at 'mulptileMessageIds[1]'. So it will be skipped."));
}

// Both dumps go to one capture and are searched as one joined text.
TEST(PexReplyFixtures, DumpsShowTheFieldsButNeverTheDecryptionPassword) {
  pextest::LogCapture log;
  std::unique_ptr<CTessaroPexResponseCommand> down(
      CTessaroPexResponseFactory::readEnvelope(LoadFixture("sd_single_full")));
  down->dump();
  std::unique_ptr<CTessaroPexResponseCommand> up(
      CTessaroPexResponseFactory::readEnvelope(LoadFixture("su_full")));
  up->dump();
  const std::u16string all = log.all();
  // The decryption password's text must appear nowhere in the log. Only its masked length may
  // appear.
  EXPECT_EQ(all.find(u"hunter2secret"), std::u16string::npos) << pextest::U8(all);
  EXPECT_NE(all.find(u"[singleMessageId messageId=m1, from=f@x, subject=s, decryptionMethod=2, "
                     u"decryptionPassword=***(len=13), [dataPaths [path=a/b, fileCount=3, "
                     u"size=-1][path=c, fileCount=0, size=5000000000]]]"),
            std::u16string::npos)
      << pextest::U8(all);
  // The StartUpload dump starts with a bracketed group holding the envelope texts, followed by the
  // command name, "(resp)" and the fields.
  EXPECT_NE(all.find(u"[, success, ]:StartUpload(resp):result=0, appAvailableReaction=0, "
                     u"serverUrl=https://transfer.example/app/, sendDivSize=65536"),
            std::u16string::npos)
      << pextest::U8(all);
  // strParams print as [key, value] pairs, and each file prints its six fields, with an empty
  // extension left blank after "ext=".
  EXPECT_NE(all.find(u"[strParams [k1, v1][k2, 値]], [files [path=/home/u/a.txt, name=a.txt, "
                     u"size=10, numFiles=1, ext=txt, type=f][path=/home/u/d, name=d, size=300, "
                     u"numFiles=2, ext=, type=d]]"),
            std::u16string::npos)
      << pextest::U8(all);
}
