/*
 * Runs the attachment panel: a list of files and folders to upload, buttons to add entries (Refer,
 * Folder, drag and drop), delete them and submit them, and a status line with the totals.
 * OnInitDialog queues a StartAttachment request with the exchanger, and a 64 ms poll timer drives
 * _ProcessResponse. That method hands a reply whose name matches the request to
 * _processStartAttachment, which enables adding when the reply and the free disk space allow it,
 * or to _processPushAttachments, which clears the list and closes. Submit checks the counts and
 * limits, registers the paths with CkvRegisteredUploads and queues PushAttachments the same way,
 * while m_bPushing under m_lock keeps out a second submit. The list reports drops, updates and
 * busy state through the handler set in Create, and DestroyWindow gives up any awaited request
 * before it stops the list's counting and drops the list's lock.
 */
#include "nyb/FileUploadDlg.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "common/kvRegisteredUploads.h"
#include "common/kvStrUtil.h"
#include "common/qt/DirectoryDialog.h"
#include "nyb/ErrorFileListDlg.h"
#include "nyb/FileFolderDialog.h"
#include "nyb/NybIcons.h"
#include "nyb/TessaroNybDoc.h"
#include "nyb/UploadFileList.h"
#include "pex/TessaroAttachmentParameterExchanger.h"
#include "pex/TessaroPexAttachmentRequests.h"
#include "pex/TessaroPexCooperationUtility.h"
#include "pex/TessaroPexOtherResponses.h"
#include "pex/TessaroPexUtility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"
#include "ui/CallOnUi.h"
#include "ui/Modal.h"

// The request whose reply the poll timer waits for. It is set only after the exchanger has taken
// the request, and cleared by _ProcessResponse or DestroyWindow before the pair is released.
CTessaroPexRequestCommand* g_pPendingRequest = nullptr;
// Set by OnInitDialog. The destructor clears it only while it still names the dialog being
// destroyed.
CFileUploadDlg* g_pUploadDlg = nullptr;
// Made anew by each dialog's constructor and reset by DestroyWindow only after the list's counting
// has been stopped.
std::unique_ptr<std::recursive_mutex> g_csUploadList;
// 1 while the list's counting work may run: OnInitDialog sets it, and DestroyWindow sets it to 0
// before StopCounting.
std::atomic<int> g_bCountingThreadRun{0};

namespace {

// The class name every log line of this file carries.
const char16_t kClass[] = u"CFileUploadDlg";
// The busy animation's frame count: OnTimer steps m_nBusyIndex through 0 to 5 and back to 0.
constexpr int kBusyFrames = 6;

std::u16string Text(uint32_t id) { return CkvMessage::LoadString(id); }

// Turns an exception's what() text to UTF-16 for the log lines.
std::u16string Narrow(const char* text) { return CTessaroPexUtility::utf8ToWide(text); }

// The home folder, whose file system holds what the panel prepares; empty
// when it is unknown.
std::string HomeFolder() {
  // HOME wins when it is set and not empty; otherwise the password entry of the real user id is
  // asked.
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd entry;
  struct passwd* found = nullptr;
  // Room for the strings of the password entry; when they do not fit, getpwuid_r fails and the
  // result is empty.
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  // An empty result makes CheckDiskFreeSpace count 0 free bytes, so the free-space check fails.
  return {};
}

}  // namespace

// The timer set calls OnTimer with the id of whichever timer fired.
CFileUploadDlg::CFileUploadDlg(QWidget* parent, CTessaroAttachmentParameterExchanger* exchanger,
                               CTessaroNybDoc* doc)
    : QWidget(parent),
      m_pExchanger(exchanger),
      m_pDoc(doc),
      m_timers([this](uint32_t id) { OnTimer(id); }) {
  // The list's lock lives as long as the dialog's window.
  g_csUploadList = std::make_unique<std::recursive_mutex>();
}

// A newer dialog may have taken g_pUploadDlg already; only this dialog's own pointer is cleared.
CFileUploadDlg::~CFileUploadDlg() {
  if (g_pUploadDlg == this) g_pUploadDlg = nullptr;
}

// Maps a control id to its widget; any id not listed gives nullptr.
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

