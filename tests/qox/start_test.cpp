// The start replies of the main dialog against tessaro-peer: the command-
// line row's reply turns into listed rows that the real engine runs, or
// drops the row with a box.

#include <QApplication>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/kvLog.h"
#include "pex/PexUserText.h"
#include "platform/text.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/kvInterProcessMessage.h"
#include "qox/transport/TransportFileList.h"
#include "qox/transport/TransportListIcons.h"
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

// U widens UTF-8 into the program's UTF-16 strings; N narrows them for std::string comparisons and
// failure messages.
std::u16string U(const std::string& text) { return platform::Utf8ToUtf16(text); }
std::string N(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// Each test starts the peer process, opens the dialog against its URL and runs the event loop
// until the start reply has been handled.
class StartTest : public QoxWindowTest {
 protected:
  void SetUp() override {
    QoxWindowTest::SetUp();
    // The reply's result texts come from the program's table, as at run time.
    PexSetUserTextSource(&CkvMessage::LoadString);
    // source_ holds the files the peer serves for downloads, store_ receives uploads, and target_
    // is the folder chosen for downloads.
    source_ = testenv::MakeDir("source");
    store_ = testenv::MakeDir("store");
    target_ = testenv::MakeDir("target");
  }

  void TearDown() override {
    // The windows close first, then the peer is stopped only if it is still marked started; a
    // nonzero exit code fails the test.
    QoxWindowTest::TearDown();
    PexSetUserTextSource(nullptr);
    if (started_) {
      EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
    }
  }

  // The peer plays the exchange and the transfer server; `exchange` adds to
  // its exchange section.
  void StartPeer(json exchange = json::object()) {
    const fs::path dir = testenv::MakeDir("peer");
    log_ = dir / "requests.jsonl";
    // The prefix is always set to /pex/, overriding any prefix a test passes, so that it matches
    // ServerUrl's path.
    exchange["prefix"] = "/pex/";
    const json scenario = {
        {"exchange", exchange},
        {"transfer", {{"downloadDir", source_.string()}, {"uploadDir", store_.string()}}}};
    testenv::WriteFile(dir / "scenario.json", scenario.dump());
    // The port argument is 0, and the port actually in use is read back through peer_.port() in
    // ServerUrl.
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
    // Exactly one id is set: an upload gets kDelivery and an empty receive id, a download RCV0001
    // and an empty delivery id.
    info_.receiveid = direction == TRANSPORT_UPLOAD ? u"" : u"RCV0001";
    info_.deliveryid = direction == TRANSPORT_UPLOAD ? kDelivery : u"";
    Open(true);
    // Open(true) stops the start reply's timer after OnInitDialog, so it is armed again here and
    // the reply gets polled.
    dlg_->timers().setTimer(Dlg::kTimerStartResponse, Dlg::kStartResponseMs);
  }

  // Runs the event loop until the command-line row's start was handled.
  bool AwaitStart() {
    // The command-line row's pointer is cleared once its start is handled, whether the row was
    // listed or dropped, so the failure cases return here too.
    return WaitFor([&] { return dlg_->m_pCmdLineEntry == nullptr; }, kRunMs);
  }

  std::vector<CTransportFileEntry*> Active() const {
    // The vector of pointers is copied under the lock; the rows themselves stay in the list.
    Lock lock(CTransportFileList::CriticalSection());
    return dlg_->list()->ActiveEntries();
  }

  // Runs the event loop until the rows are listed and finished, and the
  // peer has had `count` end commands, all answered.
  bool AwaitCompletion(const std::string& endCommand, size_t count = 1) {
    return WaitFor(
        [&] {
          // The non-empty check keeps the wait from ending before the reply's rows are listed; the
          // end commands are counted in the peer's log.
          return !Active().empty() && Logged(endCommand) >= count && dlg_->IsEverythingCompleted();
        },
        kRunMs);
  }

  // A download request as the hand-over delivers it: its row in the
  // delivered slot, pending, with its start command sent.
  CTransportFileEntry* Deliver(const std::u16string& receiveId) {
    auto* param = new CPexTransportParam();
    param->m_strServerUrl = ServerUrl();
    param->m_strSessionId = info_.sessionid;
    param->m_strReceiveId = receiveId;
    CTransportFileEntry* row = CTransportFileEntry::CreateInstance(param);
    // CreateInstance can return null, and callers assert against that.
    if (row == nullptr) return nullptr;
    // The row takes the delivered slot and joins the pending entries under the lock before its
    // start command goes out; AwaitDelivered waits for the slot to clear.
    dlg_->m_pDeliveredEntry = row;
    {
      Lock lock(CTransportFileList::CriticalSection());
      dlg_->list()->PendingEntries().push_back(row);
    }
    dlg_->_SendStartCommand(row);
    return row;
  }

  bool AwaitDelivered() {
    return WaitFor([&] { return dlg_->m_pDeliveredEntry == nullptr; }, kRunMs);
  }

  // The scheduler stops: the listed rows keep their states.
  void StopScheduler() {
    // Both scheduler timers stop, so the boxes recorded afterwards come only from the start
    // handling.
    trayWnd_->timers().killTimer(CKelvaneQoxTrayWnd::kTimerCheck);
    trayWnd_->timers().killTimer(CKelvaneQoxTrayWnd::kTimerErrorBoxes);
  }

  size_t Logged(const std::string& command) const {
    size_t n = 0;
    // The peer's JSON-lines log is read on each call. Entries without a note object are skipped;
    // for example, two entries noting EndDownload give 2.
    for (const json& e : peer_harness::ReadLog(log_)) {
      n += e.contains("note") && e["note"].is_object() && e["note"].value("command", "") == command;
    }
    return n;
  }

  // Used both as the command line's delivery id and as the key under which RegisterUploads records
  // the local files.
  static constexpr char16_t kDelivery[] = u"DLV0001";

  peer_harness::PeerProcess peer_;
  bool started_ = false;
  fs::path log_;
  fs::path source_;
  fs::path store_;
  fs::path target_;
};

TEST_F(StartTest, ADownloadArrivesAndTheProgramEndsAfterCompletion) {
  // The option is written before the dialog opens, which is when it is read.
  qoxtest::WriteOptions("[QOXDIALOG]\nQUITAFTERCOMPLETE=1\n");
  testenv::WriteFile(source_ / "tree/a.txt", "alpha");
  // 70000 bytes plus the five of a.txt make the 70005 that the scenario reports and the row is
  // checked against.
  testenv::WriteFile(source_ / "tree/sub/b.bin", std::string(70000, 'b'));
  fs::create_directories(source_ / "tree/empty");
  StartPeer({{"message",
              {{"messageId", "MSG-0001"},
               {"from", "sender@example.com"},
               {"subject", "Tree"},
               {"decryptionMethod", 0},
               {"decryptionPassword", ""},
               {"dataPaths", {{{"path", "tree"}, {"fileCount", 2}, {"size", 70005}}}}}}});
  // The folder answer is scripted before Open because the question comes while the start is
  // handled.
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
  // The files land under the target folder, in a folder named after the message id; an empty
  // result means CompareTrees reported no difference.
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
  // Only one.txt and Folder are registered under kDelivery, so secret.txt is refused even though
  // the peer's reply lists it.
  ASSERT_TRUE(engine_harness::RegisterUploads(kDelivery, {{U((local / "one.txt").string()), u'f'},
                                                          {U((local / "Folder").string()), u'd'}}));
  // Accepted entries: one.txt has 3 bytes and 1 file, Folder has 8 bytes and 2 files, which gives
  // the 3 files and 11 bytes checked below.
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
  // The warning names the refused path, and the one box shown must carry that same warning text.
  EXPECT_NE(N(row->GetWarningMessage()).find("secret.txt"), std::string::npos);
  // The box is not yet recorded when the transfer completes, so the event loop keeps running until
  // it arrives.
  ASSERT_TRUE(WaitFor([&] { return BoxCount() == 1; }, kRunMs));
  EXPECT_EQ(Box(0).text, row->GetWarningMessage());
  EXPECT_EQ(Logged("EndUpload"), 1u);
  ASSERT_TRUE(dlg_->timers().fire(Dlg::kTimerQuitAfterComplete));
  EXPECT_TRUE(dlg_->IsEnded());
}

TEST_F(StartTest, FailedAndRefusedStarts) {
  // An HTTP 200 reply whose body is HTML, so the start reply fails to parse as JSON.
  const json html = {{"status", 200},
                     {"headers", {{"Content-Type", "text/html"}}},
                     {"body", "<html><body>maintenance</body></html>"}};
  struct Row {
    const char* name;
    int direction;
    json reply;          // the peer's reply to the start command; null: no peer
    std::u16string box;  // the text shown
    uint32_t icon;       // its icon: a failure's, or a refusal's
    bool ends;           // the program ends
    int lines;           // listed rows afterwards
    const char* logged;  // what the log tells
  } rows[] = {
      {"failed envelope",
       TRANSPORT_DOWNLOAD,
       {{"envelope", {{"result", "failed"}, {"msgCode", "E9"}, {"messageContents", "nope"}}}},
       u"[E9]nope",
       ui::kBoxIconStop,
       true,
       0,
       "QR failed response for StartDownload was received"},
      {"connection refused", TRANSPORT_DOWNLOAD, nullptr, CkvMessage::LoadString(1080),
       ui::kBoxIconStop, true, 0, "IO exception on receiving a response for StartDownload"},
      {"an HTML reply", TRANSPORT_UPLOAD, html, CkvMessage::LoadString(1082), ui::kBoxIconStop,
       true, 0, "JSON exception on parsing a response for StartUpload"},
      {"another command's reply",
       TRANSPORT_DOWNLOAD,
       {{"element", {{"commandName", "StartUpload"}}}},
       CkvMessage::LoadString(1082),
       ui::kBoxIconStop,
       true,
       0,
       "Received command names do not match (req=StartDownload, resp=StartUpload)"},
      {"no space for the work",
       TRANSPORT_DOWNLOAD,
       {{"element", {{"localWorkKSize", 4294967295u}}}},
       CkvMessage::LoadString(1103),
       ui::kBoxIconStop,
       true,
       0,
       " ERROR CKelvaneQoxDlg _ProcessStartDownload "},
      {"a refusal",
       TRANSPORT_UPLOAD,
       {{"element", {{"result", 2}}}},
       CkvMessage::LoadString(1085),
       ui::kBoxIconExclamation,
       true,
       0,
       " INFO CKelvaneQoxDlg _ProcessStartUpload "},
      {"a version not recommended",
       TRANSPORT_UPLOAD,
       {{"element", {{"result", 4}, {"appAvailableReaction", 1}, {"files", json::array()}}}},
       CkvMessage::LoadString(1088),
       ui::kBoxIconExclamation,
       false,
       1,
       " INFO CKelvaneQoxDlg _ProcessStartUpload "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a log of its own; its file is removed at the end of the loop, so each search
    // sees only that row's text.
    CkvLog log(U((testenv::Root() / "tmp").string()), CkvLog::kQoxFileName);
    CkvLog::SetCurrent(&log);
    if (r.reply.is_null()) {
      // A port that nobody listens on: the peer's, once it has ended.
      StartPeer();
      // started_ is cleared so that neither the end of the loop nor TearDown stops the peer a
      // second time.
      EXPECT_EQ(peer_.Stop(), 0);
      started_ = false;
    } else {
      const std::string command = r.direction == TRANSPORT_UPLOAD ? "StartUpload" : "StartDownload";
      // The peer gives the scripted reply once, to whichever start command the direction sends.
      StartPeer({{"replies", {{command, json::array({r.reply})}}}});
    }
    // The boxes are counted from here, so Box(boxes) is the box this row caused.
    const size_t boxes = BoxCount();
    modal_.box(ui::kIdOk);
    OpenFor(r.direction);
    // With the scheduler stopped, the only box is the start's.
    StopScheduler();
    ASSERT_TRUE(AwaitStart());
    ASSERT_EQ(BoxCount(), boxes + 1);
    EXPECT_EQ(Box(boxes).text, r.box);
    EXPECT_EQ(Box(boxes).style, ui::kBoxOk | r.icon);
    EXPECT_EQ(dlg_->IsEnded(), r.ends);
    // Only the version that is not recommended keeps its row listed; every other case drops it.
    EXPECT_EQ(dlg_->list()->topLevelItemCount(), r.lines);
    {
      Lock lock(CTransportFileList::CriticalSection());
      // In every case the start row leaves the pending entries, whether it was listed or dropped.
      EXPECT_TRUE(dlg_->list()->PendingEntries().empty());
    }
    Close();
    CkvLog::SetCurrent(nullptr);
    // Rows that keep the peer running stop it here, before the next row starts a new one.
    if (started_) {
      EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
      started_ = false;
    }
    // Each failure is told in the log.
    const std::string text = testenv::ReadFile(testenv::Root() / "tmp" / "TessaroQOX.log");
    EXPECT_NE(text.find(r.logged), std::string::npos) << text;
    fs::remove(testenv::Root() / "tmp" / "TessaroQOX.log");
  }
}

TEST_F(StartTest, TheFolderQuestion) {
  StartPeer();
  const fs::path file = source_ / "a-file.txt";
  testenv::WriteFile(file, "x");
  // A folder named with 250 characters under the test directory makes the chosen path longer than
  // 259 units.
  const fs::path deep = testenv::MakeDir("deep") / std::string(250, 'd');
  fs::create_directories(deep);
  struct Row {
    const char* name;
    std::vector<std::optional<std::u16string>> answers;
    bool listed;
  } rows[] = {
      {"cancel", {std::nullopt}, false},
      {"an empty answer and a file are asked again",
       {std::u16string(), U(file.string()), U(target_.string())},
       true},
      {"a path over 259 units", {U(deep.string())}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The answers are given in order, with nullopt as a cancel; an empty answer or a file brings
    // the question back, which is why three records appear in the second case.
    for (const auto& answer : r.answers) modal_.folder(answer);
    // A row that is not listed ends with the information box, which gets an OK.
    if (!r.listed) modal_.box(ui::kIdOk);
    const size_t before = modal_.records().size();
    OpenFor(TRANSPORT_DOWNLOAD);
    StopScheduler();
    ASSERT_TRUE(AwaitStart());
    EXPECT_EQ(dlg_->list()->topLevelItemCount(), r.listed ? 1 : 0);
    // A cancelled choice is told, and the program goes on.
    EXPECT_FALSE(dlg_->IsEnded());
    EXPECT_EQ(dlg_->m_nFolderCancel, r.listed ? 0 : 1);
    EXPECT_EQ(dlg_->m_strDownloadFolder, r.listed ? U(target_.string()) : u"");
    const auto records = modal_.records();
    // Example: the cancel case adds 1 folder question and 1 box; the second case adds 3 folder
    // questions and no box.
    ASSERT_EQ(records.size(), before + r.answers.size() + (r.listed ? 0 : 1));
    if (!r.listed) {
      EXPECT_EQ(records.back().question.text, CkvMessage::LoadString(1053));
      EXPECT_EQ(records.back().question.style, ui::kBoxOk | ui::kBoxIconInformation);
    }
    // The chooser flag is cleared after the question, however it was answered.
    EXPECT_FALSE(dlg_->m_bFolderChooserOpen);
    Close();
  }
}

// The download folder picker opens at the folder chosen last, else at the
// user's download folder, else at home: never where the program happened
// to be started.
TEST_F(StartTest, TheFolderPickerOpensAtTheLastChosenOrTheDownloadFolder) {
  StartPeer();
  // Without a download folder under home, the picker is expected to open at home itself.
  const fs::path home = testenv::Root() / "home";
  // The folder question asked last: where it opened.
  auto openedAt = [&] {
    const auto records = modal_.records();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // The records are walked from the end so that the latest folder question gives the place
      // where it opened.
      if (it->question.kind == ui::ModalKind::kFolder) return N(it->question.selection);
    }
    return std::string("(no folder question)");
  };
  // One download of a dialog of its own, its folder chosen.
  auto download = [&] {
    modal_.folder(U(target_.string()));
    OpenFor(TRANSPORT_DOWNLOAD);
    StopScheduler();
    EXPECT_TRUE(AwaitStart());
    EXPECT_EQ(dlg_->list()->topLevelItemCount(), 1);
  };

  download();
  EXPECT_EQ(openedAt(), home.string()) << "no download folder: home";
  Close();

  // Once home holds Downloads, the next picker is expected to open there.
  fs::create_directories(home / "Downloads");
  download();
  EXPECT_EQ(openedAt(), (home / "Downloads").string()) << "the default download folder";
  Close();

  fs::create_directories(home / "Incoming");
  // The user-dirs file in the config root names $HOME/Incoming as the download folder, and the
  // third picker opens there.
  testenv::WriteFile(testenv::Root() / "config" / "user-dirs.dirs",
                     "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  download();
  EXPECT_EQ(openedAt(), (home / "Incoming").string()) << "the user's download folder";

  // A client's HELLO made the program forget the folder: the next download
  // asks again, starting at the folder chosen before.
  dlg_->m_strDownloadFolder.clear();
  modal_.folder(U(target_.string()));
  ASSERT_NE(Deliver(u"RCV0002"), nullptr);
  ASSERT_TRUE(AwaitDelivered());
  EXPECT_EQ(openedAt(), target_.string()) << "the folder chosen last";
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 2);
}

TEST_F(StartTest, APickerHeldOpenOverManyTicksGivesOneRow) {
  StartPeer();
  // About 25 ticks of the start reply's timer while the picker is open.
  modal_.folder(U(target_.string())).after(25 * Dlg::kStartResponseMs);
  bool chooserOpen = false;
  // Records whether the dialog marked the chooser as open while the question was being shown.
  modal_.during([&](const ui::ModalQuestion&) { chooserOpen = dlg_->m_bFolderChooserOpen; });
  OpenFor(TRANSPORT_DOWNLOAD);
  StopScheduler();
  ASSERT_TRUE(AwaitStart());
  EXPECT_TRUE(chooserOpen);
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 1);
  EXPECT_EQ(modal_.records().size(), 1u);
  EXPECT_EQ(Logged("StartDownload"), 1u);
}

TEST_F(StartTest, EachOfSeveralMessagesGetsARowOfItsOwn) {
  // Message i gets i files of 1000*i bytes, so row index i is checked against i+1 files and
  // 1000*(i+1) bytes.
  json messages = json::array();
  for (int i = 1; i <= 3; ++i) {
    messages.push_back({{"messageId", "MSG-" + std::to_string(i)},
                        {"from", "sender@example.com"},
                        {"subject", "Part " + std::to_string(i)},
                        {"fileCount", i},
                        {"size", 1000 * i},
                        {"decryptionMethod", 0},
                        {"decryptionPassword", ""}});
  }
  // The reply has a null single message id and the three messages instead; its receive timeout of
  // 77 shows up in each row's setting.
  StartPeer({{"replies",
              {{"StartDownload", json::array({{{"element",
                                                {{"singleMessageId", nullptr},
                                                 {"multipleMessageIds", messages},
                                                 {"recvTimeOutSec", 77}}}}})}}}});
  modal_.folder(U(target_.string()));
  OpenFor(TRANSPORT_DOWNLOAD);
  StopScheduler();
  ASSERT_TRUE(AwaitStart());
  const auto rows = Active();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CTransportFileEntry* row = rows[i];
    EXPECT_EQ(row->m_strMessageId, U("MSG-" + std::to_string(i + 1)));
    EXPECT_EQ(row->m_strSubject, U("Part " + std::to_string(i + 1)));
    EXPECT_EQ(row->m_nDownloadFileCount, i + 1);
    EXPECT_EQ(row->m_ullDownloadTotalBytes, 1000u * (i + 1));
    EXPECT_EQ(row->m_strSaveFolder, U(target_.string()));
    EXPECT_TRUE(row->m_vDownloadFileEntries.empty());
    ASSERT_NE(row->m_pSetting, nullptr);
    EXPECT_EQ(row->m_pSetting->recvTimeOutSec, 77);
    EXPECT_EQ(row->m_pParam->m_strReceiveId, u"RCV0001");
    EXPECT_EQ(row->m_pParam->m_pPendingRequest, nullptr);
    // Each has its own exchanger for its end command.
    ASSERT_NE(row->m_pDownloadExchanger, nullptr);
    // Each row's exchanger is compared with that of every earlier row, so no two rows share one.
    for (int j = 0; j < i; ++j) EXPECT_NE(rows[j]->m_pDownloadExchanger, row->m_pDownloadExchanger);
  }
  {
    Lock lock(CTransportFileList::CriticalSection());
    EXPECT_TRUE(dlg_->list()->PendingEntries().empty());
  }
}

