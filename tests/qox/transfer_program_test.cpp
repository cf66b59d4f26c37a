// The real TessaroQox moving data: started with its URL (offscreen, in the
// environment mode, in a fresh per-user tree of its own) against
// tessaro-peer playing the exchange and the transfer servers.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "common/kvRegisteredUploads.h"
#include "platform/text.h"
#include "testing/engine/engine_harness.h"
#include "testing/peer/harness/peer_process.h"
#include "tests/support/program_run.h"
#include "tests/support/res_text.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed ids. The session value and the ids are Base64 characters only, as
// the application signature takes them; the message ids hold no "/", which
// would make them a path below the download folder.
constexpr char kSessionValue[] = "c2Vzc2lvbjlmM2IyYzcxZDAx";
constexpr char kSessionId[] = "sid=c2Vzc2lvbjlmM2IyYzcxZDAx";
constexpr char kReceiveId[] = "RCV0001";
constexpr char kOtherReceiveId[] = "RCV0002";
constexpr char kMessageId[] = "MSG0001";
constexpr char kOtherMessageId[] = "MSG0002";
constexpr char kThirdReceiveId[] = "RCV0003";
constexpr char kThirdMessageId[] = "MSG0003";
constexpr char kDeliveryId[] = "DLV0001";
// A bound against hangs, generous for a sanitizer build on a loaded machine.
constexpr int kRunMs = 150000;

class TransferProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every log file of the test's tree is searched for these at its end.
    testenv::RegisterSecret("session cookie value", std::string_view(kSessionValue));
    testenv::RegisterSecretSlices("signature secret", testenv::DevelopmentSecret());
    tree_ = testenv::MakeProgramTree("qox", testenv::DevelopmentSecret());
    delivery_ = testenv::MakeDir("delivery");
    stored_ = testenv::MakeDir("stored");
    // The store the program reads is the tree's; this process registers
    // into the same one.
    ::setenv("XDG_STATE_HOME", tree_.StateHome().c_str(), 1);
  }

  void TearDown() override {
    if (peer_.pid() > 0) {
      EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
    }
  }

  // A nested delivery: folders three deep, an empty file, a non-ASCII name.
  void MakeDelivery() {
    engine_harness::WritePatternFile(delivery_ / "report.bin", 300000, 1);
    engine_harness::WritePatternFile(delivery_ / "F" / "a" / "b" / "c.txt", 1234, 2);
    engine_harness::WritePatternFile(delivery_ / "F" / "月報.txt", 77, 3);
    engine_harness::WritePatternFile(delivery_ / "F" / "zero.txt", 0, 4);
  }

  // Time-outs and retries of every start reply.
  static json Settings() {
    return {{"connectTimeOutSec", 10},
            {"sendTimeOutSec", 60},
            {"recvTimeOutSec", 60},
            {"transferRetryCount", 3},
            {"transferRetryIntervalSec", 1}};
  }

  // A single message of the delivery's top-level items, or, with
  // wholeMessages_, of the whole delivery (no data paths, no size declared).
  json Message(const std::string& messageId) const {
    json paths = json::array();
    for (const auto& item : fs::directory_iterator(delivery_)) {
      if (wholeMessages_) break;
      uint64_t size = 0;
      int files = 0;
      if (item.is_regular_file()) {
        size = item.file_size();
        files = 1;
      } else {
        for (const auto& e : fs::recursive_directory_iterator(item.path())) {
          if (e.is_regular_file()) {
            size += e.file_size();
            ++files;
          }
        }
      }
      paths.push_back(
          {{"path", item.path().filename().string()}, {"fileCount", files}, {"size", size}});
    }
    return {{"messageId", messageId}, {"from", "sender@example.com"}, {"subject", "A delivery"},
            {"decryptionMethod", 0},  {"decryptionPassword", ""},     {"dataPaths", paths}};
  }

  // A "files" element of a StartUpload reply.
  static json File(const fs::path& path, const char* type, uint64_t size, int count) {
    return {{"path", path.string()}, {"name", path.filename().string()},
            {"size", size},          {"numFiles", count},
            {"extension", ""},       {"type", type}};
  }

  // Starts the peer: the exchange server below "/pex/" with the development
  // secret, StartDownload request N answered with message N (the last
  // repeats) and StartUpload with `files`; the transfer server serving the
  // delivery, storing uploads, and taking only requests with the session's
  // cookie. `accelerated`: downloads and uploads are granted acceleration
  // (multiplicity 4), and the acceleration server serves beside the
  // transfer server, with the scenario section `acceleration`.
  void StartPeer(const std::vector<std::string>& messages, const json& files = json::array(),
                 bool accelerated = false, const json& acceleration = json::object()) {
    json downloads = json::array();
    for (const std::string& id : messages) {
      json element = Settings();
      element["recvDivSize"] = 65536;
      element["singleMessageId"] = Message(id);
      if (accelerated) element["transportAccMultiplicity"] = 4;
      if (accelerated && accDivSize_ > 0) element["accRecvDivSize"] = accDivSize_;
      downloads.push_back({{"element", element}});
      const auto delay = startDownloadDelayMs_.find(downloads.size() - 1);
      if (delay != startDownloadDelayMs_.end()) {
        downloads.back()["delayBeforeHeadersMs"] = delay->second;
      }
    }
    json upload = Settings();
    upload["sendDivSize"] = 65536;
    if (accelerated) upload["transportAccMultiplicity"] = 4;
    if (accelerated && accDivSize_ > 0) upload["accSendDivSize"] = accDivSize_;
    json exchange = {{"prefix", "/pex/"},
                     {"signatureSecret", testenv::DevelopmentSecret()},
                     {"checkSignature", true},
                     // The session cookie may come twice: the cookie store
                     // keeps it for the transfer server's path too.
                     {"sessionCookie", "sid"},
                     {"replies", {{"StartUpload", {{{"element", upload}}}}}}};
    if (!downloads.empty()) exchange["replies"]["StartDownload"] = downloads;
    for (const auto& [command, replies] : endReplies_.items())
      exchange["replies"][command] = replies;
    if (!files.empty()) exchange["files"] = files;
    json scenario = {{"exchange", exchange},
                     {"transfer",
                      {{"downloadDir", delivery_.string()},
                       {"uploadDir", stored_.string()},
                       {"transferAvailable", 1 << 20},
                       {"cookie", "sid"}}}};
    std::string roles = "exchange,transfer";
    if (accelerated) {
      // The engine builds the acceleration URLs below the transfer path.
      scenario["exchange"]["serverUrl"] = "{base}/transfer/";
      scenario["transfer"]["path"] = "/transfer/";
      scenario["transfer"]["acceleration"] = true;
      scenario["acceleration"] = acceleration;
      roles += ",acceleration";
    }
    const fs::path dir = testenv::MakeDir("peer");
    log_ = dir / "requests.jsonl";
    testenv::WriteFile(dir / "scenario.json", scenario.dump());
    ASSERT_TRUE(peer_.Start({"--roles", roles, "--port", "0", "--scenario",
                             (dir / "scenario.json").string(), "--log", log_.string(),
                             "--max-seconds", "600"}))
        << peer_.error();
  }

  // The replies to StartDownload request N (from 0) that come late, and by
  // how many milliseconds.
  std::map<size_t, int> startDownloadDelayMs_;
  // Scripted replies of the end commands, by command name.
  json endReplies_ = json::object();
  // The acceleration block size both ways; 0: the library's choice by the
  // round trip.
  int accDivSize_ = 0;

  // A start URL on the peer, its query escaped, with `query` after the
  // session.
  std::string Url(const std::string& query) const {
    const std::string server = "http://127.0.0.1:" + std::to_string(peer_.port()) + "/pex/";
    return "tessaro-qox://start/?serverurl=" + testenv::EscapeQueryValue(server) +
           "&sessionid=" + testenv::EscapeQueryValue(kSessionId) + query + "&lang=en";
  }

  void QuitAfterComplete() const {
    testenv::WriteFile(tree_.SettingsFolder() / "TessaroQox.ini",
                       "[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  }
  // The quit-after-completion check every 10 ms, so that it runs between
  // any two steps of the scheduler; the period goes into the program's
  // environment only.
  static void CheckEvery10Ms(testenv::ProgramRun& run) {
    run.SetEnvironment("TESSARO_TEST_QUIT_CHECK_MS", "10");
  }

  // The exchange requests of a command, in order.
  std::vector<json> Exchange(const std::string& command) const {
    return peer_harness::NotedEntries(log_, "exchange", "command", command);
  }

  // A member of a logged request's JSON body.
  static std::string BodyText(const json& entry, const char* member) {
    const json body = json::parse(entry.value("body", ""), nullptr, false);
    return body.is_object() ? body.value(member, "") : "";
  }

  // The line-protocol requests of a method, in order.
  std::vector<json> Transfer(const std::string& method) const {
    return peer_harness::NotedEntries(log_, "transfer", "method", method);
  }

  static std::string Script(const std::vector<fs::path>& folders) {
    json script = json::array();
    for (const fs::path& f : folders) script.push_back({{"folder", f.string()}});
    return script.dump();
  }

  std::string Log() const { return testenv::ReadFile(tree_.LogFolder() / "TessaroQOX.log"); }

  // Starts the program on the delivery's message, answers the folder
  // question with `target` and waits until it has ended by itself
  // (QUITAFTERCOMPLETE: no signal is sent).
  void DownloadTheDelivery(testenv::ProgramRun& run, const fs::path& target, bool accelerated) {
    MakeDelivery();
    StartPeer({kMessageId}, json::array(), accelerated);
    QuitAfterComplete();
    ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                          {Url(std::string("&receiveid=") + kReceiveId)}, Script({target})));
    ASSERT_EQ(run.Wait(kRunMs), 0) << Log();
  }

  testenv::ProgramTree tree_;
  bool wholeMessages_ = false;
  fs::path delivery_;
  fs::path stored_;
  peer_harness::PeerProcess peer_;
  fs::path log_;
};

