// The forbidden-files dialog as it is drawn: a folder too long for the
// "Path" column keeps its start and its end and loses its middle.

#include <QTreeWidget>

#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "nyb/ErrorFileListDlg.h"
#include "testing/ui/PaintedText.h"
#include "testing/ui/UiTestApp.h"

namespace {

class ErrorListTest : public ui::UiTest {};

TEST_F(ErrorListTest, ALongPathLosesItsMiddle) {
  CkvMessage message;
  CkvMessage::SetCurrent(&message);
  std::u16string folder = u"/start-of-the-path";
  for (int i = 0; i < 8; ++i) folder += u"/middle-folder-name";
  folder += u"/the-folder-at-the-end";
  CkvErrorFileEntry rejection(u"run.exe", folder + u"/run.exe", CkvStrUtil::kForbiddenExtension,
                              2048);
  ASSERT_EQ(rejection.m_strFolder, folder);
  CErrorFileListDlg dlg;
  dlg.m_listErrorFiles.m_vecErrorFiles = {&rejection};
  dlg.OnInitDialog();
  dlg.show();

  CkvErrorFileList& list = dlg.m_listErrorFiles;
  const QRect cell = list.visualRect(list.model()->index(0, CkvErrorFileList::kColumnPath));
  ASSERT_GT(cell.width(), 0);
  QString shown;
  double right = 0;
  for (const ui::PaintedText& t : ui::PaintedTexts(*list.viewport())) {
    if (t.left >= cell.left() && t.left < cell.right() && t.baseline > cell.top() &&
        t.baseline <= cell.bottom() + 1) {
      shown += t.text;
      right = t.right();
    }
  }
  const QString path = QString::fromStdU16String(folder);
  EXPECT_NE(shown, path) << "the folder fits: the test shows nothing";
  // The start and the end of the folder, an ellipsis between them.
  const qsizetype ellipsis = shown.indexOf(QChar(0x2026));
  ASSERT_GT(ellipsis, 0) << shown.toStdString();
  EXPECT_TRUE(path.startsWith(shown.left(ellipsis))) << shown.toStdString();
  EXPECT_TRUE(path.endsWith(shown.mid(ellipsis + 1))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("at-the-end")) << shown.toStdString();
  EXPECT_LE(right, cell.right() + 1);
  CkvMessage::SetCurrent(nullptr);
}

}  // namespace
