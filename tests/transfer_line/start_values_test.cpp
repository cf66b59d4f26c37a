// Start-reply values a transfer cannot run with: the row fails before any
// request, its text naming the value, in both directions. With acceleration
// requested, so do the acceleration values that the library would refuse or
// misread; the values it takes as they are still run.

#include "line_fixture.h"

namespace linetest {
namespace {

class StartValuesTest : public LineTest {
 protected:
  void SetUp() override {
    source_ = testenv::MakeDir("picked");
    WritePatternFile(source_ / "a.txt", 10, 1);
    ASSERT_TRUE(engine_harness::RegisterUploads(u"DELIV-1", {{W(source_ / "a.txt"), u'f'}}));
    StartPeer(
        {{"downloadDir", source_.string()}, {"uploadDir", testenv::MakeDir("store").string()}});
  }

  // A row of the direction on the canned reply with `values` in it.
  std::unique_ptr<CTransportFileEntry> MakeRow(bool upload, const nlohmann::json& values) const {
    std::unique_ptr<CTransportFileEntry> row;
    std::string error;
    if (upload) {
      row = engine_harness::MakeUploadRow(UploadReply({File(source_ / "a.txt", "f", 10)}, values),
                                          u"DELIV-1", &error);
    } else {
      row = engine_harness::MakeDownloadRow(DownloadReply("M", 10, {}, values),
                                            W(testenv::MakeDir("base")), &error);
    }
    EXPECT_NE(row, nullptr) << error;
    return row;
  }

  fs::path source_;
};

TEST_F(StartValuesTest, AValueTheTransferCannotRunWithFailsTheRowNamingIt) {
  // Each direction has a block size and a handle time-out of its own.
  enum Direction { kBoth, kDownload, kUpload };
  struct Case {
    const char* field;
    int value;
    Direction direction;
    bool accelerated;  // asked with acceleration requested
  } const cases[] = {
      {"connectTimeOutSec", 0, kBoth, false},
      {"sendTimeOutSec", -1, kBoth, false},
      {"recvTimeOutSec", 0, kBoth, false},
      {"transferRetryCount", 0, kBoth, false},
      {"transferRetryIntervalSec", 0, kBoth, false},
      {"recvDivSize", 0, kDownload, false},
      {"sendDivSize", -5, kUpload, false},
      // What the library refuses.
      {"accRecvDivSize", 0, kDownload, true},
      {"accSendDivSize", 0, kUpload, true},
      {"accRecvDivSize", 8388609, kDownload, true},
      {"accSendDivSize", -2, kUpload, true},
      {"accMaximumBufferCapacity", 65535, kBoth, true},
      {"accMaximumBufferCapacity", 33554433, kBoth, true},
      // A ring that cannot hold the reply's default block (256 KiB), which
      // a ring of 128 KiB or less cannot (a ring is a power of two).
      {"accMaximumBufferCapacity", 131072, kBoth, true},
      {"accFlowControl", 0, kBoth, true},
      {"accFlowControl", 3, kBoth, true},
      // What it would misread: every handle timed out at once, or a negative
      // time-out or limit read as a huge one.
      {"accRecvHandleTimeoutSec", 0, kDownload, true},
      {"accSendHandleTimeoutSec", 0, kUpload, true},
      {"accRecvHandleTimeoutSec", -2, kDownload, true},
      {"accSendHandleTimeoutSec", -2, kUpload, true},
      {"accConnectTimeoutSec", -2, kBoth, true},
      {"accQoSLimitReq", -2, kBoth, true},
      {"accQoSGuaranteeReq", -1000, kBoth, true},
  };
  for (const Case& c : cases) {
    for (const bool upload : {false, true}) {
      if (c.direction == (upload ? kDownload : kUpload)) continue;
      const std::string field = c.field;
      SCOPED_TRACE(field + "=" + std::to_string(c.value) + (upload ? " upload" : " download"));
      nlohmann::json spoiled = {{c.field, c.value}};
      if (c.accelerated) spoiled["transportAccMultiplicity"] = 2;
      auto row = MakeRow(upload, spoiled);
      ASSERT_NE(row, nullptr);
      const Outcome out = RunRow(*row);
      EXPECT_EQ(out.status, CRITICAL_ERROR);
      EXPECT_EQ(out.error, Text(upload ? 1402 : 1405) + u"\r\n[" + Wide(field) + u"=" +
                               Wide(std::to_string(c.value)) + u"]");
    }
  }
  EXPECT_TRUE(peer_harness::ReadLog(log_).empty());
}

// The library's defaults (-1), a set-up time-out of 0, the edges of what it
// takes, and values it never reads without acceleration, pass the check: the
// row runs (over the line protocol, which this server grants).
TEST_F(StartValuesTest, AccelerationValuesTheLibraryTakesLetTheRowRun) {
  const nlohmann::json taken[] = {
      {{"transportAccMultiplicity", 2},
       {"accRecvDivSize", -1},
       {"accSendDivSize", -1},
       {"accConnectTimeoutSec", 0},
       {"accFlowControl", -1},
       {"accQoSLimitReq", 0},
       {"accQoSGuaranteeReq", -1},
       {"accMaximumBufferCapacity", 131073}},
      {{"transportAccMultiplicity", 2},
       {"accConnectTimeoutSec", -1},
       {"accRecvHandleTimeoutSec", -1},
       {"accSendHandleTimeoutSec", -1}},
      {{"transportAccMultiplicity", 2},
       {"accRecvDivSize", 65536},
       {"accSendDivSize", 1},
       {"accRecvHandleTimeoutSec", 1},
       {"accSendHandleTimeoutSec", 1},
       {"accMaximumBufferCapacity", 65536},
       {"accFlowControl", 2}},
      {{"transportAccMultiplicity", 2},
       {"accRecvDivSize", 8388608},
       {"accSendDivSize", 8388608},
       {"accMaximumBufferCapacity", 4194305}},
      {{"transportAccMultiplicity", 2}, {"accMaximumBufferCapacity", 33554432}},
      {{"transportAccMultiplicity", 0},
       {"accRecvDivSize", 0},
       {"accSendDivSize", 0},
       {"accRecvHandleTimeoutSec", 0},
       {"accSendHandleTimeoutSec", 0}},
  };
  for (const nlohmann::json& values : taken) {
    for (const bool upload : {false, true}) {
      SCOPED_TRACE(values.dump() + (upload ? " upload" : " download"));
      auto row = MakeRow(upload, values);
      ASSERT_NE(row, nullptr);
      const Outcome out = RunRow(*row);
      EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
    }
  }
}

}  // namespace
}  // namespace linetest