TEST_F(TransferProgramTest, ANestedDeliveryDownloadsWholeAndTheProgramEndsByItself) {
  const fs::path target = testenv::MakeDir("target");
  testenv::ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(DownloadTheDelivery(run, target, false));

  EXPECT_EQ(engine_harness::CompareTrees(delivery_, target / kMessageId), "");
  const auto ends = Exchange("EndDownload");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(BodyText(ends[0], "messageId"), kMessageId);
  EXPECT_EQ(ends[0]["note"].value("signature", ""), "ok");
  EXPECT_EQ(ends[0].value("status", 0), 200);
  EXPECT_FALSE(Transfer("ReceiveFileEntity").empty());
  for (const json& r : Transfer("ReceiveFileEntity")) EXPECT_EQ(r.value("status", 0), 200);

  const auto folders = run.Events("folder");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].value("answer", json()), target.string());
  bool finished = false;
  for (const json& b : run.Events("balloon")) {
    finished = finished || b.value("text", "") == "Download Finished.";
  }
  EXPECT_TRUE(finished);
  const std::string log = Log();
  EXPECT_EQ(log.find(kSessionValue), std::string::npos);
  EXPECT_EQ(log.find("Signal 15"), std::string::npos);
  EXPECT_NE(log.find("Exit Tessaro QOX"), std::string::npos);
}

// An exchange server that never finishes its reply to the end command (a
// byte now and then, so that no idle time-out ends the request): the
// program waits for it no longer than twice the largest exchange time-out
// of the start URL, then ends by itself and logs the row.
TEST_F(TransferProgramTest, AnEndReplyThatNeverEndsIsWaitedForAtMostABound) {
  endReplies_["EndDownload"] = json::array({{{"trickleMs", 1000}, {"padTo", 4096}}});
  engine_harness::WritePatternFile(delivery_ / "a.bin", 2000, 1);
  StartPeer({kMessageId});
  QuitAfterComplete();
  const fs::path target = testenv::MakeDir("target");
  testenv::ProgramRun run;
  // The largest exchange time-out is 8 s: the reply is waited for 16 s.
  ASSERT_TRUE(
      run.Start(tree_, testenv::BinDir() / "TessaroQox",
                {Url(std::string("&receiveid=") + kReceiveId + "&ctimeo=8&stimeo=3&rtimeo=8")},
                Script({target})));
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();

  EXPECT_EQ(engine_harness::CompareTrees(delivery_, target / kMessageId), "");
  EXPECT_EQ(Exchange("EndDownload").size(), 1u);
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("EndDownload got no reply within 16000 ms; the program ends "
                                 "without it (receiveId=") +
                     kReceiveId + ", messageId=" + kMessageId + ")."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Exit Tessaro QOX"), std::string::npos);
}

