// A file the user may not read, picked or dropped, in process from the
// start URL against tessaro-peer: access denied is told with the path and
// the file stays out of the list, while a file another program holds keeps
// the question whether to go on with it.

#include <cerrno>
#include <filesystem>
#include <string>

#include "nyb/FileUploadDlg.h"
#include "nyb/TessaroNybApp.h"
#include "nyb/UploadFileList.h"
#include "platform/file.h"
#include "platform/text.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

std::u16string U(const fs::path& p) { return platform::Utf8ToUtf16(p.string()); }

class NybDeniedTest : public NybAppTest {
 protected:
  void SetUp() override {
    NybAppTest::SetUp();
    root_ = testenv::MakeDir("files");
    ASSERT_TRUE(peer_.Start({{"StartAttachment", {{"element", {{"localWorkKSize", 0}}}}}}))
        << peer_.error();
    ASSERT_TRUE(Start(nybtest::StartUrl(peer_.ServerUrl())));
    ASSERT_TRUE(WaitStarted());
  }
  void TearDown() override {
    platform::SetFileAccessHookForTest({});
    NybAppTest::TearDown();
  }

  // Opens of the file fail with `error`; its status can still be read.
  void OpenFails(const fs::path& file, int error) {
    const std::string native = file.string();
    platform::SetFileAccessHookForTest(
        [native, error](platform::FileAccess kind, const std::string& path) {
          return kind == platform::FileAccess::kOpen && path == native ? error : 0;
        });
  }

  fs::path root_;
};

TEST_F(NybDeniedTest, AFileThatMayNotBeReadIsToldAndNotAdded) {
  const struct {
    const char* name;
    int error;
    bool denied;  // told as access denied; otherwise asked about as a file in use
  } cases[] = {{"eacces", EACCES, true}, {"eperm", EPERM, true}, {"ebusy", EBUSY, false}};
  const auto add = [&](bool pick, const fs::path& file) {
    if (pick) {
      modal_.pick(ui::FilesOrFolders{U(file.parent_path()), {U(file.filename())}});
      modal_.box(ui::kIdOk);
      Dialog()->OnBnClickedBtnFile();
    } else {
      modal_.box(ui::kIdOk);
      Dialog()->OnDropFiles({U(file)});
    }
  };
  for (const bool pick : {true, false}) {
    for (const auto& c : cases) {
      const std::string tag = std::string(pick ? "pick " : "drop ") + c.name;
      SCOPED_TRACE(tag);
      const fs::path file = root_ / (tag + ".txt");
      testenv::WriteFile(file, "data");
      OpenFails(file, c.error);
      const int rows = Dialog()->list().GetItemCount();
      const size_t boxes = BoxCount();
      add(pick, file);
      platform::SetFileAccessHookForTest({});
      ASSERT_EQ(BoxCount(), boxes + 1);
      const std::u16string told = BoxText(boxes);
      if (c.denied) {
        EXPECT_EQ(told, nybtest::ResText("en", 1069) + u"\n\n" + U(file));
        EXPECT_EQ(Dialog()->list().GetItemCount(), rows);
      } else {
        // OK to the question adds the file from its status.
        EXPECT_EQ(told.rfind(nybtest::ResText("en", 1072) + u"\n(L", 0), 0u);
        EXPECT_NE(told.find(u"\n\n" + U(file)), std::u16string::npos);
        ASSERT_EQ(Dialog()->list().GetItemCount(), rows + 1);
      }
    }
  }
}

}  // namespace