// The controls are made first, then laid out at the template size, then connected, and only then
// does OnInitDialog run. The result is OnInitDialog's: false when the start request could not be
// queued.
bool CFileUploadDlg::Create() {
  // The controls in their first states, laid out for the dialog's own size.
  m_pList = new CUploadFileList(this);
  // Every column button gets the fixed kButtonWidth by kButtonHeight size, which Layout reads back
  // from Refer's geometry.
  const auto button = [this](const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->resize(kButtonWidth, kButtonHeight);
    return b;
  };
  m_btnRefer = button("Refer");
  m_btnDelete = button("Delete");
  // Delete, Folder and Upload start disabled; Folder is hidden as well, and later code enables or
  // shows them.
  m_btnDelete->setEnabled(false);
  m_btnFolder = button("Folder");
  m_btnFolder->setEnabled(false);
  m_btnFolder->hide();
  m_btnUpload = button("Upload");
  m_btnUpload->setEnabled(false);
  m_progress = new QProgressBar(this);
  m_progress->setTextVisible(false);
  m_progress->hide();
  const auto label = [this](const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setTextFormat(Qt::PlainText);
    return l;
  };
  // Placeholder texts; UpdateData replaces them with m_strTotals and m_strBusy.
  m_stTotals = label("0KB / 0 files");
  m_stBusy = label("Counting Folder ...");
  m_icBusy = new QLabel(this);
  m_icBusy->setAttribute(Qt::WA_TranslucentBackground);
  m_btnSubmit = new QPushButton(QStringLiteral("Submit as attachments"), this);
  m_btnSubmit->resize(kSubmitWidth, kSubmitHeight);
  // The first layout uses the template size. OnInitDialog later stretches the dialog over its
  // parent view, and resizeEvent lays it out again.
  setGeometry(QRect(QPoint(0, 0), TemplateSize()));
  Layout(width(), height());
  connect(m_btnSubmit, &QPushButton::clicked, this, [this] { OnBnClickedBtnAttach(); });
  connect(m_btnRefer, &QPushButton::clicked, this, [this] { OnBnClickedBtnFile(); });
  connect(m_btnDelete, &QPushButton::clicked, this, [this] { OnBnClickedBtnDelete(); });
  connect(m_btnFolder, &QPushButton::clicked, this, [this] { OnBnClickedBtnFolder(); });
  // Only WM_LIST_DROPFILES carries a path list. An unknown message, or a drop without paths, is
  // ignored.
  m_pList->SetParentHandler(
      [this](int message, uintptr_t w, uintptr_t l, const std::vector<std::u16string>* dropped) {
        switch (message) {
          case WM_LIST_DROPFILES:
            if (dropped != nullptr) OnDropFiles(*dropped);
            break;
          case WM_LIST_UPDATE:
            OnUpdateFileList(w, l);
            break;
          case WM_LIST_BUSY:
            OnListBusy(w, l);
            break;
        }
      });
  return OnInitDialog();
}

// Sets the look and the size, readies the list, and keeps adding and submitting disabled until the
// StartAttachment reply arrives. Returns false when that request could not be queued.
bool CFileUploadDlg::OnInitDialog() {
  setWindowIcon(NybProductIcon());
  // Light gray unless all three colour parts from the document lie in 0 to 255. For example, a red
  // of -1 or 256 keeps the gray.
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
  // A negative width or height in the document leaves the dialog's size alone.
  if (m_pDoc->m_nDialogWidth >= 0 && m_pDoc->m_nDialogHeight >= 0) {
    WriteLog(CkvLog::kDebug, kClass, u"OnInitDialog", __LINE__, u"Resize window ...");
    ResizeDialog(m_pDoc->m_nDialogWidth, m_pDoc->m_nDialogHeight);
  }
  m_pList->Setup(m_pDoc);
  // The counting flag and g_pUploadDlg are set only after the list has been set up with the
  // document.
  g_bCountingThreadRun = 1;
  g_pUploadDlg = this;

  m_strTotals.clear();
  m_strBusy.clear();
  m_stBusy->hide();
  // Pushes the just-cleared texts into the labels.
  UpdateData();

  m_progress->setEnabled(true);
  m_progress->hide();
  // The bar counts in ten-thousandths, from 0 to 10000.
  m_progress->setRange(0, 10000);
  m_progress->setValue(0);

  // Upload stays hidden, and Submit, Refer and the list stay disabled. Only a successful start
  // reply enables Refer and the list.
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
    // Set only after pushRequest returns. If create or pushRequest throws, nothing is pending and
    // the request is released below.
    g_pPendingRequest = request;
  } catch (const std::exception& e) {
    WriteLog(CkvLog::kInfo, kClass, u"OnInitDialog", __LINE__,
             u"Requesting a start attachment was failed (%ls).", Narrow(e.what()));
  } catch (...) {
    WriteLog(CkvLog::kInfo, kClass, u"OnInitDialog", __LINE__,
             u"Requesting a start attachment was failed because of an exception.");
  }
  // Reached with nothing pending when create or pushRequest threw. No poll timer is started and
  // the dialog reports failure.
  if (g_pPendingRequest == nullptr) {
    // A request the exchanger did not take is ours alone.
    CTessaroPexCommand::releaseAndDelete(request);
    WriteLog(CkvLog::kInfo, kClass, u"OnInitDialog", __LINE__, u"Start attachment was failed.");
    return false;
  }
  // The poll timer is what drives _ProcessResponse. ReleasePair stops it once a reply has been
  // handled.
  m_timers.setTimer(kTimerPoll, 64);
  WriteLog(CkvLog::kDebug, kClass, u"OnInitDialog", __LINE__, u"Start attachment was queued.");
  m_btnRefer->setText(QString::fromStdU16String(Text(1077)));
  m_btnDelete->setText(QString::fromStdU16String(Text(1078)));
  m_btnSubmit->setText(QString::fromStdU16String(Text(1079)));
  // Frame 0 of the busy animation at 16 by 16; it stays hidden until OnListBusy starts a count.
  m_icBusy->setPixmap(NybBusyIcon(0).pixmap(16, 16));
  m_icBusy->hide();
  // The dialog covers the whole view, whatever its size: it follows the
  // view's size from now on.
  if (QWidget* view = parentWidget()) setGeometry(view->rect());
  m_timers.setTimer(kTimerTick, 1000);
  return true;
}