TEST_F(TransferProgramTest, AnAcceleratedDownloadGoesThroughTheLibrary) {
  const fs::path target = testenv::MakeDir("target");
  testenv::ProgramRun run;
  ASSERT_NO_FATAL_FAILURE(DownloadTheDelivery(run, target, true));

  EXPECT_EQ(engine_harness::CompareTrees(delivery_, target / kMessageId), "");
  // The library, loaded from the program's folder, opened its handles on
  // the session (the acceleration server takes only a live session's id);
  // no data went over the line protocol.
  const auto opens = peer_harness::NotedEntries(log_, "acceleration", "command", "OPEN");
  EXPECT_FALSE(opens.empty());
  for (const json& o : opens) EXPECT_FALSE(o["note"].contains("error")) << o.dump();
  EXPECT_TRUE(Transfer("ReceiveFileEntity").empty());
  EXPECT_EQ(Transfer("RequestReceiving").size(), 1u);
  EXPECT_EQ(Exchange("EndDownload").size(), 1u);
}

// The milliseconds of the day of a line of the program's log ("... hh:mm:ss.mmm
// ..."); -1 when no line holds `text`.
int64_t LoggedAt(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at) + 1;  // npos + 1 is 0
  int hours = 0, minutes = 0, seconds = 0, ms = 0;
  if (std::sscanf(log.c_str() + line, "%*d/%*d/%*d %d:%d:%d.%d", &hours, &minutes, &seconds, &ms) !=
      4) {
    return -1;
  }
  return ((int64_t{hours} * 60 + minutes) * 60 + seconds) * 1000 + ms;
}

// Quitting while the accelerated row's worker waits in the library's open
// (the acceleration server refuses every OPEN, and the start reply's set-up
// time-out is its default of 300 s): the program ends within a moment.
TEST_F(TransferProgramTest, QuittingDoesNotWaitForTheLibrarysOpen) {
  MakeDelivery();
  const json refused = {
      {"command", "OPEN"}, {"from", 1}, {"times", 100000}, {"kind", "status"}, {"value", 500}};
  StartPeer({kMessageId}, json::array(), true, {{"faults", {refused}}});
  const fs::path target = testenv::MakeDir("target");
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                        {Url(std::string("&receiveid=") + kReceiveId)}, Script({target})));
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        return peer_harness::NotedEntries(log_, "acceleration", "command", "OPEN").size() >= 2;
      },
      kRunMs))
      << Log();
  run.Signal(SIGTERM);
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();
  const std::string log = Log();
  const int64_t signalled = LoggedAt(log, "Signal 15 received; quitting.");
  const int64_t exited = LoggedAt(log, "Exit Tessaro QOX");
  ASSERT_GE(signalled, 0) << log;
  ASSERT_GE(exited, 0) << log;
  // The day may turn in between.
  EXPECT_LT((exited - signalled + 86400000) % 86400000, 3000) << log;
  EXPECT_TRUE(Transfer("ReceiveFileEntity").empty());
}

// The acceleration server shuts the session down after a few blocks (code
// 999, its acknowledgement held until the peer stops), and the user deletes
// the row while the library releases the handle: the row is collected, its
// end command goes out once, and the program ends by itself. Both ways.
// The Delete comes once the peer holds the acknowledgement, for which the
// release waits. A download's session is shut down only once the program
// reads the file (the blocks after the fourth, by their place in the
// stream, are held until then): earlier, the library's find call could
// meet the shutdown and let the handle go by itself, with nothing left to
// release.
class DeleteAfterShutdownTest : public TransferProgramTest,
                                public ::testing::WithParamInterface<bool> {
 protected:
  // Whether the peer holds an acknowledgement of its shutdown.
  bool AckHeld() const {
    for (const json& e : peer_harness::NotedEntries(log_, "acceleration", "command", "MSG")) {
      if (e["note"].value("ackHeld", false)) return true;
    }
    return false;
  }
};

