/*
 * Runs the main window of a transfer program: a list of transport rows under a menu bar, plus a
 * mailslot server through which another instance hands over requests. OnInitDialog sizes and shows
 * the window, opens the server, starts the tray window's scheduler, and turns the start parameters
 * into a command-line row. Timers drive the rest: they open the writer end, drain incoming records
 * through a small state machine held in m_ipc.m_nState, poll for start replies and run the
 * quit-after-completion check. Two start slots, m_pCmdLineEntry and m_pDeliveredEntry, hold rows
 * whose start reply is still awaited. The pending and active lists are only touched under
 * CTransportFileList::CriticalSection().
 */
#include "qox/KelvaneQoxDlg.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>

#include "common/KelvaneUtility.h"
#include "common/TessaroCommandLineInfo.h"
#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "pex/PexSignatureSecret.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "platform/error.h"
#include "qox/DetailDlg.h"
#include "qox/KelvaneQoxApp.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/QoxIcons.h"
#include "qox/QoxTestHooks.h"
#include "qox/transport/TransportFileList.h"
#include "transfer/engine/CPexTransportParam.h"
#include "transfer/engine/CTransportFileEntry.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"
#include "ui/Raise.h"

namespace {

// Class name written into every log entry of this file.
constexpr char16_t kClass[] = u"CKelvaneQoxDlg";

// The window's size when it opens: the list fills it.
constexpr int kInitialWidth = 760;
// Only a starting size; OnInitDialog widens the window to fit the list's columns.
constexpr int kInitialHeight = 280;

// The quit questions: nothing unfinished, or some row still open.
constexpr uint32_t kTextQuit = 1051;
// OnQuit picks kTextQuit when CountUnfinishedRows gives 0, otherwise this one.
constexpr uint32_t kTextQuitUnfinished = 1052;
// The hand-over: a delivery already listed, no endpoint, an unknown record.
constexpr uint32_t kTextDeliveryListed = 1055;
// Shown when the read pipe cannot be opened, and when the writer cannot be reopened after a HELLO.
constexpr uint32_t kTextNoMailslot = 1151;
// Shown for any code and state pair that no branch accepts, e.g. a kParamInt record while the
// state is still kIpcGreeted.
constexpr uint32_t kTextUnknownRecord = 1153;
// The server's states.
constexpr int kIpcIdle = 0;
constexpr int kIpcGreeted = 1;
constexpr int kIpcReceiving = 2;
constexpr int kIpcStarting = 3;
constexpr int kIpcAnswered = 4;
constexpr int kIpcClosing = 5;

using Lock = std::lock_guard<platform::CriticalSection>;

}  // namespace

// Only builds the widgets; nothing is shown and no pipe or timer runs until OnInitDialog. Every
// timer of m_timers is routed to OnTimer.
CKelvaneQoxDlg::CKelvaneQoxDlg(CKelvaneQoxTrayWnd& trayWnd,
                               const CTessaroCommandLineInfo& startParams)
    : QWidget(nullptr, Qt::Window),
      m_bDiskCheckPassed(!startParams.deliveryid.empty()),
      m_trayWnd(trayWnd),
      m_startParams(startParams),
      m_timers([this](uint32_t id) { OnTimer(id); }) {
  // The layout must exist before CreateMenus, which places the menu bar on it.
  m_pLayout = new QVBoxLayout(this);
  m_pLayout->setContentsMargins(10, 10, 10, 10);
  CreateMenus();
  m_pList = new CTransportFileList(this);
  m_pLayout->addWidget(m_pList);
  // The list calls back on changes, so repaint and command states follow the rows.
  m_pList->SetRefreshHandler([this] { OnTransportListRefresh(); });
  m_pList->SetShowDetailHandler(
      [this](CTransportFileEntry* row) { CDetailDlg::ShowDetail(row, this); });
  resize(kInitialWidth, kInitialHeight);
}

// DestroyWindow guards itself with m_bDestroyed, so an earlier call makes this one do nothing.
CKelvaneQoxDlg::~CKelvaneQoxDlg() { DestroyWindow(); }

// Each command is registered in m_actions before any handler is connected, because action()
// returns nullptr for a command not yet added.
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
  // About is handled by the tray window's command handler, the same path its own menu uses.
  connect(action(kCommandAbout), &QAction::triggered, this,
          [this] { m_trayWnd.OnCommand(kCommandAbout); });
}

