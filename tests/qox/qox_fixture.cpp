/*
 * Sets up the message tables, a scripted modal scope and the tray window with its main dialog for
 * the window tests, and adds helpers that put rows into the dialog's list, select them and read
 * back the boxes that the ScriptedModal recorded. SetUp makes the message object current before
 * any window is built. Open then builds the FakeTray, the tray window and the dialog in that
 * order, and links the dialog back into the tray window. Close takes them down dialog first.
 * TearDown then checks that every scripted answer was used.
 */
#include "tests/qox/qox_fixture.h"

#include <QApplication>
#include <mutex>

#include "common/kvMessage.h"
#include "qox/KelvaneQoxApp.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/transport/TransportFileList.h"
#include "tests/support/test_env.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/CallOnUi.h"

namespace qoxtest {

// Built anew from testenv::Root() on each call, so WriteOptions and ReadOptions reach the same
// file as long as the root stays put.
std::string OptionsPath() { return (testenv::Root() / "config/Tessaro/TessaroQox.ini").string(); }

void WriteOptions(const std::string& text) { testenv::WriteFile(OptionsPath(), text); }

std::string ReadOptions() { return testenv::ReadFile(OptionsPath()); }

}  // namespace qoxtest

void QoxWindowTest::SetUp() {
  UiTest::SetUp();
  // From here until TearDown resets it, modal_ answers every box, dialog and folder question; it
  // must be in place before a window can ask.
  scope_.emplace(modal_);
  // The library names must be set before LoadResource reads them, and SetCurrent makes LoadString
  // use this object.
  CkvMessage::SetLibraryNames(CKelvaneQoxApp::kJapaneseLibrary, CKelvaneQoxApp::kEnglishLibrary);
  message_ = std::make_unique<CkvMessage>();
  CkvMessage::SetCurrent(message_.get());
  ASSERT_TRUE(message_->LoadResource());
  // Defaults for the command-line request; a test that opens against a live server overwrites the
  // URL and ids before Open.
  info_.serverurl = u"http://127.0.0.1:1/pex/";
  info_.sessionid = u"sid=c2Vzc2lvbg";
  info_.receiveid = u"RCV0001";
}

void QoxWindowTest::TearDown() {
  Close();
  // Every answer a test scripted must have been used; one left over means a box or question the
  // test expected never came.
  EXPECT_EQ(modal_.answersLeft(), 0u);
  // The scope goes only after Close, so boxes asked during the teardown still get their answers;
  // the current message is cleared before its object is freed.
  scope_.reset();
  CkvMessage::SetCurrent(nullptr);
  message_.reset();
  UiTest::TearDown();
}

void QoxWindowTest::Open(bool hasTray, bool init) {
  tray_ = std::make_unique<ui::FakeTray>(hasTray);
  trayWnd_ = std::make_unique<CKelvaneQoxTrayWnd>(*tray_);
  dlg_ = std::make_unique<CKelvaneQoxDlg>(*trayWnd_, info_);
  // The tray window reaches the dialog through this pointer; Close clears it before the tray
  // window's OnDestroy.
  trayWnd_->m_pMainDlg = dlg_.get();
  if (!init) return;
  dlg_->OnInitDialog();
  // The command-line row's server is unreachable: its failed start would
  // show a box whenever a test runs the event loop. The tests of the start
  // replies arm the timer themselves.
  dlg_->timers().killTimer(CKelvaneQoxDlg::kTimerStartResponse);
}

void QoxWindowTest::OpenQuiet() {
  Open(true);
  trayWnd_->timers().killTimer(CKelvaneQoxTrayWnd::kTimerCheck);
  trayWnd_->timers().killTimer(CKelvaneQoxTrayWnd::kTimerErrorBoxes);
}

void QoxWindowTest::Close() {
  // The null checks let Close run again from TearDown after a test has already closed its windows.
  if (dlg_) dlg_->DestroyWindow();
  if (trayWnd_) {
    trayWnd_->m_pMainDlg = nullptr;
    trayWnd_->OnDestroy();
  }
  dlg_.reset();
  trayWnd_.reset();
  // Delivers the events the teardown queued before the calls onto the UI thread are reset.
  QApplication::processEvents();
  // The teardown cancelled the calls onto the UI thread for good; the next
  // window of the same test starts afresh.
  ui::detail::ResetUiCallsForTests();
}

CTransportFileEntry* QoxWindowTest::AddRow(int direction, int status) {
  auto* param = new CPexTransportParam();
  param->m_strServerUrl = u"http://127.0.0.1:9/pex/";
  param->m_strSessionId = u"sid=c2Vzc2lvbg";
  (direction == TRANSPORT_UPLOAD ? param->m_strDeliveryId : param->m_strReceiveId) = u"ID1";
  auto* row = new CTransportFileEntry(param);
  row->SetStatus(status);
  CTransportFileList* list = dlg_->list();
  {
    // The active entries are changed only under the list's critical section; the line is inserted
    // after the lock is released.
    std::lock_guard<platform::CriticalSection> lock(CTransportFileList::CriticalSection());
    list->ActiveEntries().push_back(row);
  }
  list->InsertTransportEntry(row);
  return row;
}

void QoxWindowTest::Select(std::initializer_list<const CTransportFileEntry*> rows) {
  CTransportFileList* list = dlg_->list();
  list->clearSelection();
  for (const CTransportFileEntry* row : rows) {
    // The line is found by the row's sequence; a row that is not listed fails the test here.
    QTreeWidgetItem* line = list->FindLine(row->m_nSequence);
    ASSERT_NE(line, nullptr);
    line->setSelected(true);
  }
}

size_t QoxWindowTest::BoxCount() const {
  size_t n = 0;
  // Only kBox records count, so dialogs and folder questions are skipped; each matching bool adds
  // one.
  for (const auto& r : modal_.records()) n += r.question.kind == ui::ModalKind::kBox;
  return n;
}

ui::ModalQuestion QoxWindowTest::Box(size_t index) const {
  for (const auto& r : modal_.records()) {
    if (r.question.kind != ui::ModalKind::kBox) continue;
    // Example: for the records dialog, box, folder, box, Box(1) counts down past the first box and
    // returns the fourth record.
    if (index-- == 0) return r.question;
  }
  ADD_FAILURE() << "no box " << index;
  return {};
}