QSize CFileUploadDlg::TemplateSize() { return QSize(kTemplateWidth, kTemplateHeight); }

QSize CFileUploadDlg::sizeHint() const { return TemplateSize(); }

// The size ResizeDialog allows, which is never above the template size.
QSize CFileUploadDlg::minimumSizeHint() const { return m_minimum; }

// A resize can arrive before Create has made the controls; Layout would then read widgets that do
// not exist yet.
void CFileUploadDlg::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Not before Create has made the controls.
  if (m_btnSubmit != nullptr) Layout(width(), height());
}

// Places everything for a cx by cy area. Example with a 200 by 30 submit button in a 600 by 400
// area: sy = 400 - 35 - 30 = 335 and sx = (600 - 200) / 2 = 200, so the submit button sits at
// (200, 340).
void CFileUploadDlg::Layout(int cx, int cy) {
  const QRect r = m_btnRefer->geometry();
  const QRect s = m_btnSubmit->geometry();
  // The list keeps its margin at the top left; the buttons sit in a column
  // at the right, one below the other.
  const int margin = kMargin;
  // Clamped at 0, so a very low area puts the submit button at the top instead of above it.
  const int sy = std::max(0, cy - 35 - s.height());
  const int sx = (cx - s.width()) / 2;
  const int bx = cx - margin - r.width() - 5;
  int by = margin;
  // Each button is 6 px below the previous one. The hidden Folder button still takes its slot, so
  // Upload always sits two slots below Delete.
  for (QPushButton* b : {m_btnRefer, m_btnDelete, m_btnFolder, m_btnUpload}) {
    b->move(bx, by);
    by += b->height() + 6;
  }
  // The list's width leaves a margin on both sides of the button column plus one at the left edge.
  // Its height ends 10 px above sy; both are clamped at 0.
  m_pList->setGeometry(margin, margin, std::max(0, cx - 3 * margin - r.width()),
                       std::max(0, sy - margin - 10));
  m_btnSubmit->move(sx, sy + 5);
  // The status line under the list, left of the submit button: the totals,
  // or the busy picture in their place while a count runs.
  const int y = m_pList->geometry().bottom() + 7;
  // The status texts end 8 px before the submit button's left edge.
  const int statusWidth = std::max(0, sx - margin - 8);
  m_stTotals->setGeometry(margin, y, statusWidth, kStatusHeight);
  m_icBusy->setGeometry(margin, y + 2, 16, 16);
  // The busy text starts 22 px right of the margin: 16 px of icon and a 6 px gap.
  m_stBusy->setGeometry(margin + 22, y, std::max(0, statusWidth - 22), kStatusHeight);
  // An 8 px bar over the status line, as wide as the list.
  m_progress->setGeometry(margin, y, m_pList->width(), 8);
}

// Lays out for the size the document asks for and records it there. A negative width or height
// changes nothing.
void CFileUploadDlg::ResizeDialog(int cx, int cy) {
  if (cx < 0 || cy < 0) return;
  Layout(cx, cy);
  // The submit button stands 5 pixels below the list's area.
  const QPoint submit = m_btnSubmit->pos();
  WriteLog(CkvLog::kDebug, kClass, u"ResizeDialog", __LINE__,
           u"cxy=%d/%d, _cxy=%d/%d, att_btn=%d/%d", cx, cy, cx, submit.y() - 5, submit.x(),
           submit.y());
  // The dialog may be as small as asked; the view sizes the main window
  // for it at its next paint.
  m_minimum = TemplateSize().boundedTo(QSize(cx, cy));
  // Makes layouts read the new minimumSizeHint.
  updateGeometry();
  // The size is stored for the view, which applies it at its next paint.
  m_pDoc->m_nPendingCx = cx;
  m_pDoc->m_nPendingCy = cy;
}