TEST_P(DeleteAfterShutdownTest, TheRowIsCollectedAndTheProgramEndsByItself) {
  const bool upload = GetParam();
  engine_harness::WritePatternFile(delivery_ / "big.bin", 4 << 20, 1);
  accDivSize_ = 65536;
  json acceleration = {
      {"shutdown", {{"afterBlocks", 4}, {"code", 999}, {"text", "no more"}, {"holdAck", true}}}};
  const fs::path reading = testenv::MakeDir("gates") / "reading";
  if (!upload) {
    acceleration["shutdown"]["gate"] = reading.string();
    acceleration["faults"] = {{{"command", "READ"},
                               {"fromPosition", 4 * accDivSize_},
                               {"kind", "held"},
                               {"gate", reading.string()}}};
  }
  const fs::path target = testenv::MakeDir("target");
  std::string query;
  if (upload) {
    const fs::path file = delivery_ / "big.bin";
    ASSERT_TRUE(CkvRegisteredUploads::Add(platform::Utf8ToUtf16(kDeliveryId),
                                          {{platform::Utf8ToUtf16(file.string()), u'f'}}));
    StartPeer({}, json::array({File(file, "f", 4 << 20, 1)}), true, acceleration);
    query = std::string("&deliveryid=") + kDeliveryId;
  } else {
    StartPeer({kMessageId}, json::array(), true, acceleration);
    query = std::string("&receiveid=") + kReceiveId;
  }
  QuitAfterComplete();
  json script = json::array({{{"box", "ok"}}});
  if (!upload) script.push_back({{"folder", target.string()}});
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox", {Url(query)}, script.dump()));
  if (!upload) {
    ASSERT_TRUE(testenv::WaitUntil(
        [&] { return Log().find("Downloading a file in acceleration") != std::string::npos; },
        kRunMs))
        << Log();
    testenv::WriteFile(reading, "");
  }
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        return Log().find("TRANSFER FAILED (999, no more).") != std::string::npos && AckHeld();
      },
      kRunMs))
      << Log();
  // Ctrl+A, Delete, OK.
  run.Signal(SIGUSR1);
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();

  const std::string log = Log();
  EXPECT_EQ(Exchange(upload ? "EndUpload" : "EndDownload").size(), 1u);
  EXPECT_NE(log.find("Exit Tessaro QOX"), std::string::npos);
  // The release waits for the acknowledgement no longer than the engine's
  // offer: on a loaded machine it may be over, and the row failed, before
  // the Delete comes. The program still ends by itself.
  if (log.find(upload ? "UPLOAD ENTRY STATUS : CRITICAL" : "DOWNLOAD ENTRY STATUS : CRITICAL") !=
      std::string::npos)
    return;
  EXPECT_NE(
      log.find(upload ? "UPLOAD ENTRY STATUS : COLLECTION" : "DOWNLOAD ENTRY STATUS : COLLECTION"),
      std::string::npos)
      << log;
  // The question was asked and answered; no failure is told for the row.
  const auto boxes = run.Events("box");
  ASSERT_EQ(boxes.size(), 1u) << boxes.back().dump();
  EXPECT_EQ(boxes[0].value("answer", json()), "ok");
}

INSTANTIATE_TEST_SUITE_P(Ways, DeleteAfterShutdownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Upload" : "Download");
                         });

