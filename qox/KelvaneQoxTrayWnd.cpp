/*
 * Shows the tray icon and its menu (Show, Exit, About), owns the transfer scheduler and passes the
 * menu's commands on to the main dialog. StartScheduler makes the scheduler once over the
 * transport list and drives it from this window's timers; EndScheduler stops those timers before
 * deleting it. OnDestroy runs once, from the destructor or earlier, ending the scheduler and then
 * removing the icon. PostClose queues close() to run after the current event, and closeEvent calls
 * the closed callback only the first time.
 */
#include "qox/KelvaneQoxTrayWnd.h"

#include <QCloseEvent>

#include "common/kvLog.h"
#include "common/qt/AboutDlg.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/QoxIcons.h"
#include "qox/transport/kvHttpThread.h"
#include "transfer/engine/CTessaroTransferFactory.h"

namespace {
constexpr char16_t kClass[] = u"CKelvaneQoxTrayWnd";
}  // namespace

CKelvaneQoxTrayWnd::CKelvaneQoxTrayWnd(ui::Tray& tray)
    : CTrayWnd(tray), m_pMenu(std::make_unique<QMenu>()) {
  m_pShow = m_pMenu->addAction(QStringLiteral("Show Tessaro"));
  m_pExit = m_pMenu->addAction(QStringLiteral("Exit"));
  m_pMenu->addSeparator();
  m_pAbout = m_pMenu->addAction(QStringLiteral("About..."));
  connect(m_pShow, &QAction::triggered, this, [this] { OnCommand(kCommandShow); });
  connect(m_pExit, &QAction::triggered, this, [this] { OnCommand(kCommandExit); });
  connect(m_pAbout, &QAction::triggered, this, [this] { OnCommand(kCommandAbout); });
  SetMenu(m_pMenu.get());
  NotifyIcon(kNotifyAdd, QoxProductIcon(), kTip);
}

CKelvaneQoxTrayWnd::~CKelvaneQoxTrayWnd() {
  OnDestroy();
  SetMenu(nullptr);
}

void CKelvaneQoxTrayWnd::OnDestroy() {
  // The guard lets the destructor call this again after an earlier teardown.
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  EndScheduler();
  WriteLog(CkvLog::kDebug, kClass, u"OnDestroy", __LINE__, u"Destroy CKelvaneQoxTrayWnd");
  NotifyIcon(kNotifyDelete, QIcon(), u"");
}

void CKelvaneQoxTrayWnd::StartScheduler(CTransportFileList& list) {
  // A second call keeps the running scheduler.
  if (m_pScheduler) return;
  m_pScheduler = std::make_unique<CkvHttpThread>(list, m_timers, tray(),
                                                 *CTessaroTransferFactory::GetInstance());
  m_timers.setHandler([this](uint32_t id) {
    // The check skips ticks that come after the scheduler is gone.
    if (m_pScheduler) m_pScheduler->_OnTimer(id);
  });
  m_timers.setTimer(kTimerCheck, CkvHttpThread::kCheckMs);
  m_timers.setTimer(kTimerErrorBoxes, CkvHttpThread::kErrorBoxesMs);
}

size_t CKelvaneQoxTrayWnd::PendingEndCommands() const {
  return m_pScheduler ? m_pScheduler->PendingEndCommands() : 0;
}

void CKelvaneQoxTrayWnd::EndScheduler() {
  // The timers are stopped before the scheduler is deleted, so no tick reaches a deleted object.
  for (uint32_t id : {kTimerCheck, kTimerErrorBoxes, kTimerEndResponses}) m_timers.killTimer(id);
  m_pScheduler.reset();
}

QAction* CKelvaneQoxTrayWnd::action(int command) const {
  switch (command) {
    case kCommandShow:
      return m_pShow;
    case kCommandExit:
      return m_pExit;
    case kCommandAbout:
      return m_pAbout;
    default:
      return nullptr;
  }
}

void CKelvaneQoxTrayWnd::OnCommand(int command) {
  switch (command) {
    case kCommandShow:
      OnShow();
      break;
    case kCommandExit:
      OnAppExit();
      break;
    case kCommandAbout:
      OnAppAbout();
      break;
    default:
      break;
  }
}

void CKelvaneQoxTrayWnd::OnShow() {
  // While the folder chooser is open, Show does nothing.
  if (m_pMainDlg == nullptr || m_pMainDlg->m_bFolderChooserOpen) return;
  m_pMainDlg->ShowFromTray();
}

void CKelvaneQoxTrayWnd::OnAppExit() {
  WriteLog(CkvLog::kDebug, kClass, u"OnAppExit", __LINE__, u"Exit CKelvaneQoxTrayWnd");
  if (m_pMainDlg != nullptr) m_pMainDlg->OnQuit();
}

void CKelvaneQoxTrayWnd::OnAppAbout() {
  CAboutDlg about(CAboutDlg::Program::kWendmoor, m_pMainDlg);
  about.DoModal();
}

void CKelvaneQoxTrayWnd::OnTrayRightClick() {
  const bool dialogBusy =
      m_pMainDlg != nullptr && (m_pMainDlg->m_bFolderChooserOpen || m_bDialogVisible);
  m_pShow->setEnabled(!dialogBusy);
}

void CKelvaneQoxTrayWnd::OnTrayDoubleClick() {
  // The dialog comes to the front itself; this window is never shown.
  OnCommand(kCommandShow);
}

void CKelvaneQoxTrayWnd::PostClose() {
  // Queued, so the close runs after the current event has returned.
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void CKelvaneQoxTrayWnd::closeEvent(QCloseEvent* event) {
  event->accept();
  // Every close is accepted, but the callback runs only for the first.
  if (m_bClosed) return;
  m_bClosed = true;
  if (m_onClosed) m_onClosed();
}
