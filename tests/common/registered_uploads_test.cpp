// The registered-uploads store: where it lives, what makes it untrusted, the
// union and pruning of Add, and readers during writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/kvLog.h"
#include "common/kvRegisteredUploads.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Fixture that points the current log at a fresh folder at debug level, so Warnings can read back
// every line the store writes. TearDown detaches that log and drops the fake wall clock, so no
// later test inherits either.
class RegisteredUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<CkvLog>(platform::Utf8ToUtf16(testenv::MakeDir("log").string()));
    log_->SetLevel(CkvLog::kDebug);
    CkvLog::SetCurrent(log_.get());
  }
  void TearDown() override {
    CkvLog::SetCurrent(nullptr);
    platform::ClearFakeWallClock();
  }
  // Counts every occurrence of the untrusted-store phrase in the log written so far. The file
  // grows through a whole test, so callers compare a count taken before a Read with one taken
  // after, rather than expecting an absolute number.
  int Warnings() const {
    const std::string text = testenv::ReadFile(platform::Utf16ToUtf8(log_->FilePath()));
    int n = 0;
    for (size_t at = text.find("nothing counts as registered"); at != std::string::npos;
         at = text.find("nothing counts as registered", at + 1)) {
      ++n;
    }
    return n;
  }
  // Sets the wall clock to `seconds` since 1970.
  static void SetNow(int64_t seconds) {
    platform::SetFakeWallClock(platform::UnixTimeToFileTime(seconds, 0));
  }

  std::unique_ptr<CkvLog> log_;
};

