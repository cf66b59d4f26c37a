#include "qox/KelvaneQoxApp.h"

#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <clocale>
#include <map>
#include <thread>
#include <utility>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "pex/PexLogSinks.h"
#include "pex/PexUserText.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "qox/KelvaneQoxDlg.h"
#include "qox/KelvaneQoxTrayWnd.h"
#include "qox/QoxIcons.h"
#include "qox/QoxTestHooks.h"
#include "qox/SplashDlg.h"
#include "qox/kvInterProcessMessage.h"
#include "transfer/engine/CTessaroEngineNotice.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "ui/CallOnUi.h"
#include "ui/LibraryHooks.h"
#include "ui/Modal.h"
#include "ui/QtModal.h"
#include "ui/QtTranslation.h"
#include "ui/TerminationSignals.h"
#include "ui/Tray.h"

namespace {

constexpr char16_t kClass[] = u"CKelvaneQoxApp";
constexpr char16_t kInit[] = u"InitInstance";
// The inter-process channel could not be opened: a second instance that
// could not hand its request over.
constexpr uint32_t kTextNoHandOver = 1151;

CKelvaneQoxApp* g_pApp = nullptr;

// The engine's notices (the upload entries' boxes) as the program's boxes.
class ModalEngineNotice : public CTessaroEngineNotice {
 public:
  void Show(const std::u16string& text, const std::u16string& caption, uint32_t style) override {
    ui::Modal::Current().box(text, caption, style);
  }
};
ModalEngineNotice g_engineNotice;

// A start URL that names the server, the session and exactly one of the
// delivery and the receive id.
bool Complete(const CTessaroCommandLineInfo& info) {
  return !info.serverurl.empty() && !info.sessionid.empty() &&
         info.deliveryid.empty() != info.receiveid.empty();
}

}  // namespace

CKelvaneQoxApp::CKelvaneQoxApp(std::vector<std::string> arguments, ui::Tray* tray)
    : m_arguments(std::move(arguments)),
      m_argc(static_cast<int>(m_arguments.size())),
      m_pTray(tray) {
  for (const std::string& argument : m_arguments) m_argv.push_back(argument.c_str());
  g_pApp = this;
  // The name of the boxes without a caption of their own. No display name is
  // set: the platform would add it to every window title.
  QApplication::setApplicationName(QString::fromUtf16(kDisplayName));
  QApplication::setWindowIcon(QoxProductIcon());
  // The hidden tray window is the main object: the program ends when it
  // closes, not when the last visible window does.
  QApplication::setQuitOnLastWindowClosed(false);
}

CKelvaneQoxApp::~CKelvaneQoxApp() {
  m_pSignals.reset();
  Shutdown();
  ExitInstance();
  PexSetUserTextSource(nullptr);
  PexInstallLogTable(nullptr);
  if (platform::CurrentLogSink() == &CkvLog::Write) platform::SetLogSink(nullptr);
  if (g_pApp == this) g_pApp = nullptr;
}

CKelvaneQoxApp* CKelvaneQoxApp::Current() { return g_pApp; }

int CKelvaneQoxApp::Main() {
  if (init()) Run();
  Shutdown();
  return ExitInstance();
}

