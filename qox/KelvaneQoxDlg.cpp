#include "qox/KelvaneQoxDlg.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

#include "common/TessaroCommandLineInfo.h"
#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "pex/PexSignatureSecret.h"
#include "platform/error.h"
#include "qox/DetailDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/QoxIcons.h"
#include "qox/transport/TransportFileList.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"

namespace {

constexpr char16_t kClass[] = u"CKelvaneQoxDlg";

// The window's size when it opens: the list fills it.
constexpr int kInitialWidth = 760;
constexpr int kInitialHeight = 280;

// The quit questions: nothing unfinished, or some row still open.
constexpr uint32_t kTextQuit = 1051;
constexpr uint32_t kTextQuitUnfinished = 1052;

using Lock = std::lock_guard<platform::CriticalSection>;

}  // namespace

CKelvaneQoxDlg::CKelvaneQoxDlg(CKelvaneQoxTrayWnd& trayWnd,
                               const CTessaroCommandLineInfo& startParams)
    : QWidget(nullptr, Qt::Window),
      m_bDiskCheckPassed(!startParams.deliveryid.empty()),
      m_trayWnd(trayWnd),
      m_startParams(startParams),
      m_timers([this](uint32_t id) { OnTimer(id); }) {
  m_pLayout = new QVBoxLayout(this);
  m_pLayout->setContentsMargins(10, 10, 10, 10);
  CreateMenus();
  m_pList = new CTransportFileList(this);
  m_pLayout->addWidget(m_pList);
  m_pList->SetRefreshHandler([this] { OnTransportListRefresh(); });
  m_pList->SetShowDetailHandler(
      [this](CTransportFileEntry* row) { CDetailDlg::ShowDetail(row, this); });
  resize(kInitialWidth, kInitialHeight);
}

CKelvaneQoxDlg::~CKelvaneQoxDlg() { DestroyWindow(); }

void CKelvaneQoxDlg::CreateMenus() {
  m_pMenuBar = new QMenuBar(this);
  m_pLayout->setMenuBar(m_pMenuBar);

  QMenu* file = m_pMenuBar->addMenu(QStringLiteral("&File"));
  AddCommand(file, kCommandQuit, QStringLiteral("&Exit"), QKeySequence(Qt::CTRL | Qt::Key_Q));
  QMenu* edit = m_pMenuBar->addMenu(QStringLiteral("&Edit"));
  AddCommand(edit, kCommandEntryDelete, QStringLiteral("&Delete"), QKeySequence(Qt::Key_Delete));
  AddCommand(edit, kCommandEntryRetry, QStringLiteral("&Retry"),
             QKeySequence(Qt::CTRL | Qt::Key_R));
  QMenu* view = m_pMenuBar->addMenu(QStringLiteral("&View"));
  AddCommand(view, kCommandShowDetail, QStringLiteral("&Show Detail"),
             QKeySequence(Qt::CTRL | Qt::Key_S));
  AddCommand(view, kCommandOpenFolder, QStringLiteral("&Open Download Folder"), QKeySequence());
  QMenu* option = m_pMenuBar->addMenu(QStringLiteral("&Option"));
  AddCommand(option, kCommandMinimizeOnStart, QStringLiteral("&Minimize window on start"),
             QKeySequence(Qt::CTRL | Qt::Key_O))
      ->setCheckable(true);
  AddCommand(option, kCommandQuitAfterComplete,
             QStringLiteral("&Quit after completion of transmission"), QKeySequence())
      ->setCheckable(true);
  QMenu* help = m_pMenuBar->addMenu(QStringLiteral("&Help"));
  AddCommand(help, kCommandAbout, QStringLiteral("&About"), QKeySequence());
  // Select all has a shortcut only.
  AddCommand(nullptr, kCommandSelectAll, QStringLiteral("Select All"),
             QKeySequence(Qt::CTRL | Qt::Key_A));

  connect(action(kCommandQuit), &QAction::triggered, this, [this] { OnQuit(); });
  connect(action(kCommandEntryDelete), &QAction::triggered, this, [this] { OnEntryDelete(); });
  connect(action(kCommandEntryRetry), &QAction::triggered, this, [this] { OnEntryRetry(); });
  connect(action(kCommandSelectAll), &QAction::triggered, this, [this] { OnSelectAll(); });
  connect(action(kCommandShowDetail), &QAction::triggered, this, [this] { OnShowDetail(); });
  connect(action(kCommandOpenFolder), &QAction::triggered, this,
          [this] { OnOpenDownloadFolder(); });
  connect(action(kCommandMinimizeOnStart), &QAction::triggered, this,
          [this] { OnMinimizeOnStart(); });
  connect(action(kCommandQuitAfterComplete), &QAction::triggered, this,
          [this] { OnQuitAfterComplete(); });
  connect(action(kCommandAbout), &QAction::triggered, this,
          [this] { m_trayWnd.OnCommand(kCommandAbout); });
}