// Over the line protocol, and granted acceleration through the library.
class RegisteredUploadTest : public TransferProgramTest,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(RegisteredUploadTest, ARegisteredFileAndFolderUploadWhole) {
  const bool accelerated = GetParam();
  const fs::path outbox = testenv::MakeDir("outbox");
  const fs::path file = outbox / "提案書.txt";
  engine_harness::WritePatternFile(file, 3000, 5);
  engine_harness::WritePatternFile(outbox / "docs" / "a.txt", 10, 6);
  engine_harness::WritePatternFile(outbox / "docs" / "sub" / "b.bin", 200000, 7);
  engine_harness::WritePatternFile(outbox / "docs" / "sub" / "empty.txt", 0, 8);
  ASSERT_TRUE(
      CkvRegisteredUploads::Add(platform::Utf8ToUtf16(kDeliveryId),
                                {{platform::Utf8ToUtf16(file.string()), u'f'},
                                 {platform::Utf8ToUtf16((outbox / "docs").string()), u'd'}}));
  StartPeer({}, json::array({File(file, "f", 3000, 1), File(outbox / "docs", "d", 200010, 3)}),
            accelerated);
  QuitAfterComplete();
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                        {Url(std::string("&deliveryid=") + kDeliveryId)}));
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();

  EXPECT_EQ(testenv::ReadFile(stored_ / "提案書.txt"), testenv::ReadFile(file));
  EXPECT_EQ(engine_harness::CompareTrees(outbox / "docs", stored_ / "docs"), "");
  EXPECT_EQ(Exchange("StartUpload").size(), 1u);
  const auto ends = Exchange("EndUpload");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(BodyText(ends[0], "deliveryId"), kDeliveryId);
  EXPECT_EQ(ends[0]["note"].value("signature", ""), "ok");
  for (const json& r : Transfer("SendFileEntity")) {
    EXPECT_TRUE(r["note"].value("crcOk", false)) << r.dump();
  }
  if (accelerated) {
    // The file and the folder went on the library's handle in one pass,
    // none of their blocks refused, none over the line protocol.
    EXPECT_TRUE(Transfer("SendFileEntity").empty());
    EXPECT_TRUE(Transfer("RequestResumeSending").empty());
    const auto writes = peer_harness::NotedEntries(log_, "acceleration", "command", "WRITE");
    EXPECT_FALSE(writes.empty());
    for (const json& w : writes) EXPECT_FALSE(w["note"].contains("error")) << w.value("path", "");
  } else {
    EXPECT_FALSE(Transfer("SendFileEntity").empty());
  }
  EXPECT_TRUE(run.Events("folder").empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, RegisteredUploadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Accelerated" : "LineProtocol");
                         });

// The quit-after-completion check made to run every 10 ms, so that it runs
// between a row's completion and the scheduler's next tick: the program
// must still tell the finish and send the end command and wait for its
// reply before it ends. Runs 20 times, uploads and downloads.
class QuitAfterCompletionTest : public TransferProgramTest,
                                public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(QuitAfterCompletionTest, TheEndCommandIsSentAndAnsweredBeforeTheProgramEnds) {
  const bool upload = std::get<0>(GetParam());
  const fs::path target = testenv::MakeDir("target");
  const fs::path file = testenv::MakeDir("outbox") / "note.txt";
  engine_harness::WritePatternFile(delivery_ / "a.bin", 20000, 1);
  engine_harness::WritePatternFile(file, 3000, 2);
  std::string query;
  if (upload) {
    ASSERT_TRUE(CkvRegisteredUploads::Add(platform::Utf8ToUtf16(kDeliveryId),
                                          {{platform::Utf8ToUtf16(file.string()), u'f'}}));
    StartPeer({}, json::array({File(file, "f", 3000, 1)}));
    query = std::string("&deliveryid=") + kDeliveryId;
  } else {
    // A whole message: its reply declares no size.
    wholeMessages_ = true;
    StartPeer({kMessageId});
    query = std::string("&receiveid=") + kReceiveId;
  }
  QuitAfterComplete();
  testenv::ProgramRun run;
  CheckEvery10Ms(run);
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox", {Url(query + "&loglevel=4")},
                        Script({target})));
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();

  const auto ends = Exchange(upload ? "EndUpload" : "EndDownload");
  ASSERT_EQ(ends.size(), 1u) << Log();
  EXPECT_EQ(ends[0].value("status", 0), 200);
  // Its reply was handled before the end.
  EXPECT_NE(Log().find("Resp received (req="), std::string::npos);
  std::vector<std::string> balloons;
  for (const json& b : run.Events("balloon")) balloons.push_back(b.value("text", ""));
  EXPECT_EQ(balloons, std::vector<std::string>{upload ? "Upload Finished." : "Download Finished."});
  // Nothing to tell: in particular no size warning for the whole message.
  EXPECT_TRUE(run.Events("box").empty()) << run.Events("box")[0].dump();
  if (upload) {
    EXPECT_EQ(testenv::ReadFile(stored_ / "note.txt"), testenv::ReadFile(file));
  } else {
    EXPECT_EQ(engine_harness::CompareTrees(delivery_, target / kMessageId), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, QuitAfterCompletionTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, 10)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
                           return std::string(std::get<0>(info.param) ? "Upload" : "Download") +
                                  std::to_string(std::get<1>(info.param));
                         });