void CFileUploadDlg::OnTimer(uint32_t id) {
  WriteLog(CkvLog::kInfo, kClass, u"OnTimer", __LINE__, u"event : %u", id);
  switch (id) {
    case kTimerBusy:
      // Wraps from frame 5 back to 0.
      m_nBusyIndex = (m_nBusyIndex + 1) % kBusyFrames;
      m_icBusy->setPixmap(NybBusyIcon(m_nBusyIndex).pixmap(16, 16));
      break;
    case kTimerPoll:
      _ProcessResponse();
      break;
    case kTimerClose:
      // The close goes to the top-level window only when the dialog is embedded in one. It is
      // queued, so the window closes after this timer callback has returned.
      if (QWidget* frame = window(); frame != nullptr && frame != this) {
        QMetaObject::invokeMethod(frame, &QWidget::close, Qt::QueuedConnection);
      }
      // Killed after the first firing, so each scheduled close is tried once.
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

// Submit is enabled whenever the list holds at least one item, whatever the counting state.
void CFileUploadDlg::UpdateSubmit() { m_btnSubmit->setEnabled(m_pList->GetItemCount() > 0); }

// An OK box with an empty title; it returns only after the user answers.
void CFileUploadDlg::ShowBox(const std::u16string& text) {
  ui::Modal::Current().box(text, u"", ui::kBoxOk);
}

// Clears the flag for a null request or for one named PushAttachments (ASCII, case ignored). A
// StartAttachment request leaves the flag as it is.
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

// Errors of the exchanger's release are swallowed. The poll timer stops either way, so polling
// ends after every handled or failed exchange.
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

// The box comes first: the 500 ms close timer starts only after the user has answered it.
void CFileUploadDlg::FailExchange(const std::u16string& text, CTessaroPexRequestCommand* request,
                                  CTessaroPexResponseCommand* response) {
  ShowBox(text);
  m_timers.setTimer(kTimerClose, 500);
  ReleasePushFlag(request);
  ReleasePair(request, response);
}

// Polled every 64 ms. A null response without an exception means the reply is not in yet, and the
// request stays pending for the next tick. Any exception picks a message text for FailExchange.
void CFileUploadDlg::_ProcessResponse() {
  if (g_pPendingRequest == nullptr) return;
  CTessaroPexRequestCommand* request = g_pPendingRequest;
  const std::u16string name = request->commandName();
  CTessaroPexResponseCommand* response = nullptr;
  std::u16string text;
  try {
    response = m_pExchanger->getResponse(request);
    // Returns with g_pPendingRequest unchanged and the poll timer still running.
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
  // From here on the request is no longer awaited, on every path.
  g_pPendingRequest = nullptr;
  // Only an exception leaves response null at this point.
  if (response == nullptr) {
    FailExchange(text, request, nullptr);
    return;
  }

  // A reply to another command is handled as a failure: box, close, then release.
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
  // The cast to a reference throws std::bad_cast when the reply is of another type; the handler
  // below catches it. A command with neither name is released without processing.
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
  // Success also clears the push flag, so the user can submit again after a reply that did not
  // close the dialog.
  ReleasePushFlag(request);
  ReleasePair(request, response);
}

// The utility fills every flag and builds the message. Returns true on success; otherwise it logs
// the detail and shows the message unless noBox is set. mayContinue and final are left for the
// caller.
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

// A failed reply with mayContinue set is treated like a success; one without it schedules the
// close.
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
  // The reply's string parameters go into the document's map, which later requests send back
  // through DocumentParams.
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
  // Too little free space ends the session even after a good reply.
  if (!CheckDiskFreeSpace()) {
    WriteLog(CkvLog::kError, kClass, method, __LINE__, u"Disk Free Insufficient");
    ShowBox(Text(1103));
    m_timers.setTimer(kTimerClose, 500);
    return;
  }
  // The only place where adding entries becomes possible.
  m_btnRefer->setEnabled(true);
  m_pList->setEnabled(true);
}

// Compares the bytes available to this user on the home folder's file system with
// m_nLocalWorkKSize kilobytes. Stores 1 or 0 in the document and returns whether it is enough.
bool CFileUploadDlg::CheckDiskFreeSpace() {
  platform::FreeSpace space;
  uint64_t free = 0;
  const std::string home = HomeFolder();
  // Stays 0 when the home folder is unknown or the query fails, so the check fails unless the
  // needed size is 0.
  if (!home.empty() && platform::GetFreeSpace(home, space)) free = space.availableToUser;
  WriteLog(CkvLog::kInfo, u"TessaroPexCooperationUtility", u"CheckDiskFreeSpace", __LINE__,
           u"FreeSpace %llu bytes", free);
  // Widened to 64 bits before multiplying. For example, 102400 KB needs 104857600 bytes.
  m_pDoc->m_bFreeSpaceSufficient = free >= uint64_t{m_pDoc->m_nLocalWorkKSize} * 1024 ? 1 : 0;
  return m_pDoc->m_bFreeSpaceSufficient != 0;
}

// A failed reply never clears the list. Only when it is final is the close scheduled; when it is
// neither final nor continuable, the controls disabled by submit come back.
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
  // A successful push empties the list, disables Submit and closes after 1500 ms.
  m_pList->DeleteAllFileEntries(0);
  UpdateSubmit();
  m_timers.setTimer(kTimerClose, 1500);
}

// Unlike ReleasePushFlag, clears the flag whatever request is involved; submit's early returns use
// it.
void CFileUploadDlg::ClearPushFlag() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bPushing = false;
}

void CFileUploadDlg::CountNotValid(const char16_t* method) {
  const std::u16string text = u"Counting size on an entry is not valid (unexpeted).";
  WriteLog(CkvLog::kError, kClass, method, __LINE__, u"%s", text);
  ShowBox(text);
}