QAction* CKelvaneQoxDlg::AddCommand(QMenu* menu, int command, const QString& text,
                                    const QKeySequence& keys) {
  auto* a = new QAction(text, this);
  a->setShortcut(keys);
  a->setShortcutContext(Qt::WindowShortcut);
  if (menu != nullptr) {
    menu->addAction(a);
  } else {
    addAction(a);
  }
  m_actions[command] = a;
  return a;
}

QAction* CKelvaneQoxDlg::action(int command) const {
  auto it = m_actions.find(command);
  return it == m_actions.end() ? nullptr : it->second;
}

bool CKelvaneQoxDlg::OnInitDialog() {
  // The system menu's own About item has no counterpart here: Help, About
  // opens the same box.
  setWindowIcon(QoxProductIcon());
  setWindowTitle(QString::fromUtf16(kTitle));

  action(kCommandEntryDelete)->setEnabled(false);
  action(kCommandEntryRetry)->setEnabled(false);
  action(kCommandShowDetail)->setEnabled(false);

  ReadOptions();
  m_pList->SetUpColumns();

  // The frame's size is known once the window is shown.
  show();
  PlaceBottomRight();

  OpenServerMailslot();

  if (m_bMinimizeOnStart) {
    m_trayWnd.ShowBalloon(u"Tessaro", u"Starting Wendmoor");
    QMetaObject::invokeMethod(
        this, [this] { showMinimized(); }, Qt::QueuedConnection);
  } else {
    raise();
    activateWindow();
    show();
  }

  // The scheduler runs on the tray window's timers.
  m_trayWnd.StartScheduler(*m_pList);

  if (!CreateCommandLineRow()) return false;
  if (!AddCommandLineRowToPending()) return false;
  _SendStartCommand(m_pCmdLineEntry);
  return true;
}

bool CKelvaneQoxDlg::AddCommandLineRowToPending() {
  {
    Lock lock(CTransportFileList::CriticalSection());
    if (!m_pList->IsDeliveryIdListed(m_pCmdLineEntry->m_pParam->m_strDeliveryId)) {
      m_pList->PendingEntries().push_back(m_pCmdLineEntry);
      return true;
    }
  }
  // A row that is neither pending nor listed would never be freed.
  delete m_pCmdLineEntry;
  m_pCmdLineEntry = nullptr;
  return false;
}

bool CKelvaneQoxDlg::CreateCommandLineRow() {
  // Without the deployment's signature secret no request can be signed: the
  // reason is told and logged, and the window stays with an empty list.
  std::u16string problem;
  if (!PexCheckSignatureSecret(PexSignatureSecret(), &problem)) {
    WriteLog(CkvLog::kError, kClass, u"OnInitDialog", __LINE__, u"%ls", problem);
    ui::Modal::Current().box(problem, u"", ui::kBoxOk | ui::kBoxIconStop);
    return false;
  }
  auto* param = new CPexTransportParam();
  param->m_strDeliveryId = m_startParams.deliveryid;
  param->m_strReceiveId = m_startParams.receiveid;
  param->m_strServerUrl = m_startParams.serverurl;
  param->m_strSessionId = m_startParams.sessionid;
  param->m_strClientDescription = m_startParams.clientDescription;
  param->m_strLanguage = m_startParams.lang;
  param->m_nConnectTimeoutSec = m_startParams.ctimeo;
  param->m_nSendTimeoutSec = m_startParams.stimeo;
  param->m_nRecvTimeoutSec = m_startParams.rtimeo;
  param->m_mapIntParams.insert(m_startParams.intParams.begin(), m_startParams.intParams.end());
  param->m_mapStrParams = m_startParams.strParams;
  // The row takes the parameters over, also when it cannot be made.
  m_pCmdLineEntry = CTransportFileEntry::CreateInstance(param);
  return m_pCmdLineEntry != nullptr;
}

