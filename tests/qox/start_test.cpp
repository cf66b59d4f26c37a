// The start replies of the main dialog against tessaro-peer: the command-
// line row's reply turns into listed rows that the real engine runs, or
// drops the row with a box.

#include <QApplication>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/transport/TransportFileList.h"
#include "testing/engine/engine_harness.h"
#include "testing/peer/harness/peer_process.h"
#include "tests/qox/qox_fixture.h"
#include "tests/support/test_env.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Dlg = CKelvaneQoxDlg;
using Lock = std::lock_guard<platform::CriticalSection>;

// A bound against hangs for a whole transfer on a loaded machine.
constexpr int kRunMs = 60000;

std::u16string U(const std::string& text) { return platform::Utf8ToUtf16(text); }
std::string N(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

class StartTest : public QoxWindowTest {
 protected:
  void SetUp() override {
    QoxWindowTest::SetUp();
    source_ = testenv::MakeDir("source");
    store_ = testenv::MakeDir("store");
    target_ = testenv::MakeDir("target");
  }

  void TearDown() override {
    QoxWindowTest::TearDown();
    if (started_) {
      EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
    }
  }

  // The peer plays the exchange and the transfer server; `exchange` adds to
  // its exchange section.
  void StartPeer(json exchange = json::object()) {
    const fs::path dir = testenv::MakeDir("peer");
    log_ = dir / "requests.jsonl";
    exchange["prefix"] = "/pex/";
    const json scenario = {
        {"exchange", exchange},
        {"transfer", {{"downloadDir", source_.string()}, {"uploadDir", store_.string()}}}};
    testenv::WriteFile(dir / "scenario.json", scenario.dump());
    ASSERT_TRUE(peer_.Start({"--roles", "exchange,transfer", "--port", "0", "--scenario",
                             (dir / "scenario.json").string(), "--log", log_.string(),
                             "--max-seconds", "300"}))
        << peer_.error();
    started_ = true;
  }

  std::u16string ServerUrl() const {
    return U("http://127.0.0.1:" + std::to_string(peer_.port()) + "/pex/");
  }

  // The dialog for a download (a receive id) or an upload (a delivery id)
  // on the peer, with its start reply's timer running.
  void OpenFor(int direction) {
    info_.serverurl = ServerUrl();
    if (direction == TRANSPORT_UPLOAD) {
      info_.receiveid.clear();
      info_.deliveryid = kDelivery;
    }
    Open(true);
    dlg_->timers().setTimer(Dlg::kTimerStartResponse, Dlg::kStartResponseMs);
  }

  // Runs the event loop until the command-line row's start was handled.
  bool AwaitStart() {
    return WaitFor([&] { return dlg_->m_pCmdLineEntry == nullptr; }, kRunMs);
  }

  std::vector<CTransportFileEntry*> Active() const {
    Lock lock(CTransportFileList::CriticalSection());
    return dlg_->list()->ActiveEntries();
  }

  // Runs the event loop until the rows are listed and finished, and the
  // peer has had `count` end commands, all answered.
  bool AwaitCompletion(const std::string& endCommand, size_t count = 1) {
    return WaitFor(
        [&] {
          return !Active().empty() && Logged(endCommand) >= count && dlg_->IsEverythingCompleted();
        },
        kRunMs);
  }

  size_t Logged(const std::string& command) const {
    size_t n = 0;
    for (const json& e : peer_harness::ReadLog(log_)) {
      n += e.contains("note") && e["note"].is_object() && e["note"].value("command", "") == command;
    }
    return n;
  }

  static constexpr char16_t kDelivery[] = u"DLV0001";

  peer_harness::PeerProcess peer_;
  bool started_ = false;
  fs::path log_;
  fs::path source_;
  fs::path store_;
  fs::path target_;
};

TEST_F(StartTest, ADownloadArrivesAndTheProgramEndsAfterCompletion) {
  qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  testenv::WriteFile(source_ / "tree/a.txt", "alpha");
  testenv::WriteFile(source_ / "tree/sub/b.bin", std::string(70000, 'b'));
  fs::create_directories(source_ / "tree/empty");
  StartPeer({{"message",
              {{"messageId", "MSG-0001"},
               {"from", "sender@example.com"},
               {"subject", "Tree"},
               {"decryptionMethod", 0},
               {"decryptionPassword", ""},
               {"dataPaths", {{{"path", "tree"}, {"fileCount", 2}, {"size", 70005}}}}}}});
  modal_.folder(U(target_.string()));
  OpenFor(TRANSPORT_DOWNLOAD);
  ASSERT_TRUE(AwaitStart());
  const auto rows = Active();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->m_strMessageId, u"MSG-0001");
  EXPECT_EQ(rows[0]->m_strSaveFolder, U(target_.string()));
  EXPECT_EQ(rows[0]->m_ullDownloadTotalBytes, 70005u);
  EXPECT_TRUE(dlg_->m_bDiskCheckPassed);
  EXPECT_EQ(dlg_->m_strDownloadFolder, U(target_.string()));
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 1);

  ASSERT_TRUE(AwaitCompletion("EndDownload"));
  EXPECT_EQ(rows[0]->GetStatus(), COMPLETED) << N(rows[0]->GetErrorMessage());
  EXPECT_EQ(engine_harness::CompareTrees(source_ / "tree", target_ / "MSG-0001" / "tree"), "");
  EXPECT_EQ(Logged("EndDownload"), 1u);
  // The quit after completion ends the program.
  ASSERT_TRUE(dlg_->timers().fire(Dlg::kTimerQuitAfterComplete));
  EXPECT_TRUE(dlg_->IsEnded());
  // The folder question was asked once, with its title.
  ASSERT_EQ(modal_.records().size(), 1u);
  EXPECT_EQ(modal_.records()[0].question.kind, ui::ModalKind::kFolder);
  EXPECT_EQ(modal_.records()[0].question.caption, u"Select download target folder.");
}

