/*
 * Every event hook of the view leads to OnDraw. Its first call that finds a document copies the
 * command-line values into it and creates the upload dialog. Later calls apply a window size the
 * dialog left in the document's pending fields. The size hints come from the dialog, or from its
 * template size before it exists, bounded by Room. The destructor runs OnDestroy, which removes
 * the dialog and clears the application's pointer to it.
 */
#include "nyb/TessaroNybView.h"

#include <QEvent>
#include <QLayout>
#include <QMainWindow>
#include <QResizeEvent>
#include <QScreen>

#include "common/kvLog.h"
#include "nyb/FileUploadDlg.h"
#include "nyb/TessaroNybApp.h"
#include "nyb/TessaroNybDoc.h"

CTessaroNybView::CTessaroNybView(QWidget* parent) : QWidget(parent) {}

CTessaroNybView::~CTessaroNybView() { OnDestroy(); }

QSize CTessaroNybView::sizeHint() const {
  // Before the first OnDraw there is no dialog, so the template size stands in. That lets the main
  // window open at the dialog's size.
  const QSize own = m_pDialog != nullptr ? m_pDialog->sizeHint() : CFileUploadDlg::TemplateSize();
  return own.boundedTo(Room());
}

QSize CTessaroNybView::minimumSizeHint() const {
  const QSize own =
      m_pDialog != nullptr ? m_pDialog->minimumSizeHint() : CFileUploadDlg::TemplateSize();
  return own.boundedTo(Room());
}

QSize CTessaroNybView::Room() const {
  const QWidget* frame = window();
  const QScreen* screen = frame->screen();
  if (screen == nullptr) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // The frame geometry less the client size is what the window manager adds. It is null until the
  // frame is known, and the allowance then gives 20 x 20.
  QSize around = frame->frameGeometry().size() - frame->size();
  if (around.isNull()) around = QSize(2 * kFrameAllowance, 2 * kFrameAllowance);
  if (const auto* main = qobject_cast<const QMainWindow*>(frame)) {
    if (const QWidget* menu = main->menuWidget()) around.rheight() += menu->sizeHint().height();
  }
  // For example, an available area of 1920 x 1040, a frame of 20 x 20 and a 24-pixel menu bar
  // leave 1900 x 996. expandedTo keeps a tiny screen from yielding a negative size.
  return (screen->availableGeometry().size() - around).expandedTo(QSize(0, 0));
}

void CTessaroNybView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_pDialog != nullptr) m_pDialog->setGeometry(rect());
}

void CTessaroNybView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  OnDraw();
}

void CTessaroNybView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  OnDraw();
}

bool CTessaroNybView::eventFilter(QObject* watched, QEvent* event) {
  // The event is passed on unchanged, so the dialog still paints itself. OnDraw merely runs
  // alongside each paint.
  if (watched == m_pDialog && event->type() == QEvent::Paint) OnDraw();
  return QWidget::eventFilter(watched, event);
}

void CTessaroNybView::OnDraw() {
  CTessaroNybApp* app = CTessaroNybApp::Current();
  CTessaroNybDoc* doc = app != nullptr ? app->document() : nullptr;
  // Before the application has made its document, and after it is gone, a paint does nothing.
  if (doc == nullptr) return;
  if (m_pDialog == nullptr) {
    const CTessaroCommandLineInfo& p = app->m_cmdInfo;
    // The document is filled before the dialog is constructed, so the dialog finds the start
    // parameters already in place.
    doc->UpdateAppParams(p.serverurl, p.lang, p.sessionid, p.deliveryid, p.ctimeo, p.stimeo,
                         p.rtimeo, p.strParams, p.intParams, p.bgRed, p.bgGreen, p.bgBlue, p.daRed,
                         p.daGreen, p.daBlue, p.dlgWidth, p.dlgHeight);
    m_pDialog = new CFileUploadDlg(this, app->exchanger(), doc);
    // The application keeps a raw pointer to the dialog, which OnDestroy clears again.
    app->m_pUploadDlg = m_pDialog;
    m_pDialog->Create();
    // A dialog size from the start URL may have lowered the smallest size.
    updateGeometry();
    m_pDialog->installEventFilter(this);
    m_pDialog->show();
    WriteLog(CkvLog::kDebug, u"CTessaroNybView", u"OnDraw", __LINE__, u"An upload dialog drawn.");
    // The size the dialog asked for while it initialised is applied at the
    // next paint.
    m_pDialog->update();
    // Returning here keeps this call from applying a pending size. The update above brings the
    // next paint, which applies it.
    return;
  }
  // -1 in either field means no size is pending.
  if (doc->m_nPendingCx >= 0 && doc->m_nPendingCy >= 0) {
    WriteLog(CkvLog::kDebug, u"CTessaroNybView", u"OnDraw", __LINE__, u"Resizing window ...");
    // The smallest size of the window follows the dialog's first.
    if (QLayout* layout = window()->layout()) layout->activate();
    // The height gets 50 pixels added for the caption and the menu. A pending 640 x 480 becomes
    // 640 x 530.
    window()->resize(doc->m_nPendingCx, doc->m_nPendingCy + 50);
    WriteLog(CkvLog::kDebug, u"CTessaroNybApp", u"ResizeWindow", __LINE__, u"cx=%d, cy=%d",
             doc->m_nPendingCx, doc->m_nPendingCy);
    // Clearing both fields applies each request once. A later paint then leaves the window size
    // alone.
    doc->m_nPendingCx = -1;
    doc->m_nPendingCy = -1;
  }
}

void CTessaroNybView::OnDestroy() {
  WriteLog(CkvLog::kInfo, u"CTessaroNybView", u"OnDestroy", __LINE__, u"OnDestroy ...");
  // After the dialog has gone, a second call only logs.
  if (m_pDialog == nullptr) return;
  WriteLog(CkvLog::kDebug, u"CTessaroNybView", u"OnDestroy", __LINE__,
           u"Discarding the upload dialog ...");
  m_pDialog->DestroyWindow();
  delete m_pDialog;
  m_pDialog = nullptr;
  // The application's pointer is cleared as well, so nothing reaches the deleted dialog through
  // it.
  if (CTessaroNybApp* app = CTessaroNybApp::Current()) app->m_pUploadDlg = nullptr;
  WriteLog(CkvLog::kInfo, u"CTessaroNybView", u"OnDestroy", __LINE__,
           u"The upload dialog discarded.");
}
