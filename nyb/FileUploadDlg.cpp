#include "nyb/FileUploadDlg.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "nyb/NybIcons.h"
#include "nyb/TessaroNybDoc.h"
#include "nyb/UploadFileList.h"
#include "pex/TessaroAttachmentParameterExchanger.h"
#include "pex/TessaroPexAttachmentRequests.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexOtherResponses.h"
#include "pex/TessaroPexUtility.h"
#include "platform/file.h"
#include "platform/text.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"

CTessaroPexRequestCommand* g_pPendingRequest = nullptr;
CFileUploadDlg* g_pUploadDlg = nullptr;
std::unique_ptr<std::recursive_mutex> g_csUploadList;
std::atomic<int> g_bCountingThreadRun{0};

namespace {

const char16_t kClass[] = u"CFileUploadDlg";
constexpr int kBusyFrames = 6;

std::u16string Text(uint32_t id) { return CkvMessage::LoadString(id); }

std::u16string Narrow(const char* text) { return CTessaroPexUtility::utf8ToWide(text); }

// The home folder, whose file system holds what the panel prepares; empty
// when it is unknown.
std::string HomeFolder() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

CFileUploadDlg::CFileUploadDlg(QWidget* parent, CTessaroAttachmentParameterExchanger* exchanger,
                               CTessaroNybDoc* doc)
    : QWidget(parent),
      m_pExchanger(exchanger),
      m_pDoc(doc),
      m_timers([this](uint32_t id) { OnTimer(id); }) {
  // The list's lock lives as long as the dialog's window.
  g_csUploadList = std::make_unique<std::recursive_mutex>();
}

CFileUploadDlg::~CFileUploadDlg() {
  if (g_pUploadDlg == this) g_pUploadDlg = nullptr;
}

QWidget* CFileUploadDlg::GetDlgItem(int id) const {
  switch (id) {
    case kList:
      return m_pList;
    case kFolder:
      return m_btnFolder;
    case kRefer:
      return m_btnRefer;
    case kDelete:
      return m_btnDelete;
    case kUpload:
      return m_btnUpload;
    case kProgress:
      return m_progress;
    case kTotals:
      return m_stTotals;
    case kBusyText:
      return m_stBusy;
    case kBusyIcon:
      return m_icBusy;
    case kSubmit:
      return m_btnSubmit;
  }
  return nullptr;
}

bool CFileUploadDlg::Create() {
  // The controls as the dialog's template places them, in their first states.
  setGeometry(0, 0, kTemplateWidth, kTemplateHeight);
  m_pList = new CUploadFileList(this);
  m_pList->setGeometry(11, 11, 830, 335);
  const auto button = [this](const char* text, int y) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setGeometry(852, y, 107, 28);
    return b;
  };
  m_btnRefer = button("Refer", 11);
  m_btnDelete = button("Delete", 45);
  m_btnDelete->setEnabled(false);
  m_btnFolder = button("Folder", 79);
  m_btnFolder->setEnabled(false);
  m_btnFolder->hide();
  m_btnUpload = button("Upload", 113);
  m_btnUpload->setEnabled(false);
  m_progress = new QProgressBar(this);
  m_progress->setGeometry(11, 352, 830, 8);
  m_progress->setTextVisible(false);
  m_progress->hide();
  const auto label = [this](const char* text, int x, int width) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(x, 352, width, 20);
    return l;
  };
  m_stTotals = label("0KB / 0 files", 11, 400);
  m_stBusy = label("Counting Folder ...", 430, 200);
  m_icBusy = new QLabel(this);
  m_icBusy->setGeometry(11, 354, 16, 16);
  m_icBusy->setAttribute(Qt::WA_TranslucentBackground);
  m_btnSubmit = new QPushButton(QStringLiteral("Submit as attachments"), this);
  m_btnSubmit->setGeometry(385, 380, 200, 32);
  connect(m_btnSubmit, &QPushButton::clicked, this, [this] { OnBnClickedBtnAttach(); });
  return OnInitDialog();
}

