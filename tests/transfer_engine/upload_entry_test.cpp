// Upload file entries: what a local path resolves to, the user notices of
// the paths that cannot be sent, the name check's record, and entries that
// are neither files nor folders (opened without waiting, never hanging).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include "engine_fixture.h"
#include "platform/file.h"
#include "transfer/engine/CUploadFileEntry.h"

namespace {

namespace fs = std::filesystem;
using enginetest::EngineEnvironment;
using enginetest::NoticeRecorder;
using enginetest::Text;
using enginetest::Wide;

// Each test gets a fresh upload folder and a NoticeRecorder that collects the notices the entries
// raise.
class UploadEntryTest : public ::testing::Test {
 protected:
  // Clears any file-access hook a test set, so it cannot reach later tests.
  void TearDown() override { platform::SetFileAccessHookForTest(nullptr); }

  std::u16string Path(const fs::path& p) { return Wide(p.string()); }

  EngineEnvironment env;
  NoticeRecorder notices;
  fs::path dir = testenv::MakeDir("upload");
};

// Files resolve to their size, with size and count known; folders, with or without a trailing
// slash, have no known size; a missing path resolves to an existing shortcut file and takes its
// name, here short.lnk and web.url.
TEST_F(UploadEntryTest, WhatAPathResolvesTo) {
  testenv::WriteFile(dir / "file.txt", "12345");
  fs::create_directories(dir / "folder" / "inner");
  testenv::WriteFile(dir / "short.lnk", "lnk");
  testenv::WriteFile(dir / "web.url", "u");

  struct Case {
    const char* name;
    fs::path path;  // relative to dir
    int type;
    std::string csPath;  // relative to dir; "" when empty
    std::u16string csName;
    uint64_t size;
    int valid;
  } const cases[] = {
      {"a file", "file.txt", CUploadFileEntry::kTypeFile, "file.txt", u"file.txt", 5, 1},
      {"a folder", "folder", CUploadFileEntry::kTypeFolder, "folder", u"folder", 0, 1},
      {"a folder with a trailing slash", "folder/", CUploadFileEntry::kTypeFolder, "folder",
       u"folder", 0, 1},
      {"a missing path with a shortcut", "short", CUploadFileEntry::kTypeFile, "short.lnk",
       u"short.lnk", 3, 1},
      {"the first shortcut name that exists", "web", CUploadFileEntry::kTypeFile, "web.url",
       u"web.url", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUploadFileEntry entry(Path(dir / c.path), u"");
    EXPECT_EQ(entry.m_nType, c.type);
    EXPECT_EQ(entry.m_csPath, Path(dir / c.csPath));
    EXPECT_EQ(entry.m_csName, c.csName);
    EXPECT_EQ(entry.m_ullSize, c.size);
    EXPECT_EQ(entry.m_bValid.load(), c.valid);
    // In every case the folder path is the upload folder itself.
    EXPECT_EQ(entry.GetFolderPath(), Path(dir));
    EXPECT_TRUE(entry.m_vErrorFiles.empty());
    if (c.type == CUploadFileEntry::kTypeFile) {
      EXPECT_EQ(entry.m_ullDiskSize, c.size);
      EXPECT_EQ(entry.m_bSizeKnown, 1);
      EXPECT_EQ(entry.m_bCountKnown, 1);
    } else {
      EXPECT_EQ(entry.m_bSizeKnown, 0);
    }
  }
  // No case raises a notice.
  EXPECT_TRUE(notices.Notices().empty());
}

TEST_F(UploadEntryTest, PathsThatCannotBeSentAreToldOnceEach) {
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  // An empty path gives Text(1065) and stays valid; a missing path or a FIFO gives Text(1064), a
  // blank line and the path, and is invalid; only the missing path sets both shortcut flags.
  struct Case {
    const char* name;
    std::u16string path;
    std::u16string notice;
    int valid;
    int shortcutMissing;
  } const cases[] = {
      {"empty", u"", Text(1065), 1, 0},
      {"missing", Path(dir / "gone"), Text(1064) + u"\n\n" + Path(dir / "gone"), 0, 1},
      {"a FIFO", Path(dir / "pipe"), Text(1064) + u"\n\n" + Path(dir / "pipe"), 0, 0},
  };
  ASSERT_FALSE(Text(1064).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = notices.Notices().size();
    // A FIFO without a writer must not block the constructor.
    auto made = std::async(std::launch::async,
                           [&] { return std::make_unique<CUploadFileEntry>(c.path, u""); });
    // Bounded at 10 s, so a hang shows up as a failure instead of a stuck test.
    ASSERT_EQ(made.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto entry = made.get();
    EXPECT_EQ(entry->m_nType, CUploadFileEntry::kTypeUnusable);
    EXPECT_EQ(entry->m_bValid.load(), c.valid);
    EXPECT_EQ(entry->m_bShortcutAborted, c.shortcutMissing);
    EXPECT_EQ(entry->m_bShortcutFailed, c.shortcutMissing);
    EXPECT_TRUE(entry->m_vErrorFiles.empty());
    const auto all = notices.Notices();
    // Exactly one new notice per case, counted against the size before construction, with an OK
    // button style.
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().text, c.notice);
    EXPECT_EQ(all.back().caption, u"TessaroQox");
    EXPECT_EQ(all.back().style, CTessaroEngineNotice::kStyleOk);
  }
}

// The hook refuses only opens of this file, with EACCES; the entry is still a file, takes its
// 10-byte size from its status, and raises no notice.
TEST_F(UploadEntryTest, AnUnreadableFileTakesItsSizeFromItsStatus) {
  testenv::WriteFile(dir / "locked.bin", "0123456789");
  const std::string locked = (dir / "locked.bin").string();
  platform::SetFileAccessHookForTest([&](platform::FileAccess kind, const std::string& path) {
    return kind == platform::FileAccess::kOpen && path == locked ? EACCES : 0;
  });
  CUploadFileEntry entry(Path(dir / "locked.bin"), u"");
  EXPECT_EQ(entry.m_nType, CUploadFileEntry::kTypeFile);
  EXPECT_EQ(entry.m_ullSize, 10u);
  EXPECT_EQ(entry.m_csName, u"locked.bin");
  EXPECT_TRUE(notices.Notices().empty());
}

TEST_F(UploadEntryTest, AFileWhoseStatusCannotBeReadEitherIsToldWith1301) {
  testenv::WriteFile(dir / "locked.bin", "0123456789");
  int stats = 0;
  // The first look finds the file; then neither open nor status works.
  platform::SetFileAccessHookForTest([&](platform::FileAccess kind, const std::string&) {
    if (kind == platform::FileAccess::kWrite) return 0;  // the log's
    if (kind == platform::FileAccess::kOpen) return EACCES;
    // Status calls: the first succeeds and every later one returns EACCES, while log writes always
    // pass, so the log still records the exception.
    return ++stats > 1 ? EACCES : 0;
  });
  CUploadFileEntry entry(Path(dir / "locked.bin"), u"");
  // With neither open nor status working, the entry is unusable and raises one notice: the 1301
  // text, a newline, then "Path=" and the path.
  EXPECT_EQ(entry.m_nType, CUploadFileEntry::kTypeUnusable);
  const auto all = notices.Notices();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].text, Text(1301) + u"\nPath=" + Path(dir / "locked.bin"));
  EXPECT_EQ(env.CountInLog("File Exception, File access failed"), 1);
}