TEST_F(RegisteredUploadsTest, TheStoreLivesInTheStateFolderAndIsPrivate) {
  // The store sits in the state folder below the test root. Before any Add the file is missing,
  // which Read treats as an empty store and logs nothing about.
  EXPECT_EQ(CkvRegisteredUploads::FilePath(),
            (testenv::Root() / "state/Tessaro/registered-uploads.json").string());
  EXPECT_TRUE(CkvRegisteredUploads::Read().empty());  // missing: nothing, quietly
  EXPECT_EQ(Warnings(), 0);

  // Add stamps each record with the wall clock in seconds, so fixing the clock at 1000 makes the
  // added field predictable.
  SetNow(1000);
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D1", {{u"/home/u/a.txt", u'f'}, {u"/home/u/f", u'd'}}));
  struct stat st;
  // Add creates the folder with owner-only access (0700) and the file as a regular file readable
  // and writable only by its owner (0600). These are the same modes the untrusted cases below
  // break.
  ASSERT_EQ(::lstat(CkvRegisteredUploads::FolderPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(CkvRegisteredUploads::FilePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Records come back in the order they were given to Add, each carrying the delivery id and the
  // clock value of that call.
  const std::vector<CkvRegisteredUpload> records = CkvRegisteredUploads::Read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].deliveryId, u"D1");
  EXPECT_EQ(records[0].path, u"/home/u/a.txt");
  EXPECT_EQ(records[0].type, u'f');
  EXPECT_EQ(records[0].added, 1000);
  EXPECT_EQ(records[1].type, u'd');
  EXPECT_EQ(Warnings(), 0);
}

TEST_F(RegisteredUploadsTest, WithoutXdgStateHomeTheStoreIsBelowHome) {
  // The variable is saved first so it can be put back at the end, since later tests in the process
  // read the same environment.
  const char* saved = getenv("XDG_STATE_HOME");
  const std::string keep = saved != nullptr ? saved : "";
  // Only an absolute XDG_STATE_HOME is honoured, so this relative one must fall back to
  // home/.local/state/Tessaro under the test root.
  setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
  EXPECT_EQ(CkvRegisteredUploads::FolderPath(),
            (testenv::Root() / "home/.local/state/Tessaro").string());
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D1", {{u"/x", u'f'}}));
  struct stat st;
  // The intermediate state folder that Add has to create is also held to 0700, not just the
  // Tessaro folder.
  ASSERT_EQ(::lstat((testenv::Root() / "home/.local/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(CkvRegisteredUploads::Read().size(), 1u);
  setenv("XDG_STATE_HOME", keep.c_str(), 1);
}

// Every way a store can be untrusted: nothing is registered, with a WRN line.
TEST_F(RegisteredUploadsTest, AnUntrustedStoreRegistersNothing) {
  // Each case turns a store that was just written and read back as good into one that must be
  // refused. It does so by rewriting the content, widening a mode, changing an owner, or swapping
  // the file or folder for a link or a folder.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } const cases[] = {
      {"malformed",
       [] { testenv::WriteFile(CkvRegisteredUploads::FilePath(), "{\"format\":1,\"records\":["); }},
      {"a record without a path",
       [] {
         testenv::WriteFile(CkvRegisteredUploads::FilePath(),
                            R"({"format":1,"records":[{"delivery":"D1","type":"f","added":1}]})");
       }},
      {"another format",
       [] {
         testenv::WriteFile(CkvRegisteredUploads::FilePath(), R"({"format":2,"records":[]})");
       }},
      {"file mode 0644", [] { ::chmod(CkvRegisteredUploads::FilePath().c_str(), 0644); }},
      {"folder mode 0755", [] { ::chmod(CkvRegisteredUploads::FolderPath().c_str(), 0755); }},
      {"file owned by another user",
       [] { ASSERT_EQ(::chown(CkvRegisteredUploads::FilePath().c_str(), 1, 1), 0); }},
      {"folder owned by another user",
       [] { ASSERT_EQ(::chown(CkvRegisteredUploads::FolderPath().c_str(), 1, 1), 0); }},
      {"a link in place of the file",
       [] {
         const std::string real = testenv::MakeDir("elsewhere").string() + "/store.json";
         fs::rename(CkvRegisteredUploads::FilePath(), real);
         fs::create_symlink(real, CkvRegisteredUploads::FilePath());
       }},
      {"a link in place of the folder",
       [] {
         const std::string real = testenv::MakeDir("elsewhere").string() + "/Tessaro";
         fs::rename(CkvRegisteredUploads::FolderPath(), real);
         fs::create_symlink(real, CkvRegisteredUploads::FolderPath());
       }},
      {"a folder in place of the file",
       [] {
         fs::remove(CkvRegisteredUploads::FilePath());
         fs::create_directory(CkvRegisteredUploads::FilePath());
       }},
  };
  // Giving a file or folder to uid 1 needs root, so without it the two another-user cases are
  // skipped rather than failing inside spoil.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && std::string(c.name).find("another user") != std::string::npos) continue;
    // Every case starts from no folder at all and one fresh Add, so spoil always acts on a store
    // that reads back with one record.
    fs::remove_all(CkvRegisteredUploads::FolderPath());
    ASSERT_TRUE(CkvRegisteredUploads::Add(u"D1", {{u"/home/u/a.txt", u'f'}}));
    ASSERT_EQ(CkvRegisteredUploads::Read().size(), 1u);
    ::chmod(CkvRegisteredUploads::FilePath().c_str(), 0600);
    c.spoil();
    // Whatever the cause, an untrusted store must give an empty result, exactly one new warning
    // and a non-empty reason in problem.
    const int before = Warnings();
    std::u16string problem;
    EXPECT_TRUE(CkvRegisteredUploads::Read(&problem).empty());
    EXPECT_EQ(Warnings(), before + 1);
    // The reason is there for the user's box.
    EXPECT_FALSE(problem.empty());
    // Ownership and folder mode are restored after each case, so the next remove_all and Add can
    // work on the folder.
    EXPECT_EQ(::chown(CkvRegisteredUploads::FolderPath().c_str(), ::geteuid(), ::getegid()), 0);
    ::chmod(CkvRegisteredUploads::FolderPath().c_str(), 0700);
  }
  // A good store and a missing one have no problem to tell.
  fs::remove_all(CkvRegisteredUploads::FolderPath());
  // problem starts non-empty to show that Read clears it, both for a missing store and for a
  // trusted one.
  std::u16string problem = u"x";
  EXPECT_TRUE(CkvRegisteredUploads::Read(&problem).empty());
  EXPECT_EQ(problem, u"");
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D1", {{u"/home/u/a.txt", u'f'}}));
  problem = u"x";
  EXPECT_EQ(CkvRegisteredUploads::Read(&problem).size(), 1u);
  EXPECT_EQ(problem, u"");
}

TEST_F(RegisteredUploadsTest, AddMakesAUnionAndRefusesWhatCouldNeverMatch) {
  SetNow(100);
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D1", {{u"/a", u'f'}, {u"/b", u'd'}}));
  SetNow(200);
  // A later run of the panel for the same delivery (in another case) adds
  // to it; a path pushed again takes its new type and time.
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"d1", {{u"/b", u'f'}, {u"/c", u'f'}}));
  // Delivery ids compare without regard to case, so d1 joins D1. The re-added /b keeps its second
  // place but takes type f and time 200, and /c is appended, giving three records.
  std::vector<CkvRegisteredUpload> records = CkvRegisteredUploads::Read();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].path, u"/a");
  EXPECT_EQ(records[1].path, u"/b");
  EXPECT_EQ(records[1].type, u'f');
  EXPECT_EQ(records[1].added, 200);
  EXPECT_EQ(records[2].path, u"/c");

  // Each refused Add returns false and leaves the file as it was. The three refused inputs are a
  // relative path, a type other than f or d, and an empty delivery id.
  EXPECT_FALSE(CkvRegisteredUploads::Add(u"D1", {{u"relative/x", u'f'}}));
  EXPECT_FALSE(CkvRegisteredUploads::Add(u"D1", {{u"/x", u'x'}}));
  EXPECT_FALSE(CkvRegisteredUploads::Add(u"", {{u"/x", u'f'}}));
  EXPECT_EQ(CkvRegisteredUploads::Read().size(), 3u);

  // A store that could not be trusted is replaced; its records are gone.
  ::chmod(CkvRegisteredUploads::FilePath().c_str(), 0644);
  // With the file widened to 0644 the store is untrusted, so this Add starts afresh and only the
  // record for D2 survives.
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D2", {{u"/z", u'f'}}));
  records = CkvRegisteredUploads::Read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].deliveryId, u"D2");
}