bool CFileUploadDlg::OnInitDialog() {
  setWindowIcon(NybProductIcon());
  m_background = QColor(200, 200, 200);
  const auto inRange = [](int c) { return c >= 0 && c <= 255; };
  if (inRange(m_pDoc->m_nBgRed) && inRange(m_pDoc->m_nBgGreen) && inRange(m_pDoc->m_nBgBlue)) {
    WriteLog(CkvLog::kDebug, kClass, u"OnInitDialog", __LINE__, u"Setting background color ...");
    m_background = QColor(m_pDoc->m_nBgRed, m_pDoc->m_nBgGreen, m_pDoc->m_nBgBlue);
  }
  QPalette p = palette();
  p.setColor(QPalette::Window, m_background);
  setPalette(p);
  setAutoFillBackground(true);
  update();
  if (m_pDoc->m_nDialogWidth >= 0 && m_pDoc->m_nDialogHeight >= 0) {
    WriteLog(CkvLog::kDebug, kClass, u"OnInitDialog", __LINE__, u"Resize window ...");
    ResizeDialog(m_pDoc->m_nDialogWidth, m_pDoc->m_nDialogHeight);
  }
  m_pList->Setup(m_pDoc);
  g_bCountingThreadRun = 1;
  g_pUploadDlg = this;

  m_strTotals.clear();
  m_strBusy.clear();
  m_stBusy->hide();
  UpdateData();

  m_progress->setEnabled(true);
  m_progress->hide();
  m_progress->setRange(0, 10000);
  m_progress->setValue(0);

  m_btnUpload->hide();
  m_btnSubmit->setEnabled(false);
  m_btnRefer->setEnabled(false);
  m_pList->setEnabled(false);

  WriteLog(CkvLog::kDebug, kClass, u"OnInitDialog", __LINE__, u"Start attachment ...");
  CTessaroPexStartAttachmentRequest* request = nullptr;
  try {
    CTessaroPexStrParamList strParams;
    CTessaroPexIntParamList intParams;
    DocumentParams(strParams, intParams);
    request = CTessaroPexStartAttachmentRequest::create(
        m_pExchanger->deliveryId(), m_pExchanger->appVersion(), m_pExchanger->appSignature(),
        strParams, intParams);
    m_pExchanger->pushRequest(request);
    g_pPendingRequest = request;
  } catch (const std::exception& e) {
    WriteLog(CkvLog::kInfo, kClass, u"OnInitDialog", __LINE__,
             u"Requesting a start attachment was failed (%ls).", Narrow(e.what()));
  } catch (...) {
    WriteLog(CkvLog::kInfo, kClass, u"OnInitDialog", __LINE__,
             u"Requesting a start attachment was failed because of an exception.");
  }
  if (g_pPendingRequest == nullptr) {
    // A request the exchanger did not take is ours alone.
    CTessaroPexCommand::releaseAndDelete(request);
    WriteLog(CkvLog::kInfo, kClass, u"OnInitDialog", __LINE__, u"Start attachment was failed.");
    return false;
  }
  m_timers.setTimer(kTimerPoll, 64);
  WriteLog(CkvLog::kDebug, kClass, u"OnInitDialog", __LINE__, u"Start attachment was queued.");
  m_btnRefer->setText(QString::fromStdU16String(Text(1077)));
  m_btnDelete->setText(QString::fromStdU16String(Text(1078)));
  m_btnSubmit->setText(QString::fromStdU16String(Text(1079)));
  m_icBusy->setPixmap(NybBusyIcon(0).pixmap(16, 16));
  m_icBusy->hide();
  setGeometry(0, 0, 1920, 800);
  m_timers.setTimer(kTimerTick, 1000);
  return true;
}

void CFileUploadDlg::ResizeDialog(int cx, int cy) {
  if (cx < 0 || cy < 0) return;
  const QRect r = m_btnRefer->geometry();
  const QRect x = m_btnDelete->geometry();
  const QRect s = m_btnSubmit->geometry();
  const QRect l = m_pList->geometry();
  const int sy = std::max(0, cy - 35 - s.height());
  const int sx = (cx - s.width()) / 2;
  const int bx = cx - l.left() - r.width() - 5;
  m_btnRefer->move(bx, r.top());
  m_btnDelete->move(bx, x.top());
  m_pList->setGeometry(l.left(), l.top(), std::max(0, cx - 3 * l.left() - r.width()),
                       std::max(0, sy - l.top() - 10));
  WriteLog(CkvLog::kDebug, kClass, u"ResizeDialog", __LINE__,
           u"cxy=%d/%d, _cxy=%d/%d, att_btn=%d/%d", cx, cy, cx, sy, sx, sy + 5);
  m_btnSubmit->move(sx, sy + 5);
  m_pDoc->m_nPendingCx = cx;
  m_pDoc->m_nPendingCy = cy;
}

