#include "nyb/TessaroNybApp.h"

#include <QApplication>
#include <QSocketNotifier>
#include <clocale>
#include <utility>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/qt/AboutDlg.h"
#include "nyb/FileFolderDialog.h"
#include "nyb/MainFrm.h"
#include "nyb/NybIcons.h"
#include "nyb/TessaroNybDoc.h"
#include "pex/PexLogSinks.h"
#include "pex/PexServerSettings.h"
#include "pex/PexSignatureSecret.h"
#include "pex/PexUserText.h"
#include "pex/TessaroAttachmentParameterExchanger.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexProxyAuthenticationUIHandler.h"
#include "pex/TessaroPexUtility.h"
#include "platform/datagram.h"
#include "platform/error.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/text.h"
#include "ui/CallOnUi.h"
#include "ui/LibraryHooks.h"
#include "ui/Modal.h"
#include "ui/QtModal.h"
#include "ui/QtTranslation.h"
#include "ui/Raise.h"
#include "ui/TerminationSignals.h"

namespace {

const char16_t kClass[] = u"CTessaroNybApp";
const char16_t kInit[] = u"InitInstance";

CTessaroNybApp* g_pApp = nullptr;

// How long a second panel waits to hand its poke to the first one.
constexpr uint32_t kPokeTimeoutMs = 1000;
// The raise endpoint reads nothing from a datagram; small ones suffice.
constexpr size_t kPokeMaxSize = 64;

// A start URL that names the server, the session and the delivery.
bool Complete(const CTessaroCommandLineInfo& info) {
  return !info.serverurl.empty() && !info.sessionid.empty() && !info.deliveryid.empty();
}

void PrepareParser(CTessaroCommandLineInfo& info) {
  info.scheme = CTessaroCommandLineInfo::kNybScheme;
  info.lockMask = CTessaroCommandLineInfo::kNybLockMask;
}

}  // namespace

CTessaroNybApp::CTessaroNybApp(std::vector<std::string> arguments)
    : m_arguments(std::move(arguments)), m_argc(static_cast<int>(m_arguments.size())) {
  for (const std::string& argument : m_arguments) m_argv.push_back(argument.c_str());
  g_pApp = this;
  // The name of the boxes without a caption of their own. No display name is
  // set: the platform would add it to every window title.
  QApplication::setApplicationName(QString::fromUtf16(kDisplayName));
  QApplication::setWindowIcon(NybProductIcon());
  QApplication::setQuitOnLastWindowClosed(false);
}

CTessaroNybApp::~CTessaroNybApp() {
  m_pSignals.reset();
  Shutdown();
  // The exchanger's worker is joined (by teardown, or here) before the log
  // and the texts it may use go.
  delete m_pExchanger;
  m_pExchanger = nullptr;
  m_pProxyHandler.reset();
  if (m_bHooksInstalled) ui::RemoveLibraryHooks();
  PexSetUserTextSource(nullptr);
  if (CkvMessage::Current() == m_pMessage.get()) CkvMessage::SetCurrent(nullptr);
  m_pMessage.reset();
  PexInstallLogTable(nullptr);
  if (platform::CurrentLogSink() == &CkvLog::Write) platform::SetLogSink(nullptr);
  if (CkvLog::Current() == m_pLog.get()) CkvLog::SetCurrent(nullptr);
  m_pLog.reset();
  if (g_pApp == this) g_pApp = nullptr;
}

CTessaroNybApp* CTessaroNybApp::Current() { return g_pApp; }

int CTessaroNybApp::Main() {
  if (InitInstance()) Run();
  Shutdown();
  return ExitInstance();
}

