// The registered-uploads check and what stands on it: which paths match a
// record, that unregistered paths are never looked at, the upload entries the
// start handling makes, and the uploader factory's second check.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/kvRegisteredUploads.h"
#include "engine_fixture.h"
#include "pex/TessaroPexStartUploadResponse.h"
#include "platform/file.h"
#include "transfer/engine/CTessaroRegisteredUploadCheck.h"
#include "transfer/engine/CTessaroTransfer.h"
#include "transfer/engine/CTessaroTransferFactory.h"
#include "transfer/engine/CTessaroUploader.h"
#include "transfer/engine/CTransportSetting.h"
#include "transfer/engine/CUploadFileEntry.h"
#include "transfer/engine/TransportRowFill.h"

namespace {

namespace fs = std::filesystem;
using namespace enginetest;

// A unique_ptr deleter that disposes of a command through CTessaroPexCommand::releaseAndDelete
// rather than plain delete.
struct ReleaseCommand {
  void operator()(CTessaroPexCommand* c) const { CTessaroPexCommand::releaseAndDelete(c); }
};

// Records every open and stat of the platform layer while it lives.
class AccessRecorder {
 public:
  // Installs a platform-layer hook that sees every file access while this object lives. The hook
  // records the path of each access other than a write, under the lock.
  AccessRecorder() {
    platform::SetFileAccessHookForTest([this](platform::FileAccess kind, const std::string& path) {
      std::lock_guard<std::mutex> guard(lock_);
      if (kind != platform::FileAccess::kWrite) paths_.push_back(path);
      return 0;
    });
  }
  // Removing the hook on destruction keeps later code's file accesses out of this recorder.
  ~AccessRecorder() { platform::SetFileAccessHookForTest(nullptr); }
  // Matches by string prefix, so a recorded path under the given one counts as touched. As a plain
  // prefix, "/x/ok" also matches a recorded "/x/ok.txt".
  bool Touched(const fs::path& path) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& p : paths_) {
      if (p.rfind(path.string(), 0) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> paths_;
};

std::u16string W(const fs::path& p) { return Wide(p.string()); }

// A record matches only for the same delivery, compared without case. The caller's path is cleaned
// of doubled and trailing slashes, but not of "." or ".." parts. The type in the record must also
// fit what is on disk at the time of the call.
TEST(RegisteredUploadCheck, ARecordMatchesByDeliveryCleanPathAndTypeNow) {
  EngineEnvironment env;
  const fs::path dir = testenv::MakeDir("picked");
  testenv::WriteFile(dir / "a" / "b", "file");
  fs::create_directories(dir / "folder");
  // The FIFO is registered as a file, so the check must tell a regular file from other node types,
  // not just see that the path exists.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::u16string b = W(dir / "a" / "b");
  const std::u16string folder = W(dir / "folder");
  const std::u16string base = W(dir);
  // The record for "a" says file, but "a" is created as a folder by the WriteFile of "a/b" above.
  // The D2 record keeps a "." part that cleaning would not accept.
  const CTessaroRegisteredUploadCheck check({
      {u"D1", b, u'f', 1},
      {u"D1", folder + u"/", u'd', 1},
      {u"D1", W(dir / "fifo"), u'f', 1},
      {u"D1", W(dir / "missing"), u'f', 1},
      {u"D1", W(dir / "a"), u'f', 1},  // a folder now
      {u"D2", base + u"/a/./b", u'f', 1},
  });
  struct Row {
    const char* name;
    std::u16string delivery;
    std::u16string path;
    bool registered;
  } const rows[] = {
      {"the path as registered", u"D1", b, true},
      {"the delivery id in another case", u"d1", b, true},
      {"another delivery", u"D3", b, false},
      {"doubled and trailing slashes", u"D1", base + u"//a///b/", true},
      {"a folder registered with a trailing slash", u"D1", folder, true},
      {"a '.' part", u"D1", base + u"/a/./b", false},
      {"a '..' part", u"D1", base + u"/a/../a/b", false},
      {"a relative path", u"D1", u"a/b", false},
      {"an empty path", u"D1", u"", false},
      {"a record with a '.' part matches nothing", u"D2", b, false},
      {"a FIFO registered as a file", u"D1", W(dir / "fifo"), false},
      {"a registered path that is gone", u"D1", W(dir / "missing"), false},
      {"a file record where a folder is now", u"D1", W(dir / "a"), false},
      {"no delivery", u"", b, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(check.IsRegistered(r.delivery, r.path), r.registered) << r.name;
  }
  // A folder record does not match a file put in its place.
  fs::remove_all(dir / "folder");
  // The folder record is first matched above and then fails once a file takes its place. This
  // shows the type is looked up on every call, not once when the check is built.
  testenv::WriteFile(dir / "folder", "now a file");
  EXPECT_FALSE(check.IsRegistered(u"D1", folder));
}

// Each check is built fresh, so the second one is made after the Add writes the record to the
// store.
TEST(RegisteredUploadCheck, TheCheckReadsTheStore) {
  EngineEnvironment env;
  const fs::path dir = testenv::MakeDir("picked");
  testenv::WriteFile(dir / "x.txt", "x");
  EXPECT_FALSE(CTessaroRegisteredUploadCheck().IsRegistered(u"D1", W(dir / "x.txt")));
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"D1", {{W(dir / "x.txt"), u'f'}}));
  EXPECT_TRUE(CTessaroRegisteredUploadCheck().IsRegistered(u"D1", W(dir / "x.txt")));
}

// An unregistered path is never looked at: not stat-ed, not opened (a FIFO
// would block an open), no notice; it is handed to the row as refused.
TEST(RegisteredUploadCheck, TheStartHandlingMakesEntriesOnlyForRegisteredPaths) {
  EngineEnvironment env;
  NoticeRecorder notices;
  const fs::path dir = testenv::MakeDir("picked");
  testenv::WriteFile(dir / "ok.txt", "12345");
  fs::create_directories(dir / "ok-folder");
  testenv::WriteFile(dir / "secret.txt", "not for upload");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"DELIV1",
                                        {{W(dir / "ok.txt"), u'f'}, {W(dir / "ok-folder"), u'd'}}));

  // The reply lists four paths: two registered and two not. The registered folder's type is given
  // as an upper-case "D", yet a folder entry is still expected for it.
  std::unique_ptr<CTessaroPexStartUploadResponse, ReleaseCommand> reply(
      CTessaroPexStartUploadResponse::create());
  reply->transportAccMultiplicity = 3;
  reply->subject = u"subject";
  auto file = [](const fs::path& p, const char16_t* type, int64_t size, uint32_t files) {
    CTessaroPexAttachmentFile f;
    f.path = Wide(p.string());
    f.name = Wide(p.filename().string());
    f.type = type;
    f.size = size;
    f.numFiles = files;
    return f;
  };
  reply->files = {file(dir / "ok.txt", u"f", 5, 1), file(dir / "secret.txt", u"f", 14, 1),
                  file(dir / "fifo", u"f", 0, 1), file(dir / "ok-folder", u"D", 100, 7)};
  auto row = MakeRow(TRANSPORT_UPLOAD);
  row->m_nDirection = TRANSPORT_UPLOAD;
  row->m_pSetting = new CTransportSetting();
  row->m_pSetting->transportAccMultiplicity = 3;
  {
    // The check is built before the recorder starts, so only the fill's own accesses are recorded.
    // Reading secret.txt or opening the FIFO would be recorded as a touch.
    const CTessaroRegisteredUploadCheck check;
    AccessRecorder accesses;
    FillUploadEntries(*row, *reply, check);
    EXPECT_FALSE(accesses.Touched(dir / "secret.txt"));
    EXPECT_FALSE(accesses.Touched(dir / "fifo"));
    EXPECT_TRUE(accesses.Touched(dir / "ok.txt"));
  }
  // Only the two registered paths become entries, in reply order. The refused paths go to
  // m_vRefusedUploadPaths in reply order too.
  ASSERT_EQ(row->m_vUploadFileEntries.size(), 2u);
  EXPECT_EQ(row->m_vUploadFileEntries[0]->m_nType, CUploadFileEntry::kTypeFile);
  EXPECT_EQ(row->m_vUploadFileEntries[1]->m_nType, CUploadFileEntry::kTypeFolder);
  EXPECT_EQ(row->m_vUploadFileEntries[1]->m_nFileCount, 7);
  EXPECT_EQ(row->m_vRefusedUploadPaths,
            (std::vector<std::u16string>{W(dir / "secret.txt"), W(dir / "fifo")}));
  // The totals come from the kept entries only. Files: 1 + 7 = 8. Bytes: 5 + 100 = 105. The
  // refused entries' 14 bytes and their files are not counted.
  EXPECT_EQ(row->m_nUploadFileCount, 8);
  EXPECT_EQ(row->m_ullUploadTotalBytes, 105u);
  EXPECT_EQ(row->m_bAccelerationRequested, 1);
  EXPECT_EQ(row->m_nAccMultiplicity, 3);
  EXPECT_EQ(row->m_strSubject, u"subject");
  // Refusing a path raises no notice to the user.
  EXPECT_TRUE(notices.Notices().empty());
}