// Walks the list from its last index down to 0 and skips empty slots. Stops with false at the
// first entry whose size is not counted yet (after a box) or when visit returns false. An empty
// list gives true.
bool CFileUploadDlg::VisitEntriesLastFirst(
    const char16_t* method, const std::function<bool(const nyb::CUploadFileEntry&)>& visit) {
  for (int i = m_pList->GetItemCount() - 1; i >= 0; --i) {
    const nyb::UploadEntryPtr e = m_pList->GetFileEntryAt(i);
    if (!e) continue;
    if (e->m_bSizeCounted.load() == 0) {
      CountNotValid(method);
      return false;
    }
    if (!visit(*e)) return false;
  }
  return true;
}

// limitKB 0 means no limit. Each entry's size and the running total must stay within it. Example
// with 1 KB: entries of 600 and 500 bytes give a total of 1100 > 1024, so the check fails on the
// total.
bool CFileUploadDlg::_ValidateUploadMaxKSize(uint32_t limitKB) {
  const char16_t method[] = u"_ValidateUploadMaxKSize";
  // Widened before multiplying, so a large limit in kilobytes does not wrap.
  const uint64_t limit = uint64_t{limitKB} * 1024;
  if (limit == 0) return true;
  uint64_t total = 0;
  return VisitEntriesLastFirst(method, [&](const nyb::CUploadFileEntry& e) {
    const uint64_t size = e.m_nTotalSize.load();
    total += size;
    if (size > limit || total > limit) {
      WriteLog(CkvLog::kError, kClass, method, __LINE__,
               size > limit ? u"Over limit file size" : u"Over limit total file size");
      ShowBox(Text(1062) + FormatByteSize(limit));
      return false;
    }
    return true;
  });
}

// A file counts as 1 and a folder as its counted files; 0 means no limit. Example with a limit of
// 10: a folder of 4 and one of 7 reach 11, so the check fails on the total.
bool CFileUploadDlg::_ValidateUploadMaxNumFiles(uint32_t limit) {
  const char16_t method[] = u"_ValidateUploadMaxNumFiles";
  if (limit == 0) return true;
  uint32_t count = 0;
  return VisitEntriesLastFirst(method, [&](const nyb::CUploadFileEntry& e) {
    const uint32_t files = e.m_nType.load() == nyb::CUploadFileEntry::kTypeFile
                               ? 1u
                               : static_cast<uint32_t>(e.m_nFileCount.load());
    WriteLog(CkvLog::kError, kClass, method, __LINE__, u"FileCount : %u, Count/Limit : %u/%u",
             files, count, limit);
    const uint32_t sum = count + files;
    // The 32-bit sum may wrap past the count.
    if (files > limit || sum > limit || sum < count) {
      WriteLog(CkvLog::kError, kClass, method, __LINE__,
               files > limit ? u"Over limit file count" : u"Over limit total file count");
      ShowBox(Text(1076) + platform::Format(u"%u", limit));
      return false;
    }
    count = sum;
    return true;
  });
}