TEST_F(StartTest, TheMultiplicityIsCappedAndTheRowShowsAcceleration) {
  // The reply asks for a multiplicity of 100; the row and its setting both hold 64, and the line
  // shows the accelerated-upload icon.
  StartPeer(
      {{"replies",
        {{"StartUpload",
          json::array(
              {{{"element", {{"transportAccMultiplicity", 100}, {"files", json::array()}}}}})}}}});
  OpenFor(TRANSPORT_UPLOAD);
  StopScheduler();
  ASSERT_TRUE(AwaitStart());
  const auto rows = Active();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->m_nAccMultiplicity, 64);
  EXPECT_EQ(rows[0]->m_bAccelerationRequested, 1);
  EXPECT_EQ(rows[0]->m_pSetting->transportAccMultiplicity, 64);
  EXPECT_EQ(CTransportFileList::LineIconIndex(*rows[0]), kLineIconAcceleratedUpload);
}

TEST_F(StartTest, DeliveredDownloadsUseTheRememberedFolder) {
  StartPeer();
  modal_.folder(U(target_.string()));
  OpenFor(TRANSPORT_DOWNLOAD);
  StopScheduler();
  ASSERT_TRUE(AwaitStart());
  // The delivered download reuses the folder answered for the command line, so only the one folder
  // question is recorded.
  ASSERT_NE(Deliver(u"RCV0002"), nullptr);
  ASSERT_TRUE(AwaitDelivered());
  const auto rows = Active();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]->m_pParam->m_strReceiveId, u"RCV0002");
  EXPECT_EQ(rows[1]->m_strSaveFolder, U(target_.string()));
  // Asked once only.
  EXPECT_EQ(modal_.records().size(), 1u);
}