bool CKelvaneQoxApp::init() {
  // From here on a termination signal ends the run as an accepted quit does.
  m_pSignals = std::make_unique<ui::TerminationSignals>(
      [this](int signal) { OnTerminationSignal(signal); }, qox_test_hooks::Signals());

  m_cmdInfo.scheme = CTessaroCommandLineInfo::kQoxScheme;
  m_cmdInfo.lockMask |= CTessaroCommandLineInfo::kQoxLockMask;
  m_cmdInfo.ParseCommandLine(m_argc, m_argv.data());
  // An incomplete request ends the start silently: no log exists yet.
  if (!Complete(m_cmdInfo)) return false;

  m_cmdInfo.SetClientEnvironment();
  m_cmdInfo.clientDescription = TessaroPexCooperationUtility::MakeClientDescription(
      m_cmdInfo.osDescription, m_cmdInfo.languageName, kClientVersion);

  m_pInstanceLock = platform::InstanceLock::TryAcquire(kInstanceName);
  if (!m_pInstanceLock && platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
    // A request that could not be handed over is not lost without a word.
    if (!_ExchangePEXTransportParametersOnIPC() && !m_bTerminated) ShowHandOverFailure();
    return false;
  }

  std::setlocale(LC_ALL, "");
  CUploadFileEntry::SetMutexNamePrefix(CUploadFileEntry::kDefaultMutexPrefix);
  CkvMessage::SetLibraryNames(kJapaneseLibrary, kEnglishLibrary);
  InitLogfile();
  if (m_pLog) {
    m_pLog->SetLevel(m_cmdInfo.loglevel);
    m_pLog->SetMaxKSize(m_cmdInfo.logmaxksize);
    CkvLog::RotateIfTooLarge();
  }
  m_pMessage->SetLanguage(m_cmdInfo.lang);
  // Qt's own buttons and pickers speak the language of the texts.
  ui::InstallQtTranslation(m_pMessage->Japanese() == 1);
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"%ls",
           CTessaroCommandLineInfo::MaskCommandLine(m_argc, m_argv.data(), 0, nullptr));

  ui::InstallLibraryHooks();
  CTessaroEngineNotice::Set(&g_engineNotice);
  m_bHooksInstalled = true;

  if (m_pTray == nullptr) {
    m_pOwnTray = std::make_unique<ui::QtTray>();
    m_pTray = m_pOwnTray.get();
  }
  m_pTrayWnd = std::make_unique<CKelvaneQoxTrayWnd>(*m_pTray);
  m_pTrayWnd->SetClosedHandler([this] {
    m_bMainClosed = true;
    QCoreApplication::exit(0);
  });

  ShowSplash();
  if (m_bTerminated) return false;

  m_pMainDlg = std::make_unique<CKelvaneQoxDlg>(*m_pTrayWnd, m_cmdInfo);
  m_pTrayWnd->m_pMainDlg = m_pMainDlg.get();
  // Boxes without an owner open over the dialog while it is shown.
  ui::QtModal::SetMainWindow(m_pMainDlg.get());
  m_pMainDlg->OnInitDialog();
  return true;
}

bool CKelvaneQoxApp::InitLogfile() {
  CkvLog::SetCurrent(nullptr);
  CkvMessage::SetCurrent(nullptr);
  // "_Tessaro" below the user's temporary folder, created 0700 and owner
  // checked; without it the program runs without a log.
  const std::u16string folder = CkvLog::DefaultFolder();
  if (!folder.empty()) {
    m_pLog = std::make_unique<CkvLog>(folder, CkvLog::kQoxFileName);
    CkvLog::SetCurrent(m_pLog.get());
  }
  InstallPexLogSinks();
  // The platform and UI layers' lines (a refused datagram, a UI error) land
  // in the same log.
  platform::SetLogSink(&CkvLog::Write);

  WriteLog(CkvLog::kInfo, kClass, kInit, __LINE__, u"Starting Tessaro QOX");
  WriteLog(CkvLog::kInfo, kClass, kInit, __LINE__, u"%ls", kVersionText);
  size_t rawLength = 0;
  const std::u16string arguments =
      CTessaroCommandLineInfo::MaskCommandLine(m_argc, m_argv.data(), 1, &rawLength);
  WriteLog(CkvLog::kInfo, u"CTessaroQoxApp", kInit, __LINE__, u"cmdline : %s, %d", arguments,
           static_cast<int>(rawLength));

  m_pMessage = std::make_unique<CkvMessage>();
  CkvMessage::SetCurrent(m_pMessage.get());
  PexSetUserTextSource(&CkvMessage::LoadString);
  LoadResource();
  return m_pLog != nullptr;
}

