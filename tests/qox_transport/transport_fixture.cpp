/*
 * Builds transport parameters, rows and fake transfers for the transport list's tests, and sets up
 * and tears down the log, message table, scripted boxes and list around each test. SetUp makes the
 * log and message objects current before it creates the list. TearDown undoes this in reverse
 * order, then checks that every scripted answer was used. FakeFactory gives each row a
 * FakeTransfer whose pass comes from the test's function. PeerTransportTest writes a scenario file
 * for the peer and polls the peer's request log for exchange commands.
 */
#include "transport_fixture.h"

#include <QApplication>
#include <chrono>
#include <sstream>
#include <thread>

#include "transfer/engine/TransferSetupFromRow.h"

namespace qoxtest {

CPexTransportParam* MakeParam(int direction, const std::u16string& serverUrl,
                              const std::u16string& id) {
  auto* p = new CPexTransportParam();
  // An empty URL or id falls back to a fixed default. Only the id that belongs to the direction is
  // set, so any other direction leaves both ids empty.
  p->m_strServerUrl = serverUrl.empty() ? u"http://127.0.0.1:9/pex/" : serverUrl;
  p->m_strSessionId = u"SID=c2Vzc2lvbg";
  if (direction == TRANSPORT_UPLOAD) p->m_strDeliveryId = id.empty() ? u"DELIV1" : id;
  if (direction == TRANSPORT_DOWNLOAD) p->m_strReceiveId = id.empty() ? u"RECV1" : id;
  // Generous: the peer may answer slowly on a loaded machine under a
  // sanitizer.
  p->m_nConnectTimeoutSec = 30;
  p->m_nSendTimeoutSec = 30;
  p->m_nRecvTimeoutSec = 30;
  p->m_strClientDescription = u"Tessaro(2.0.2.0)";
  p->m_strLanguage = u"en";
  return p;
}

// --- fake transfers ----------------------------------------------------------------

std::atomic<int> FakeTransfer::deleted{0};

namespace {

CTessaroTransferSetup SetupFor(CTransportFileEntry& row) {
  CTessaroTransferSetup setup;
  setup.url = u"http://127.0.0.1:9/transfer";
  setup.agent = u"Tessaro(test)";
  setup.sessionId = u"SID=c2Vzc2lvbg";
  setup.connectTimeoutSec = 10;
  setup.sendTimeoutSec = 10;
  setup.recvTimeoutSec = 10;
  setup.retryCount = 3;
  setup.retryIntervalSec = 5;
  // The failure message id depends on the direction: 1402 for an upload, 1405 for anything else.
  setup.failureMessageId = row.m_nDirection == TRANSPORT_UPLOAD ? 1402 : 1405;
  setup.accRequested = row.m_bAccelerationRequested != 0;
  AttachRowState(setup, row);
  return setup;
}

}  // namespace

FakeTransfer::FakeTransfer(CTransportFileEntry& row, Pass pass)
    : CTessaroTransfer(SetupFor(row)), pass_(std::move(pass)) {}

FakeTransfer::~FakeTransfer() {
  // The worker is ended in the destructor body, before members such as pass_ are destroyed, and
  // only then counted as deleted.
  EndWorker();
  ++deleted;
}

void FakeTransfer::UpdateStatusOnShutdown() {
  CTessaroTransfer::UpdateStatusOnShutdown();
  // `never` stays false, so Hold returns only once the wait is cancelled.
  if (holdAfterFinish.load()) {
    const std::atomic<bool> never{false};
    Hold(never);
  }
}

// Polls every 20 ms and stops when either the flag is set or the wait is cancelled.
void FakeTransfer::Hold(const std::atomic<bool>& released) {
  while (!released.load() && !GetWait()->IsCancelled()) GetWait()->Wait(20);
}

CTessaroTransfer* FakeFactory::Create(CTransportFileEntry* row) {
  // The call is counted even when no transfer is made. Either a null pass or a null row yields
  // nullptr.
  ++creates;
  if (!pass || row == nullptr) return nullptr;
  auto* transfer = new FakeTransfer(*row, pass(*row));
  // `made` only records the pointers; nothing here deletes them.
  made.push_back(transfer);
  return transfer;
}

// --- the list fixture --------------------------------------------------------------

void TransportTest::SetUp() {
  ui::UiTest::SetUp();
  scope_ = std::make_unique<ui::ScopedModal>(modal_);
  log_ = std::make_unique<CkvLog>(platform::Utf8ToUtf16(testenv::MakeDir("log").string()));
  log_->SetLevel(CkvLog::kDebug);
  CkvLog::SetCurrent(log_.get());
  message_ = std::make_unique<CkvMessage>();
  CkvMessage::SetCurrent(message_.get());
  list_ = std::make_unique<CTransportFileList>();
  list_->resize(900, 300);
  EXPECT_EQ(list_->SetUpColumns(), 0);
  list_->show();
}

void TransportTest::TearDown() {
  // The list is destroyed while the log and message table are still current. processEvents then
  // handles pending events before those globals are cleared.
  list_.reset();
  QApplication::processEvents();
  CkvMessage::SetCurrent(nullptr);
  message_.reset();
  CkvLog::SetCurrent(nullptr);
  log_.reset();
  scope_.reset();
  // Fails the test if any scripted answer was left unused.
  EXPECT_EQ(modal_.answersLeft(), 0u);
  ui::UiTest::TearDown();
}

CTransportFileEntry* TransportTest::AddRow(int direction, int status) {
  auto* row = new CTransportFileEntry(MakeParam(direction));
  // SetStatus is skipped for PREPARATION, so the row keeps the status it was constructed with.
  if (status != PREPARATION) row->SetStatus(status);
  Activate(row);
  return row;
}

void TransportTest::Activate(CTransportFileEntry* row) {
  {
    // The push happens under the list's shared critical section. InsertTransportEntry runs only
    // after the lock is released.
    std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
    list_->ActiveEntries().push_back(row);
  }
  list_->InsertTransportEntry(row);
}

std::vector<std::string> TransportTest::Column(int column) const {
  std::vector<std::string> texts;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    texts.push_back(list_->topLevelItem(i)->text(column).toStdString());
  }
  return texts;
}