void CKelvaneQoxDlg::_SendStartCommand(CTransportFileEntry* row) {
  if (row == nullptr) return;
  const std::u16string_view command =
      row->m_nDirection == TRANSPORT_UPLOAD ? u"StartUpload" : u"StartDownload";
  WriteLog(CkvLog::kDebug, kClass, u"_SendStartCommand", __LINE__,
           u"sending %ls for the entry (%p) ...", command, static_cast<const void*>(row));
  row->RequestStart();
  WriteLog(CkvLog::kDebug, kClass, u"_SendStartCommand", __LINE__, u"%ls requested.", command);
  m_timers.setTimer(kTimerStartResponse, kStartResponseMs);
  WriteLog(CkvLog::kDebug, kClass, u"_SendStartCommand", __LINE__,
           u"Waiting for a response on timer ...");
}

void CKelvaneQoxDlg::_ProcessStartResponse(CTransportFileEntry* row) {
  // The reply's handling comes with the start commands; until then the
  // reply stays with the row's exchanger.
  (void)row;
}

void CKelvaneQoxDlg::ReleaseStartSlot(CTransportFileEntry* row, bool succeeded) {
  if (row == nullptr) return;
  CTransportFileEntry** slot = nullptr;
  if (row == m_pCmdLineEntry) slot = &m_pCmdLineEntry;
  if (row == m_pDeliveredEntry) slot = &m_pDeliveredEntry;
  if (slot == nullptr) return;
  *slot = nullptr;
  if (succeeded) return;
  {
    Lock lock(CTransportFileList::CriticalSection());
    m_pList->RemovePendingEntry(row);
  }
  delete row;
}

void CKelvaneQoxDlg::OpenServerMailslot() {
  // The mailslot exchange comes with the start commands; until then no
  // other client hands requests over and timers 11 and 12 stay unarmed.
}

void CKelvaneQoxDlg::OpenMailslotWriter() {}

void CKelvaneQoxDlg::DrainMailslot() {}

void CKelvaneQoxDlg::ReadOptions() {
  if (!m_options.Load(kOptionsFile)) {
    WriteLog(CkvLog::kWarning, kClass, u"OnInitDialog", __LINE__,
             u"The options could not be read; both are off.");
  }
  m_bMinimizeOnStart = m_options.GetInt(kOptionsSection, kOptionMinimizeOnStart, 0) > 0;
  action(kCommandMinimizeOnStart)->setChecked(m_bMinimizeOnStart);
  m_bQuitAfterComplete = m_options.GetInt(kOptionsSection, kOptionQuitAfterComplete, 0) > 0;
  action(kCommandQuitAfterComplete)->setChecked(m_bQuitAfterComplete);
  if (m_bQuitAfterComplete) {
    m_timers.setTimer(kTimerQuitAfterComplete, kQuitAfterCompleteMs);
  } else {
    m_timers.killTimer(kTimerQuitAfterComplete);
  }
}

bool CKelvaneQoxDlg::WriteOption(const char16_t* name, bool on) {
  if (m_options.SetInt(kOptionsSection, name, on ? 1 : 0) && m_options.Save()) return true;
  WriteLog(CkvLog::kWarning, kClass, u"WriteOption", __LINE__,
           u"The option %ls could not be written (LastError=%u).", name, platform::GetLastError());
  return false;
}

void CKelvaneQoxDlg::OnMinimizeOnStart() {
  m_bMinimizeOnStart = !m_bMinimizeOnStart;
  action(kCommandMinimizeOnStart)->setChecked(m_bMinimizeOnStart);
  WriteOption(kOptionMinimizeOnStart, m_bMinimizeOnStart);
}

