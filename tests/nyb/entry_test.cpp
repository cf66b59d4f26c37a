// Upload entries on temporary trees: what a path becomes, the count of a
// folder with its rejections and failures, the question about a file that
// cannot be read, and the items that are never walked or opened. A probe at
// the platform calls stands in for unreadable files and folders (root reads
// them anyway) and for names no Linux file system holds.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "common/kvMessage.h"
#include "common/kvStrUtil.h"
#include "nyb/UploadFileEntry.h"
#include "platform/file.h"
#include "platform/text.h"
#include "testing/ui/ScriptedModal.h"
#include "testing/ui/UiTestApp.h"
#include "tests/nyb/nyb_fixture.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nyb::CUploadFileEntry;

std::u16string U(const fs::path& p) { return platform::Utf8ToUtf16(p.string()); }

class NybEntryTest : public ui::UiTest {
 protected:
  void SetUp() override {
    ui::UiTest::SetUp();
    scope_.emplace(modal_);
    CkvMessage::SetCurrent(&message_);
    message_.LoadResource();
    root_ = testenv::MakeDir("tree");
  }
  void TearDown() override {
    nyb::SetEntryProbeForTesting({});
    platform::SetFileAccessHookForTest({});
    CkvMessage::SetCurrent(nullptr);
    scope_.reset();
    EXPECT_EQ(modal_.answersLeft(), 0u);
    ui::UiTest::TearDown();
  }

  fs::path File(const fs::path& relative, size_t size = 1) {
    testenv::WriteFile(root_ / relative, std::string(size, 'x'));
    return root_ / relative;
  }
  fs::path Folder(const fs::path& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }

  std::unique_ptr<CUploadFileEntry> Make(const fs::path& path,
                                         std::u16string_view forbidden = u"") {
    std::u16string p = U(path);
    return std::make_unique<CUploadFileEntry>(p, forbidden);
  }

  std::vector<std::u16string> Boxes() const {
    std::vector<std::u16string> texts;
    for (const auto& r : modal_.records()) texts.push_back(r.question.text);
    return texts;
  }

  // Folders whose listing fails, files that cannot be opened for reading.
  void Unreadable(std::set<std::u16string> folders, std::set<std::u16string> files = {}) {
    nyb::EntryProbe probe;
    probe.listFolder = [folders](const std::u16string& path,
                                 std::vector<platform::FolderEntry>& entries) {
      if (folders.count(path) != 0) return false;
      return platform::ListFolder(path, entries);
    };
    probe.openForReading = [files](const std::u16string& path) {
      if (files.count(path) != 0) return false;
      platform::File f =
          platform::File::Open(path, platform::kAccessRead, platform::Disposition::kOpenExisting,
                               platform::kOpenNonBlocking);
      return f.IsValid();
    };
    nyb::SetEntryProbeForTesting(probe);
  }

  // Opens of these files fail with the errno given, as the system's would:
  // EACCES and EPERM as for a file of mode 000 to anybody but root.
  void OpensFail(std::map<fs::path, int> files) {
    std::map<std::string, int> native;
    for (const auto& [path, error] : files) native.emplace(path.string(), error);
    platform::SetFileAccessHookForTest(
        [native](platform::FileAccess kind, const std::string& path) {
          if (kind != platform::FileAccess::kOpen) return 0;
          const auto it = native.find(path);
          return it == native.end() ? 0 : it->second;
        });
  }

  ui::ScriptedModal modal_;
  std::optional<ui::ScopedModal> scope_;
  CkvMessage message_;
  fs::path root_;
};