// The window shortcut context makes the keys work only while this window is active. Adding the
// same command twice replaces its map entry, and the older action stays in its menu unconnected.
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

// Callers dereference the result directly, so they rely on the command having been added in
// CreateMenus.
QAction* CKelvaneQoxDlg::action(int command) const {
  auto it = m_actions.find(command);
  return it == m_actions.end() ? nullptr : it->second;
}

// Returns false when the signature secret is missing, the row cannot be made, or its delivery is
// already listed. The window stays open in every case. Options are read before the list is sized,
// and the scheduler starts before the command-line row is pended.
bool CKelvaneQoxDlg::OnInitDialog() {
  // The system menu's own About item has no counterpart here: Help, About
  // opens the same box.
  setWindowIcon(QoxProductIcon());
  setWindowTitle(QString::fromUtf16(kTitle));

  // These three depend on the selection; UpdateCommandStates enables them once rows are selected.
  action(kCommandEntryDelete)->setEnabled(false);
  action(kCommandEntryRetry)->setEnabled(false);
  action(kCommandShowDetail)->setEnabled(false);

  ReadOptions();
  m_pList->SetUpColumns();
  // Wide enough that every column of the list shows without scrolling, and
  // never wider than the screen leaves beside its margins.
  const QMargins margins = m_pLayout->contentsMargins();
  // Example: the window is 760 wide, the columns need 900, and the margins add 10 + 10, so the
  // wanted width is 920. A screen narrower than 920 plus twice kPlacementMargin then cuts it down.
  int wanted = std::max(width(), m_pList->FittingWidth() + margins.left() + margins.right());
  if (const QScreen* screen = this->screen()) {
    wanted = std::min(wanted, screen->availableGeometry().width() - 2 * kPlacementMargin);
  }
  // A window that is already wide enough is not resized.
  if (wanted != width()) resize(wanted, height());

  // The frame's size is known once the window is shown.
  show();
  PlaceBottomRight();

  // A failure here only shows a box; the start continues without requests from other instances.
  OpenServerMailslot();

  if (m_bMinimizeOnStart) {
    m_trayWnd.ShowBalloon(u"Tessaro", u"Starting Wendmoor");
    // Queued so the minimise runs after the event loop has processed the show above.
    QMetaObject::invokeMethod(
        this, [this] { showMinimized(); }, Qt::QueuedConnection);
  } else {
    raise();
    activateWindow();
    show();
  }

  // The scheduler runs on the tray window's timers.
  m_trayWnd.StartScheduler(*m_pList);

  // Each failure has already been reported or logged by the called method.
  if (!CreateCommandLineRow()) return false;
  if (!AddCommandLineRowToPending()) return false;
  _SendStartCommand(m_pCmdLineEntry);
  return true;
}

// Under the list lock, a row whose delivery id is not listed yet is pended and the list takes it
// over. Otherwise the row is deleted and the slot cleared. Requires the row made by
// CreateCommandLineRow.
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
  // The parameter maps start empty, so insert copies every entry.
  param->m_mapIntParams.insert(m_startParams.intParams.begin(), m_startParams.intParams.end());
  param->m_mapStrParams = m_startParams.strParams;
  // The row takes the parameters over, also when it cannot be made.
  m_pCmdLineEntry = CTransportFileEntry::CreateInstance(param);
  return m_pCmdLineEntry != nullptr;
}

// Upload or download only changes the name written to the log. The start response timer is the one
// both slots share.
void CKelvaneQoxDlg::_SendStartCommand(CTransportFileEntry* row) {
  if (row == nullptr) return;
  const std::u16string_view command =
      row->m_nDirection == TRANSPORT_UPLOAD ? u"StartUpload" : u"StartDownload";
  WriteLog(CkvLog::kDebug, kClass, u"_SendStartCommand", __LINE__,
           u"sending %ls for the entry (%p) ...", command, static_cast<const void*>(row));
  row->RequestStart();
  WriteLog(CkvLog::kDebug, kClass, u"_SendStartCommand", __LINE__, u"%ls requested.", command);
  // OnTimer hands the command-line row to the reply check while it is held, and otherwise the
  // delivered row.
  m_timers.setTimer(kTimerStartResponse, kStartResponseMs);
  WriteLog(CkvLog::kDebug, kClass, u"_SendStartCommand", __LINE__,
           u"Waiting for a response on timer ...");
}