void TransportTest::Select(std::initializer_list<const CTransportFileEntry*> rows) {
  list_->clearSelection();
  for (const CTransportFileEntry* row : rows) {
    QTreeWidgetItem* line = list_->FindLine(row->m_nSequence);
    // A missing line returns from Select only, leaving any lines selected before it.
    ASSERT_NE(line, nullptr);
    line->setSelected(true);
  }
}

std::string TransportTest::LogText() const { return testenv::ReadFile(Narrow(log_->FilePath())); }

int TransportTest::CountInLog(const std::string& needle) const {
  const std::string text = LogText();
  int n = 0;
  // Searching again from at + 1 counts overlapping matches, so "aa" is found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// --- with the peer -------------------------------------------------------------------

void PeerTransportTest::TearDown() {
  TransportTest::TearDown();
  // The peer is stopped only if it was started, and only after the base teardown.
  if (peer_.pid() > 0) {
    EXPECT_EQ(peer_.Stop(), 0) << peer_.error();
  }
}

void PeerTransportTest::StartPeer(const nlohmann::json& exchange) {
  const std::filesystem::path dir = testenv::MakeDir("peer");
  const std::filesystem::path scenario = dir / "scenario.json";
  log_path_ = dir / "requests.jsonl";
  testenv::WriteFile(scenario, nlohmann::json{{"exchange", exchange}}.dump());
  // Port 0 lets the peer choose its port, which ServerUrl later reads through peer_.port().
  ASSERT_TRUE(peer_.Start({"--port", "0", "--roles", "exchange", "--scenario", scenario.string(),
                           "--log", log_path_.string(), "--max-seconds", "300"}))
      << peer_.error();
}

std::u16string PeerTransportTest::ServerUrl() const {
  return platform::Utf8ToUtf16("http://127.0.0.1:" + std::to_string(peer_.port()) + "/pex/");
}

CTransportFileEntry* PeerTransportTest::AddPeerRow(int direction, int status) {
  // The counter lasts across tests in the process, so ids stay unique: a first upload gets DELIV1
  // and a following download gets RECV2.
  static int rowNumber = 0;
  ++rowNumber;
  const std::u16string id = platform::Utf8ToUtf16(
      (direction == TRANSPORT_UPLOAD ? "DELIV" : "RECV") + std::to_string(rowNumber));
  CTransportFileEntry* row =
      CTransportFileEntry::CreateInstance(MakeParam(direction, ServerUrl(), id));
  EXPECT_NE(row, nullptr);
  if (row == nullptr) return nullptr;
  // Downloads also get a message id, for example MSG-RECV2.
  if (direction == TRANSPORT_DOWNLOAD) row->m_strMessageId = u"MSG-" + id;
  if (status != PREPARATION) row->SetStatus(status);
  Activate(row);
  return row;
}

std::vector<nlohmann::json> PeerTransportTest::Requests(const std::string& command) const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& e : peer_harness::ReadLog(log_path_)) {
    // Entries with another role are skipped. A missing note becomes an empty object, which matches
    // no command.
    if (e.value("role", nlohmann::json()) != "exchange") continue;
    const nlohmann::json note = e.value("note", nlohmann::json::object());
    if (note.is_object() && note.value("command", std::string()) == command) found.push_back(e);
  }
  return found;
}

testing::AssertionResult PeerTransportTest::WaitForRequests(const std::string& command,
                                                            size_t count, int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The whole peer log is re-read on each 10 ms poll. On time-out, only our log's lines that
  // mention EndXxx or the command are reported.
  while (Requests(command).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::string lines;
      std::istringstream log(LogText());
      for (std::string line; std::getline(log, line);) {
        if (line.find("EndXxx") != std::string::npos || line.find(command) != std::string::npos) {
          lines += line + "\n";
        }
      }
      return testing::AssertionFailure() << "the peer logged " << Requests(command).size() << " of "
                                         << count << " " << command << " requests; our log:\n"
                                         << lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testing::AssertionSuccess();
}

}  // namespace qoxtest
