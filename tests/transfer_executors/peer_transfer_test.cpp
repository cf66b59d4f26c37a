// End to end: the executors over the platform's HTTP layer against the test
// peer's transfer role, driven the way the transfer engine drives them.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/kvLog.h"
#include "platform/text.h"
#include "testing/peer/harness/peer_process.h"
#include "tests/support/test_env.h"
#include "tests/transfer_executors/executor_fixture.h"
#include "transfer/executors/CTessaroRequestResumeSendingExecutor.h"
#include "transfer/executors/KelvaneFileSystemEntry.h"
#include "transfer/executors/KelvaneNotifyReceivingResultExecutor.h"
#include "transfer/executors/KelvaneReceiveFileEntityExecutor.h"
#include "transfer/executors/KelvaneRequestReceivingExecutor.h"
#include "transfer/executors/KelvaneRequestSendingExecutor.h"
#include "transfer/executors/KelvaneSendExecutor.h"
#include "transfer/executors/KelvaneSendFileEntityExecutor.h"

namespace fs = std::filesystem;

namespace {

// Deterministic filler: each byte is the top 8 bits of a 32-bit state advanced once per byte with
// wrapping unsigned arithmetic. The same length and seed give the same bytes every time, so a test
// can compare a received file with a kept copy.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// Every file and folder below root, relative, with the file contents.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Folders map to "<dir>", so empty folders take part in a comparison and a file cannot stand in
  // for a folder of the same name. Two snapshots are equal only when both trees have the same
  // relative paths and the same bytes. The iterator throws if root does not exist.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : testenv::ReadFile(e.path());
  }
  return out;
}

// Bounds connect, send and receive on each step against the peer, and is the Downloader's default
// receive time-out; tests lower the receive time-out where they want a stall to fail fast.
constexpr int kPeerTimeoutSec = 60;

// Accumulates over the steps of a test through the fixture's counts_. keyRotations counts
// key-error results, and retries counts every network-class result, including the last one of an
// exhausted step.
struct StepCounts {
  int keyRotations = 0;
  int retries = 0;
};

// The engine's retry: network-class results run the step again, a key
// rotation hands the new key to the argument and repeats at once.
TransferResultCode RunStep(KelvaneAbstractExecutor& executor, CTessaroExecutorArgument& arg,
                           std::u16string* key, StepCounts* counts) {
  TransferResultCode rc = RESULT_NETWORK_ERROR;
  // At most four attempts, key rotations included. A key error followed by RESULT_OK uses two
  // attempts and leaves keyRotations at 1; four network-class results in a row return the fourth
  // and raise retries by 4.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Each attempt gets a fresh Init and a Dispose after it; an Init failure returns at once
    // without touching the counts.
    if (executor.Init(&arg) != 0) return RESULT_EXECUTOR_INIT_FAILED;
    rc = executor.Attempt();
    executor.Dispose();
    // The new key is read after Dispose and whatever the result, so a rotation reported together
    // with RESULT_OK also reaches the caller's string and the argument. With key null, any new key
    // is ignored.
    if (key && executor.GetNewTransferKey()) {
      *key = executor.GetNewTransferKey();
      arg.UpdateTransferKey(key->c_str());
    }
    // A key error repeats at once without counting as a retry; the next attempt uses a rotated key
    // only if the executor handed one back above.
    if (rc == RESULT_TRANSFER_KEY_ERROR) {
      ++counts->keyRotations;
      continue;
    }
    // RESULT_OK and every other non-network result end the step at the first attempt that yields
    // it.
    if (!IsNetworkClassResult(rc)) return rc;
    ++counts->retries;
  }
  return rc;
}