TEST_F(NybEntryTest, AFolderCountsItsFilesAndListsTheForbiddenOnes) {
  File("d/a.txt", 10);
  File("d/b.txt", 20);
  File("d/c.exe", 30);
  // A sub-folder whose name is refused is listed, counted and walked (its
  // files share the refused character).
  File("d/s&t/e.txt", 5);
  auto e = Make(root_ / "d", u".exe,desktop.ini");
  ASSERT_EQ(e->m_nType, CUploadFileEntry::kTypeFolder);
  EXPECT_EQ(e->m_csName, u"d");
  EXPECT_EQ(e->GetFolderPath(), U(root_));
  EXPECT_EQ(e->m_bFilesCounted, 0);
  EXPECT_EQ(e->CountCountents(1, nullptr), 1);
  EXPECT_EQ(e->m_nFileCount, 2);
  EXPECT_EQ(e->m_nFolderCount, 1);
  EXPECT_EQ(e->m_nTotalSize, 30u);
  EXPECT_EQ(e->m_nRunFileCount, 2);
  EXPECT_EQ(e->m_bFilesCounted, 1);
  EXPECT_EQ(e->m_bSizeCounted, 1);
  EXPECT_EQ(e->m_bCounting, 0);
  EXPECT_EQ(e->m_bFailed, 0);
  ASSERT_EQ(e->m_vecErrorFiles.size(), 3u);
  const auto& exe = *e->m_vecErrorFiles[0];
  EXPECT_EQ(exe.m_strName, u"c.exe");
  EXPECT_EQ(exe.m_nReason, CkvStrUtil::kForbiddenExtension);
  EXPECT_EQ(exe.m_nFlag, 0);
  EXPECT_EQ(exe.m_llSize, 30);
  EXPECT_EQ(exe.m_strFolder, U(root_ / "d"));
  const auto& folder = *e->m_vecErrorFiles[1];
  EXPECT_EQ(folder.m_strName, u"s&t");
  EXPECT_EQ(folder.m_nReason, CkvStrUtil::kForbiddenCharacter);
  EXPECT_EQ(folder.m_llSize, -1);
  const auto& inside = *e->m_vecErrorFiles[2];
  EXPECT_EQ(inside.m_strName, u"e.txt");
  EXPECT_EQ(inside.m_llSize, 5);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(NybEntryTest, AnEntryWhoseOwnNameIsForbiddenCarriesTheFlag) {
  auto e = Make(File("setup.exe", 7), u".exe");
  ASSERT_EQ(e->m_nType, CUploadFileEntry::kTypeFile);
  EXPECT_EQ(e->m_nTotalSize, 7u);
  EXPECT_EQ(e->m_bFilesCounted, 1);
  EXPECT_EQ(e->m_bSizeCounted, 1);
  ASSERT_EQ(e->m_vecErrorFiles.size(), 1u);
  EXPECT_EQ(e->m_vecErrorFiles[0]->m_nFlag, 1);
  EXPECT_EQ(e->m_vecErrorFiles[0]->m_nReason, CkvStrUtil::kForbiddenExtension);
  EXPECT_EQ(e->m_vecErrorFiles[0]->m_llSize, 7);
}

TEST_F(NybEntryTest, ItemPathsUpToTheLimitPlusThreeAreCounted) {
  // The limit is 230 + 3 units for an item path.
  const fs::path top = Folder("t");
  const size_t room = 233 - top.string().size() - 1;
  File(fs::path("t") / std::string(room, 'a'), 4);
  auto ok = Make(top);
  EXPECT_EQ(ok->CountCountents(1, nullptr), 1);
  EXPECT_EQ(ok->m_nFileCount, 1);

  struct Case {
    const char* name;
    fs::path file;
    std::u16string form;
  } cases[] = {
      {"top level", fs::path("u") / std::string(room + 1, 'b'), u"[3]"},
      {"nested", fs::path("v") / "w" / std::string(room - 1, 'c'), u"[4]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File(c.file);
    modal_.box(ui::kIdOk);
    auto e = Make(root_ / *c.file.begin());
    EXPECT_EQ(e->CountCountents(1, nullptr), 0);
    EXPECT_EQ(e->m_bValid, 0);
    EXPECT_EQ(e->m_bFailed, 1);
    const std::u16string box = Boxes().back();
    EXPECT_EQ(box.rfind(nybtest::ResText("en", 1066) + c.form, 0), 0u)
        << platform::Utf16ToUtf8(box);
  }
}

TEST_F(NybEntryTest, NamesOverTwoHundredFiftyFiveBytesStopTheCount) {
  // On disk the longest name (255 bytes) is counted, with room for its path.
  CkvStrUtil::SetMaxPathLength(1000);
  File(fs::path("ok") / std::string(255, 'n'));
  auto ok = Make(root_ / "ok");
  EXPECT_EQ(ok->CountCountents(1, nullptr), 1);
  EXPECT_EQ(ok->m_nFileCount, 1);
  CkvStrUtil::SetMaxPathLength(CkvStrUtil::kDefaultMaxPathLength);

  // 86 three-byte characters, as another system's listing may give them.
  const std::u16string longName(86, u'あ');
  const fs::path top = Folder("long");
  nyb::EntryProbe probe;
  probe.listFolder = [&](const std::u16string& path, std::vector<platform::FolderEntry>& out) {
    out.clear();
    if (path != U(top)) return platform::ListFolder(path, out);
    platform::FolderEntry item;
    item.wideName = longName;
    item.name = platform::Utf16ToUtf8(longName);
    item.info.mode = S_IFREG | 0644;
    out.push_back(item);
    return true;
  };
  probe.openForReading = [](const std::u16string&) { return true; };
  nyb::SetEntryProbeForTesting(probe);
  modal_.box(ui::kIdOk);
  auto e = Make(top);
  EXPECT_EQ(e->CountCountents(1, nullptr), 0);
  EXPECT_EQ(e->m_bAborted, 1);
  EXPECT_EQ(e->m_bFailed, 1);
  EXPECT_EQ(Boxes().back(), nybtest::ResText("en", 1074) + u"\n\n" + U(top) + u"/" + longName);
  EXPECT_EQ(modal_.records().back().question.caption, u"TessaroNyb");
}

TEST_F(NybEntryTest, UnreadableFoldersFailAtTheTopAndAtEachLevelBelow) {
  // The top folder: both counts final, failed, still valid.
  const fs::path top = Folder("closed");
  File("closed/a.txt");
  Unreadable({U(top)});
  modal_.box(ui::kIdOk);
  auto e = Make(top);
  EXPECT_EQ(e->CountCountents(1, nullptr), 0);
  EXPECT_EQ(e->m_bFilesCounted, 1);
  EXPECT_EQ(e->m_bSizeCounted, 1);
  EXPECT_EQ(e->m_bFailed, 1);
  EXPECT_EQ(e->m_bValid, 1);
  EXPECT_EQ(e->m_nTotalSize, 0u);
  EXPECT_EQ(Boxes().back().rfind(nybtest::ResText("en", 1066) + u"[1]\n\n" + U(top), 0), 0u);

  // Two levels above a folder that cannot be listed: 1066 for it, then 1069
  // at each enclosing level.
  const fs::path deep = Folder("a/b/c");
  File("a/b/c/x.txt");
  Unreadable({U(deep)});
  modal_.box(ui::kIdOk).box(ui::kIdOk).box(ui::kIdOk);
  auto nested = Make(root_ / "a");
  EXPECT_EQ(nested->CountCountents(1, nullptr), 0);
  EXPECT_EQ(nested->m_bAborted, 1);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 4u);
  const std::u16string denied = nybtest::ResText("en", 1069);
  EXPECT_EQ(boxes[2], denied + u"\n\nPath:" + U(root_ / "a/b/c"));
  EXPECT_EQ(boxes[3], denied + u"\n\nPath:" + U(root_ / "a/b"));
}

TEST_F(NybEntryTest, AMissingPathFindsItsShortcutFileOrShows1064) {
  File("docs/report.url");
  File("docs/report.lnk");
  std::u16string path = U(root_ / "docs/report");
  CUploadFileEntry e(path, u"");
  EXPECT_EQ(path, U(root_ / "docs/report.lnk"));
  EXPECT_EQ(e.m_nType, CUploadFileEntry::kTypeFile);
  EXPECT_EQ(e.m_csName, u"report.lnk");

  modal_.box(ui::kIdOk);
  std::u16string missing = U(root_ / "nothing");
  CUploadFileEntry none(missing, u"");
  EXPECT_EQ(none.m_nType, CUploadFileEntry::kTypeNone);
  EXPECT_EQ(none.m_bValid, 0);
  EXPECT_EQ(none.m_bAborted, 1);
  EXPECT_EQ(Boxes().back(), nybtest::ResText("en", 1064) + u"\n\n" + missing);
}

TEST_F(NybEntryTest, AFileThatCannotBeReadIsAskedAboutOnce) {
  const fs::path busy = File("busy.txt", 9);
  Unreadable({}, {U(busy)});
  // Creation: Cancel refuses the entry.
  modal_.box(ui::kIdCancel);
  EXPECT_THROW(Make(busy), nyb::CFileInUseRefused);
  EXPECT_EQ(Boxes().back().rfind(nybtest::ResText("en", 1072) + u"\n(L", 0), 0u);
  EXPECT_NE(Boxes().back().find(u"\n\n" + U(busy)), std::u16string::npos);
  EXPECT_EQ(modal_.records().back().question.caption, u"Tessaro");
  // OK: the entry from the file's status.
  modal_.box(ui::kIdOk);
  auto e = Make(busy);
  EXPECT_EQ(e->m_nType, CUploadFileEntry::kTypeFile);
  EXPECT_EQ(e->m_nTotalSize, 9u);

  // A count asks once: after OK the next unreadable file counts with size 0.
  const fs::path one = File("f/one.txt", 3);
  const fs::path two = File("f/two.txt", 4);
  File("f/three.txt", 5);
  Unreadable({}, {U(one), U(two)});
  modal_.box(ui::kIdOk);
  auto folder = Make(root_ / "f");
  EXPECT_EQ(folder->CountCountents(1, nullptr), 1);
  EXPECT_EQ(folder->m_nFileCount, 3);
  EXPECT_EQ(folder->m_nTotalSize, 5u);
  // After Cancel the count stops, failed.
  modal_.box(ui::kIdCancel);
  auto refused = Make(root_ / "f");
  EXPECT_EQ(refused->CountCountents(1, nullptr), 0);
  EXPECT_EQ(refused->m_bFailed, 1);
  EXPECT_EQ(refused->m_bValid, 0);
  EXPECT_EQ(modal_.records().size(), 4u);
}

TEST_F(NybEntryTest, AFileThisUserMayNotReadStopsTheCountAsAnUnreadableFolderDoes) {
  // A readable file beside one whose reads are denied, first or last in the
  // listing, or one level down. The denied file is told with text 1066, its
  // path and the error code, never asked about as a file in use, and the
  // count ends failed with no totals, as for a folder that cannot be listed.
  const struct {
    const char* name;
    int error;
    fs::path denied;  // below the counted folder
  } cases[] = {
      {"eacces_first", EACCES, "a.txt"},
      {"eperm_last", EPERM, "z.txt"},
      {"eacces_below", EACCES, fs::path("sub") / "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path top = Folder(c.name);
    File(fs::path(c.name) / "m.txt", 3);
    const fs::path denied = File(fs::path(c.name) / c.denied, 3);
    OpensFail({{denied, c.error}});
    const bool below = c.denied.has_parent_path();
    modal_.box(ui::kIdOk);
    if (below) modal_.box(ui::kIdOk);
    const size_t before = modal_.records().size();
    auto e = Make(top);
    EXPECT_EQ(e->CountCountents(1, nullptr), 0);
    EXPECT_EQ(e->m_bFailed, 1);
    EXPECT_EQ(e->m_bAborted, below ? 1 : 0);
    EXPECT_EQ(e->m_bFilesCounted, 1);
    EXPECT_EQ(e->m_bSizeCounted, 1);
    EXPECT_EQ(e->m_bCounting, 0);
    EXPECT_EQ(e->m_nFileCount, 0);
    EXPECT_EQ(e->m_nTotalSize, 0u);
    const auto records = modal_.records();
    ASSERT_EQ(records.size(), before + (below ? 2 : 1));
    EXPECT_EQ(records[before].question.text,
              nybtest::ResText("en", 1066) + u"[1]\n\n" + U(denied) + u"\nError code:5\n");
    EXPECT_EQ(records[before].question.caption, u"TessaroNyb");
    if (below) {
      EXPECT_EQ(records[before + 1].question.text,
                nybtest::ResText("en", 1069) + u"\n\nPath:" + U(denied.parent_path()));
    }
  }
}

TEST_F(NybEntryTest, OnlyAFileThatCannotBeOpenedForAnotherReasonIsAskedAbout) {
  // Busy: asked once, and after OK counted with size 0, as before. A denied
  // file after that OK still stops the count: the answer about files in
  // use does not cover it.
  const fs::path busy = File("mixed/a.txt", 3);
  const fs::path denied = File("mixed/b.txt", 3);
  File("mixed/c.txt", 3);
  OpensFail({{busy, EBUSY}});
  modal_.box(ui::kIdOk);
  auto e = Make(root_ / "mixed");
  EXPECT_EQ(e->CountCountents(1, nullptr), 1);
  EXPECT_EQ(e->m_nFileCount, 3);
  EXPECT_EQ(e->m_nTotalSize, 6u);
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].rfind(nybtest::ResText("en", 1072) + u"\n(L", 0), 0u);

  OpensFail({{busy, EBUSY}, {denied, EACCES}});
  modal_.box(ui::kIdOk).box(ui::kIdOk);
  auto both = Make(root_ / "mixed");
  EXPECT_EQ(both->CountCountents(1, nullptr), 0);
  EXPECT_EQ(both->m_bFailed, 1);
  EXPECT_EQ(both->m_nFileCount, 0);
  EXPECT_EQ(both->m_nTotalSize, 0u);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].rfind(nybtest::ResText("en", 1072) + u"\n(L", 0), 0u);
  EXPECT_EQ(boxes[2], nybtest::ResText("en", 1066) + u"[1]\n\n" + U(denied) + u"\nError code:5\n");
}