void CKelvaneQoxDlg::OnQuitAfterComplete() {
  m_bQuitAfterComplete = !m_bQuitAfterComplete;
  action(kCommandQuitAfterComplete)->setChecked(m_bQuitAfterComplete);
  WriteOption(kOptionQuitAfterComplete, m_bQuitAfterComplete);
  if (m_bQuitAfterComplete) {
    m_timers.setTimer(kTimerQuitAfterComplete, kQuitAfterCompleteMs);
  } else {
    m_timers.killTimer(kTimerQuitAfterComplete);
  }
}

void CKelvaneQoxDlg::PlaceBottomRight() {
  QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize frame = frameGeometry().size();
  move(area.right() + 1 - frame.width() - kPlacementMargin,
       area.bottom() + 1 - frame.height() - kPlacementMargin);
}

void CKelvaneQoxDlg::OnTimer(uint32_t id) {
  switch (id) {
    case kTimerOpenMailslotWriter:
      OpenMailslotWriter();
      break;
    case kTimerDrainMailslot:
      DrainMailslot();
      break;
    case kTimerQuitAfterComplete:
      OnQuitAfterCompleteCheck();
      break;
    case kTimerStartResponse:
      _ProcessStartResponse(m_pCmdLineEntry != nullptr ? m_pCmdLineEntry : m_pDeliveredEntry);
      break;
    default:
      break;
  }
}

int CKelvaneQoxDlg::CountUnfinishedRows() {
  Lock lock(CTransportFileList::CriticalSection());
  const auto& rows = m_pList->ActiveEntries();
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](CTransportFileEntry* row) {
    return row != nullptr && row->GetStatus() != COMPLETED;
  }));
}

bool CKelvaneQoxDlg::IsEverythingCompleted() {
  // A start reply still to come, or an end command still waiting for its
  // reply, would be lost by the end of the program.
  if (m_pCmdLineEntry != nullptr || m_pDeliveredEntry != nullptr) return false;
  if (m_trayWnd.PendingEndCommands() > 0) return false;
  Lock lock(CTransportFileList::CriticalSection());
  if (!m_pList->PendingEntries().empty()) return false;
  const auto& rows = m_pList->ActiveEntries();
  return std::all_of(rows.begin(), rows.end(), [](CTransportFileEntry* row) {
    return row == nullptr || row->GetStatus() == COMPLETED;
  });
}

void CKelvaneQoxDlg::OnTransportListRefresh() {
  m_pList->viewport()->update();
  UpdateCommandStates();
}

void CKelvaneQoxDlg::UpdateCommandStates() {
  const std::vector<int> selected = m_pList->GetSelectedSequences();
  bool openFolder = false;
  bool retry = false;
  {
    Lock lock(CTransportFileList::CriticalSection());
    if (selected.size() == 1) {
      const CTransportFileEntry* row = m_pList->FindTransportEntry(selected.front());
      if (row != nullptr && row->m_nDirection == TRANSPORT_DOWNLOAD) {
        const int status = row->GetStatus();
        openFolder =
            status != PREPARATION && status != WAITING && status != RUNNING && status != SUSPENDED;
      }
    }
    for (int sequence : selected) {
      const CTransportFileEntry* row = m_pList->FindTransportEntry(sequence);
      if (row == nullptr) continue;
      const int status = row->GetStatus();
      if (status == TEMPORARY_ERROR || status == SUSPENDED) retry = true;
    }
  }
  action(kCommandEntryDelete)->setEnabled(!selected.empty());
  action(kCommandShowDetail)->setEnabled(selected.size() == 1);
  action(kCommandOpenFolder)->setEnabled(openFolder);
  action(kCommandEntryRetry)->setEnabled(retry);
}

void CKelvaneQoxDlg::OnEntryDelete() { m_pList->OnCommand(CTransportFileList::kCommandDelete); }

void CKelvaneQoxDlg::OnEntryRetry() {
  WriteLog(CkvLog::kDebug, kClass, u"OnCommandEntryRetry", __LINE__, u"Command Retry Entry");
  m_pList->OnCommand(CTransportFileList::kCommandRetry);
}