void CFileUploadDlg::OnTimer(uint32_t id) {
  WriteLog(CkvLog::kInfo, kClass, u"OnTimer", __LINE__, u"event : %u", id);
  switch (id) {
    case kTimerBusy:
      m_nBusyIndex = (m_nBusyIndex + 1) % kBusyFrames;
      m_icBusy->setPixmap(NybBusyIcon(m_nBusyIndex).pixmap(16, 16));
      break;
    case kTimerPoll:
      _ProcessResponse();
      break;
    case kTimerClose:
      if (QWidget* frame = window(); frame != nullptr && frame != this) {
        QMetaObject::invokeMethod(frame, &QWidget::close, Qt::QueuedConnection);
      }
      m_timers.killTimer(kTimerClose);
      break;
    default:
      break;
  }
}

void CFileUploadDlg::UpdateData() {
  m_stTotals->setText(QString::fromStdU16String(m_strTotals));
  m_stBusy->setText(QString::fromStdU16String(m_strBusy));
}

void CFileUploadDlg::UpdateSubmit() { m_btnSubmit->setEnabled(m_pList->GetItemCount() > 0); }

void CFileUploadDlg::ShowBox(const std::u16string& text) {
  ui::Modal::Current().box(text, u"", ui::kBoxOk);
}

void CFileUploadDlg::ReleasePushFlag(const CTessaroPexRequestCommand* request) {
  if (request != nullptr &&
      !platform::EqualsNoCaseAscii(request->commandName(), u"PushAttachments")) {
    return;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_bPushing = false;
}

bool CFileUploadDlg::pushing() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bPushing;
}

QColor CFileUploadDlg::backgroundColor() const { return m_background; }

void CFileUploadDlg::ReleasePair(CTessaroPexRequestCommand* request,
                                 CTessaroPexResponseCommand* response) {
  if (m_pExchanger != nullptr) {
    try {
      m_pExchanger->releasePair(request, response);
    } catch (...) {
    }
  }
  m_timers.killTimer(kTimerPoll);
}

void CFileUploadDlg::FailExchange(const std::u16string& text, CTessaroPexRequestCommand* request,
                                  CTessaroPexResponseCommand* response) {
  ShowBox(text);
  m_timers.setTimer(kTimerClose, 500);
  ReleasePushFlag(request);
  ReleasePair(request, response);
}

void CFileUploadDlg::_ProcessResponse() {
  if (g_pPendingRequest == nullptr) return;
  CTessaroPexRequestCommand* request = g_pPendingRequest;
  const std::u16string name = request->commandName();
  CTessaroPexResponseCommand* response = nullptr;
  std::u16string text;
  try {
    response = m_pExchanger->getResponse(request);
    if (response == nullptr) return;
  } catch (const CTessaroPexIOException& e) {
    text = Text(1080);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls IO exception on receiving a response for %ls (%ls).", text, name,
             Narrow(e.what()));
  } catch (const CTessaroPexQRFailedResponseException& e) {
    text = TessaroPexCooperationUtility::MakeCodeMessage(e);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls QR failed response for %ls was received (%ls).", text, name, Narrow(e.what()));
  } catch (const CTessaroPexJsonException& e) {
    text = Text(1082);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls JSON exception on parsing a response for %ls (%ls).", text, name,
             Narrow(e.what()));
  } catch (const std::exception& e) {
    text = Text(1081);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls Exception on receiving a response for %ls (%ls).", text, name, Narrow(e.what()));
  } catch (...) {
    text = Text(1081);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls Unknown exception on receiving a response for %ls.", text, name);
  }
  g_pPendingRequest = nullptr;
  if (response == nullptr) {
    FailExchange(text, request, nullptr);
    return;
  }

  if (!platform::EqualsNoCaseAscii(name, response->commandName())) {
    text = Text(1082);
    ShowBox(text);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls Received command names do not match (req=%ls, resp=%ls).", text, name,
             response->commandName());
    m_timers.setTimer(kTimerClose, 500);
    ReleasePushFlag(request);
    ReleasePair(request, response);
    return;
  }
  try {
    if (platform::EqualsNoCaseAscii(name, u"StartAttachment")) {
      _processStartAttachment(dynamic_cast<const CTessaroPexStartAttachmentResponse&>(*response));
    } else if (platform::EqualsNoCaseAscii(name, u"PushAttachments")) {
      _processPushAttachments(dynamic_cast<const CTessaroPexPushAttachmentsResponse&>(*response));
    }
  } catch (const std::exception& e) {
    text = Text(1083);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls Exception on processing request/response of %ls (%ls).", text, name,
             Narrow(e.what()));
    FailExchange(text, request, response);
    return;
  } catch (...) {
    text = Text(1083);
    WriteLog(CkvLog::kInfo, kClass, u"_ProcessResponse", __LINE__,
             u"%ls Unknown exception on processing request/response of %ls.", text, name);
    FailExchange(text, request, response);
    return;
  }
  ReleasePushFlag(request);
  ReleasePair(request, response);
}

