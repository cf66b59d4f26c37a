// Start-reply values a transfer cannot run with: the row fails before any
// request, its text naming the value, in both directions.

#include "line_fixture.h"

namespace linetest {
namespace {

class StartValuesTest : public LineTest {};

TEST_F(StartValuesTest, AValueBelowOneFailsTheRowNamingIt) {
  const fs::path source = testenv::MakeDir("picked");
  WritePatternFile(source / "a.txt", 10, 1);
  ASSERT_TRUE(engine_harness::RegisterUploads(u"DELIV-1", {{W(source / "a.txt"), u'f'}}));
  StartPeer({{"downloadDir", source.string()}, {"uploadDir", testenv::MakeDir("store").string()}});
  struct Case {
    const char* field;
    int value;
  } const cases[] = {
      {"connectTimeOutSec", 0},  {"sendTimeOutSec", -1},          {"recvTimeOutSec", 0},
      {"transferRetryCount", 0}, {"transferRetryIntervalSec", 0}, {"recvDivSize", 0},
      {"sendDivSize", -5}};
  for (const Case& c : cases) {
    for (const bool upload : {false, true}) {
      const std::string field = c.field;
      // Each direction has a block size of its own.
      if (field == (upload ? "recvDivSize" : "sendDivSize")) continue;
      SCOPED_TRACE(field + (upload ? " upload" : " download"));
      const nlohmann::json spoiled = {{c.field, c.value}};
      std::unique_ptr<CTransportFileEntry> row;
      std::string error;
      if (upload) {
        row = engine_harness::MakeUploadRow(UploadReply({File(source / "a.txt", "f", 10)}, spoiled),
                                            u"DELIV-1", &error);
      } else {
        row = engine_harness::MakeDownloadRow(DownloadReply("M", 10, {}, spoiled),
                                              W(testenv::MakeDir("base")), &error);
      }
      ASSERT_NE(row, nullptr) << error;
      const Outcome out = RunRow(*row);
      EXPECT_EQ(out.status, CRITICAL_ERROR);
      EXPECT_EQ(out.error, Text(upload ? 1402 : 1405) + u"\r\n[" + Wide(field) + u"=" +
                               Wide(std::to_string(c.value)) + u"]");
    }
  }
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

}  // namespace
}  // namespace linetest