// The flag is taken under the lock, so a second click is ignored while a push is in preparation or
// awaited. Every early return below clears it; after a queued push, the reply's handling releases
// it.
void CFileUploadDlg::OnBnClickedBtnAttach() {
  const char16_t method[] = u"OnBnClickedBtnAttach";
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_bPushing) return;
    m_bPushing = true;
  }
  // Both the file counts and the sizes must be final before any limit can be judged.
  if (m_pList->IsAllFilesCounted() == 0 || m_pList->IsAllSizeCounted() == 0) {
    WriteLog(CkvLog::kError, kClass, method, __LINE__,
             u"Can not upload by valid all file count/size checked");
    ShowBox(Text(1063));
    ClearPushFlag();
    return;
  }
  const uint32_t maxEntry = m_pDoc->m_nUploadMaxEntry;
  // An entry limit of 0 means no limit.
  if (maxEntry != 0 && static_cast<uint32_t>(m_pList->GetItemCount()) > maxEntry) {
    ShowBox(Text(1061) + platform::Format(u"%u", maxEntry));
    ClearPushFlag();
    return;
  }
  // The size check runs first; only the first failing check shows its box.
  if (!_ValidateUploadMaxKSize(m_pDoc->m_nUploadMaxKSize) ||
      !_ValidateUploadMaxNumFiles(m_pDoc->m_nUploadMaxNumFiles)) {
    ClearPushFlag();
    return;
  }
  // The files from the last entry to the first.
  CTessaroPexAttachmentFileList files;
  const bool listed = VisitEntriesLastFirst(method, [&](const nyb::CUploadFileEntry& e) {
    const int type = e.m_nType.load();
    CTessaroPexAttachmentFile f;
    f.path = e.m_csPath;
    f.name = e.m_csName;
    f.size = static_cast<int64_t>(e.m_nTotalSize.load());
    f.numFiles = type == nyb::CUploadFileEntry::kTypeFile ? 1 : e.m_nFileCount.load();
    // The text after the last dot, if there is any: "a.txt" gives "txt", while "a." and "a" give
    // no extension.
    const size_t dot = f.name.rfind(u'.');
    if (dot != std::u16string::npos && dot + 1 < f.name.size())
      f.extension = f.name.substr(dot + 1);
    // "f" for a file, "d" for a folder, and empty for any other kind.
    f.type = type == nyb::CUploadFileEntry::kTypeFile
                 ? u"f"
                 : (type == nyb::CUploadFileEntry::kTypeFolder ? u"d" : u"");
    f.removed = false;
    files.push_back(std::move(f));
    return true;
  });
  if (!listed) {
    ClearPushFlag();
    return;
  }
  // The transfer manager uploads only what is registered for the delivery:
  // nothing is pushed unless the paths are in the store.
  std::vector<std::pair<std::u16string, char16_t>> registered;
  // Only entries typed "f" or "d" are registered.
  for (const CTessaroPexAttachmentFile& f : files) {
    if (f.type.size() == 1) registered.emplace_back(f.path, f.type[0]);
  }
  if (!CkvRegisteredUploads::Add(m_pExchanger->deliveryId(), registered)) {
    // The error code is read right after the failed Add, before other calls can change it.
    const uint32_t error = platform::GetLastError();
    const std::u16string reason =
        platform::Format(u"The files could not be registered for the upload in %s (error %u).",
                         platform::Utf8ToUtf16(CkvRegisteredUploads::FilePath()), error);
    WriteLog(CkvLog::kError, kClass, method, __LINE__, u"%s", reason);
    ShowBox(reason);
    ClearPushFlag();
    return;
  }
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Push attachments ...");
  CTessaroPexPushAttachmentsRequest* request = nullptr;
  try {
    CTessaroPexStrParamList strParams;
    CTessaroPexIntParamList intParams;
    DocumentParams(strParams, intParams);
    request = CTessaroPexPushAttachmentsRequest::create(
        m_pExchanger->deliveryId(), m_pExchanger->appVersion(), m_pExchanger->appSignature(), files,
        strParams, intParams);
    // A null result from create pushes nothing, and the check below treats it as a failure.
    if (request != nullptr) {
      m_pExchanger->pushRequest(request);
      g_pPendingRequest = request;
    }
  } catch (const std::exception& e) {
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
             u"Requesting push attachments was failed (%ls).", Narrow(e.what()));
    CTessaroPexCommand::releaseAndDelete(request);
    request = nullptr;
  }
  if (request == nullptr) {
    WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Push attachments was failed.");
    ClearPushFlag();
    return;
  }
  // Polling restarts for the push reply.
  m_timers.setTimer(kTimerPoll, 64);
  WriteLog(CkvLog::kDebug, kClass, method, __LINE__, u"Push attachments was queued.");
  // Editing stays blocked until the push reply is handled.
  m_btnUpload->setEnabled(false);
  m_btnRefer->setEnabled(false);
  m_pList->setEnabled(false);
}

// Null only when the entry refuses a file in use (logged). Other exceptions from the entry's
// constructor reach the caller.
std::shared_ptr<nyb::CUploadFileEntry> CFileUploadDlg::MakeEntry(std::u16string& path,
                                                                 const char16_t* method) {
  try {
    return std::make_shared<nyb::CUploadFileEntry>(path, m_pDoc->m_strUploadNGFileList);
  } catch (const nyb::CFileInUseRefused&) {
    WriteLog(CkvLog::kError, kClass, method, __LINE__, u"File Exception");
    return nullptr;
  }
}

// The picker runs modally. The list's selection is cleared whether the user picked or cancelled.
void CFileUploadDlg::OnBnClickedBtnFile() {
  const char16_t method[] = u"OnBnClickedBtnFile";
  ui::PickRequest request;
  request.owner = this;
  const std::optional<ui::FilesOrFolders> picked = ui::Modal::Current().pickFilesOrFolders(request);
  m_pList->ClearSelection();
  if (!picked) return;
  // The list scrolls and this dialog updates once, or before a box.
  CUploadFileList::Batch batch(*m_pList);
  // -1 when nothing was picked. GetNextFolderPath moves pos to the next name, or to -1 after the
  // last one.
  int pos = picked->names.empty() ? -1 : 0;
  while (pos >= 0) {
    std::u16string path = CFileFolderDialog::GetNextFolderPath(picked->folder, picked->names, pos);
    const nyb::UploadEntryPtr entry = MakeEntry(path, method);
    // A null or unusable entry, or a path too long, ends the whole pick. Duplicates and long names
    // below skip only that one path.
    if (!entry || entry->m_nType.load() == nyb::CUploadFileEntry::kTypeNone) return;
    // The whole path, in UTF-16 units, must stay under 256.
    if (path.size() >= 256) {
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Drop Upload File, Too Long Path! :%s",
               path);
      ShowBox(Text(1068));
      return;
    }
    if (m_pList->FindOverlapping(*entry)) {
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Drop Upload File, Duplicated Path! :%s",
               path);
      ShowBox(Text(1101));
      continue;
    }
    if (m_pList->FindSameName(*entry)) {
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Drop Upload File, Duplicated Name! :%s",
               path);
      ShowBox(Text(1105));
      continue;
    }
    // The file name is measured in UTF-8 bytes. For example, 100 three-byte characters make 300
    // bytes and are refused.
    if (platform::Utf16ToUtf8(GetPathFileName(path)).size() >= 256) {
      WriteLog(CkvLog::kError, kClass, method, __LINE__,
               u"The length of the path exceeded the maximum path length. Path:%s", path);
      ShowBox(Text(1074) + u"\n\n" + path);
      continue;
    }
    m_pList->AddFileEntry(entry);
  }
}