// Deliveries D0 to D204 are added one second apart. The cap of 200 drops the oldest delivery each
// time a new one would exceed it, so after the loop D0 to D4 are gone and D5 to D204 remain.
TEST_F(RegisteredUploadsTest, TheNewest200DeliveriesAreKept) {
  for (int i = 0; i < 205; ++i) {
    SetNow(1000 + i);
    ASSERT_TRUE(
        CkvRegisteredUploads::Add(u"D" + platform::Utf8ToUtf16(std::to_string(i)),
                                  {{u"/f" + platform::Utf8ToUtf16(std::to_string(i)), u'f'}}));
  }
  // D0 went when it was the oldest; registered again last, it is the newest.
  SetNow(5000);
  // d0 counts as a new delivery with the newest time. Being the 201st, it pushes out D5, leaving
  // D6 to D204 plus d0, which is 200 deliveries.
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"d0", {{u"/again", u'f'}}));
  const std::vector<CkvRegisteredUpload> records = CkvRegisteredUploads::Read();
  std::set<std::u16string> deliveries;
  for (const CkvRegisteredUpload& r : records) {
    // Ids are lowered because the stored id keeps the case it was given, here d0 rather than D0.
    deliveries.insert(platform::ToLowerAscii(r.deliveryId));
  }
  EXPECT_EQ(records.size(), 200u);  // D6..D204 and d0
  EXPECT_EQ(deliveries.size(), 200u);
  EXPECT_EQ(records.back().path, u"/again");
  for (const char16_t* gone : {u"d1", u"d5"}) EXPECT_EQ(deliveries.count(gone), 0u);
  for (const char16_t* kept : {u"d0", u"d6", u"d204"}) EXPECT_EQ(deliveries.count(kept), 1u);
}