// Clears whichever slot holds the row. A row in neither slot, or nullptr, is left alone and not
// deleted. On success the list keeps the row. On failure it is taken out of the pending list under
// the lock and deleted.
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

// Only the read end is opened here; the writer is polled for by a timer because the client may not
// have bound its end yet.
void CKelvaneQoxDlg::OpenServerMailslot() {
  m_bReadOpen = m_ipc.OpenInterProcessReadPipe(false);
  if (m_bReadOpen) {
    m_timers.setTimer(kTimerOpenMailslotWriter, kOpenMailslotWriterMs);
    return;
  }
  // The program works on without requests from other clients.
  ui::Modal::Current().box(CkvMessage::LoadString(kTextNoMailslot), u"",
                           ui::kBoxOk | ui::kBoxIconStop);
}

// Runs on each tick of kTimerOpenMailslotWriter until the open succeeds, then trades that timer
// for the drain timer.
void CKelvaneQoxDlg::OpenMailslotWriter() {
  // Waits until a client has bound its own end.
  if (!m_ipc.OpenInterProcessWritePipe(false)) return;
  m_bWriteOpen = true;
  m_timers.killTimer(kTimerOpenMailslotWriter);
  m_timers.setTimer(kTimerDrainMailslot, kDrainMailslotMs);
}

void CKelvaneQoxDlg::DrainMailslot() {
  // A box of a record runs the event loop, and this timer with it: the
  // records wait until the box is answered.
  if (m_bInIpc) return;
  // Loops while ProcInterProcessMessage returns 1, meaning more records wait; 0 or -1 ends the
  // drain until the next tick.
  while (m_ipc.IsReadOpen() && ProcInterProcessMessage() > 0) {
  }
}

// Both ends are closed whatever the flags say, so this is harmless when they are already closed.
void CKelvaneQoxDlg::CloseServerMailslot() {
  m_ipc.CloseReadPipe();
  m_ipc.CloseWritePipe();
  m_bReadOpen = false;
  m_bWriteOpen = false;
}

// The drain timer stops first; OpenServerMailslot then restarts the writer polling.
void CKelvaneQoxDlg::OnRecvPipeReset() {
  WriteLog(CkvLog::kDebug, kClass, u"OnRecvPipeReset", __LINE__, u"QOX IPC Read/Write Pipe Reset");
  m_timers.killTimer(kTimerDrainMailslot);
  CloseServerMailslot();
  OpenServerMailslot();
}

// Returns -1 when no record could be read or a parameter name is unknown. Returns 0 while waiting
// in Starting or when nothing more is queued, and 1 when more records wait.
int CKelvaneQoxDlg::ProcInterProcessMessage() {
  // Sets m_bInIpc for the whole call and clears it on every return path, so a drain tick during a
  // box of this call returns at once.
  struct Busy {
    explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
    ~Busy() { flag_ = false; }
    bool& flag_;
  } busy(m_bInIpc);

  // No record is read in this state. The OK reply goes out only once the start reply has emptied
  // m_pDeliveredEntry, and the client waits for it.
  if (m_ipc.m_nState == kIpcStarting) {
    WriteLog(CkvLog::kDebug, kClass, u"ProcInterProcessMessage", __LINE__, u"State=3 ...");
    // The client hears of the request only once its start reply was handled.
    if (m_pDeliveredEntry == nullptr) {
      m_ipc.SendMsgParamOK();
      m_ipc.m_nState = kIpcAnswered;
    }
    return 0;
  }
  CkvIpcRecord record;
  const int code = m_ipc.ReadMessage(record);
  // 0 and -1 both mean nothing usable was read; -1 ends the drain loop.
  if (code == 0 || code == -1) return -1;
  const int state = m_ipc.m_nState;
  // HELLO is accepted in any state and restarts the exchange.
  if (code == CkvInterProcessMessage::kHello) {
    OnIpcHello(record);
  } else if (code == CkvInterProcessMessage::kSendParam && state == kIpcGreeted) {
    // An unfinished parameter set from an earlier request is thrown away. The language comes from
    // this instance's own start parameters, since no record sets it.
    delete m_pParamUnderConstruction;
    m_pParamUnderConstruction = new CPexTransportParam();
    m_pParamUnderConstruction->m_strLanguage = m_startParams.lang;
    m_ipc.m_nState = kIpcReceiving;
  } else if (state == kIpcReceiving && (code == CkvInterProcessMessage::kParamInt ||
                                        code == CkvInterProcessMessage::kParamString ||
                                        code == CkvInterProcessMessage::kKvParamInt ||
                                        code == CkvInterProcessMessage::kKvParamString)) {
    // An unknown name ends the drain with the state still Receiving; the values read so far are
    // kept.
    if (OnIpcParameter(code, record) < 0) return -1;
  } else if (state == kIpcReceiving && code == CkvInterProcessMessage::kParamExit) {
    OnIpcParamExit();
  } else if (code == CkvInterProcessMessage::kBye) {
    OnIpcBye();
  } else {
    ui::Modal::Current().box(CkvMessage::LoadString(kTextUnknownRecord), u"",
                             ui::kBoxOk | ui::kBoxIconStop);
  }
  // Tells DrainMailslot whether to loop again.
  return m_ipc.Pending() > 0 ? 1 : 0;
}