bool CTessaroNybApp::InitInstance() {
  // Only one panel runs; a second one says so, brings the first forward and
  // ends, whatever its own URL asks.
  m_pInstanceLock = platform::InstanceLock::TryAcquire(kInstanceName);
  if (!m_pInstanceLock && platform::GetLastError() == platform::ERROR_ALREADY_EXISTS) {
    ShowAlreadyRunning();
    PokeRunningPanel();
    return false;
  }
  // A termination signal from here on closes the main window, so that the
  // exit runs.
  m_pSignals = std::make_unique<ui::TerminationSignals>([this](int) {
    ui::BeginUiShutdown();
    if (m_pMainWnd && !m_bMainClosed) {
      m_pMainWnd->close();
    } else {
      m_bMainClosed = true;
      QCoreApplication::exit(0);
    }
  });

  PrepareParser(m_cmdInfo);
  m_cmdInfo.ParseCommandLine(m_argc, m_argv.data());
  if (!Complete(m_cmdInfo)) return false;

  m_cmdInfo.SetClientEnvironment();
  m_cmdInfo.clientDescription = TessaroPexCooperationUtility::MakeClientDescription(
      m_cmdInfo.osDescription, m_cmdInfo.languageName, kClientVersion);
  std::setlocale(LC_ALL, "");
  CkvMessage::SetLibraryNames(kJapaneseLibrary, kEnglishLibrary);
  if (!InitLogfile()) return false;

  m_pLog->SetLevel(m_cmdInfo.loglevel);
  m_pLog->SetMaxKSize(m_cmdInfo.logmaxksize);
  CkvLog::RotateIfTooLarge();
  m_pMessage->SetLanguage(m_cmdInfo.lang);
  // Qt's own buttons and pickers speak the language of the texts.
  ui::InstallQtTranslation(m_pMessage->Japanese() == 1);

  size_t rawLength = 0;
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"%s", LoggedCommandLine(&rawLength));
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"Server URL : %s", m_cmdInfo.serverurl);

  ui::InstallLibraryHooks();
  m_bHooksInstalled = true;
  // The Refer button's picker of one file or folders.
  ui::QtModal::SetPickDialog(&CFileFolderDialog::Pick);
  if (!StartExchanger()) return false;

  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"CWinAppEx::InitInstance.");
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"InitContextMenuManager");
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"InitKeyboardManager");

  m_pDoc = std::make_unique<CTessaroNybDoc>();
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"CSingleDocTemplate");
  m_pMainWnd = std::make_unique<CMainFrame>();
  m_pMainWnd->setAboutHandler([this] { OnAppAbout(); });
  m_pMainWnd->setClosedHandler([this] {
    m_bMainClosed = true;
    QCoreApplication::exit(0);
  });
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"ProcessShellCommand");

  // Boxes without an owner open over the main window while it is shown.
  ui::QtModal::SetMainWindow(m_pMainWnd.get());
  m_pMainWnd->show();
  m_pMainWnd->setWindowTitle(QString::fromUtf16(CMainFrame::kTitle));
  m_pMainWnd->raise();
  m_pMainWnd->activateWindow();
  ListenForRaise();

  WriteLog(CkvLog::kInfo, kClass, kInit, __LINE__, u"%ls", kVersionText);
  WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"Showing a main window done.");
  return true;
}

bool CTessaroNybApp::InitLogfile() {
  CkvLog::SetCurrent(nullptr);
  CkvMessage::SetCurrent(nullptr);
  // "_Tessaro" below the user's temporary folder, created 0700 and owner
  // checked; without it there is no safe place for the log.
  const std::u16string folder = CkvLog::DefaultFolder();
  if (folder.empty()) return false;
  m_pLog = std::make_unique<CkvLog>(folder, CkvLog::kNybFileName);
  CkvLog::SetCurrent(m_pLog.get());
  if (m_pLog->IsFailed()) return false;
  InstallPexLogSinks();
  // The platform and UI layers' lines (a refused datagram, a UI error) land
  // in the same log.
  platform::SetLogSink(&CkvLog::Write);

  WriteLog(CkvLog::kInfo, kClass, u"InitLogfile", __LINE__, u"Starting Tessaro NYB");
  size_t rawLength = 0;
  const std::u16string commandLine = LoggedCommandLine(&rawLength);
  WriteLog(CkvLog::kInfo, kClass, u"InitLogfile", __LINE__, u"cmdline : %s, %d", commandLine,
           static_cast<int>(rawLength));

  m_pMessage = std::make_unique<CkvMessage>();
  CkvMessage::SetCurrent(m_pMessage.get());
  PexSetUserTextSource(&CkvMessage::LoadString);
  if (m_pMessage->LoadResource()) {
    WriteLog(CkvLog::kInfo, kClass, u"LoadResource", __LINE__, u"%ls", m_pMessage->LoadedName());
  } else {
    WriteLog(CkvLog::kInfo, kClass, u"LoadResource", __LINE__, u"Could not load resource dll!");
  }
  return true;
}