// The batch is closed before the wait cursor is restored, so the list's single update runs under
// the wait cursor.
void CFileUploadDlg::OnDropFiles(const std::vector<std::u16string>& paths) {
  const char16_t method[] = u"OnDropFiles";
  setFocus();
  BeginWaitCursor();
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
           u"Drop Upload File(Drag Operation) Entry Count:%d", static_cast<int>(paths.size()));
  {
    CUploadFileList::Batch batch(*m_pList);
    for (size_t i = 0; i < paths.size(); ++i) {
      // Each path whole: a cut path could name another, existing file.
      std::u16string path = paths[i];
      WriteLog(CkvLog::kInfo, kClass, method, __LINE__,
               u"Drop Upload File(Drag Operation) Count:%u Path:%s", static_cast<unsigned>(i),
               path);
      // Unlike Refer, an overlong name stops the rest of the drop.
      if (platform::Utf16ToUtf8(GetPathFileName(path)).size() >= 256) {
        WriteLog(CkvLog::kError, kClass, method, __LINE__,
                 u"The length of the path exceeded the maximum path length. Path:%s", path);
        ShowBox(Text(1074) + u"\n\n" + path);
        break;
      }
      const nyb::UploadEntryPtr entry = MakeEntry(path, method);
      // A file in use stops the rest of the drop.
      if (!entry) break;
      // An unusable entry has shown its reason; it never enters the list.
      if (entry->m_nType.load() == nyb::CUploadFileEntry::kTypeNone) continue;
      if (m_pList->FindOverlapping(*entry)) {
        WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Duplecated Upload Entry Path:%s", path);
        ShowBox(Text(1101));
      } else if (m_pList->FindSameName(*entry)) {
        WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Drop Upload File, Duplicated Name! :%s",
                 path);
        ShowBox(Text(1105));
      } else {
        WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Add Upload Entry Path:%s", paths[i]);
        WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"%s", entry->m_csPath);
        m_pList->AddFileEntry(entry);
      }
    }
  }
  EndWaitCursor();
}

void CFileUploadDlg::OnBnClickedBtnFolder() {
  // The directory dialog returns one folder, which becomes an entry unless its kind is kTypeNone.
  CDirectoryDialog dialog(window());
  dialog.SetTitle(u"Select upload target folder.");
  dialog.SetFlags(0x4041);
  if (dialog.DoModal() != ui::kIdOk) return;
  std::u16string path = dialog.m_strPath;
  if (const nyb::UploadEntryPtr entry = MakeEntry(path, u"OnBnClickedBtnFolder")) {
    if (entry->m_nType.load() != nyb::CUploadFileEntry::kTypeNone) m_pList->AddFileEntry(entry);
  }
}

// OK deletes the selected entries; any other answer only clears the selection.
void CFileUploadDlg::OnBnClickedBtnDelete() {
  const int answer =
      ui::Modal::Current().box(Text(1102), u"Delete", ui::kBoxOkCancel | ui::kBoxIconExclamation);
  if (answer == ui::kIdOk) {
    m_pList->DeleteSelectedEntries();
  } else {
    m_pList->ClearSelection();
  }
}