// A row still held for an earlier request is released as failed, which deletes it. The HELLO
// acknowledgement carries this process's id.
void CKelvaneQoxDlg::OnIpcHello(const CkvIpcRecord& record) {
  ReleaseStartSlot(m_pDeliveredEntry, false);
  // The client that greets has bound its end anew.
  m_ipc.CloseWritePipe();
  m_bWriteOpen = m_ipc.OpenInterProcessWritePipe(false);
  if (!m_bWriteOpen) {
    ui::Modal::Current().box(CkvMessage::LoadString(kTextNoMailslot), u"",
                             ui::kBoxOk | ui::kBoxIconStop);
  }
  // A value of 1 keeps the download folder and m_nFolderCancel from the earlier request; any other
  // value clears both.
  if (record.unsignedValue != 1) {
    m_strDownloadFolder.clear();
    m_nFolderCancel = 0;
  }
  // The second instance's request comes to this window.
  ui::RaiseWindow(*this);
  m_trayWnd.m_bDialogVisible = true;
  m_ipc.SendMsgHelloAck(static_cast<int32_t>(::getpid()));
  m_ipc.m_nState = kIpcGreeted;
}

int CKelvaneQoxDlg::OnIpcParameter(int code, const CkvIpcRecord& record) {
  // Relies on the kSendParam record having made the parameter set, since Receiving is entered only
  // there.
  CPexTransportParam& param = *m_pParamUnderConstruction;
  const std::u16string& name = record.text1;
  if (code == CkvInterProcessMessage::kParamInt) {
    uint32_t* target = nullptr;
    if (name == CkvInterProcessMessage::kConnectTimeOut) target = &param.m_nConnectTimeoutSec;
    if (name == CkvInterProcessMessage::kSendTimeOut) target = &param.m_nSendTimeoutSec;
    if (name == CkvInterProcessMessage::kRecvTimeOut) target = &param.m_nRecvTimeoutSec;
    // Only the three timeout names are known; any other name gives -1.
    if (target == nullptr) return -1;
    *target = record.unsignedValue;
  } else if (code == CkvInterProcessMessage::kParamString) {
    std::u16string* target = nullptr;
    if (name == CkvInterProcessMessage::kPexServerUrl) target = &param.m_strServerUrl;
    if (name == CkvInterProcessMessage::kPexSessionId) target = &param.m_strSessionId;
    if (name == CkvInterProcessMessage::kPexDeliveryId) target = &param.m_strDeliveryId;
    if (name == CkvInterProcessMessage::kPexReceiveId) target = &param.m_strReceiveId;
    // Only the four names for server, session, delivery and receive id are known.
    if (target == nullptr) return -1;
    *target = record.text2;
  } else if (code == CkvInterProcessMessage::kKvParamInt) {
    // A later record with the same name overwrites the earlier value.
    param.m_mapIntParams[name] = record.integer;
  } else {
    std::u16string value;
    // Empty text is stored as an empty value without decoding. Text that does not decode is
    // dropped, but 0 is returned so reading continues.
    if (!record.text2.empty() && DecodeBase64(record.text2, value) < 0) {
      WriteLog(CkvLog::kWarning, kClass, u"ProcInterProcessMessage", __LINE__,
               u"The value of \"%ls\" is no Base64 text; the entry is dropped.", name);
      return 0;
    }
    param.m_mapStrParams[name] = value;
  }
  return 0;
}

