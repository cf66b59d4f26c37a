// The running program's side of the hand-over: its states on the main
// dialog's timers, against a test client on real local endpoints.

#include <QApplication>
#include <map>
#include <mutex>

#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/kvInterProcessMessage.h"
#include "qox/transport/TransportFileList.h"
#include "tests/qox/qox_fixture.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"

namespace {

using Dlg = CKelvaneQoxDlg;
using Ipc = CkvInterProcessMessage;

class HandoverTest : public QoxWindowTest {
 protected:
  // The dialog with its end open and a client connected to it.
  void OpenServer() {
    OpenQuiet();
    ASSERT_TRUE(dlg_->m_bReadOpen);
    EXPECT_EQ(dlg_->timers().period(Dlg::kTimerOpenMailslotWriter), std::optional<uint32_t>(100));
    // No client yet: the server keeps trying.
    dlg_->timers().fire(Dlg::kTimerOpenMailslotWriter);
    EXPECT_FALSE(dlg_->m_bWriteOpen);
    ASSERT_TRUE(client_.OpenInterProcessReadPipe(true));
    ASSERT_TRUE(client_.OpenInterProcessWritePipe(true));
    dlg_->timers().fire(Dlg::kTimerOpenMailslotWriter);
    ASSERT_TRUE(dlg_->m_bWriteOpen);
    EXPECT_FALSE(dlg_->timers().isActive(Dlg::kTimerOpenMailslotWriter));
    EXPECT_TRUE(dlg_->timers().isActive(Dlg::kTimerDrainMailslot));
  }

  // One tick of the server's reader.
  void Tick() { dlg_->timers().fire(Dlg::kTimerDrainMailslot); }

  // The client's next record: its code, 0 when none waits.
  int Answer(CkvIpcRecord* out = nullptr) {
    CkvIpcRecord r;
    const int code = client_.ReadMessage(r);
    if (out != nullptr) *out = r;
    return code;
  }

  // HELLO and SEND_PARAM, answered.
  void Greet(uint32_t keepFolder = 0) {
    ASSERT_TRUE(client_.SendMsgHello(42, keepFolder));
    Tick();
    ASSERT_EQ(Answer(), Ipc::kHelloAck);
    ASSERT_TRUE(client_.SendMsgParam());
    Tick();
    ASSERT_EQ(dlg_->m_ipc.m_nState, 2);
  }

  // The parameters of a request for that delivery or receive id.
  void SendRequest(const std::u16string& deliveryId, const std::u16string& receiveId) {
    EXPECT_TRUE(client_.SendMsgParamString(Ipc::kPexServerUrl, u"http://127.0.0.1:9/pex/"));
    EXPECT_TRUE(client_.SendMsgParamString(Ipc::kPexSessionId, u"sid=c2Vzc2lvbg"));
    if (!deliveryId.empty()) {
      EXPECT_TRUE(client_.SendMsgParamString(Ipc::kPexDeliveryId, deliveryId));
    }
    if (!receiveId.empty()) {
      EXPECT_TRUE(client_.SendMsgParamString(Ipc::kPexReceiveId, receiveId));
    }
    EXPECT_TRUE(client_.SendMsgParamInt(Ipc::kRecvTimeOut, 45));
    EXPECT_TRUE(client_.SendMsgKvParamString({{u"note", u"two words \u65e5\u672c"}}));
    EXPECT_TRUE(client_.SendMsgKvParamInt({{u"mode", -3}}));
    EXPECT_TRUE(client_.SendMsgParamExit());
  }

  Ipc client_;
};

TEST_F(HandoverTest, HelloIsAnsweredAndRaisesTheDialog) {
  OpenServer();
  dlg_->showMinimized();
  QApplication::processEvents();
  ASSERT_TRUE(client_.SendMsgHello(42, 0));
  Tick();
  CkvIpcRecord r;
  ASSERT_EQ(Answer(&r), Ipc::kHelloAck);
  EXPECT_EQ(r.text1, u"tessaQOX_2.0.2");
  EXPECT_EQ(dlg_->m_ipc.m_nState, 1);
  EXPECT_FALSE(dlg_->isMinimized());
  EXPECT_TRUE(dlg_->isVisible());
}

TEST_F(HandoverTest, UnknownRecordsAndNames) {
  OpenServer();
  Greet();
  // An unknown code: a box, the state kept.
  CkvIpcRecord unknown;
  unknown.code = 999;
  unknown.name = u"WHAT";
  ASSERT_TRUE(client_.WriteMessage(unknown));
  modal_.box(ui::kIdOk);
  Tick();
  ASSERT_EQ(BoxCount(), 1u);
  EXPECT_EQ(Box(0).text, CkvMessage::LoadString(1153));
  EXPECT_EQ(Box(0).style, ui::kBoxOk | ui::kBoxIconStop);
  EXPECT_EQ(dlg_->m_ipc.m_nState, 2);
  // An unknown parameter name is dropped without a box.
  ASSERT_TRUE(client_.SendMsgParamInt(u"Foo", 5));
  ASSERT_TRUE(client_.SendMsgParamInt(Ipc::kConnectTimeOut, 12));
  Tick();
  Tick();
  EXPECT_EQ(BoxCount(), 1u);
  ASSERT_NE(dlg_->m_pParamUnderConstruction, nullptr);
  EXPECT_EQ(dlg_->m_pParamUnderConstruction->m_nConnectTimeoutSec, 12u);
  // BYE in the middle of a request: back to idle, the request gone.
  ASSERT_TRUE(client_.SendMsgBye(42));
  Tick();
  EXPECT_EQ(Answer(), Ipc::kByeAck);
  EXPECT_EQ(dlg_->m_ipc.m_nState, 0);
  EXPECT_EQ(dlg_->m_pParamUnderConstruction, nullptr);
  EXPECT_FALSE(dlg_->m_bWriteOpen);
}

TEST_F(HandoverTest, ARequestBecomesAPendingRowAndIsAnsweredOnceStarted) {
  OpenServer();
  dlg_->ReleaseStartSlot(dlg_->m_pCmdLineEntry, false);
  Greet();
  SendRequest(u"", u"RCV0002");
  Tick();
  EXPECT_EQ(dlg_->m_ipc.m_nState, 3);
  CTransportFileEntry* row = dlg_->m_pDeliveredEntry;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->m_pParam->m_strReceiveId, u"RCV0002");
  EXPECT_EQ(row->m_pParam->m_nRecvTimeoutSec, 45u);
  EXPECT_EQ(row->m_pParam->m_mapStrParams.at(u"note"), u"two words \u65e5\u672c");
  EXPECT_EQ(row->m_pParam->m_mapIntParams.at(u"mode"), -3);
  // Its start command went out.
  EXPECT_NE(row->m_pParam->m_pPendingRequest, nullptr);
  {
    std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
    EXPECT_EQ(dlg_->list()->PendingEntries().size(), 1u);
  }
  // Records wait while the request starts; no PARAM_OK yet.
  ASSERT_TRUE(client_.SendMsgBye(42));
  Tick();
  Tick();
  EXPECT_EQ(Answer(), 0);
  EXPECT_EQ(dlg_->m_ipc.m_nState, 3);
  // Its start handled, the client hears PARAM_OK, then the BYE is read.
  dlg_->ReleaseStartSlot(row, true);
  Tick();
  EXPECT_EQ(Answer(), Ipc::kParamOk);
  Tick();
  EXPECT_EQ(Answer(), Ipc::kByeAck);
  EXPECT_EQ(dlg_->m_ipc.m_nState, 0);
}