// Each test writes a scenario for a real peer process, points executor arguments at its URL and
// runs steps through RunStep, so counts_ covers the whole test.
class PeerTransferTest : public ::testing::Test {
 protected:
  // The program log at its most detailed level; the secrets of the session
  // must not appear in it (the test support scans it at the end).
  void SetUp() override {
    // The log is made current before any step runs, so the executors' debug output lands where the
    // registered secrets are looked for.
    log_file_ = std::make_unique<CkvLog>(testenv::LogFolder().u16string());
    log_file_->SetLevel(CkvLog::kDebug);
    CkvLog::SetCurrent(log_file_.get());
    testenv::RegisterSecret("Pex session cookie value", std::string_view("e2e-cookie"));
  }

  void TearDown() override {
    // The peer is stopped first, and the current log is cleared before the log object is
    // destroyed, so the current-log pointer never refers to a freed object.
    if (peer_) peer_->Stop();
    CkvLog::SetCurrent(nullptr);
    log_file_.reset();
  }

  // A transfer session's id and key are secrets of the log.
  static void RegisterSession(const std::u16string& sid, const std::u16string& key) {
    testenv::RegisterSecret("FileTransfer-SessionID", sid);
    testenv::RegisterSecret("FileTransfer-Key", key);
  }

  // The peer demands the session cookie on every request unless told not
  // to (a step run alone, without the request that sets the cookie).
  void StartPeer(nlohmann::json transfer, bool requireCookie = true) {
    // Tests that loop over cases call this once per case; each call writes a scenario and request
    // log, and the old peer is stopped before the new one replaces it.
    fs::path dir = testenv::MakeDir("peer");
    scenario_ = dir / "scenario.json";
    log_ = dir / "requests.jsonl";
    // The cookie name is the one kPexCookie carries, so steps that pass kPexCookie as their
    // session pass the peer's check.
    if (requireCookie) transfer["cookie"] = "PexSession";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the peer reads the scenario.
    std::ofstream(scenario_) << nlohmann::json{{"transfer", transfer}}.dump();
    if (peer_) peer_->Stop();
    peer_ = std::make_unique<peer_harness::PeerProcess>();
    // Port 0 leaves the choice of port to the peer; the URL below is built from the port it
    // reports. --max-seconds bounds how long a leftover peer can live.
    ASSERT_TRUE(peer_->Start({"--roles", "transfer", "--port", "0", "--scenario",
                              scenario_.string(), "--log", log_.string(), "--max-seconds", "120"}))
        << peer_->error();
    url_ = platform::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(peer_->port()) + "/transfer");
  }

  // A step on the peer over the system's HTTP layer, with the given
  // session. The time-outs only bound a hang: a sanitizer build on a busy
  // machine may take seconds to answer.
  CTessaroExecutorCommon OnPeer(const char16_t* sessionId) const {
    // The result holds pointers into url_ and into the caller's session string, so it must not
    // outlive either; a later StartPeer that reassigns url_ leaves it dangling. Request steps pass
    // the cookie as sessionId, later steps the session id.
    return {.url = url_.c_str(),
            .agent = kAgent,
            .connectTimeout = kPeerTimeoutSec,
            .sendTimeout = kPeerTimeoutSec,
            .receiveTimeout = kPeerTimeoutSec,
            .sessionId = sessionId};
  }
  CTessaroRequestArgumentValues Values() {
    CTessaroRequestArgumentValues v;
    v.retryCount = 3;
    return v;
  }

  // All steps share counts_, so a test's expectations on rotations and retries cover every step it
  // ran.
  TransferResultCode Step(KelvaneAbstractExecutor& executor, CTessaroExecutorArgument& arg,
                          std::u16string* key = nullptr) {
    return RunStep(executor, arg, key, &counts_);
  }

  std::unique_ptr<peer_harness::PeerProcess> peer_;
  fs::path scenario_, log_;
  std::u16string url_;
  StepCounts counts_;
  std::unique_ptr<CkvLog> log_file_;
};

// Passed as the sessionId of request steps; its value is the secret registered in SetUp, and its
// name matches the cookie StartPeer makes the peer demand.
constexpr const char16_t* kPexCookie = u"PexSession=e2e-cookie";