TEST_F(StartTest, RegisteredFilesUploadAndOthersAreRefused) {
  qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  const fs::path local = testenv::MakeDir("local");
  testenv::WriteFile(local / "one.txt", "one");
  testenv::WriteFile(local / "Folder/two.txt", "two");
  testenv::WriteFile(local / "Folder/deeper/three.txt", "three");
  testenv::WriteFile(local / "secret.txt", "not registered");
  ASSERT_TRUE(engine_harness::RegisterUploads(kDelivery, {{U((local / "one.txt").string()), u'f'},
                                                          {U((local / "Folder").string()), u'd'}}));
  StartPeer({{"files",
              {{{"path", (local / "one.txt").string()},
                {"name", "one.txt"},
                {"size", 3},
                {"numFiles", 1},
                {"type", "f"}},
               {{"path", (local / "Folder").string()},
                {"name", "Folder"},
                {"size", 8},
                {"numFiles", 2},
                {"type", "D"}},
               {{"path", (local / "secret.txt").string()},
                {"name", "secret.txt"},
                {"size", 14},
                {"numFiles", 1},
                {"type", "f"}}}}});
  // The refused file is told once the upload has ended.
  modal_.box(ui::kIdOk);
  OpenFor(TRANSPORT_UPLOAD);
  ASSERT_TRUE(AwaitStart());
  const auto rows = Active();
  ASSERT_EQ(rows.size(), 1u);
  CTransportFileEntry* row = rows[0];
  // "D" is a folder; its count and size are the reply's.
  ASSERT_EQ(row->m_vUploadFileEntries.size(), 2u);
  EXPECT_EQ(row->m_vUploadFileEntries[1]->m_nType, CUploadFileEntry::kTypeFolder);
  EXPECT_EQ(row->m_nUploadFileCount, 3);
  EXPECT_EQ(row->m_ullUploadTotalBytes, 11u);
  EXPECT_EQ(row->m_vRefusedUploadPaths,
            std::vector<std::u16string>{U((local / "secret.txt").string())});

  ASSERT_TRUE(AwaitCompletion("EndUpload"));
  EXPECT_EQ(row->GetStatus(), COMPLETED) << N(row->GetErrorMessage());
  EXPECT_EQ(testenv::ReadFile(store_ / "one.txt"), "one");
  EXPECT_EQ(engine_harness::CompareTrees(local / "Folder", store_ / "Folder"), "");
  EXPECT_FALSE(fs::exists(store_ / "secret.txt"));
  EXPECT_NE(N(row->GetWarningMessage()).find("secret.txt"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return BoxCount() == 1; }, kRunMs));
  EXPECT_EQ(Box(0).text, row->GetWarningMessage());
  EXPECT_EQ(Logged("EndUpload"), 1u);
  ASSERT_TRUE(dlg_->timers().fire(Dlg::kTimerQuitAfterComplete));
  EXPECT_TRUE(dlg_->IsEnded());
}

}  // namespace