// An upload that ends with a warning (one of its files was never
// registered for the delivery), with the check every 10 ms: the program
// shows the warning's box and ends by itself only after it was answered.
TEST_F(TransferProgramTest, TheWarningOfAnUploadIsShownBeforeTheProgramEndsByItself) {
  const fs::path outbox = testenv::MakeDir("outbox");
  const fs::path sent = outbox / "sent.txt";
  const fs::path unregistered = outbox / "unregistered.txt";
  engine_harness::WritePatternFile(sent, 3000, 1);
  engine_harness::WritePatternFile(unregistered, 10, 2);
  ASSERT_TRUE(CkvRegisteredUploads::Add(platform::Utf8ToUtf16(kDeliveryId),
                                        {{platform::Utf8ToUtf16(sent.string()), u'f'}}));
  StartPeer({}, json::array({File(sent, "f", 3000, 1), File(unregistered, "f", 10, 1)}));
  QuitAfterComplete();
  testenv::ProgramRun run;
  CheckEvery10Ms(run);
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                        {Url(std::string("&deliveryid=") + kDeliveryId)}));
  ASSERT_EQ(run.Wait(kRunMs), 0) << Log();

  EXPECT_EQ(testenv::ReadFile(stored_ / "sent.txt"), testenv::ReadFile(sent));
  EXPECT_FALSE(fs::exists(stored_ / "unregistered.txt"));
  EXPECT_EQ(Exchange("EndUpload").size(), 1u);
  const auto boxes = run.Events("box");
  ASSERT_EQ(boxes.size(), 1u) << Log();
  const std::string text = boxes[0].value("text", "");
  const std::string skipped = platform::Utf16ToUtf8(testenv::ResText("en", 1414));
  ASSERT_FALSE(skipped.empty());
  EXPECT_NE(text.find(skipped), std::string::npos) << text;
  EXPECT_NE(text.find(unregistered.string()), std::string::npos) << text;
  EXPECT_EQ(boxes[0].value("answer", json()), "ok");
  EXPECT_NE(Log().find("Exit Tessaro QOX"), std::string::npos);
}

TEST_F(TransferProgramTest, ASecondInstanceHandsItsDownloadToTheFirst) {
  MakeDelivery();
  StartPeer({kMessageId, kOtherMessageId});
  const fs::path first = testenv::MakeDir("first");
  const fs::path second = testenv::MakeDir("second");
  testenv::ProgramRun run;
  // The hand-over's HELLO forgets the remembered folder: the question comes
  // twice.
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                        {Url(std::string("&receiveid=") + kReceiveId)}, Script({first, second})));
  ASSERT_TRUE(testenv::WaitUntil([&] { return Exchange("EndDownload").size() == 1; }, kRunMs))
      << Log();

  testenv::ProgramRun other;
  ASSERT_TRUE(other.Start(tree_, testenv::BinDir() / "TessaroQox",
                          {Url(std::string("&receiveid=") + kOtherReceiveId)}));
  EXPECT_EQ(other.Wait(kRunMs), 0);
  // The first sends the second's request and downloads its message.
  EXPECT_TRUE(testenv::WaitUntil([&] { return Exchange("EndDownload").size() == 2; }, kRunMs));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kRunMs), 0);

  const auto starts = Exchange("StartDownload");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(BodyText(starts[1], "receiveId"), kOtherReceiveId);
  EXPECT_EQ(starts[1]["note"].value("signature", ""), "ok");
  const auto ends = Exchange("EndDownload");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(BodyText(ends[1], "messageId"), kOtherMessageId);
  EXPECT_EQ(engine_harness::CompareTrees(delivery_, first / kMessageId), "");
  EXPECT_EQ(engine_harness::CompareTrees(delivery_, second / kOtherMessageId), "");
  EXPECT_EQ(run.Events("folder").size(), 2u);
  // The second instance asked nothing and sent nothing itself.
  EXPECT_TRUE(other.Transcript().empty());
}