// The scenario asks the peer to answer a SendFileEntity request with a key rotation after skipping
// one; RunStep must absorb it, and it must be counted once.
TEST_F(PeerTransferTest, UploadWithKeyRotation) {
  fs::path up = testenv::MakeDir("uploaded");
  fs::path src = testenv::MakeDir("source");
  const std::string seventy = Bytes(70000, 1);
  testenv::WriteFile(src / "seventy.bin", seventy);
  // A zero-length file, plus a folder holding a file and an empty subfolder, are the cases a block
  // loop could drop; the final snapshot comparison checks all of them.
  testenv::WriteFile(src / "zero.bin", "");
  testenv::WriteFile(src / "dir" / "inner.txt", "inner");
  fs::create_directories(src / "dir" / "empty");
  StartPeer({{"uploadDir", up.string()},
             {"faults", {{{"method", "SendFileEntity"}, {"kind", "keyRotation"}, {"skip", 1}}}}});

  // Entries are numbered by their place in v.entries, 1 to 3, which is the entry field of the
  // pieces below.
  KelvaneFileSystemEntry e1, e2, e3;
  e1.SetName(u"seventy.bin");
  e1.SetSize(70000);
  e2.SetName(u"zero.bin");
  e3.SetName(u"dir");
  e3.SetFolder(1);
  auto v = Values();
  v.entries = {&e1, &e2, &e3};
  CTessaroRequestSendingArgument request(OnPeer(kPexCookie), v);
  request.to = u"to";
  request.subject = u"subject";
  request.body = u"body";
  KelvaneRequestSendingExecutor sending;
  // Every later step needs the session id and key, so the test stops here if the session did not
  // open.
  ASSERT_EQ(Step(sending, request), RESULT_OK);
  std::u16string sid = *sending.GetSession().sessionId;
  // key is a copy that RunStep overwrites when the peer rotates it. The session's own key stays
  // the one it opened with, which the expected header below uses.
  std::u16string key = *sending.GetSession().transferKey;
  RegisterSession(sid, key);

  struct Piece {
    int entry;
    const char16_t* relative;
    bool folder;
    fs::path file;
    int64_t length;
  };
  // Four pieces for three entries: the folder entry sends its empty subfolder as a create-folder
  // item with no file, and its file as a second item.
  const Piece pieces[] = {
      {1, u"seventy.bin", false, src / "seventy.bin", 70000},
      {2, u"zero.bin", false, src / "zero.bin", 0},
      // The items of a folder entry go by their paths inside it.
      {3, u"/empty", true, {}, 0},
      {3, u"/inner.txt", false, src / "dir" / "inner.txt", 5},
  };
  for (const Piece& p : pieces) {
    SCOPED_TRACE(U8(p.relative));
    int fd = p.folder ? -1 : open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
    CTessaroExecutorCommon common = OnPeer(sid.c_str());
    // Each piece rebuilds its argument from the current key, so after a rotation the following
    // pieces start with the new key instead of spending an attempt on the old one.
    common.transferKey = key.c_str();
    CTessaroSendFileEntityArgument arg(common);
    arg.fileEntryNumber = p.entry;
    arg.createFolder = p.folder;
    arg.relativePath = p.relative;
    arg.fileLength = p.length;
    // The whole file goes in one block; the lengths here fit an int.
    arg.transferSize = int(p.length);
    arg.fileHandle = fd;
    KelvaneSendFileEntityExecutor executor;
    // EXPECT rather than ASSERT, so the handle is closed even when the step fails.
    EXPECT_EQ(Step(executor, arg, &key), RESULT_OK);
    if (fd >= 0) close(fd);
  }
  EXPECT_EQ(counts_.keyRotations, 1);
  // Send commits the upload; only after it is the upload folder compared with the source.
  CTessaroSendArgument commit(OnPeer(sid.c_str()));
  KelvaneSendExecutor send;
  EXPECT_EQ(Step(send, commit), RESULT_OK);

  EXPECT_EQ(Snapshot(up), Snapshot(src));

  // The 70000-byte block: header, block and the 28-byte trailer, the CRC
  // being zlib's.
  auto entry = peer_harness::WaitForLogEntry(log_, [](const nlohmann::json& e) {
    return e.contains("note") && e["note"].value("method", "") == "SendFileEntity" &&
           e["note"].value("target", "") == "seventy.bin";
  });
  ASSERT_FALSE(entry.is_null());
  // Content-Length is the header bytes plus 70000 data bytes plus 28 trailer bytes. The header
  // uses the session's first key and the base64 of the path, so the check fails if either differed
  // on the wire.
  std::string header =
      "Version:1.0.0\r\nMethod:SendFileEntity\r\nFileTransfer-SessionID:" + U8(sid) +
      "\r\nFileTransfer-Key:" + U8(*sending.GetSession().transferKey) +
      "\r\nFileEntry-Number:1\r\nCreate-Folder:0\r\nFile-Relative-Path:" + B64("seventy.bin") +
      "\r\nFile-Length:70000\r\nFile-Offset:0\r\nTransfer-Size:70000\r\n";
  EXPECT_EQ(peer_harness::LoggedHeader(entry, "Content-Length"),
            std::to_string(header.size() + 70000 + 28));
  EXPECT_TRUE(entry["note"].value("crcOk", false));
  // Every request the peer logged, the commit included, must carry the cookie, not only the one
  // that opened the session.
  for (const auto& e : peer_harness::ReadLog(log_)) {
    EXPECT_NE(peer_harness::LoggedHeader(e, "Cookie").find("PexSession=e2e-cookie"),
              std::string::npos);
  }
}

