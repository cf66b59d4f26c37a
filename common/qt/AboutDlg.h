#pragma once
// The about box of both programs: the product's icon, "Tessaro", the
// program's name, the version and the rights notice, with an OK button.
// Shown modally through the modal seam: CAboutDlg(program).DoModal().

#include <QDialog>
#include <string>

class QLabel;

class CAboutDlg : public QDialog {
 public:
  enum class Program { kWendmoor, kBrisbold };

  static constexpr char16_t kVersion[] = u"Version 2.0.2.0";
  static constexpr char16_t kRightsNotice[] =
      u"Copyright (C) The Tessaro developers. All rights reserved.";

  explicit CAboutDlg(Program program, QWidget* parent = nullptr);

  // 1 (IDOK) or 2 (IDCANCEL), as the dialog ended.
  int DoModal();

  // The four texts of the box, as shown.
  std::u16string m_strMainTitle;
  std::u16string m_strSubTitle;
  std::u16string m_strVersion;
  std::u16string m_strRights;

  QLabel* label(int index) const { return m_labels[index]; }

 private:
  QLabel* m_labels[4] = {};
};