TEST_F(StartTest, AfterACancelledChoiceDeliveredDownloadsAreDropped) {
  CkvLog log(U((testenv::Root() / "tmp").string()), CkvLog::kQoxFileName);
  CkvLog::SetCurrent(&log);
  StartPeer();
  // The folder question is cancelled and the box that follows gets an OK; these are the two
  // records checked after the delivery.
  modal_.folder(std::nullopt).box(ui::kIdOk);
  OpenFor(TRANSPORT_DOWNLOAD);
  StopScheduler();
  ASSERT_TRUE(AwaitStart());
  ASSERT_NE(Deliver(u"RCV0002"), nullptr);
  ASSERT_TRUE(AwaitDelivered());
  // Neither asked nor told again; the row is gone.
  EXPECT_EQ(modal_.records().size(), 2u);
  EXPECT_TRUE(Active().empty());
  {
    Lock lock(CTransportFileList::CriticalSection());
    EXPECT_TRUE(dlg_->list()->PendingEntries().empty());
  }
  EXPECT_FALSE(dlg_->IsEnded());
  Close();
  CkvLog::SetCurrent(nullptr);
  const std::string text = testenv::ReadFile(testenv::Root() / "tmp" / "TessaroQOX.log");
  // The log shows the start reply was handled and that the delivered download was dropped.
  EXPECT_NE(text.find(" INFO CKelvaneQoxDlg _ProcessStartDownload "), std::string::npos) << text;
  EXPECT_NE(text.find("the download is dropped"), std::string::npos) << text;
}