// Receives every entry of a download the way the downloader does: items
// n.1, n.2 ... of a folder until the end of the folder, blocks of a file
// until its end.
class Downloader {
 public:
  // The key is owned and updated in place by RunStep, so a rotation during one entry carries into
  // the next Entry call; the save folder is converted to UTF-16 once.
  Downloader(StepCounts* counts, const std::u16string& url, const std::u16string& sid,
             std::u16string key, const fs::path& save)
      : counts_(counts),
        url_(url),
        sid_(sid),
        key_(std::move(key)),
        save_(platform::Utf8ToUtf16(save.string())) {}

  // dataPath: the local place of the entry below the save folder (the
  // engine's relative folder), or null for the server's names.
  std::vector<TransferResultCode> Entry(int n, int maximum, const char16_t* dataPath = nullptr) {
    // One result per block, in the order the steps ran, stopping at the first non-OK result; a
    // file whose second block keeps failing gives {RESULT_OK, RESULT_NETWORK_ERROR}.
    std::vector<TransferResultCode> results;
    // One executor serves every item and block, so its getters below describe only the step just
    // run.
    KelvaneReceiveFileEntityExecutor executor;
    // m counts items inside a folder entry; a plain file ends this loop after its first item
    // because its reply carries no number in folder.
    for (int m = 1;; ++m) {
      int fd = -1;
      std::optional<std::u16string> path;
      bool endOfFolder = true;
      for (int64_t offset = 0;;) {
        CTessaroReceiveFileEntityArgument arg({.url = url_.c_str(),
                                               .agent = kAgent,
                                               .connectTimeout = kPeerTimeoutSec,
                                               .sendTimeout = kPeerTimeoutSec,
                                               .receiveTimeout = receiveTimeout,
                                               .sessionId = sid_.c_str(),
                                               .transferKey = key_.c_str()});
        // A new entry is signalled only while no file is open, that is on the first block of each
        // item; later blocks go to the handle and path the executor handed back.
        arg.newEntry = fd < 0 ? 1 : 0;
        arg.relativeFolder = dataPath;
        arg.entryNumber = n;
        arg.entryNumberInFolder = m;
        // The offset is the sum of the block sizes received so far; 5 MiB at a 1 MiB maximum asks
        // at 0, 1 MiB and so on up to 4 MiB.
        arg.fileOffset = offset;
        arg.maximumTransferSize = maximum;
        arg.saveFolder = save_.c_str();
        arg.fileHandle = fd;
        arg.filePath = path;
        // The executor may open the file on the first block; its handle and path come back through
        // the argument and are kept for the next block and for closing at the end of the item.
        TransferResultCode rc = RunStep(executor, arg, &key_, counts_);
        fd = arg.fileHandle;
        path = arg.filePath;
        if (path) lastFile = fs::path(platform::Utf16ToUtf8(*path));
        results.push_back(rc);
        // A failure that outlasted RunStep's retries ends this item and, through the check after
        // the block loop, the whole entry.
        if (rc != RESULT_OK) break;
        offset += executor.GetBlockSize();
        // A negative number in folder marks an entry that is not a folder, which ends the item
        // loop as the end of a folder does.
        endOfFolder = executor.GetNumberInFolder() < 0 || executor.IsEndOfFolder();
        if (executor.IsEndOfFile()) break;
      }
      if (fd >= 0) close(fd);
      if (results.back() != RESULT_OK || endOfFolder) break;
    }
    return results;
  }

