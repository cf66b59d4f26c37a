#pragma once
// What the transport list's and the scheduler's tests share: the English
// string table and a DEBUG log, scripted boxes, the list on screen, rows
// without exchangers (or with exchangers on tessaro-peer), and transfers
// made by a fake factory whose worker does what the test tells it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "platform/text.h"
#include "qox/transport/TransportFileList.h"
#include "support/test_env.h"
#include "testing/peer/harness/peer_process.h"
#include "testing/ui/FakeTray.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer/engine/CTransportFileEntry.h"

namespace qoxtest {

inline std::string Narrow(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

// Parameters of an upload (a delivery id) or a download (a receive id) on
// the exchange server at `serverUrl`.
CPexTransportParam* MakeParam(int direction, const std::u16string& serverUrl = u"",
                              const std::u16string& id = u"");

// A transfer whose one pass is the test's function. Its worker runs the
// engine's real life (waiting, running, final status) on the row.
class FakeTransfer : public CTessaroTransfer {
 public:
  using Pass = std::function<TransferResultCode(FakeTransfer&)>;

  FakeTransfer(CTransportFileEntry& row, Pass pass);
  ~FakeTransfer() override;

  TransferResultCode ResumingSupportLoop() override { return pass_ ? pass_(*this) : RESULT_OK; }
  void DoFinal() override {}
  void UpdateStatusOnShutdown() override;

  // For the passes.
  void Complete() { m_bCompleted = true; }
  void Fail(const std::u16string& text) { PutFailure(text); }
  // Waits until released or until the transfer is deleted.
  void Hold(const std::atomic<bool>& released);

  // Holds the worker after it wrote the row's final status, until the
  // transfer is deleted.
  std::atomic<bool> holdAfterFinish{false};

  // Transfers deleted so far, in this process.
  static std::atomic<int> deleted;

 private:
  Pass pass_;
};

// A transfer factory that counts its calls and makes a FakeTransfer with the
// pass the test gives, or none.
class FakeFactory : public CTessaroTransferFactory {
 public:
  CTessaroTransfer* Create(CTransportFileEntry* row) override;

  // Null: the factory yields no transfer.
  std::function<FakeTransfer::Pass(CTransportFileEntry&)> pass;
  std::atomic<int> creates{0};
  std::vector<FakeTransfer*> made;
};

// The fixture: a QApplication, scripted boxes, the English table, a DEBUG
// log, and a list that is set up and shown.
class TransportTest : public ui::UiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A row without an exchanger, active and listed. The list owns it.
  CTransportFileEntry* AddRow(int direction, int status = PREPARATION);
  // Makes a row active and gives it its line.
  void Activate(CTransportFileEntry* row);
  // The line texts of a column, in list order.
  std::vector<std::string> Column(int column) const;
  // Selects the lines of these rows only.
  void Select(std::initializer_list<const CTransportFileEntry*> rows);

  std::string LogText() const;
  int CountInLog(const std::string& needle) const;

  ui::ScriptedModal modal_;
  std::unique_ptr<ui::ScopedModal> scope_;
  std::unique_ptr<CkvLog> log_;
  std::unique_ptr<CkvMessage> message_;
  std::unique_ptr<CTransportFileList> list_;
};

// The fixture with tessaro-peer playing the exchange server.
class PeerTransportTest : public TransportTest {
 protected:
  void TearDown() override;

  // Starts the peer with an exchange section (its replies, for instance).
  void StartPeer(const nlohmann::json& exchange = nlohmann::json::object());
  std::u16string ServerUrl() const;
  // A row with its exchanger on the peer, active and listed.
  CTransportFileEntry* AddPeerRow(int direction, int status = PREPARATION);
  // The exchange requests of one command the peer has received.
  std::vector<nlohmann::json> Requests(const std::string& command) const;
  // Waits until the peer has logged `count` requests of the command; on a
  // time-out the failure shows what our log says of the end commands.
  testing::AssertionResult WaitForRequests(const std::string& command, size_t count,
                                           int ms = 60000) const;

  peer_harness::PeerProcess peer_;
  std::filesystem::path log_path_;
};

}  // namespace qoxtest