void CKelvaneQoxDlg::OnSelectAll() {
  m_pList->selectAll();
  m_pList->setFocus();
}

void CKelvaneQoxDlg::OnShowDetail() { m_pList->OnCommand(CTransportFileList::kCommandShowDetail); }

void CKelvaneQoxDlg::OnOpenDownloadFolder() {
  m_pList->OnCommand(CTransportFileList::kCommandOpenFolder);
}

void CKelvaneQoxDlg::OnQuit() {
  WriteLog(CkvLog::kDebug, kClass, u"OnQuit", __LINE__, u"Dialog Quit");
  const int unfinished = CountUnfinishedRows();
  const uint32_t text = unfinished == 0 ? kTextQuit : kTextQuitUnfinished;
  const int answer = ui::Modal::Current().box(CkvMessage::LoadString(text), kQuitCaption,
                                              ui::kBoxOkCancel | ui::kBoxIconExclamation);
  if (answer != ui::kIdOk) return;
  EndDialog();
}

void CKelvaneQoxDlg::EndDialog() {
  if (m_bEnded) return;
  m_bEnded = true;
  m_timers.killTimer(kTimerQuitAfterComplete);
  hide();
  m_trayWnd.PostClose();
}

void CKelvaneQoxDlg::OnQuitAfterCompleteCheck() {
  WriteLog(CkvLog::kDebug, kClass, u"OnTimer", __LINE__, u"TIMER_CHECK_IS_QUITING_AFTER_COMPLETED");
  if (m_bFolderChooserOpen || !m_bQuitAfterComplete || !IsEverythingCompleted()) return;
  m_timers.killTimer(kTimerQuitAfterComplete);
  EndDialog();
}

void CKelvaneQoxDlg::ShowFromTray() {
  showNormal();
  raise();
  activateWindow();
  m_trayWnd.m_bDialogVisible = true;
}

void CKelvaneQoxDlg::DestroyWindow() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  // A worker waiting for a box of this thread must not wait for its join.
  if (!ui::UiShuttingDown()) ui::BeginUiShutdown();
  m_trayWnd.timers().killTimer(CKelvaneQoxTrayWnd::kTimerCheck);
  for (uint32_t id : {kTimerOpenMailslotWriter, kTimerDrainMailslot, kTimerQuitAfterComplete,
                      kTimerStartResponse}) {
    m_timers.killTimer(id);
  }
  // Every worker ends before anything it uses goes.
  {
    Lock lock(CTransportFileList::CriticalSection());
    for (CTransportFileEntry* row : m_pList->ActiveEntries()) {
      CTransportFileList::DeleteTransfer(row);
    }
  }
  m_trayWnd.EndScheduler();
  DeletePendingRows();
  m_pList->RemoveAllTransportEntries();
}

void CKelvaneQoxDlg::DeletePendingRows() {
  std::vector<CTransportFileEntry*> rows;
  {
    Lock lock(CTransportFileList::CriticalSection());
    rows.swap(m_pList->PendingEntries());
  }
  // A slot's row is usually pending as well.
  for (CTransportFileEntry* slot : {m_pCmdLineEntry, m_pDeliveredEntry}) {
    if (slot != nullptr && std::find(rows.begin(), rows.end(), slot) == rows.end()) {
      rows.push_back(slot);
    }
  }
  m_pCmdLineEntry = nullptr;
  m_pDeliveredEntry = nullptr;
  // Each row tears its exchanger down and joins its worker.
  for (CTransportFileEntry* row : rows) delete row;
}

void CKelvaneQoxDlg::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  if (isMinimized()) {
    m_trayWnd.m_bDialogVisible = false;
    // Without a tray the window stays minimised, so that it can come back.
    if (m_trayWnd.hasTray()) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (isMinimized()) hide();
          },
          Qt::QueuedConnection);
    }
  }
}

void CKelvaneQoxDlg::closeEvent(QCloseEvent* event) {
  if (m_bEnded || m_bDestroyed) {
    event->accept();
    return;
  }
  // The close button asks the quit question; the quit itself ends the
  // dialog.
  event->ignore();
  OnQuit();
}