// Two second instances at once: the first hand-over holds the client's end
// while it waits for the running one's answer, which comes only once the
// request's start reply was handled (here it comes late; a folder question
// holds it the same way). The other keeps trying until the end is free,
// and both requests become rows that download.
TEST_F(TransferProgramTest, TwoHandOversAtOnceBothBecomeRows) {
  MakeDelivery();
  startDownloadDelayMs_[1] = 6000;
  StartPeer({kMessageId, kOtherMessageId, kThirdMessageId});
  const fs::path first = testenv::MakeDir("first");
  const fs::path second = testenv::MakeDir("second");
  const fs::path third = testenv::MakeDir("third");
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                        {Url(std::string("&receiveid=") + kReceiveId)},
                        Script({first, second, third})));
  ASSERT_TRUE(testenv::WaitUntil([&] { return Exchange("EndDownload").size() == 1; }, kRunMs))
      << Log();

  testenv::ProgramRun handOver;
  ASSERT_TRUE(handOver.Start(tree_, testenv::BinDir() / "TessaroQox",
                             {Url(std::string("&receiveid=") + kOtherReceiveId)}));
  // Its request is starting: it holds the client's end until its answer.
  ASSERT_TRUE(testenv::WaitUntil([&] { return Exchange("StartDownload").size() == 2; }, kRunMs));
  testenv::ProgramRun other;
  ASSERT_TRUE(other.Start(tree_, testenv::BinDir() / "TessaroQox",
                          {Url(std::string("&receiveid=") + kThirdReceiveId)}));
  EXPECT_EQ(handOver.Wait(kRunMs), 0);
  EXPECT_EQ(other.Wait(kRunMs), 0);
  EXPECT_TRUE(testenv::WaitUntil([&] { return Exchange("EndDownload").size() == 3; }, kRunMs))
      << Log();
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kRunMs), 0);

  std::vector<std::string> started;
  for (const json& e : Exchange("StartDownload")) started.push_back(BodyText(e, "receiveId"));
  EXPECT_EQ(started, (std::vector<std::string>{kReceiveId, kOtherReceiveId, kThirdReceiveId}));
  EXPECT_EQ(engine_harness::CompareTrees(delivery_, second / kOtherMessageId), "");
  EXPECT_EQ(engine_harness::CompareTrees(delivery_, third / kThirdMessageId), "");
  // Neither second instance had anything to tell.
  EXPECT_TRUE(handOver.Transcript().empty());
  EXPECT_TRUE(other.Transcript().empty());
}

TEST_F(TransferProgramTest, ADeliveryListedAlreadyIsNotStartedTwice) {
  const fs::path outbox = testenv::MakeDir("outbox");
  const fs::path file = outbox / "a.txt";
  engine_harness::WritePatternFile(file, 100, 9);
  ASSERT_TRUE(CkvRegisteredUploads::Add(platform::Utf8ToUtf16(kDeliveryId),
                                        {{platform::Utf8ToUtf16(file.string()), u'f'}}));
  StartPeer({}, json::array({File(file, "f", 100, 1)}));
  testenv::ProgramRun run;
  ASSERT_TRUE(run.Start(tree_, testenv::BinDir() / "TessaroQox",
                        {Url(std::string("&deliveryid=") + kDeliveryId)}));
  // The upload is done and its line stays listed.
  ASSERT_TRUE(testenv::WaitUntil([&] { return Exchange("EndUpload").size() == 1; }, kRunMs))
      << Log();

  testenv::ProgramRun other;
  ASSERT_TRUE(other.Start(tree_, testenv::BinDir() / "TessaroQox",
                          {Url(std::string("&deliveryid=") + kDeliveryId)}));
  EXPECT_EQ(other.Wait(kRunMs), 0);
  // The first names the delivery as listed (1055).
  EXPECT_TRUE(testenv::WaitUntil(
      [&] {
        for (const json& b : run.Events("box")) {
          if (b.value("text", "") == "This upload is already running.") return true;
        }
        return false;
      },
      kRunMs));
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(kRunMs), 0);
  EXPECT_EQ(Exchange("StartUpload").size(), 1u);
}

}  // namespace