void CKelvaneQoxDlg::OnIpcParamExit() {
  WriteLog(CkvLog::kDebug, kClass, u"ProcInterProcessMessage", __LINE__, u"PARAM_EXIT ...");
  CPexTransportParam* param = m_pParamUnderConstruction;
  m_pParamUnderConstruction = nullptr;
  param->m_strClientDescription = TessaroPexCooperationUtility::MakeClientDescription(
      m_startParams.osDescription, m_startParams.languageName, CKelvaneQoxApp::kClientVersion);
  // A request needs what a start URL needs; without it no row is made.
  const bool complete = !param->m_strServerUrl.empty() && !param->m_strSessionId.empty() &&
                        param->m_strDeliveryId.empty() != param->m_strReceiveId.empty();
  if (!complete) {
    WriteLog(CkvLog::kInfo, kClass, u"ProcInterProcessMessage", __LINE__,
             u"The handed-over request lacks its server, session or id; it is not started.");
    delete param;
  } else {
    // The slot is emptied, and any row it held deleted, before it takes the new row.
    ReleaseStartSlot(m_pDeliveredEntry, false);
    m_pDeliveredEntry = CTransportFileEntry::CreateInstance(param);
  }
  // With no complete request, or CreateInstance returning nullptr, the client gets its OK at once
  // and no row is made.
  if (m_pDeliveredEntry == nullptr) {
    m_ipc.SendMsgParamOK();
    m_ipc.m_nState = kIpcAnswered;
    return;
  }
  {
    Lock lock(CTransportFileList::CriticalSection());
    // Only a row that could be pended moves to Starting; the listed check and the push happen
    // under one lock.
    if (!m_pList->IsDeliveryIdListed(m_pDeliveredEntry->m_pParam->m_strDeliveryId)) {
      m_pList->PendingEntries().push_back(m_pDeliveredEntry);
      m_ipc.m_nState = kIpcStarting;
    }
  }
  // The start command is sent after the lock is released.
  if (m_ipc.m_nState == kIpcStarting) {
    _SendStartCommand(m_pDeliveredEntry);
    return;
  }
  // The delivery is listed already; the row waits in its slot until the
  // next HELLO or BYE.
  ui::Modal::Current().box(CkvMessage::LoadString(kTextDeliveryListed), u"",
                           ui::kBoxOk | ui::kBoxIconExclamation);
  m_ipc.SendMsgParamOK();
  m_ipc.m_nState = kIpcAnswered;
}

// The BYE acknowledgement goes out before the write end closes. A held row is released as failed
// and any half-built parameter set is freed.
void CKelvaneQoxDlg::OnIpcBye() {
  m_ipc.m_nState = kIpcClosing;
  m_ipc.SendMsgByeAck(static_cast<int32_t>(::getpid()));
  m_ipc.CloseWritePipe();
  m_bWriteOpen = false;
  ReleaseStartSlot(m_pDeliveredEntry, false);
  delete m_pParamUnderConstruction;
  m_pParamUnderConstruction = nullptr;
  m_ipc.m_nState = kIpcIdle;
}

// When the load fails, GetInt falls back to 0, so both options are off. Only values above 0 count
// as on. The quit check timer is set or killed to match.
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
    m_timers.setTimer(kTimerQuitAfterComplete, QuitCheckMs());
  } else {
    m_timers.killTimer(kTimerQuitAfterComplete);
  }
}

// Save is tried only when SetInt succeeded. A failure is only logged, and the toggled value stays
// in effect for this run.
bool CKelvaneQoxDlg::WriteOption(const char16_t* name, bool on) {
  if (m_options.SetInt(kOptionsSection, name, on ? 1 : 0) && m_options.Save()) return true;
  WriteLog(CkvLog::kWarning, kClass, u"WriteOption", __LINE__,
           u"The option %ls could not be written (LastError=%u).", name, platform::GetLastError());
  return false;
}