TEST_F(RegisteredUploadsTest, PruneKeepsTheNewestByTheirNewestRecord) {
  // Deliveries are grouped without regard to case and ranked by their newest record. A and a form
  // one delivery whose newest time is 40, then come B at 30, and C and D at 20.
  std::vector<CkvRegisteredUpload> records = {
      {u"A", u"/1", u'f', 10}, {u"B", u"/2", u'f', 30}, {u"a", u"/3", u'f', 40},
      {u"C", u"/4", u'f', 20}, {u"D", u"/5", u'f', 20},
  };
  // Keeping 2 deliveries leaves both records of A/a and the one record of B: three records in
  // their original order, with C and D dropped.
  CkvRegisteredUploads::Prune(records, 2);
  ASSERT_EQ(records.size(), 3u);  // A (newest 40) and B (30)
  EXPECT_EQ(records[0].path, u"/1");
  EXPECT_EQ(records[1].path, u"/2");
  EXPECT_EQ(records[2].path, u"/3");
  records = {{u"C", u"/4", u'f', 20}, {u"D", u"/5", u'f', 20}};
  CkvRegisteredUploads::Prune(records, 1);  // a tie: the later record wins
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].deliveryId, u"D");
}

TEST_F(RegisteredUploadsTest, CleanPathCollapsesSlashesAndRefusesDotParts) {
  struct Row {
    const char16_t* path;
    bool ok;
    const char16_t* clean;
  } const rows[] = {
      {u"/a/b", true, u"/a/b"},   {u"/a//b/", true, u"/a/b"}, {u"//a///b//", true, u"/a/b"},
      {u"/", true, u"/"},         {u"/a/./b", false, u""},    {u"/a/../b", false, u""},
      {u"/a/b/..", false, u""},   {u"a/b", false, u""},       {u"", false, u""},
      {u"/a\\b", true, u"/a\\b"},
  };
  // CleanPath returns true with repeated slashes collapsed and any trailing slash dropped, except
  // for the root itself. It returns false for relative or empty paths and for any . or ..
  // component, with clean left empty in those rows. A backslash is treated as an ordinary
  // character.
  for (const Row& r : rows) {
    std::u16string clean;
    EXPECT_EQ(CkvRegisteredUploads::CleanPath(r.path, clean), r.ok)
        << platform::Utf16ToUtf8(r.path);
    EXPECT_EQ(clean, r.clean) << platform::Utf16ToUtf8(r.path);
  }
}

// A reader while another thread adds sees a whole store every time: the set
// before a write or the one after it, never a torn or empty one.
TEST_F(RegisteredUploadsTest, AReaderDuringWritesSeesTheOldSetOrTheNewOne) {
  // One record is written before the thread starts, so every read finds a trusted store with at
  // least one record, even a read before the writer's first Add.
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D", {{u"/p0", u'f'}}));
  constexpr int kWrites = 150;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i < kWrites; ++i) {
      CkvRegisteredUploads::Add(u"D", {{u"/p" + platform::Utf8ToUtf16(std::to_string(i)), u'f'}});
    }
    done = true;
  });
  // Each Add only grows the store by one path, so a read smaller than the one before would mean a
  // torn or partly written file.
  size_t last = 1;
  int reads = 0;
  // The reads == 0 condition forces at least one read, even when the writer finishes before the
  // loop starts.
  while (!done.load() || reads == 0) {
    const size_t seen = CkvRegisteredUploads::Read().size();
    EXPECT_GE(seen, last);
    last = seen;
    ++reads;
  }
  writer.join();
  // The final count is 150: /p0 from before the thread plus /p1 to /p149 from it. Warnings stays
  // 0, so no read ever met an untrusted store.
  EXPECT_EQ(CkvRegisteredUploads::Read().size(), size_t{kWrites});
  EXPECT_EQ(Warnings(), 0);
}

// Two writers at once both keep their records.
TEST_F(RegisteredUploadsTest, ConcurrentWritersLoseNothing) {
  // Two threads each add 40 paths under their own delivery. If one Add read the store, the other's
  // write landed, and the first then wrote its stale copy, records would vanish and the total
  // would fall below 80.
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 40; ++i) {
        CkvRegisteredUploads::Add(
            u"D" + platform::Utf8ToUtf16(std::to_string(w)),
            {{u"/w" + platform::Utf8ToUtf16(std::to_string(w) + "/" + std::to_string(i)), u'f'}});
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(CkvRegisteredUploads::Read().size(), 80u);
}

}  // namespace