  // Public so a test can shorten it before calling Entry; every argument built in Entry takes it.
  int receiveTimeout = kPeerTimeoutSec;
  fs::path lastFile;  // the local file of the last block received

 private:
  StepCounts* counts_;
  std::u16string url_, sid_, key_, save_;
};

class PeerDownloadTest : public PeerTransferTest {
 protected:
  // Opens the download session; the entries come from the peer's folder.
  void Open(int expectedEntries) {
    auto v = Values();
    // The message id given here is the one the notify step reports on afterwards.
    CTessaroRequestReceivingArgument request(OnPeer(kPexCookie), v, u"message-1");
    KelvaneRequestReceivingExecutor receiving;
    ASSERT_EQ(Step(receiving, request), RESULT_OK);
    ASSERT_EQ(receiving.GetSession().numberOfEntries, expectedEntries);
    sid_ = *receiving.GetSession().sessionId;
    key_ = *receiving.GetSession().transferKey;
    RegisterSession(sid_, key_);
  }
  std::u16string sid_, key_;
};

// The scenario injects one wrong CRC into a ReceiveFileEntity reply; it must cost exactly one
// retry and leave the saved tree identical, empty file and empty folders included.
TEST_F(PeerDownloadTest, TreeArrivesByteIdenticalAfterACrcRetry) {
  fs::path down = testenv::MakeDir("served");
  testenv::WriteFile(down / "big.bin", Bytes(5 * 1024 * 1024, 7));
  testenv::WriteFile(down / "empty.bin", "");
  testenv::WriteFile(down / "tree" / "a" / "b" / "deep.txt", Bytes(3000, 3));
  fs::create_directories(down / "tree" / "a" / "hollow");
  testenv::WriteFile(down / "tree" / "z.txt", "z");
  StartPeer({{"downloadDir", down.string()},
             {"faults", {{{"method", "ReceiveFileEntity"}, {"kind", "wrongCrc"}, {"skip", 2}}}}});
  Open(3);
  fs::path save = testenv::MakeDir("save");
  Downloader downloader(&counts_, url_, sid_, key_, save);
  for (int n = 1; n <= 3; ++n) {
    // A 1 MiB maximum splits big.bin into five blocks.
    for (TransferResultCode rc : downloader.Entry(n, 1024 * 1024)) EXPECT_EQ(rc, RESULT_OK) << n;
  }
  EXPECT_EQ(counts_.retries, 1);  // the wrong CRC
  EXPECT_EQ(Snapshot(save), Snapshot(down));

  // The receiving result 0 goes to the peer, whose log must show it as the string "0".
  CTessaroNotifyReceivingResultArgument notify(OnPeer(sid_.c_str()));
  notify.messageId = u"message-1";
  notify.receivingResult = 0;
  KelvaneNotifyReceivingResultExecutor notifier;
  EXPECT_EQ(Step(notifier, notify), RESULT_OK);
  auto entry = peer_harness::WaitForLogEntry(log_, [](const nlohmann::json& e) {
    return e.contains("note") && e["note"].value("method", "") == "NotifyReceivingResult";
  });
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["note"].value("receivingResult", ""), "0");
}