bool CTessaroNybApp::StartExchanger() {
  // Without the signature secret of the deployment no request could be
  // signed: the start ends before any request, and says why.
  std::u16string problem;
  if (!PexCheckSignatureSecret(PexSignatureSecret(), &problem)) {
    WriteLog(CkvLog::kError, kClass, kInit, __LINE__, u"%ls", problem);
    ui::Modal::Current().box(problem, u"", ui::kBoxOk | ui::kBoxIconStop);
    return false;
  }
  m_pProxyHandler = std::make_shared<CTessaroPexProxyAuthenticationUIHandlerImpl>();
  try {
    PexServerSettings server;
    server.serverUrl = m_cmdInfo.serverurl;
    server.sessionId = m_cmdInfo.sessionid;
    server.userAgent = m_cmdInfo.clientDescription;
    server.language = m_cmdInfo.lang;
    server.appVersion = kAppVersion;
    server.connectTimeoutSec = static_cast<int>(m_cmdInfo.ctimeo);
    server.sendTimeoutSec = static_cast<int>(m_cmdInfo.stimeo);
    server.receiveTimeoutSec = static_cast<int>(m_cmdInfo.rtimeo);
    server.uiHandler = m_pProxyHandler;
    m_pExchanger = CTessaroAttachmentParameterExchanger::create(server, m_cmdInfo.deliveryid);
    if (m_pExchanger == nullptr) throw std::bad_alloc();
    m_pExchanger->start();
    WriteLog(CkvLog::kDebug, kClass, kInit, __LINE__, u"Parameter exchanger is setup.");
  } catch (const std::exception& e) {
    WriteLog(CkvLog::kInfo, kClass, kInit, __LINE__,
             u"Setting a parameter exchanger was failed (%ls).",
             CTessaroPexUtility::utf8ToWide(e.what()));
    return false;
  } catch (...) {
    WriteLog(CkvLog::kInfo, kClass, kInit, __LINE__, u"Setting a parameter exchanger was failed.");
    return false;
  }
  return true;
}

void CTessaroNybApp::Run() {
  if (!m_bMainClosed) QApplication::exec();
  Shutdown();
}

void CTessaroNybApp::Shutdown() {
  // Calls from workers onto this thread are answered "cancelled" from now
  // on, and open boxes end, before any worker is waited for.
  if (!ui::UiShuttingDown()) ui::BeginUiShutdown();
  m_pRaiseNotifier.reset();
  m_pRaiseEndpoint.reset();
  m_pMainWnd.reset();
}

int CTessaroNybApp::ExitInstance() {
  if (m_bExited) return 0;
  m_bExited = true;
  WriteLog(CkvLog::kInfo, kClass, u"ExitInstance", __LINE__, u"%ls", kVersionText);
  if (m_pExchanger != nullptr) m_pExchanger->teardown();
  return 0;
}

void CTessaroNybApp::OnAppAbout() {
  CAboutDlg about(CAboutDlg::Program::kBrisbold, m_pMainWnd.get());
  about.DoModal();
}

void CTessaroNybApp::ShowAlreadyRunning() {
  std::u16string text = kAlreadyRunning;
  CTessaroCommandLineInfo info;
  PrepareParser(info);
  info.ParseCommandLine(m_argc, m_argv.data());
  if (Complete(info)) {
    CkvMessage::SetLibraryNames(kJapaneseLibrary, kEnglishLibrary);
    m_pMessage = std::make_unique<CkvMessage>();
    CkvMessage::SetCurrent(m_pMessage.get());
    const bool loaded = m_pMessage->LoadResource();
    m_pMessage->SetLanguage(info.lang);
    if (loaded) text = CkvMessage::LoadString(1097);
  }
  ui::Modal::Current().box(text, u"", ui::kBoxOk);
}

void CTessaroNybApp::PokeRunningPanel() {
  // One empty datagram: the running panel raises its window.
  std::unique_ptr<platform::DatagramSender> sender =
      platform::DatagramSender::Open(kRaiseEndpointName);
  if (!sender) return;
  const char nothing = 0;
  sender->Send(&nothing, 0, kPokeTimeoutMs);
}

void CTessaroNybApp::ListenForRaise() {
  m_pRaiseEndpoint = platform::DatagramEndpoint::Bind(kRaiseEndpointName, kPokeMaxSize);
  if (!m_pRaiseEndpoint) {
    WriteLog(CkvLog::kWarning, kClass, u"ListenForRaise", __LINE__,
             u"A second panel cannot raise this one (lastError=%u).", platform::GetLastError());
    return;
  }
  m_pRaiseNotifier =
      std::make_unique<QSocketNotifier>(m_pRaiseEndpoint->fd(), QSocketNotifier::Read);
  QObject::connect(m_pRaiseNotifier.get(), &QSocketNotifier::activated, [this] { OnRaise(); });
}

void CTessaroNybApp::OnRaise() {
  // The queue is drained on every wake-up; what a datagram holds is never
  // read: it only asks for the window.
  bool asked = false;
  std::vector<uint8_t> ignored;
  while (m_pRaiseEndpoint && m_pRaiseEndpoint->Receive(ignored) == 1) asked = true;
  if (asked && m_pMainWnd && !m_bMainClosed) ui::RaiseWindow(*m_pMainWnd);
}

std::u16string CTessaroNybApp::LoggedCommandLine(size_t* rawLength) const {
  return CTessaroCommandLineInfo::MaskCommandLine(m_argc, m_argv.data(), 0, rawLength);
}