void CKelvaneQoxApp::LoadResource() {
  if (!m_pMessage->LoadResource()) {
    const uint32_t error = platform::GetLastError();
    ui::Modal::Current().box(platform::Format(u"Resource DLL Read Error! LastError=%u", error), u"",
                             ui::kBoxOk);
  }
  if (!m_pMessage->IsLoaded()) {
    WriteLog(CkvLog::kError, u"CkvMessage", u"LoadString", __LINE__,
             u"Could not load resource dll!");
    ui::Modal::Current().box(u"Could not load resource dll!", u"kv", ui::kBoxOk);
    return;
  }
  WriteLog(CkvLog::kInfo, kClass, u"LoadResource", __LINE__, u"%ls", m_pMessage->LoadedName());
}

void CKelvaneQoxApp::ShowSplash() {
  auto* splash = new CSplashDlg();
  splash->show();
  splash->Start(kSplashMs);
  // The start-up pauses while the splash shows; the event loop runs
  // meanwhile, so the splash paints and a termination signal is heard.
  QEventLoop wait;
  m_pSplashWait = &wait;
  QTimer::singleShot(kSplashMs, &wait, &QEventLoop::quit);
  if (!m_bTerminated) wait.exec();
  m_pSplashWait = nullptr;
}

void CKelvaneQoxApp::Run() {
  if (!m_bMainClosed) QApplication::exec();
  Shutdown();
}

void CKelvaneQoxApp::Shutdown() {
  // Calls from workers onto this thread are answered "cancelled" from now
  // on, and open boxes end, before any worker is waited for.
  if (!ui::UiShuttingDown()) ui::BeginUiShutdown();
  if (m_pMainDlg) m_pMainDlg->DestroyWindow();
  if (m_pTrayWnd) {
    m_pTrayWnd->m_pMainDlg = nullptr;
    m_pTrayWnd->OnDestroy();
  }
  m_pMainDlg.reset();
  m_pTrayWnd.reset();
  if (CSplashDlg* splash = CSplashDlg::Current()) delete splash;
  if (m_bHooksInstalled) {
    CTessaroEngineNotice::Set(nullptr);
    ui::RemoveLibraryHooks();
    m_bHooksInstalled = false;
  }
}

int CKelvaneQoxApp::ExitInstance() {
  if (m_bExited) return 0;
  m_bExited = true;
  if (m_pLog) {
    WriteLog(CkvLog::kInfo, kClass, u"ExitInstance", __LINE__, u"%ls", kVersionText);
    WriteLog(CkvLog::kInfo, kClass, u"ExitInstance", __LINE__, u"Exit Tessaro QOX");
    if (CkvLog::Current() == m_pLog.get()) CkvLog::SetCurrent(nullptr);
    m_pLog.reset();
  }
  PexSetUserTextSource(nullptr);
  if (CkvMessage::Current() == m_pMessage.get()) CkvMessage::SetCurrent(nullptr);
  m_pMessage.reset();
  return 0;
}

void CKelvaneQoxApp::OnTerminationSignal(int signal) {
  if (qox_test_hooks::IsDeleteAllSignal(signal)) {
    if (m_pMainDlg && !m_bTerminated) {
      WriteLog(CkvLog::kInfo, kClass, u"OnTerminationSignal", __LINE__,
               u"Signal %d received; deleting every entry.", signal);
      m_pMainDlg->OnSelectAll();
      m_pMainDlg->OnEntryDelete();
    }
    return;
  }
  WriteLog(CkvLog::kInfo, kClass, u"OnTerminationSignal", __LINE__,
           u"Signal %d received; quitting.", signal);
  m_bTerminated = true;
  // The open boxes end (they answer Cancel) and workers' calls are refused.
  ui::BeginUiShutdown();
  if (m_pSplashWait) m_pSplashWait->quit();
  if (m_pMainDlg) {
    m_pMainDlg->EndDialog();
  } else if (m_pTrayWnd) {
    m_pTrayWnd->PostClose();
  }
}

int CKelvaneQoxApp::AwaitRecord(CkvInterProcessMessage& ipc, uint32_t ms) {
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    CkvIpcRecord record;
    const int code = ipc.ReadMessage(record);
    if (code != 0) return code;
    // A termination signal is heard in the event loop.
    QCoreApplication::processEvents();
    if (m_bTerminated) return -1;
    if (ms != 0 && platform::GetTickCount() - start >= ms) return 0;
    if (ms == 0 && !platform::InstanceLock::IsHeld(kInstanceName)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIpcPollMs));
  }
}