TEST_F(HandoverTest, AListedDeliveryIsRefused) {
  info_.receiveid.clear();
  info_.deliveryid = u"DLV0001";
  OpenServer();
  Greet();
  SendRequest(u"dlv0001", u"");
  modal_.box(ui::kIdOk);
  Tick();
  ASSERT_EQ(BoxCount(), 1u);
  EXPECT_EQ(Box(0).text, CkvMessage::LoadString(1055));
  EXPECT_EQ(Box(0).style, ui::kBoxOk | ui::kBoxIconExclamation);
  EXPECT_EQ(Answer(), Ipc::kParamOk);
  EXPECT_EQ(dlg_->m_ipc.m_nState, 4);
  // Not started: no request, not pending; the next BYE deletes it.
  ASSERT_NE(dlg_->m_pDeliveredEntry, nullptr);
  EXPECT_EQ(dlg_->m_pDeliveredEntry->m_pParam->m_pPendingRequest, nullptr);
  {
    std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
    EXPECT_EQ(dlg_->list()->PendingEntries().size(), 1u);
  }
  ASSERT_TRUE(client_.SendMsgBye(42));
  Tick();
  EXPECT_EQ(dlg_->m_pDeliveredEntry, nullptr);
}

TEST_F(HandoverTest, AnIncompleteRequestStartsNothing) {
  OpenServer();
  Greet();
  SendRequest(u"DLV0003", u"RCV0003");
  Tick();
  EXPECT_EQ(Answer(), Ipc::kParamOk);
  EXPECT_EQ(dlg_->m_pDeliveredEntry, nullptr);
  EXPECT_EQ(dlg_->m_ipc.m_nState, 4);
}

TEST_F(HandoverTest, HelloKeepsTheFolderOnlyWhenAsked) {
  OpenServer();
  for (uint32_t keep : {1u, 0u, 2u}) {
    SCOPED_TRACE(keep);
    dlg_->m_strDownloadFolder = u"/tmp/chosen";
    dlg_->m_nFolderCancel = 1;
    ASSERT_TRUE(client_.SendMsgHello(42, keep));
    Tick();
    ASSERT_EQ(Answer(), Ipc::kHelloAck);
    EXPECT_EQ(dlg_->m_strDownloadFolder.empty(), keep != 1);
    EXPECT_EQ(dlg_->m_nFolderCancel, keep == 1 ? 1 : 0);
  }
}

TEST_F(HandoverTest, AResetOpensTheReadEndAgain) {
  OpenServer();
  dlg_->OnRecvPipeReset();
  EXPECT_TRUE(dlg_->m_bReadOpen);
  EXPECT_FALSE(dlg_->m_bWriteOpen);
  EXPECT_TRUE(dlg_->timers().isActive(Dlg::kTimerOpenMailslotWriter));
  EXPECT_FALSE(dlg_->timers().isActive(Dlg::kTimerDrainMailslot));
}

TEST_F(HandoverTest, WithoutItsEndTheProgramWorksOn) {
  // Another live endpoint holds the server's name.
  Ipc other;
  ASSERT_TRUE(other.OpenInterProcessReadPipe(false));
  modal_.box(ui::kIdOk);
  Open(true);
  ASSERT_GE(BoxCount(), 1u);
  EXPECT_EQ(Box(0).text, CkvMessage::LoadString(1151));
  EXPECT_EQ(Box(0).style, ui::kBoxOk | ui::kBoxIconStop);
  EXPECT_FALSE(dlg_->m_bReadOpen);
  EXPECT_FALSE(dlg_->timers().isActive(Dlg::kTimerOpenMailslotWriter));
  // The command-line request still went out.
  ASSERT_NE(dlg_->m_pCmdLineEntry, nullptr);
}

}  // namespace