// When all counts are final, it marks aborted or failed entries, and entries whose refused files
// the user does not accept, for removal; before that, only failed ones. It then deletes the marked
// entries, refreshes the row named by lParam when wParam is 1, and rebuilds the buttons and
// totals.
void CFileUploadDlg::OnUpdateFileList(uintptr_t wParam, uintptr_t lParam) {
  const char16_t method[] = u"OnUpdateFileList";
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Enter Method");
  // Read once, before any removal or nested event loop.
  const bool countsFinal = m_pList->IsAllFilesCounted() != 0 && m_pList->IsAllSizeCounted() != 0;
  // A snapshot: the forbidden-files dialog runs an event loop of its own.
  std::vector<nyb::UploadEntryPtr> entries;
  for (int i = 0;; ++i) {
    nyb::UploadEntryPtr e = m_pList->GetFileEntryAt(i);
    if (!e) break;
    entries.push_back(std::move(e));
  }

  bool marked = false;
  std::unique_ptr<CErrorFileListDlg> rejections;
  for (const nyb::UploadEntryPtr& e : entries) {
    if (countsFinal) {
      if (e->m_bAborted.load() != 0 || e->m_bFailed.load() != 0) {
        e->m_bRemove = 1;
      } else if (e->m_bRejectionsShown.load() == 0 && !e->m_vecErrorFiles.empty()) {
        // Marked first: the dialog's event loop may bring this handler back.
        e->m_bRejectionsShown = 1;
        if (!rejections) rejections = std::make_unique<CErrorFileListDlg>(this);
        rejections->m_listErrorFiles.m_vecErrorFiles.clear();
        for (const auto& r : e->m_vecErrorFiles) {
          rejections->m_listErrorFiles.m_vecErrorFiles.push_back(r.get());
        }
        // Any answer but OK drops the entry. Each entry's refused files are shown at most once,
        // because of the flag set above.
        if (rejections->DoModal() != ui::kIdOk) e->m_bRemove = 1;
      }
    } else if (e->m_bFailed.load() != 0) {
      e->m_bRemove = 1;
    }
    // Entries marked in an earlier call are deleted now as well.
    marked = marked || e->m_bRemove.load() != 0;
  }
  if (marked) {
    // Deleted from the last to the first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if ((*it)->m_bRemove.load() != 0) m_pList->DeleteFileEntry((*it)->m_nNumber, 0);
    }
  }
  if (wParam == 1) {
    const unsigned int number = static_cast<unsigned int>(lParam);
    QTreeWidgetItem* row = m_pList->FindRow(number);
    const nyb::UploadEntryPtr entry = m_pList->FindFileEntry(number);
    if (row != nullptr && entry) m_pList->UpdateEntryItem(row, *entry);
  }
  m_btnDelete->setEnabled(m_pList->HasSelection());
  UpdateSubmit();
  // The totals of the entries left after the removal.
  const bool filesFinal = m_pList->IsAllFilesCounted() != 0;
  const bool sizeFinal = m_pList->IsAllSizeCounted() != 0;
  uint32_t files = 0;
  for (int i = 0;; ++i) {
    const nyb::UploadEntryPtr e = m_pList->GetFileEntryAt(i);
    if (!e) break;
    files += e->m_nType.load() == nyb::CUploadFileEntry::kTypeFile
                 ? 1u
                 : static_cast<uint32_t>(e->m_nFileCount.load());
  }
  const uint64_t total = sizeFinal ? m_pList->GetTotalSize() : 0;
  const bool any = m_pList->GetItemCount() > 0;
  const std::u16string unknown = u"---";
  // "s" for 2 or more, so 0 gives "0 file" and 1 gives "1 file".
  const auto plural = [](uint32_t n) { return std::u16string(n >= 2 ? u"s" : u""); };
  // Unknown parts show as "---". For example, final file counts with sizes still running give
  // "Total: --- / 3 files".
  if (!any) {
    m_strTotals.clear();
  } else if (filesFinal && sizeFinal) {
    m_strTotals =
        platform::Format(u"Total: %s / %u file%s", FormatByteSize(total), files, plural(files));
  } else if (filesFinal) {
    m_strTotals = platform::Format(u"Total: %s / %u file%s", unknown, files, plural(files));
  } else if (sizeFinal) {
    m_strTotals = platform::Format(u"Total: %s / %s file%s", FormatByteSize(total), unknown, u"");
  } else {
    m_strTotals = platform::Format(u"Total: %s / %s file%s", unknown, unknown, u"");
  }
  // Upload needs entries and both counts final.
  m_btnUpload->setEnabled(any && filesFinal && sizeFinal);
  // While the busy animation holds their place, the totals stay hidden.
  m_stTotals->setVisible(any && !m_bBusy);
  UpdateData();
  WriteLog(CkvLog::kInfo, kClass, method, __LINE__, u"Return Method");
}

// wParam 1 or 2 picks the busy text, and other values keep it. lParam 1 starts the animation once
// and lParam 0 stops it; other values change nothing.
void CFileUploadDlg::OnListBusy(uintptr_t wParam, uintptr_t lParam) {
  if (wParam == 1) m_strBusy = u"Counting Folder ....";
  if (wParam == 2) m_strBusy = u"Preparating Upload ....";
  UpdateData();
  if (lParam == 1 && !m_bBusy) {
    m_bBusy = true;
    m_stTotals->hide();
    m_icBusy->show();
    // A new frame every 200 ms.
    m_timers.setTimer(kTimerBusy, 200);
  } else if (lParam == 0 && m_bBusy) {
    // The flag goes first: the update shows the totals again only when the
    // animation no longer holds their place.
    m_bBusy = false;
    m_icBusy->hide();
    m_timers.killTimer(kTimerBusy);
    // Recomputes the totals and shows them again.
    OnUpdateFileList(0, 0);
  }
}

// Paired with EndWaitCursor through m_bWaitCursor, so at most one override cursor is pushed and
// only that one is restored.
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

// Teardown order matters: stop the exchange and the timers first, then the list's work, and only
// then its lock.
void CFileUploadDlg::DestroyWindow() {
  // A request still awaited is given up.
  if (g_pPendingRequest != nullptr) {
    CTessaroPexRequestCommand* request = g_pPendingRequest;
    g_pPendingRequest = nullptr;
    // ReleasePair also stops the poll timer.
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
  // Begins the UI shutdown only once.
  if (!ui::UiShuttingDown()) ui::BeginUiShutdown();
  m_pList->StopCounting();
  m_pList->DeleteAllFileEntries(0);
  g_csUploadList.reset();
}