// A data path names the place of an entry below the save folder: it is a
// relative path, joined part by part (one leading separator included), and
// only ".." and the like are refused.
TEST_F(PeerDownloadTest, DataPathsAreJoinedPartByPart) {
  fs::path down = testenv::MakeDir("served");
  const std::string top = Bytes(100000, 5);
  testenv::WriteFile(down / "a-top.bin", top);
  testenv::WriteFile(down / "b-tree" / "a" / "deep.txt", Bytes(3000, 3));
  fs::create_directories(down / "b-tree" / "hollow");
  testenv::WriteFile(down / "b-tree" / "z.txt", "z");
  testenv::WriteFile(down / "c-other.bin", "other");
  StartPeer({{"downloadDir", down.string()}});
  Open(3);
  fs::path save = testenv::MakeDir("save");
  Downloader downloader(&counts_, url_, sid_, key_, save);
  struct Case {
    int entry;
    const char16_t* dataPath;
    TransferResultCode result;
  };
  // The backslash in the second path acts as a separator too, so the tree lands in lead/x; the
  // third path climbs out of the save folder and is refused.
  const Case cases[] = {
      {1, u"deep/inner", RESULT_OK},
      {2, u"/lead\\x", RESULT_OK},
      {3, u"../escape", RESULT_PATH_TOO_LONG},
  };
  // One Downloader is reused, so the session key carries from case to case.
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.dataPath));
    for (TransferResultCode rc : downloader.Entry(c.entry, 65536, c.dataPath))
      EXPECT_EQ(rc, c.result);
  }
  // The file entry is stored under the data path itself, not under its served name.
  EXPECT_EQ(testenv::ReadFile(save / "deep" / "inner"), top);
  EXPECT_EQ(Snapshot(save / "lead" / "x"), Snapshot(down / "b-tree"));
  // Nothing of the refused entry may exist below the save folder, neither under its name nor
  // through a ".." part.
  std::set<std::string> all;
  for (auto& e : fs::recursive_directory_iterator(save)) all.insert(fs::relative(e, save).string());
  EXPECT_EQ(all.count("escape"), 0u);
  for (const std::string& p : all) EXPECT_EQ(p.find(".."), std::string::npos) << p;
}

// A block that fails its check (damaged bytes, a wrong or missing CRC, a
// reply that stalls mid-block) is retried; once the retries are used up the
// partial file holds the verified blocks before it and nothing of the
// failed one.
TEST_F(PeerDownloadTest, AFailedBlockNeverLeavesUnverifiedBytes) {
  struct Case {
    const char* kind;
    int receiveTimeout;
  };
  // The stall case gets a 1-second receive time-out, so the stalled reply fails the read quickly
  // instead of after the default.
  const Case cases[] = {{"damagedBlock", kPeerTimeoutSec},
                        {"wrongCrc", kPeerTimeoutSec},
                        {"missingTrailer", kPeerTimeoutSec},
                        {"stallMidBody", 1}};
  // Three blocks of 65536 bytes. The fault spares the first reply, then damages enough later
  // replies to outlast RunStep's four attempts, so the second block fails and the third is never
  // asked for.
  const std::string data = Bytes(3 * 65536, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::path down = testenv::MakeDir("served");
    testenv::WriteFile(down / "big.bin", data);
    StartPeer(
        {{"downloadDir", down.string()},
         {"faults",
          {{{"method", "ReceiveFileEntity"}, {"kind", c.kind}, {"skip", 1}, {"times", 10}}}}});
    Open(1);
    fs::path save = testenv::MakeDir("save");
    Downloader downloader(&counts_, url_, sid_, key_, save);
    downloader.receiveTimeout = c.receiveTimeout;
    const std::vector<TransferResultCode> results = downloader.Entry(1, 65536);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], RESULT_OK);
    EXPECT_EQ(results[1], RESULT_NETWORK_ERROR);
    // The path handed back on the first block stays recorded after the failure.
    EXPECT_EQ(downloader.lastFile, save / "big.bin");
    // Exactly the first block's bytes: nothing of the failed second block reached the file.
    EXPECT_EQ(testenv::ReadFile(save / "big.bin"), data.substr(0, 65536));
  }
}