// The command line's download failed its free-space check: a download
// handed over after it is dropped without a word (no box, no folder
// question, no row).
TEST_F(StartTest, AHandedOverDownloadIsDroppedAfterAFailedFreeSpaceCheck) {
  // A work size large enough that the free-space check fails; the box then shows text 1103.
  StartPeer(
      {{"replies",
        {{"StartDownload", json::array({{{"element", {{"localWorkKSize", 4294967295u}}}}})}}}});
  modal_.box(ui::kIdOk);
  OpenFor(TRANSPORT_DOWNLOAD);
  StopScheduler();
  ASSERT_TRUE(AwaitStart());
  EXPECT_FALSE(dlg_->m_bDiskCheckPassed);
  ASSERT_EQ(BoxCount(), 1u);
  EXPECT_EQ(Box(0).text, CkvMessage::LoadString(1103));

  ASSERT_NE(Deliver(u"RCV0002"), nullptr);
  ASSERT_TRUE(AwaitDelivered());
  // The delivered row's start command still reaches the peer, making 2 in all, although nothing is
  // shown or listed.
  EXPECT_TRUE(WaitFor([&] { return Logged("StartDownload") == 2u; }, kRunMs));
  EXPECT_EQ(modal_.records().size(), 1u);
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(dlg_->list()->topLevelItemCount(), 0);
  Lock lock(CTransportFileList::CriticalSection());
  EXPECT_TRUE(dlg_->list()->PendingEntries().empty());
}

TEST_F(StartTest, WithoutTheHandOverEndTheDownloadStillCompletes) {
  // Another live endpoint holds the server's name.
  CkvInterProcessMessage other;
  // While another endpoint holds the read pipe, the dialog cannot open its own, so m_bReadOpen
  // stays false.
  ASSERT_TRUE(other.OpenInterProcessReadPipe(false));
  testenv::WriteFile(source_ / "sample.txt", "12345");
  StartPeer();
  // The box comes first, answered with OK, and then the folder question; the box's text is checked
  // after completion.
  modal_.box(ui::kIdOk).folder(U(target_.string()));
  OpenFor(TRANSPORT_DOWNLOAD);
  EXPECT_FALSE(dlg_->m_bReadOpen);
  ASSERT_TRUE(AwaitStart());
  ASSERT_TRUE(AwaitCompletion("EndDownload"));
  EXPECT_EQ(Box(0).text, CkvMessage::LoadString(1151));
  EXPECT_EQ(testenv::ReadFile(target_ / "MSG-0001" / "sample.txt"), "12345");
}

}  // namespace