TEST_F(NybEntryTest, EntriesAreNumberedInCreationOrder) {
  const unsigned first = nyb::g_nUploadEntryCount.load() + 1;
  modal_.box(ui::kIdOk);
  auto a = Make(File("a"));
  auto gone = Make(root_ / "missing");
  auto c = Make(File("c"));
  EXPECT_EQ(a->m_nNumber, first);
  EXPECT_EQ(gone->m_nNumber, first + 1);
  EXPECT_EQ(c->m_nNumber, first + 2);
}

TEST_F(NybEntryTest, FifosSocketsAndLinksToFoldersAreNeverWalked) {
  const fs::path top = Folder("odd");
  File("odd/plain.txt", 2);
  File("elsewhere/inside.txt", 50);
  ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ / "elsewhere", top / "folder-link");
  fs::create_symlink(root_ / "elsewhere/inside.txt", top / "file-link");
  fs::create_symlink(top / "loop", top / "loop");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (top / "sock").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto e = Make(top);
  EXPECT_EQ(e->CountCountents(1, nullptr), 1);
  ::close(s);
  // The plain file and the file a link names.
  EXPECT_EQ(e->m_nFileCount, 2);
  EXPECT_EQ(e->m_nTotalSize, 52u);
  EXPECT_EQ(e->m_nFolderCount, 0);
  std::set<std::u16string> rejected;
  for (const auto& r : e->m_vecErrorFiles) {
    EXPECT_EQ(r->m_nReason, nyb::kRejectUnknown);
    rejected.insert(r->m_strName);
  }
  EXPECT_EQ(rejected, (std::set<std::u16string>{u"folder-link", u"loop", u"pipe", u"sock"}));

  // As an entry's own path a FIFO is neither a file nor a folder.
  modal_.box(ui::kIdOk);
  auto pipe = Make(top / "pipe");
  EXPECT_EQ(pipe->m_nType, CUploadFileEntry::kTypeNone);
  EXPECT_EQ(Boxes().back(), nybtest::ResText("en", 1064) + u"\n\n" + U(top / "pipe"));
  // A link the user picked is followed.
  auto picked = Make(top / "folder-link");
  EXPECT_EQ(picked->m_nType, CUploadFileEntry::kTypeFolder);
}

TEST_F(NybEntryTest, TheRootIsAFolderWithAnEmptyPath) {
  std::u16string root = u"/";
  CUploadFileEntry e(root, u"");
  EXPECT_EQ(e.m_nType, CUploadFileEntry::kTypeFolder);
  EXPECT_TRUE(e.m_csPath.empty());
  EXPECT_EQ(e.m_csName, u"/");
  EXPECT_EQ(e.GetFolderPath(), u"/");
}

}  // namespace
