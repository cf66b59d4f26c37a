/*
 * Exercises the file layer against a real disk: open dispositions and the last error each leaves,
 * errors for bad paths, link-refusing and non-blocking opens, reads, writes, seeks, stat and
 * attribute queries, listing, making, removing and renaming folders, free space and whole-file
 * helpers. A hook set with SetFileAccessHookForTest is asked with an access kind and a path. A
 * nonzero errno it returns fails that call with the error number the errno maps to. The tests that
 * install it set it back to nullptr so later tests run unhooked.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/error.h"
#include "tests/support/test_env.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) { return testenv::ReadFile(p); }

}  // namespace

TEST(File, DispositionTable) {
  struct Row {
    const char* name;
    Disposition disposition;
    bool exists;
    bool opens;
    uint32_t error;     // last error after the call
    const char* after;  // content afterwards ("" when missing or truncated)
  } rows[] = {
      {"create new, missing", Disposition::kCreateNew, false, true, ERROR_SUCCESS, ""},
      {"create new, existing", Disposition::kCreateNew, true, false, ERROR_FILE_EXISTS, "old"},
      {"create always, missing", Disposition::kCreateAlways, false, true, ERROR_SUCCESS, ""},
      {"create always, existing", Disposition::kCreateAlways, true, true, ERROR_ALREADY_EXISTS, ""},
      {"open existing, missing", Disposition::kOpenExisting, false, false, ERROR_FILE_NOT_FOUND,
       nullptr},
      {"open existing, existing", Disposition::kOpenExisting, true, true, ERROR_SUCCESS, "old"},
      {"open always, missing", Disposition::kOpenAlways, false, true, ERROR_SUCCESS, ""},
      {"open always, existing", Disposition::kOpenAlways, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate, missing", Disposition::kTruncateExisting, false, false, ERROR_FILE_NOT_FOUND,
       nullptr},
      {"truncate, existing", Disposition::kTruncateExisting, true, true, ERROR_SUCCESS, ""},
  };
  for (const auto& r : rows) {
    // The rows where the file is missing rely on MakeDir handing back a folder without f on every
    // pass.
    const fs::path dir = testenv::MakeDir("disp");
    const fs::path p = dir / "f";
    if (r.exists) testenv::WriteFile(p, "old");
    // Seeding a nonzero last error shows that a successful open writes ERROR_SUCCESS itself
    // instead of leaving the old value.
    SetLastError(12345);
    // For example, create always on an existing file opens it, empties it and reports
    // ERROR_ALREADY_EXISTS. Open always on the same file keeps "old" and reports the same number.
    File f = File::Open(p, kAccessRead | kAccessWrite, r.disposition);
    EXPECT_EQ(f.IsValid(), r.opens) << r.name;
    EXPECT_EQ(GetLastError(), r.error) << r.name;
    f.Close();
    // A null expected content means the call must not have created the file, as when opening or
    // truncating a missing one.
    if (r.after) {
      EXPECT_EQ(Read(p), r.after) << r.name;
    } else {
      EXPECT_FALSE(fs::exists(p)) << r.name;
    }
  }
}

TEST(File, OpenErrors) {
  const fs::path dir = testenv::MakeDir("errors");
  // A missing folder on the way is a missing path, not a missing file.
  EXPECT_FALSE(File::Open(dir / "no" / "f", kAccessRead, Disposition::kOpenExisting).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(File::Open(dir / "no" / "f", kAccessWrite, Disposition::kCreateAlways).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder is not a file.
  EXPECT_FALSE(File::Open(dir, kAccessRead, Disposition::kOpenExisting).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A NUL inside the name must not open the part before it.
  testenv::WriteFile(dir / "a", "x");
  // Built as a u16string so the NUL and the trailing b reach the call.
  std::u16string withNul = (dir / "a").u16string() + u'\0' + u"b";
  EXPECT_FALSE(File::Open(withNul, kAccessRead, Disposition::kOpenExisting).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  // An empty name fails too; only the result is checked here.
  EXPECT_FALSE(File::Open("", kAccessRead, Disposition::kOpenExisting).IsValid());
  // Truncating needs write access.
  EXPECT_FALSE(File::Open(dir / "a", kAccessRead, Disposition::kTruncateExisting).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The refused truncate left the content as it was.
  EXPECT_EQ(Read(dir / "a"), "x");
}

TEST(File, NoFollowRefusesLinks) {
  const fs::path dir = testenv::MakeDir("nofollow");
  testenv::WriteFile(dir / "target", "secret");
  fs::create_symlink(dir / "target", dir / "link");
  // With kOpenNoFollow even a create-always write open of the link is refused, and the target
  // keeps its content. The last open shows the same link opens without the flag.
  EXPECT_FALSE(
      File::Open(dir / "link", kAccessWrite, Disposition::kCreateAlways, kOpenNoFollow).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Read(dir / "target"), "secret");
  EXPECT_TRUE(File::Open(dir / "link", kAccessRead, Disposition::kOpenExisting).IsValid());
}

TEST(File, NonBlockingOpenOfAFifoReturnsAtOnceAndStatTellsItsKind) {
  const fs::path dir = testenv::MakeDir("fifo");
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // kOpenNonBlocking lets a read open of a FIFO that has no writer return at once instead of
  // waiting for one.
  File f = File::Open(fifo, kAccessRead, Disposition::kOpenExisting, kOpenNonBlocking);
  ASSERT_TRUE(f.IsValid()) << GetLastError();
  FileInfo info;
  ASSERT_TRUE(f.Stat(info));
  // Stat carries the raw mode bits, so the S_IS macros tell a FIFO from a regular file.
  EXPECT_TRUE(S_ISFIFO(info.mode));
  EXPECT_FALSE(info.isDirectory);

  testenv::WriteFile(dir / "plain", "12345");
  File plain = File::Open(dir / "plain", kAccessRead, Disposition::kOpenExisting);
  ASSERT_TRUE(plain.Stat(info));
  EXPECT_TRUE(S_ISREG(info.mode));
  EXPECT_EQ(info.size, 5u);
  // A default File holds no descriptor, so Stat fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(File().Stat(info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(File, AccessHookFailsTheOpensAndStatsItChooses) {
  const fs::path dir = testenv::MakeDir("fault");
  testenv::WriteFile(dir / "f", "x");
  std::vector<std::pair<FileAccess, std::string>> seen;
  // Fails the first open and the second stat only.
  int stats = 0;
  SetFileAccessHookForTest([&](FileAccess kind, const std::string& path) {
    seen.emplace_back(kind, path);
    // seen.size() is read after the emplace, so it is 1 only on the very first hooked call of any
    // kind; only that call can fail as an open.
    if (kind == FileAccess::kOpen) return seen.size() == 1 ? EACCES : 0;
    return ++stats == 2 ? EACCES : 0;
  });
  EXPECT_FALSE(File::Open(dir / "f", kAccessRead, Disposition::kOpenExisting).IsValid());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FileInfo info;
  EXPECT_TRUE(StatPath(dir / "f", info));
  EXPECT_FALSE(StatPath(dir / "f", info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(File::Open(dir / "f", kAccessRead, Disposition::kOpenExisting).IsValid());
  // Four calls reach the hook in this order: the failed open, a passing stat (stats becomes 1), a
  // failing stat (stats becomes 2) and the last open. The path arrives as a narrow string.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].second, (dir / "f").string());
  EXPECT_EQ(seen[1].first, FileAccess::kStat);

  SetFileAccessHookForTest(nullptr);
  EXPECT_TRUE(File::Open(dir / "f", kAccessRead, Disposition::kOpenExisting).IsValid());
  // With the hook removed nothing more is recorded, so the count stays at four.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(File, AccessHookFailsTheWritesOfTheFileItNames) {
  const fs::path dir = testenv::MakeDir("fault");
  File target = File::Open(dir / "target", kAccessWrite, Disposition::kCreateNew);
  File other = File::Open(dir / "other", kAccessWrite, Disposition::kCreateNew);
  ASSERT_TRUE(target.IsValid() && other.IsValid());
  SetFileAccessHookForTest([&](FileAccess kind, const std::string& path) {
    // Only writes to target fail, with EROFS mapped to ERROR_WRITE_PROTECT. Writes through other
    // still succeed.
    return kind == FileAccess::kWrite && path == (dir / "target").string() ? EROFS : 0;
  });
  EXPECT_FALSE(target.Write("abc"));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  EXPECT_TRUE(other.Write("abc"));
  SetFileAccessHookForTest(nullptr);
  EXPECT_TRUE(target.Write("abc"));
  // A size of 3 after the one successful write shows the refused write stored nothing.
  EXPECT_EQ(target.Size(), 3);
}

// Folder creation, renames and the status of an open file, each failed with
// the errno the hook gives and the error number that errno maps to; nothing
// is made, moved or read.
TEST(File, AccessHookFailsFolderMakesRenamesAndOpenFileStats) {
  const fs::path dir = testenv::MakeDir("fault");
  testenv::WriteFile(dir / "from", "x");
  File open = File::Open(dir / "from", kAccessRead, Disposition::kOpenExisting);
  ASSERT_TRUE(open.IsValid());
  // Each case names the access kind and path that must fail, the errno the hook returns, the error
  // number that errno maps to, and the call to make.
  struct Case {
    const char* name;
    FileAccess kind;
    fs::path named;  // the path the hook is asked with
    int err;
    uint32_t error;
    std::function<bool()> call;
  } const cases[] = {
      {"make a folder", FileAccess::kMakeFolder, dir / "made", EACCES, ERROR_ACCESS_DENIED,
       [&] { return MakeFolder(dir / "made"); }},
      {"make folders", FileAccess::kMakeFolder, dir / "a" / "b", EIO, ERROR_GEN_FAILURE,
       [&] { return MakeFolders(dir / "a" / "b"); }},
      {"rename without replacing", FileAccess::kRename, dir / "to", EEXIST, ERROR_ALREADY_EXISTS,
       [&] { return RenameNoReplace(dir / "from", dir / "to"); }},
      {"rename replacing", FileAccess::kRename, dir / "to", ENAMETOOLONG,
       ERROR_FILENAME_EXCED_RANGE, [&] { return RenameReplace(dir / "from", dir / "to"); }},
      {"the status of an open file", FileAccess::kStatOpen, dir / "from", EIO, ERROR_GEN_FAILURE,
       [&] {
         FileInfo info;
         return open.Stat(info);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<FileAccess, std::string>> seen;
    // Every access is recorded, but only the one kind and path of the case fails. The last
    // recorded access must be that one, so the call stopped where it was refused.
    SetFileAccessHookForTest([&](FileAccess kind, const std::string& path) {
      seen.emplace_back(kind, path);
      return kind == c.kind && path == c.named.string() ? c.err : 0;
    });
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
    // The hook is removed before the ASSERT below, so leaving the test early cannot keep it
    // installed for later tests.
    SetFileAccessHookForTest(nullptr);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, c.kind);
    EXPECT_EQ(seen.back().second, c.named.string());
  }
  EXPECT_FALSE(fs::exists(dir / "made"));
  // dir/a is missing too, so MakeFolders made no parent before the hook refused dir/a/b.
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "to"));
  EXPECT_EQ(testenv::ReadFile(dir / "from"), "x");
  // Without the hook each goes through.
  EXPECT_TRUE(MakeFolder(dir / "made"));
  EXPECT_TRUE(RenameNoReplace(dir / "from", dir / "to"));
}

// The hook fails listings, and the check whether a folder can be read
// with them; the folder itself can still be stat-ed.
TEST(File, AccessHookFailsTheListingsItChooses) {
  const fs::path dir = testenv::MakeDir("fault");
  fs::create_directories(dir / "closed");
  fs::create_directories(dir / "open");
  testenv::WriteFile(dir / "file", "x");
  SetFileAccessHookForTest([&](FileAccess kind, const std::string& path) {
    // Only the listing of closed fails; stat-ing it still works, which keeps IsFolder true.
    return kind == FileAccess::kList && path == (dir / "closed").string() ? EACCES : 0;
  });
  std::vector<FolderEntry> entries;
  EXPECT_FALSE(ListFolder(dir / "closed", entries));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(ListFolder(dir / "open", entries));
  EXPECT_TRUE(IsFolder(dir / "closed"));
  // CanReadFolder tells apart a folder it cannot list, a plain file (ERROR_DIRECTORY), a missing
  // entry (ERROR_FILE_NOT_FOUND) and a missing parent (ERROR_PATH_NOT_FOUND). It sets
  // ERROR_SUCCESS when the folder can be read.
  const struct {
    fs::path path;
    bool readable;
    uint32_t error;
  } cases[] = {
      {dir / "closed", false, ERROR_ACCESS_DENIED},
      {dir / "open", true, ERROR_SUCCESS},
      {dir / "file", false, ERROR_DIRECTORY},
      {dir / "gone", false, ERROR_FILE_NOT_FOUND},
      {dir / "gone" / "deeper", false, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanReadFolder(c.path), c.readable) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  SetFileAccessHookForTest(nullptr);
  EXPECT_TRUE(ListFolder(dir / "closed", entries));
  EXPECT_TRUE(CanReadFolder(dir / "closed"));
}

// Descriptor 0 counts as open and only -1 marks an empty File. Release hands back the descriptor
// and leaves the File empty.
TEST(File, DescriptorZeroIsValid) {
  File f(0);
  EXPECT_TRUE(f.IsValid());
  EXPECT_EQ(f.Release(), 0);
  EXPECT_FALSE(f.IsValid());
  EXPECT_FALSE(File().IsValid());
  EXPECT_EQ(File().fd(), -1);
}

TEST(File, WriteReadSeekSizeSetEnd) {
  const fs::path p = testenv::MakeDir("rw") / "data";
  File f = File::Open(p, kAccessRead | kAccessWrite, Disposition::kCreateNew);
  ASSERT_TRUE(f.IsValid());
  ASSERT_TRUE(f.Write("hello world"));
  EXPECT_EQ(f.Size(), 11);
  int64_t pos = -1;
  // Seeking -5 from the end of the 11-byte file lands at 6, so the next read returns the last five
  // bytes, "world".
  ASSERT_TRUE(f.Seek(-5, kSeekEnd, &pos));
  EXPECT_EQ(pos, 6);
  char buf[32] = {};
  size_t got = 0;
  ASSERT_TRUE(f.Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "world");
  // A read at end of file succeeds with zero bytes rather than failing.
  ASSERT_TRUE(f.Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(f.Seek(-1, kSeekBegin));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  ASSERT_TRUE(f.Seek(5, kSeekBegin));
  ASSERT_TRUE(f.SetEnd());
  EXPECT_EQ(f.Size(), 5);
  // Cutting at 5 and then setting the end at 8 grows the file again, so it holds "hello" followed
  // by three zero bytes.
  ASSERT_TRUE(f.Seek(8, kSeekBegin));
  ASSERT_TRUE(f.SetEnd());
  EXPECT_EQ(f.Size(), 8);
  ASSERT_TRUE(f.Flush());
  f.Close();
  EXPECT_EQ(Read(p), std::string("hello\0\0\0", 8));
  // After Close the File is empty, so Write fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(f.Write("x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(File, AppendWritesAtTheEnd) {
  const fs::path p = testenv::MakeDir("append") / "log";
  testenv::WriteFile(p, "a");
  // With kOpenAlways and kOpenAppend the existing "a" is kept and the new bytes go after it.
  File f = File::Open(p, kAccessWrite, Disposition::kOpenAlways, kOpenAppend);
  ASSERT_TRUE(f.IsValid());
  ASSERT_TRUE(f.Write("bc"));
  f.Close();
  EXPECT_EQ(Read(p), "abc");
}

// A socket pair delivers short reads and short writes: the loops must
// carry on until every byte has moved.
TEST(File, LoopsSurviveShortReadsAndWrites) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Shrinking both socket buffers to 4096 bytes forces the 1 MiB transfer (1 << 20 bytes) through
  // many partial reads and writes.
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  File writer(sv[0]);
  File reader(sv[1]);
  std::string data(1 << 20, '\0');
  // Each byte is i * 7 cut to char, so a chunk that lands out of place or twice changes the
  // content and fails the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::thread t([&] {
    EXPECT_TRUE(writer.Write(data));
    // Closing the writer gives the reader end of stream, which ends Read before the buffer is
    // full.
    writer.Close();
  });
  // The buffer is ten bytes larger than the data, so Read must stop at end of stream with n equal
  // to the data size.
  std::string got(data.size() + 10, '\0');
  size_t n = 0;
  EXPECT_TRUE(reader.Read(got.data(), got.size(), &n));
  t.join();
  EXPECT_EQ(n, data.size());
  got.resize(n);
  EXPECT_TRUE(got == data);
}

TEST(File, StatAndAttributes) {
  const fs::path dir = testenv::MakeDir("stat");
  testenv::WriteFile(dir / "f", "12345");
  testenv::WriteFile(dir / ".hidden", "");
  // Mode 0444 removes write permission, which shows up as kAttrReadOnly.
  chmod((dir / ".hidden").c_str(), 0444);
  fs::create_symlink(dir / "f", dir / "l");
  // Plain files get kAttrArchive, a leading dot adds kAttrHidden, a folder gets only
  // kAttrDirectory, and a symbolic link adds kAttrReparsePoint.
  struct Row {
    fs::path path;
    uint32_t attributes;
  } rows[] = {
      {dir / "f", kAttrArchive},
      {dir / ".hidden", kAttrArchive | kAttrHidden | kAttrReadOnly},
      {dir, kAttrDirectory},
      {dir / "l", kAttrArchive | kAttrReparsePoint},
  };
  for (const auto& r : rows) EXPECT_EQ(GetAttributes(r.path), r.attributes) << r.path;
  EXPECT_EQ(GetAttributes(dir / "missing"), kInvalidAttributes);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  FileInfo info;
  // Through the link StatPath reports the target's size of 5 and still sets isLink; the call with
  // false as third argument also sets isLink.
  ASSERT_TRUE(StatPath(dir / "l", info));
  EXPECT_EQ(info.size, 5u);
  EXPECT_TRUE(info.isLink);
  ASSERT_TRUE(StatPath(dir / "l", info, false));
  EXPECT_TRUE(info.isLink);
  EXPECT_FALSE(info.isDirectory);
  ASSERT_TRUE(StatPath(dir / "f", info));
  EXPECT_EQ(info.owner, geteuid());
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // modifiedNs is st_mtim seconds times 1000000000 plus its nanoseconds.
  EXPECT_EQ(info.modifiedNs, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_TRUE(PathExists(dir / "f"));
  EXPECT_TRUE(IsFolder(dir));
  EXPECT_FALSE(IsFolder(dir / "f"));
}

TEST(File, ListFolderSortedByName) {
  const fs::path dir = testenv::MakeDir("list");
  // The names mix upper and lower case, include one with a blank, and include one multibyte UTF-8
  // name.
  for (const char* n : {"b", "a", "C", "a b", "\xe6\x97\xa5"}) testenv::WriteFile(dir / n, n);
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "gone", dir / "broken");
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(dir, entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // The order is plain byte order: "C" before "a", "a" before "a b", and the multibyte name, whose
  // first byte is above 0x7F, last.
  EXPECT_EQ(names,
            (std::vector<std::string>{"C", "a", "a b", "b", "broken", "sub", "\xe6\x97\xa5"}));
  EXPECT_EQ(entries[0].info.size, 1u);
  // The dangling link is still listed, with isLink set and size 0.
  EXPECT_TRUE(entries[4].info.isLink);
  EXPECT_EQ(entries[4].info.size, 0u);
  EXPECT_TRUE(entries[5].info.isDirectory);
  // wideName carries the UTF-16 form of the same name.
  EXPECT_EQ(entries[6].wideName, u"\u65e5");

  EXPECT_FALSE(ListFolder(dir / "missing", entries));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Listing a file fails with ERROR_DIRECTORY, and a missing path with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(ListFolder(dir / "a", entries));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST(File, MakeAndRemoveFolders) {
  const fs::path dir = testenv::MakeDir("mk");
  EXPECT_TRUE(MakeFolder(dir / "one"));
  // MakeFolder fails on an existing folder and on a missing parent. MakeFolders makes the whole
  // chain and succeeds again when it already exists, but fails where a file stands.
  EXPECT_FALSE(MakeFolder(dir / "one"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(MakeFolder(dir / "x" / "y"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(MakeFolders(dir / "x" / "y" / "z"));
  EXPECT_TRUE(MakeFolders(dir / "x" / "y" / "z"));
  EXPECT_TRUE(fs::is_directory(dir / "x" / "y" / "z"));
  testenv::WriteFile(dir / "file", "");
  EXPECT_FALSE(MakeFolders(dir / "file"));

  // RemoveFolder refuses a folder with content, and RemoveFile refuses a folder and leaves it in
  // place.
  EXPECT_FALSE(RemoveFolder(dir / "x"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(RemoveFolder(dir / "one"));
  EXPECT_FALSE(RemoveFile(dir / "x"));
  EXPECT_TRUE(fs::exists(dir / "x"));
  EXPECT_TRUE(RemoveFile(dir / "file"));
  EXPECT_FALSE(RemoveFile(dir / "file"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Both ways: the atomic rename, and link + unlink where a file system
// lacks it.
TEST(File, RenameWithoutReplacing) {
  for (bool fallback : {false, true}) {
    // The link-and-unlink path must give the same results and error numbers as the atomic rename.
    ForceRenameFallbackForTest(fallback);
    const fs::path dir = testenv::MakeDir("rename");
    testenv::WriteFile(dir / "a", "A");
    testenv::WriteFile(dir / "b", "B");
    EXPECT_FALSE(RenameNoReplace(dir / "a", dir / "b")) << fallback;
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << fallback;
    // The refused rename changed neither file.
    EXPECT_EQ(Read(dir / "a"), "A");
    EXPECT_EQ(Read(dir / "b"), "B");
    EXPECT_TRUE(RenameNoReplace(dir / "a", dir / "c")) << fallback;
    EXPECT_FALSE(fs::exists(dir / "a")) << fallback;
    EXPECT_EQ(Read(dir / "c"), "A");
    // The source is gone after the successful rename, so moving it again fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(RenameNoReplace(dir / "a", dir / "d"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << fallback;
    EXPECT_TRUE(RenameReplace(dir / "c", dir / "b"));
    EXPECT_EQ(Read(dir / "b"), "A");
  }
  // Reset so later tests use the atomic rename; the folder cases below run only that way.
  ForceRenameFallbackForTest(false);
  const fs::path dir = testenv::MakeDir("rename-folder");
  fs::create_directory(dir / "folder");
  fs::create_directory(dir / "taken");
  EXPECT_FALSE(RenameNoReplace(dir / "folder", dir / "taken"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(RenameNoReplace(dir / "folder", dir / "folder2"));
}

TEST(File, FreeSpaceOfAPathStillToCome) {
  const fs::path dir = testenv::MakeDir("space");
  FreeSpace here, later;
  ASSERT_TRUE(GetFreeSpace(dir, here));
  EXPECT_GT(here.total, 0u);
  EXPECT_LE(here.availableToUser, here.total);
  EXPECT_LE(here.free, here.total);
  // A path whose folders do not exist yet still gets an answer, with the same total as the
  // existing folder above it.
  ASSERT_TRUE(GetFreeSpace(dir / "not" / "yet", later));
  EXPECT_EQ(later.total, here.total);
}

TEST(File, WholeFileHelpers) {
  const fs::path dir = testenv::MakeDir("whole");
  // The file gets the mode passed, 0600 here, and the second call replaces the content.
  ASSERT_TRUE(WriteFileAtomic(dir / "s.ini", "k=v\n", 0600));
  struct stat st;
  ASSERT_EQ(stat((dir / "s.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WriteFileAtomic(dir / "s.ini", "k=w\n", 0600));
  std::string out;
  ASSERT_TRUE(ReadWholeFile(dir / "s.ini", out));
  EXPECT_EQ(out, "k=w\n");
  // With 3 as third argument the 4-byte file is refused with ERROR_INVALID_DATA, and out ends
  // empty rather than holding a partial read.
  EXPECT_FALSE(ReadWholeFile(dir / "s.ini", out, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_TRUE(out.empty());
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(dir, entries));
  EXPECT_EQ(entries.size(), 1u);  // no temporary file left behind
  // A missing folder on the way makes WriteFileAtomic fail with ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(WriteFileAtomic(dir / "no" / "s.ini", "x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}