// A backslash is an ordinary name character on this file system, so the file and folder exist; the
// entry keeps its type but records one refused name with reason kForbiddenCharacter, flag 1, and
// size 3 for the file or −1 for the folder.
TEST_F(UploadEntryTest, ANameTheRecipientCannotHoldIsRecordedAgainstTheEntry) {
  testenv::WriteFile(dir / "a\\b.txt", "xyz");
  fs::create_directories(dir / "c\\d");
  struct Case {
    const char* name;
    fs::path path;
    int type;
    int64_t size;
  } const cases[] = {{"a file", "a\\b.txt", CUploadFileEntry::kTypeFile, 3},
                     {"a folder", "c\\d", CUploadFileEntry::kTypeFolder, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUploadFileEntry entry(Path(dir / c.path), u"");
    EXPECT_EQ(entry.m_nType, c.type);
    ASSERT_EQ(entry.m_vErrorFiles.size(), 1u);
    const CkvErrorFileEntry& refused = *entry.m_vErrorFiles[0];
    EXPECT_EQ(refused.m_nReason, CkvStrUtil::kForbiddenCharacter);
    EXPECT_EQ(refused.m_nFlag, 1);
    EXPECT_EQ(refused.m_strPath, Path(dir / c.path));
    EXPECT_EQ(refused.m_strName, Wide(c.path.string()));
    EXPECT_EQ(refused.m_llSize, c.size);
  }
}

TEST_F(UploadEntryTest, EntriesAreNumberedAndEachHasItsOwnMutex) {
  testenv::WriteFile(dir / "f", "1");
  CUploadFileEntry first(Path(dir / "f"), u"");
  CUploadFileEntry second(Path(dir / "f"), u"");
  // Entries are numbered in construction order, one apart.
  EXPECT_EQ(second.m_nNumber, first.m_nNumber + 1);
  ASSERT_NE(first.m_hMutex, nullptr);
  EXPECT_NE(first.m_hMutex, second.m_hMutex);
  // Each entry has its own mutex, named with the prefix shown plus its number; opening that name
  // returns the same handle.
  const std::u16string name =
      u"tessaQOX:kvUploadFileEntry:" + Wide(std::to_string(second.m_nNumber));
  EXPECT_EQ(platform::OpenMutex(name), second.m_hMutex);
}

TEST_F(UploadEntryTest, FolderPathOfTheDetailDialog) {
  CUploadFileEntry entry(u"", u"");
  struct Case {
    std::u16string path;
    std::u16string name;
    std::u16string folder;
  } const cases[] = {{u"/home/u/a.txt", u"a.txt", u"/home/u"},
                     {u"/a.txt", u"a.txt", u"/"},
                     {u"", u"C:", u"C:"},
                     {u"/x", u"", u""}};
  for (const Case& c : cases) {
    entry.m_csPath = c.path;
    entry.m_csName = c.name;
    EXPECT_EQ(entry.GetFolderPath(), c.folder) << enginetest::Narrow(c.path);
  }
  // SetFolderValues stores the file count and size and marks both as known.
  entry.SetFolderValues(12, 3456);
  EXPECT_EQ(entry.m_nFileCount, 12);
  EXPECT_EQ(entry.m_ullSize, 3456u);
  EXPECT_EQ(entry.m_bSizeKnown, 1);
  EXPECT_EQ(entry.m_bCountKnown, 1);
}

}  // namespace
