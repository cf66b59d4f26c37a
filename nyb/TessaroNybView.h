#pragma once
// The view of the main window: it draws nothing itself. At its first show or
// paint it hands the start parameters to the document and creates the upload
// dialog as its child; afterwards a paint applies a window size the dialog
// asked for, once, with 50 pixels added for the caption and menu. The dialog
// covers the view, which Qt then never paints: the dialog's paints count as
// the view's. When the view is destroyed it destroys the dialog first. UI
// thread only.

#include <QWidget>

class CFileUploadDlg;

class CTessaroNybView : public QWidget {
 public:
  explicit CTessaroNybView(QWidget* parent);
  ~CTessaroNybView() override;

  CFileUploadDlg* dialog() const { return m_pDialog; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnDraw();
  void OnDestroy();

  CFileUploadDlg* m_pDialog = nullptr;
};