// What a server can make the client read is bounded: a reply line over
// 64 KiB, or a trailer without end, fails the step as a protocol error (not
// retried), and the partial file keeps no unverified bytes.
TEST_F(PeerDownloadTest, OverlongLinesAndEndlessTrailersFailAsProtocolErrors) {
  struct Case {
    const char* what;
    nlohmann::json fault;
    TransferResultCode result;
  };
  // The 60000-byte line stays under the 64 KiB bound and must pass; 70000 bytes is over it.
  const Case cases[] = {
      {"a long line within the bound", {{"kind", "longLine"}, {"lineBytes", 60000}}, RESULT_OK},
      {"a line over 64 KiB", {{"kind", "longLine"}, {"lineBytes", 70000}}, RESULT_PROTOCOL_ERROR},
      {"endless trailer lines", {{"kind", "endlessTrailer"}}, RESULT_PROTOCOL_ERROR},
  };
  // 5000 bytes fit in one block of at most 65536, so one step covers the file.
  const std::string data = Bytes(5000, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path down = testenv::MakeDir("served");
    testenv::WriteFile(down / "f.bin", data);
    nlohmann::json fault = c.fault;
    fault["method"] = "ReceiveFileEntity";
    fault["times"] = 10;
    StartPeer({{"downloadDir", down.string()}, {"faults", {fault}}});
    Open(1);
    fs::path save = testenv::MakeDir("save");
    Downloader downloader(&counts_, url_, sid_, key_, save);
    // Finishing under 60 seconds shows the step neither retried nor sat out the 60-second receive
    // time-out waiting for the endless trailer.
    const auto before = std::chrono::steady_clock::now();
    const std::vector<TransferResultCode> results = downloader.Entry(1, 65536);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    // A single result means the protocol error was not retried.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.result);
    EXPECT_EQ(testenv::ReadFile(save / "f.bin"), c.result == RESULT_OK ? data : "");
  }
}

TEST_F(PeerDownloadTest, HostileNamesAreRefusedAndNothingLeavesTheSaveFolder) {
  fs::path down = testenv::MakeDir("served");
  for (int i = 1; i <= 5; ++i) testenv::WriteFile(down / ('f' + std::to_string(i)), "data");
  testenv::WriteFile(down / "g" / "inner.txt", "data");
  nlohmann::json faults = nlohmann::json::array();
  // A parent reference, an absolute path, a drive-letter path, a name holding a separator and ".."
  // itself, one per file entry through rising skip counts.
  const char* names[] = {"../x", "/abs", "C:\\x", "a/b", ".."};
  for (int i = 0; i < 5; ++i) {
    faults.push_back(
        {{"method", "ReceiveFileEntity"}, {"kind", "name"}, {"skip", i}, {"fileName", names[i]}});
  }
  // The folder entry gets a harmless folder name but a relative path that climbs two levels, on
  // every reply.
  faults.push_back({{"method", "ReceiveFileEntity"},
                    {"kind", "name"},
                    {"skip", 5},
                    {"times", 10},
                    {"folderName", "ok"},
                    {"relativePath", "../../escape"}});
  StartPeer({{"downloadDir", down.string()}, {"faults", faults}});
  Open(6);
  // The save folder sits inside a folder of its own, so the check at the end can see anything
  // written beside it, not only inside it.
  fs::path root = testenv::MakeDir("hostile");
  fs::path save = root / "save";
  fs::create_directories(save);
  Downloader downloader(&counts_, url_, sid_, key_, save);
  for (int n = 1; n <= 6; ++n) {
    // Entry returns at least one result, so back() is valid; its last result must be the refusal.
    EXPECT_EQ(downloader.Entry(n, 65536).back(), RESULT_PATH_TOO_LONG) << n;
  }
  EXPECT_TRUE(fs::is_empty(save));
  std::set<std::string> all;
  // The only path below root may be save itself.
  for (auto& e : fs::recursive_directory_iterator(root)) all.insert(e.path().string());
  EXPECT_EQ(all, std::set<std::string>{save.string()});
}

