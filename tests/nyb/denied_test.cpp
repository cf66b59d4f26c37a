// A file the user may not read, picked or dropped, in process from the
// start URL against tessaro-peer: access denied is told with the path and
// the file stays out of the list, while a file another program holds keeps
// the question whether to go on with it. Inside a picked or dropped folder
// such a file fails the folder's count: the folder leaves the list and is
// never registered.

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "common/kvRegisteredUploads.h"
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

  // Accesses of one kind to the path fail with `error`.
  void AccessFails(platform::FileAccess failing, const fs::path& target, int error) {
    const std::string native = target.string();
    platform::SetFileAccessHookForTest(
        [failing, native, error](platform::FileAccess kind, const std::string& path) {
          return kind == failing && path == native ? error : 0;
        });
  }
  // Opens of the file fail with `error`; its status can still be read.
  void OpenFails(const fs::path& file, int error) {
    AccessFails(platform::FileAccess::kOpen, file, error);
  }

  bool WaitCounted() {
    CUploadFileList& list = Dialog()->list();
    return WaitFor([&] {
      return list.IsAllFilesCounted() != 0 && list.IsAllSizeCounted() != 0 && !Dialog()->busy();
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

TEST_F(NybDeniedTest, AFolderHoldingAFileThatMayNotBeReadIsToldAndNeverRegistered) {
  // Two 3-byte files, one of mode 000; the hook denies its opens as the
  // file system does to anybody but root.
  for (const bool pick : {true, false}) {
    SCOPED_TRACE(pick ? "pick" : "drop");
    const fs::path folder = root_ / (pick ? "picked" : "dropped");
    testenv::WriteFile(folder / "open.txt", "abc");
    const fs::path closed = folder / "closed.txt";
    testenv::WriteFile(closed, "abc");
    fs::permissions(closed, fs::perms::none);
    OpenFails(closed, EACCES);
    const size_t boxes = BoxCount();
    if (pick) {
      modal_.pick(ui::FilesOrFolders{U(root_), {U(folder.filename())}}).box(ui::kIdOk);
      Dialog()->OnBnClickedBtnFile();
    } else {
      modal_.box(ui::kIdOk);
      Dialog()->OnDropFiles({U(folder)});
    }
    ASSERT_TRUE(WaitFor([&] { return BoxCount() == boxes + 1; }));
    ASSERT_TRUE(WaitCounted());
    platform::SetFileAccessHookForTest({});
    EXPECT_EQ(BoxText(boxes),
              nybtest::ResText("en", 1066) + u"[1]\n\n" + U(closed) + u"\nError code:5\n");
    EXPECT_EQ(Dialog()->list().GetItemCount(), 0);
    EXPECT_EQ(Dialog()->totalsText(), u"");
  }

  // Attach registers and pushes only what is left.
  const fs::path file = root_ / "other.txt";
  testenv::WriteFile(file, "data");
  modal_.pick(ui::FilesOrFolders{U(root_), {u"other.txt"}});
  Dialog()->OnBnClickedBtnFile();
  ASSERT_TRUE(WaitCounted());
  EXPECT_EQ(Dialog()->totalsText(), u"Total: 4Byte / 1 file");
  Dialog()->OnBnClickedBtnAttach();
  const auto pushes = peer_.WaitForEntries("PushAttachments", 1);
  ASSERT_EQ(pushes.size(), 1u);
  const nybtest::json body = nybtest::json::parse(pushes[0]["body"].get<std::string>());
  ASSERT_EQ(body["files"].size(), 1u);
  EXPECT_EQ(body["files"][0]["path"], file.string());
  std::set<std::u16string> registered;
  for (const auto& r : CkvRegisteredUploads::Read()) registered.insert(r.path);
  EXPECT_EQ(registered, std::set<std::u16string>{U(file)});
  ASSERT_TRUE(WaitClosed());
}

TEST_F(NybDeniedTest, AFolderWhoseCountFailsLeavesTheListWithoutAWaitForItsLock) {
  // The count has ended when it tells its failure, so the removal that
  // follows finds the entry's lock free: the log has the removal and no
  // line of a lock that could not be had.
  const struct {
    const char* name;
    const char* unreadable;  // below the folder; empty: the folder itself
    platform::FileAccess kind;
    size_t boxes;  // 1066 [1], and 1069 for each enclosing folder
  } cases[] = {
      {"a file it may not read", "closed.txt", platform::FileAccess::kOpen, 1},
      {"a folder it cannot list", "", platform::FileAccess::kList, 1},
      {"a sub-folder it cannot list", "sub", platform::FileAccess::kList, 2},
  };
  const fs::path log = testenv::LogFolder() / "TessaroNYB.log";
  const auto linesWith = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& line : nybtest::ReadLines(log)) n += line.find(text) != std::string::npos;
    return n;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / ("failing" + std::to_string(n++));
    testenv::WriteFile(folder / "open.txt", "abc");
    testenv::WriteFile(folder / "sub" / "inner.txt", "abc");
    testenv::WriteFile(folder / "closed.txt", "abc");
    AccessFails(c.kind, *c.unreadable != 0 ? folder / c.unreadable : folder, EACCES);
    const size_t boxes = BoxCount();
    const size_t removals = linesWith("DeleteFileEntry: Check Point Loop-in 1");
    const size_t lockLines = linesWith("Could not get Upload Entry Lock");
    for (size_t i = 0; i < c.boxes; ++i) modal_.box(ui::kIdOk);
    Dialog()->OnDropFiles({U(folder)});
    ASSERT_TRUE(WaitFor(
        [&] { return BoxCount() == boxes + c.boxes && Dialog()->list().GetItemCount() == 0; }));
    platform::SetFileAccessHookForTest({});
    EXPECT_EQ(BoxText(boxes).rfind(nybtest::ResText("en", 1066) + u"[1]\n\n", 0), 0u);
    EXPECT_EQ(linesWith("DeleteFileEntry: Check Point Loop-in 1"), removals + 1);
    EXPECT_EQ(linesWith("Could not get Upload Entry Lock"), lockLines);
  }
}

}  // namespace