bool CFileUploadDlg::CheckReply(const CTessaroPexResponseCommand& reply, const char16_t* method,
                                int& mayContinue, int& final) {
  // The flags start at 0 for every reply.
  int succeeded = 0, noBox = 0;
  mayContinue = 0;
  final = 0;
  std::u16string detail;
  const std::u16string text = TessaroPexCooperationUtility::MakeDialogMessage(
      reply, succeeded, mayContinue, noBox, final, detail);
  if (succeeded != 0) return true;
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"%ls", detail);
  if (noBox == 0) ShowBox(text);
  return false;
}

void CFileUploadDlg::DocumentParams(CTessaroPexStrParamList& strParams,
                                    CTessaroPexIntParamList& intParams) const {
  TessaroPexCooperationUtility::StrMapToPexParams(strParams, m_pDoc->m_mapStrParams);
  TessaroPexCooperationUtility::IntMapToPexParams(intParams, m_pDoc->m_mapIntParams);
}

void CFileUploadDlg::_processStartAttachment(const CTessaroPexStartAttachmentResponse& reply) {
  const char16_t method[] = u"_processStartAttachment";
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Start attachment processing ...");
  int mayContinue = 0, final = 0;
  if (!CheckReply(reply, method, mayContinue, final)) {
    if (mayContinue == 0) {
      m_timers.setTimer(kTimerClose, 500);
      return;
    }
  }
  m_pDoc->UpdateStartParams(reply);
  TessaroPexCooperationUtility::PexParamsToStrMap(m_pDoc->m_mapStrParams, reply.strParams);
  // The limits of the name check. A length below 1 would refuse every path:
  // the current limits stay.
  if (reply.maxPathLength < 1) {
    WriteLog(CkvLog::kWarning, kClass, method, __LINE__,
             u"The maximum path length %d from the server is ignored; it stays %d.",
             reply.maxPathLength, CkvStrUtil::MaxPathLength());
  } else {
    CkvStrUtil::SetMaxPathLength(reply.maxPathLength);
  }
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Start attachment processing done.");
  if (!CheckDiskFreeSpace()) {
    WriteLog(CkvLog::kError, kClass, method, __LINE__, u"Disk Free Insufficient");
    ShowBox(Text(1103));
    m_timers.setTimer(kTimerClose, 500);
    return;
  }
  m_btnRefer->setEnabled(true);
  m_pList->setEnabled(true);
}

bool CFileUploadDlg::CheckDiskFreeSpace() {
  platform::FreeSpace space;
  uint64_t free = 0;
  const std::string home = HomeFolder();
  if (!home.empty() && platform::GetFreeSpace(home, space)) free = space.availableToUser;
  WriteLog(CkvLog::kInfo, u"TessaroPexCooperationUtility", u"CheckDiskFreeSpace", __LINE__,
           u"FreeSpace %llu bytes", free);
  m_pDoc->m_bFreeSpaceSufficient = free >= uint64_t{m_pDoc->m_nLocalWorkKSize} * 1024 ? 1 : 0;
  return m_pDoc->m_bFreeSpaceSufficient != 0;
}

