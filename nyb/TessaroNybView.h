#pragma once
// The view of the main window: it draws nothing itself. At its first show or
// paint it hands the start parameters to the document and creates the upload
// dialog as its child; afterwards a paint applies a window size the dialog
// asked for, once, with 50 pixels added for the caption and menu. The dialog
// covers the view at every size, so Qt never paints the view: the dialog's
// paints count as the view's. When the view is destroyed it destroys the dialog first. UI
// thread only.

#include <QWidget>

class CFileUploadDlg;

class CTessaroNybView : public QWidget {
 public:
  explicit CTessaroNybView(QWidget* parent);
  ~CTessaroNybView() override;

  CFileUploadDlg* dialog() const { return m_pDialog; }

  // The dialog's own size (its smallest, unless the start URL asked for a
  // smaller dialog), also before the dialog exists: the main window opens
  // at it. Both are bounded by the room the screen leaves (Room): on a
  // smaller screen the window opens as large as it fits, and the list
  // scrolls.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The most the view may take: the screen's available area less what the
  // window puts around the view (its menu bar, and the window manager's
  // frame, kFrameAllowance on each side while that is not known yet).
  QSize Room() const;
  static constexpr int kFrameAllowance = 10;

 protected:
  void showEvent(QShowEvent* event) override;
  // The dialog always covers the whole view.
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnDraw();
  void OnDestroy();

  CFileUploadDlg* m_pDialog = nullptr;
};