// Only read by ReadOptions, so the new value takes effect at the next start.
void CKelvaneQoxDlg::OnMinimizeOnStart() {
  m_bMinimizeOnStart = !m_bMinimizeOnStart;
  action(kCommandMinimizeOnStart)->setChecked(m_bMinimizeOnStart);
  WriteOption(kOptionMinimizeOnStart, m_bMinimizeOnStart);
}

// The timer follows the option at once, unlike minimise on start.
void CKelvaneQoxDlg::OnQuitAfterComplete() {
  m_bQuitAfterComplete = !m_bQuitAfterComplete;
  action(kCommandQuitAfterComplete)->setChecked(m_bQuitAfterComplete);
  WriteOption(kOptionQuitAfterComplete, m_bQuitAfterComplete);
  if (m_bQuitAfterComplete) {
    m_timers.setTimer(kTimerQuitAfterComplete, QuitCheckMs());
  } else {
    m_timers.killTimer(kTimerQuitAfterComplete);
  }
}

// QRect::right() is left + width - 1, hence the + 1. Example: a 1920-wide area starting at 0 and a
// 780-wide frame place the left edge at 1140 - kPlacementMargin.
void CKelvaneQoxDlg::PlaceBottomRight() {
  QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize frame = frameGeometry().size();
  move(area.right() + 1 - frame.width() - kPlacementMargin,
       area.bottom() + 1 - frame.height() - kPlacementMargin);
}

// Ids not listed here are ignored.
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

// Counts active rows that are not COMPLETED; pending rows and null entries are not counted.
int CKelvaneQoxDlg::CountUnfinishedRows() {
  Lock lock(CTransportFileList::CriticalSection());
  const auto& rows = m_pList->ActiveEntries();
  return static_cast<int>(std::count_if(rows.begin(), rows.end(), [](CTransportFileEntry* row) {
    return row != nullptr && row->GetStatus() != COMPLETED;
  }));
}

// The test hook may replace the period; otherwise kQuitAfterCompleteMs is passed on to it.
uint32_t CKelvaneQoxDlg::QuitCheckMs() {
  return qox_test_hooks::Milliseconds(qox_test_hooks::Period::kQuitCheck, kQuitAfterCompleteMs);
}

namespace {

// A completed row is done with once the scheduler has seen it: the
// "Finished" balloon was shown and its end command handed over (the row
// then holds no exchanger). Until the scheduler's next tick a row that has
// just completed still holds both.
bool IsDoneWith(const CTransportFileEntry& row) {
  return row.GetStatus() == COMPLETED && row.m_bCompletionNotified != 0 &&
         row.m_pUploadExchanger == nullptr && row.m_pDownloadExchanger == nullptr;
}

}  // namespace

// The checks run in order: the start slots, then the scheduler's awaited end commands, then the
// pending list and every active row under the lock. No pending and no active rows gives true,
// since all_of of an empty range is true.
bool CKelvaneQoxDlg::IsEverythingCompleted() {
  // A start reply still to come, an end command not yet sent or still
  // waiting for its reply, or a finish not yet told would be lost by the end
  // of the program.
  if (m_pCmdLineEntry != nullptr || m_pDeliveredEntry != nullptr) return false;
  // An end command whose reply has not come within its bound is waited
  // for no longer.
  const CkvHttpThread* scheduler = m_trayWnd.scheduler();
  // Without a scheduler only the slots and the lists decide.
  if (scheduler != nullptr && scheduler->AwaitedEndCommands() > 0) return false;
  Lock lock(CTransportFileList::CriticalSection());
  if (!m_pList->PendingEntries().empty()) return false;
  const auto& rows = m_pList->ActiveEntries();
  return std::all_of(rows.begin(), rows.end(),
                     [](CTransportFileEntry* row) { return row == nullptr || IsDoneWith(*row); });
}