void CFileUploadDlg::_processPushAttachments(const CTessaroPexPushAttachmentsResponse& reply) {
  const char16_t method[] = u"_processPushAttachemtns";
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Push attachments processing ...");
  int mayContinue = 0, final = 0;
  if (!CheckReply(reply, method, mayContinue, final)) {
    if (mayContinue == 0) {
      if (final != 0) {
        m_timers.setTimer(kTimerClose, 500);
      } else {
        // Busy or refused: the user may change the entries and attach again.
        m_btnUpload->setEnabled(true);
        m_btnRefer->setEnabled(true);
        m_pList->setEnabled(true);
      }
    }
    return;
  }
  TessaroPexCooperationUtility::PexParamsToStrMap(m_pDoc->m_mapStrParams, reply.strParams);
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Push attachments processing done.");
  WriteLog(CkvLog::kDebug, kClass, u"ClearUploadEntry", __LINE__, u"Call ClearUploadEntry");
  m_pList->DeleteAllFileEntries(0);
  UpdateSubmit();
  m_timers.setTimer(kTimerClose, 1500);
}

void CFileUploadDlg::OnBnClickedBtnAttach() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bPushing) return;
    m_bPushing = true;
  }
  const CTessaroPexAttachmentFileList files = m_pList->AttachmentFiles();
  WriteLog(CkvLog::kDebug, kClass, u"OnBnClickedBtnAttach", __LINE__, u"Push attachments ...");
  CTessaroPexPushAttachmentsRequest* request = nullptr;
  try {
    CTessaroPexStrParamList strParams;
    CTessaroPexIntParamList intParams;
    DocumentParams(strParams, intParams);
    request = CTessaroPexPushAttachmentsRequest::create(
        m_pExchanger->deliveryId(), m_pExchanger->appVersion(), m_pExchanger->appSignature(), files,
        strParams, intParams);
    if (request != nullptr) {
      m_pExchanger->pushRequest(request);
      g_pPendingRequest = request;
    }
  } catch (const std::exception& e) {
    WriteLog(CkvLog::kInfo, kClass, u"OnBnClickedBtnAttach", __LINE__,
             u"Requesting push attachments was failed (%ls).", Narrow(e.what()));
    CTessaroPexCommand::releaseAndDelete(request);
    request = nullptr;
  }
  if (request == nullptr) {
    WriteLog(CkvLog::kInfo, kClass, u"OnBnClickedBtnAttach", __LINE__,
             u"Push attachments was failed.");
    std::lock_guard<std::mutex> guard(m_lock);
    m_bPushing = false;
    return;
  }
  m_timers.setTimer(kTimerPoll, 64);
  WriteLog(CkvLog::kDebug, kClass, u"OnBnClickedBtnAttach", __LINE__,
           u"Push attachments was queued.");
  m_btnUpload->setEnabled(false);
  m_btnRefer->setEnabled(false);
  m_pList->setEnabled(false);
}

void CFileUploadDlg::BeginWaitCursor() {
  if (m_bWaitCursor) return;
  m_bWaitCursor = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CFileUploadDlg::EndWaitCursor() {
  if (!m_bWaitCursor) return;
  m_bWaitCursor = false;
  QApplication::restoreOverrideCursor();
}

void CFileUploadDlg::DestroyWindow() {
  m_pList->DeleteAllFileEntries(0);
  // A request still awaited is given up.
  if (g_pPendingRequest != nullptr) {
    CTessaroPexRequestCommand* request = g_pPendingRequest;
    g_pPendingRequest = nullptr;
    ReleasePair(request, nullptr);
  }
  m_timers.killTimer(kTimerBusy);
  m_timers.killTimer(kTimerTick);
  m_timers.killTimer(kTimerPoll);
  m_timers.killTimer(kTimerClose);
  EndWaitCursor();
  // The list's background work is told to stop; calls it makes onto this
  // thread are answered "cancelled" from now on, so it cannot wait for us
  // while we wait for it. Only then does its lock go.
  g_bCountingThreadRun = 0;
  if (!ui::UiShuttingDown()) ui::BeginUiShutdown();
  m_pList->StopCounting();
  g_csUploadList.reset();
}