// The factory checks the entries once more before it opens anything: a
// registration gone since the start reply refuses its entry.
TEST(RegisteredUploadCheck, TheUploaderFactoryChecksTheEntriesAgain) {
  EngineEnvironment env;
  const fs::path dir = testenv::MakeDir("picked");
  testenv::WriteFile(dir / "one.txt", "1");
  testenv::WriteFile(dir / "two.txt", "2");
  ASSERT_TRUE(CkvRegisteredUploads::Add(u"DELIV1", {{W(dir / "one.txt"), u'f'}}));
  auto row = MakeRow(TRANSPORT_UPLOAD);
  row->m_nDirection = TRANSPORT_UPLOAD;
  row->m_pSetting = new CTransportSetting();
  row->m_pSetting->serverUrl = u"http://127.0.0.1:9/transfer";
  row->m_pSetting->sendDivSize = 1024;
  // Only one.txt is registered. The factory drops two.txt with one log line and builds the
  // uploader from the single entry left.
  row->m_vUploadFileEntries = {new CUploadFileEntry(W(dir / "one.txt"), u""),
                               new CUploadFileEntry(W(dir / "two.txt"), u"")};
  row->m_vRefusedUploadPaths = {u"/earlier/refused"};
  std::unique_ptr<CTessaroTransfer> transfer(
      CTessaroTransferFactory::GetInstance()->Create(row.get()));
  ASSERT_NE(transfer, nullptr);
  EXPECT_NE(dynamic_cast<CTessaroUploader*>(transfer.get()), nullptr);
  EXPECT_EQ(env.CountInLog("A file that was not registered for the delivery is refused (" +
                           (dir / "two.txt").string() + ")."),
            1);
  // One entry is left: fs_size 1.
  EXPECT_NE(env.LogText().find("/1, encryptionData[method/key_input]=-1/0"), std::string::npos);

  // Without a row or its settings there is nothing to build.
  EXPECT_EQ(CTessaroUploaderFactory::GetInstance()->Create(nullptr), nullptr);
  // A row whose m_pSetting is unset gives null from the uploader factory.
  auto bare = MakeRow(TRANSPORT_UPLOAD);
  EXPECT_EQ(CTessaroUploaderFactory::GetInstance()->Create(bare.get()), nullptr);
}

}  // namespace