// True while any box is open or the scheduler still holds an error or warning text to show.
bool CKelvaneQoxDlg::IsNoticeUnanswered() {
  // A box is often the only word the user gets of a file that did not go:
  // it is answered before the program ends by itself.
  if (ui::Modal::OpenBoxes() > 0) {
    WriteLog(CkvLog::kDebug, kClass, u"OnTimer", __LINE__,
             u"Quit after completion waits: a message box is open.");
    return true;
  }
  const CkvHttpThread* scheduler = m_trayWnd.scheduler();
  if (scheduler != nullptr &&
      (!scheduler->PendingErrorText().empty() || !scheduler->PendingWarningText().empty())) {
    WriteLog(CkvLog::kDebug, kClass, u"OnTimer", __LINE__,
             u"Quit after completion waits: an error or warning text is still to be shown.");
    return true;
  }
  return false;
}

void CKelvaneQoxDlg::OnTransportListRefresh() {
  m_pList->viewport()->update();
  // Recomputes which commands the current rows and selection allow.
  UpdateCommandStates();
}

// The selection is read before the lock is taken. Delete needs any selection and Show Detail
// exactly one. Open Folder needs a single download row past preparation, waiting, running and
// suspension. Retry needs any selected row in TEMPORARY_ERROR or SUSPENDED.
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
      // A sequence whose row has gone is skipped.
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

// Delete, Show Detail and Open Folder act on the list's own selection through its command handler.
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

// Cancel leaves everything running. The mailslot is closed only when an end is open, before the
// dialog ends.
void CKelvaneQoxDlg::OnQuit() {
  WriteLog(CkvLog::kDebug, kClass, u"OnQuit", __LINE__, u"Dialog Quit");
  const int unfinished = CountUnfinishedRows();
  const uint32_t text = unfinished == 0 ? kTextQuit : kTextQuitUnfinished;
  const int answer = ui::Modal::Current().box(CkvMessage::LoadString(text), kQuitCaption,
                                              ui::kBoxOkCancel | ui::kBoxIconExclamation);
  if (answer != ui::kIdOk) return;
  if (m_bReadOpen || m_bWriteOpen) CloseServerMailslot();
  EndDialog();
}

// Runs once. Hides the window, stops the quit check and asks the tray window to close. m_bEnded
// lets closeEvent accept any later close.
void CKelvaneQoxDlg::EndDialog() {
  if (m_bEnded) return;
  m_bEnded = true;
  m_timers.killTimer(kTimerQuitAfterComplete);
  hide();
  m_trayWnd.PostClose();
}

// Any unmet condition waits for the next tick. The timer is killed before EndDialog so the check
// cannot run a second time.
void CKelvaneQoxDlg::OnQuitAfterCompleteCheck() {
  WriteLog(CkvLog::kDebug, kClass, u"OnTimer", __LINE__, u"TIMER_CHECK_IS_QUITING_AFTER_COMPLETED");
  if (m_bFolderChooserOpen || !m_bQuitAfterComplete || !IsEverythingCompleted()) return;
  if (IsNoticeUnanswered()) return;
  m_timers.killTimer(kTimerQuitAfterComplete);
  if (const CkvHttpThread* scheduler = m_trayWnd.scheduler()) {
    scheduler->LogUnansweredEndCommands();
  }
  EndDialog();
}

// showNormal also brings back a window that was minimised or hidden to the tray.
void CKelvaneQoxDlg::ShowFromTray() {
  showNormal();
  raise();
  activateWindow();
  m_trayWnd.m_bDialogVisible = true;
}

// Runs once and in order: UI shutdown, timers, each active transfer deleted under the lock,
// scheduler ended, mailslot closed, then pending rows and the list emptied.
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
  CloseServerMailslot();
  delete m_pParamUnderConstruction;
  m_pParamUnderConstruction = nullptr;
  // Runs after the scheduler has ended and the mailslot is closed.
  DeletePendingRows();
  m_pList->RemoveAllTransportEntries();
}

// The pending list is swapped out under the lock and emptied. A slot row not already among the
// pending rows is added once, so each row is deleted only once, outside the lock.
void CKelvaneQoxDlg::DeletePendingRows() {
  // A start pair still being handled goes back while its row exists.
  ReleaseHeldStartPair();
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

// A minimised window is marked not visible. With a tray a queued hide follows; if the window was
// restored before the hide runs, it stays shown.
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

// After EndDialog or DestroyWindow the close goes through; otherwise the quit question decides.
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