// The peer runs without the cookie demand because RequestResumeSending is run alone, with a plain
// session id.
TEST_F(PeerTransferTest, ResumeQuestion) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    nlohmann::json section = {{"uploadDir", testenv::MakeDir("u").string()}};
    if (known) {
      // A length above 2^32 checks that the resume length is kept in 64 bits.
      section["resume"] = {{"entry", 2}, {"path", "dir/a.bin"}, {"length", 5000000000LL}};
    }
    StartPeer(section, false);
    CTessaroRequestResumeSendingArgument arg(OnPeer(u"S"));
    CTessaroRequestResumeSendingExecutor executor;
    ASSERT_EQ(Step(executor, arg), RESULT_OK);
    // With nothing to resume, the executor reports entry -1, length 0 and a null path.
    EXPECT_EQ(executor.GetResumeEntryNumber(), known ? 2 : -1);
    EXPECT_EQ(executor.GetResumeFileLength(), known ? 5000000000LL : 0);
    if (known) {
      ASSERT_NE(executor.GetResumeRelativePath(), nullptr);
      EXPECT_EQ(U8(executor.GetResumeRelativePath()), "dir/a.bin");
    } else {
      EXPECT_EQ(executor.GetResumeRelativePath(), nullptr);
    }
  }
}

// Each case makes RequestSending's reply fail one way. Attempt is called once, without RunStep, so
// a network-class result is seen as it is and never retried.
TEST_F(PeerTransferTest, ServerFaultsBecomeTheirResults) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    TransferResultCode expected;
  };
  const Case cases[] = {
      {"http 500", {{"kind", "http500"}}, RESULT_RESPONSE_TOO_SHORT},
      {"close mid-body", {{"kind", "closeMidBody"}}, RESULT_RESPONSE_TOO_SHORT},
      {"io error 101", {{"kind", "ifCode"}, {"code", 101}}, RESULT_NETWORK_ERROR},
      {"server error 999", {{"kind", "ifCode"}, {"code", 999}}, RESULT_PROTOCOL_ERROR},
      {"short error form", {{"kind", "shortError"}, {"code", 3}}, RESULT_PROTOCOL_ERROR},
      {"delay past the receive time-out",
       {{"kind", "delay"}, {"delayMs", 2500}},
       RESULT_NETWORK_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json fault = c.fault;
    fault["method"] = "RequestSending";
    StartPeer({{"uploadDir", testenv::MakeDir("u").string()}, {"faults", {fault}}});
    CTessaroExecutorCommon common = OnPeer(kPexCookie);
    // Only the delay case lowers the receive time-out, to 1 second, below the 2.5-second delay.
    if (c.fault.value("kind", "") == "delay") common.receiveTimeout = 1;
    CTessaroRequestSendingArgument request(common, Values());
    KelvaneRequestSendingExecutor sending;
    ASSERT_EQ(sending.Init(&request), 0);
    EXPECT_EQ(sending.Attempt(), c.expected);
  }
}

}  // namespace