bool CKelvaneQoxApp::PauseHandOver(uint32_t ms) {
  const uint32_t start = platform::GetTickCount();
  while (platform::GetTickCount() - start < ms) {
    QCoreApplication::processEvents();
    if (m_bTerminated) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kIpcPollMs));
  }
  return !m_bTerminated;
}

bool CKelvaneQoxApp::OpenHandOverEnds(CkvInterProcessMessage& ipc) {
  const uint32_t bound =
      qox_test_hooks::Milliseconds(qox_test_hooks::Period::kHandOverBound, kIpcHandOverBoundMs);
  const uint32_t start = platform::GetTickCount();
  for (;;) {
    // The own end may still be held by an earlier hand-over that waits for
    // its answer (the running one may be asking its folder question), or by
    // the product's control; the running one's end exists only once its
    // dialog is up.
    if (ipc.OpenInterProcessReadPipe(true)) {
      if (ipc.OpenInterProcessWritePipe(true)) return true;
      ipc.CloseReadPipe();
    }
    if (platform::GetTickCount() - start >= bound ||
        !platform::InstanceLock::IsHeld(kInstanceName) || !PauseHandOver(kIpcRetryMs)) {
      return false;
    }
  }
}

bool CKelvaneQoxApp::_ExchangePEXTransportParametersOnIPC() {
  CkvInterProcessMessage ipc;
  if (!OpenHandOverEnds(ipc)) return false;
  const int32_t pid = static_cast<int32_t>(::getpid());
  if (!ipc.SendMsgHello(pid, 0) ||
      AwaitRecord(ipc, kIpcAckWaitMs) != CkvInterProcessMessage::kHelloAck) {
    return false;
  }
  const CTessaroCommandLineInfo& p = m_cmdInfo;
  const bool receive = !p.receiveid.empty();
  const bool sent = ipc.SendMsgParam() &&
                    ipc.SendMsgParamString(CkvInterProcessMessage::kPexServerUrl, p.serverurl) &&
                    ipc.SendMsgParamString(CkvInterProcessMessage::kPexSessionId, p.sessionid) &&
                    ipc.SendMsgParamString(receive ? CkvInterProcessMessage::kPexReceiveId
                                                   : CkvInterProcessMessage::kPexDeliveryId,
                                           receive ? p.receiveid : p.deliveryid) &&
                    ipc.SendMsgParamInt(CkvInterProcessMessage::kConnectTimeOut, p.ctimeo) &&
                    ipc.SendMsgParamInt(CkvInterProcessMessage::kSendTimeOut, p.stimeo) &&
                    ipc.SendMsgParamInt(CkvInterProcessMessage::kRecvTimeOut, p.rtimeo) &&
                    ipc.SendMsgKvParamInt(std::map<std::u16string, int32_t>(p.intParams.begin(),
                                                                            p.intParams.end())) &&
                    ipc.SendMsgKvParamString(p.strParams) && ipc.SendMsgParamExit();
  if (!sent) return false;
  // The request is the running one's now. It answers once the request's
  // start was handled, which may wait for the user's folder choice.
  if (AwaitRecord(ipc, 0) == CkvInterProcessMessage::kParamOk && ipc.SendMsgBye(pid)) {
    AwaitRecord(ipc, kIpcAckWaitMs);
  }
  return true;
}

void CKelvaneQoxApp::ShowHandOverFailure() {
  // No log of its own: the running instance owns the log file.
  CkvMessage::SetLibraryNames(kJapaneseLibrary, kEnglishLibrary);
  m_pMessage = std::make_unique<CkvMessage>();
  CkvMessage::SetCurrent(m_pMessage.get());
  m_pMessage->SetLanguage(m_cmdInfo.lang);
  ui::InstallQtTranslation(m_pMessage->Japanese() == 1);
  ui::Modal::Current().box(CkvMessage::LoadString(kTextNoHandOver), u"",
                           ui::kBoxOk | ui::kBoxIconStop);
}
