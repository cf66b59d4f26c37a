// SendFileEntity and ReceiveFileEntity: the streamed block with its CRC-32
// trailer, the data reply head, and the received entries on disk.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/kvLog.h"
#include "platform/error.h"
#include "platform/text.h"
#include "tests/support/test_env.h"
#include "tests/transfer_executors/executor_fixture.h"
#include "transfer/executors/CTessaroTransferProgress.h"
#include "transfer/executors/KelvaneReceiveFileEntityExecutor.h"
#include "transfer/executors/KelvaneSendFileEntityExecutor.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey(44, 'K');
const std::string kNewKey(44, 'N');

// zlib CRC-32 seeded with 0; this is the value the trailer is expected to carry.
uint32_t Crc(const std::string& bytes) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

// Bytes that vary with position, for example index 1 gives 131 and index 7 gives (917+1)&0xFF =
// 150. A block taken from the wrong offset therefore usually differs from the expected substring.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 7) & 0xFF);
  return s;
}

// Sums every byte count the executor reports, so tests can compare it with the exchange length.
struct CountingProgress : CTessaroTransferProgress {
  bool UpdateTransportTransfered(uint32_t bytes) override {
    total += bytes;
    return true;
  }
  uint64_t total = 0;
};

class DataTest : public ExecutorTest {
 protected:
  // Writes the bytes to src/file.bin and opens that file read-only. The descriptor is recorded so
  // that TearDown closes it even when an assertion ends the test early.
  int OpenForReading(const std::string& bytes) {
    fs::path p = testenv::MakeDir("src") / "file.bin";
    testenv::WriteFile(p, bytes);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    ExecutorTest::TearDown();
  }
  std::vector<int> fds_;
};

// Head of a SendFileEntity reply. The data methods succeed with IFResult-Code "1", unlike the
// closing methods, which use "0". The tail lines follow the head.
std::string SendReply(std::initializer_list<std::string> tail, const std::string& code = "1") {
  return Lines({"Version:1.0.0", "Method:SendFileEntity", "IFResult-Code:" + code}) + Lines(tail);
}

// The CRC is written in decimal, left-aligned in an 11-character field padded with spaces. That
// gives 2 + 13 + 11 + 2 = 28 bytes for any value, whether 0, 3421780262 or UINT32_MAX.
TEST(Trailer, IsAlways28Bytes) {
  EXPECT_EQ(KelvaneSendFileEntityExecutor::MakeTrailer(0), "\r\nTransfer-CRC:0          \r\n");
  EXPECT_EQ(KelvaneSendFileEntityExecutor::MakeTrailer(Crc("123456789")),
            "\r\nTransfer-CRC:3421780262 \r\n");
  EXPECT_EQ(KelvaneSendFileEntityExecutor::MakeTrailer(UINT32_MAX).size(), 28u);
}

// A block request is the header lines, then the raw block, then the trailer, and the full length
// is declared up front as header + block + 28. File-Length appears only when the offset is 0,
// including for an empty block. The progress total must equal that whole request length.
TEST_F(DataTest, SendsABlockWithItsTrailer) {
  const std::string data = Pattern(200000);
  int fd = OpenForReading(data);
  struct Case {
    const char* name;
    int64_t offset;
    int size;
    bool fileLengthLine;
  };
  const Case cases[] = {
      {"first block", 0, 70000, true},
      {"later block", 70000, 70000, false},
      {"empty block", 0, 0, true},
  };
  size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingProgress progress;
    CTessaroSendFileEntityArgument arg(Keyed(), &progress);
    arg.fileEntryNumber = 2;
    arg.relativePath = u"d/f.bin";
    arg.fileLength = int64_t(data.size());
    arg.fileOffset = c.offset;
    arg.transferSize = c.size;
    arg.fileHandle = fd;
    Reply(SendReply({"Transfer-Available:65536"}));
    KelvaneSendFileEntityExecutor executor;
    EXPECT_EQ(Run(executor, arg), RESULT_OK);
    auto ex = net_.exchanges().at(round++);
    // Keyed() supplies session id SID and transfer key KEY for the header lines.
    std::string header =
        "Version:1.0.0\r\nMethod:SendFileEntity\r\nFileTransfer-SessionID:SID\r\n"
        "FileTransfer-Key:KEY\r\nFileEntry-Number:2\r\nCreate-Folder:0\r\n"
        "File-Relative-Path:" +
        B64("d/f.bin") + "\r\n";
    if (c.fileLengthLine) header += "File-Length:200000\r\n";
    header += "File-Offset:" + std::to_string(c.offset) +
              "\r\nTransfer-Size:" + std::to_string(c.size) + "\r\n";
    // The block is taken at the argument's offset, so the later block holds bytes 70000 to 139999
    // of the pattern.
    std::string block = data.substr(size_t(c.offset), size_t(c.size));
    EXPECT_EQ(ex.length, header.size() + block.size() + 28);
    EXPECT_EQ(ex.body, header + block + KelvaneSendFileEntityExecutor::MakeTrailer(Crc(block)));
    EXPECT_EQ(progress.total, ex.length);
    EXPECT_EQ(executor.GetTransferAvailable(), 65536u);
    EXPECT_EQ(executor.GetNewTransferKey(), nullptr);
  }
}

// A folder entry stops after File-Relative-Path. It has no length, offset or size lines and no
// block or trailer, and its declared length is the header alone.
TEST_F(DataTest, SendsAFolderWithoutBodyOrTrailer) {
  CTessaroSendFileEntityArgument arg(Keyed());
  arg.fileEntryNumber = 1;
  arg.createFolder = true;
  arg.relativePath = u"top/sub";
  Reply(SendReply({"Transfer-Available:1"}));
  KelvaneSendFileEntityExecutor executor;
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
  const std::string header =
      Lines({"Version:1.0.0", "Method:SendFileEntity", "FileTransfer-SessionID:SID",
             "FileTransfer-Key:KEY", "FileEntry-Number:1", "Create-Folder:1",
             "File-Relative-Path:" + B64("top/sub")});
  EXPECT_EQ(SentBody(), header);
  EXPECT_EQ(net_.exchanges()[0].length, header.size());
}

// The file holds 100 bytes but 500 are requested. The short read makes the executor stop with a
// local file error: the request is never ended and no CRC trailer is written.
TEST_F(DataTest, AFileShorterThanItsBlockAbandonsTheRequest) {
  int fd = OpenForReading(Pattern(100));
  CTessaroSendFileEntityArgument arg(Keyed());
  arg.fileEntryNumber = 1;
  arg.relativePath = u"f";
  arg.fileLength = 100;
  arg.transferSize = 500;
  arg.fileHandle = fd;
  Reply(SendReply({"Transfer-Available:1"}));
  KelvaneSendFileEntityExecutor executor;
  EXPECT_EQ(Run(executor, arg), RESULT_LOCAL_FILE_ERROR);
  auto ex = net_.exchanges().at(0);
  EXPECT_FALSE(ex.ended);
  EXPECT_EQ(ex.body.find("Transfer-CRC"), std::string::npos);
}

// Transfer-Available must be a decimal from 1 to 2^32-1. A new key must be 44 characters. Code 204
// counts as a key error only when a new key comes with it. Any extra unknown line gives message
// 1407, and code 101 gives a network error.
TEST_F(DataTest, SendReplies) {
  const std::u16string server = exsup::LoadMessage(1408);
  struct Case {
    const char* name;
    std::string reply;
    TransferResultCode expected;
    const char* newKey;  // null: none
    std::u16string errorDetail;
  };
  const std::string nk = "New-Transfer-Key:" + kNewKey;
  const Case cases[] = {
      {"success", SendReply({"Transfer-Available:10"}), RESULT_OK, nullptr, u""},
      {"success with a new key", SendReply({"Transfer-Available:10", nk}), RESULT_OK,
       kNewKey.c_str(), u""},
      {"available 0", SendReply({"Transfer-Available:0"}), RESULT_PROTOCOL_ERROR, nullptr, u""},
      {"available 2^32", SendReply({"Transfer-Available:4294967296"}), RESULT_PROTOCOL_ERROR,
       nullptr, u""},
      {"available letters", SendReply({"Transfer-Available:x"}), RESULT_PROTOCOL_ERROR, nullptr,
       u""},
      {"key rotation",
       SendReply({"IFResult-Description:rotate", "Transfer-Available:10", nk}, "204"),
       RESULT_TRANSFER_KEY_ERROR, kNewKey.c_str(), u""},
      {"key error without a key",
       SendReply({"IFResult-Description:rotate", "Transfer-Available:10"}, "204"),
       RESULT_PROTOCOL_ERROR, nullptr, u""},
      {"new key of 43",
       SendReply({"Transfer-Available:10", "New-Transfer-Key:" + kNewKey.substr(1)}),
       RESULT_PROTOCOL_ERROR, nullptr, u""},
      {"another line after", SendReply({"Transfer-Available:10", "Other:1"}), RESULT_PROTOCOL_ERROR,
       nullptr, exsup::LoadMessage(1407)},
      {"io error", SendReply({}, "101"), RESULT_NETWORK_ERROR, nullptr, u""},
      {"server error", SendReply({"IFResult-Description:bad"}, "999"), RESULT_PROTOCOL_ERROR,
       nullptr, server + u"\r\nIF:999:bad"},
      {"too short", SendReply({}), RESULT_RESPONSE_TOO_SHORT, nullptr, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTessaroSendFileEntityArgument arg(Keyed());
    arg.fileEntryNumber = 1;
    arg.createFolder = true;
    Reply(c.reply);
    KelvaneSendFileEntityExecutor executor;
    EXPECT_EQ(Run(executor, arg), c.expected);
    // When a case names a key, it must be reported even on the key-error path. For a plain success
    // without a key, the getter must return null.
    if (c.newKey) {
      ASSERT_NE(executor.GetNewTransferKey(), nullptr);
      EXPECT_EQ(U8(executor.GetNewTransferKey()), c.newKey);
    } else if (c.expected == RESULT_OK) {
      EXPECT_EQ(executor.GetNewTransferKey(), nullptr);
    }
    EXPECT_EQ(executor.GetErrorMessage(),
              c.errorDetail.empty() ? u"" : ErrorText(1402, c.errorDetail));
  }
}

// After the 407 the same block is sent again. Both bodies carry bytes 1000 to 3999, so the resend
// reads the block from the argument's offset again.
TEST_F(DataTest, ProxySignInResendsTheBlockFromItsOffset) {
  struct Yes : platform::http::CredentialProvider {
    uint32_t proxyCredentials(std::u16string_view, std::u16string_view, std::u16string& u,
                              std::u16string& p) override {
      u = u'u';
      p = u'p';
      return platform::ERROR_INTERNET_FORCE_RETRY;
    }
  } yes;
  platform::http::SetDefaultCredentialProvider(&yes);
  const std::string data = Pattern(5000);
  int fd = OpenForReading(data);
  CTessaroSendFileEntityArgument arg(Keyed());
  arg.fileEntryNumber = 1;
  arg.relativePath = u"f";
  arg.fileLength = 5000;
  arg.fileOffset = 1000;
  arg.transferSize = 3000;
  arg.fileHandle = fd;
  Reply("", 407);
  Reply(SendReply({"Transfer-Available:10"}));
  KelvaneSendFileEntityExecutor executor;
  EXPECT_EQ(Run(executor, arg), RESULT_OK);
  platform::http::SetDefaultCredentialProvider(nullptr);
  ASSERT_EQ(net_.exchanges().size(), 2u);
  EXPECT_EQ(SentBody(0), SentBody(1));
}

// ---- ReceiveFileEntity ----

std::string ReceiveHead(const std::string& code = "1") {
  // Head of a successful ReceiveFileEntity reply, announcing 65536 bytes available.
  return Lines({"Version:1.0.0", "Method:ReceiveFileEntity", "IFResult-Code:" + code,
                "Transfer-Available:65536"});
}

// A file entry reply: header lines, the block and its trailer.
std::string FileReply(const std::string& entry, std::initializer_list<std::string> names,
                      const std::string& block, bool endOfFile = true, int64_t offset = 0,
                      const std::string& trailer = "") {
  // Entry line and Create-Folder:0, then the caller's name lines, then offset, End-Of-File and
  // size lines, the raw block and a trailer. An empty trailer argument selects the correct
  // computed one, so a missing trailer has to be written as a bare "\r\n".
  std::string r = ReceiveHead() + Lines({"FileEntry-Number:" + entry, "Create-Folder:0"});
  r += Lines(names);
  r += Lines({"File-Offset:" + std::to_string(offset),
              std::string("End-Of-File:") + (endOfFile ? "1" : "0"),
              "Transfer-Size:" + std::to_string(block.size())});
  r += block;
  r += trailer.empty() ? KelvaneSendFileEntityExecutor::MakeTrailer(Crc(block)) : trailer;
  return r;
}

class ReceiveTest : public ExecutorTest {
 protected:
  // Each test gets recv/save. The UTF-16 copy lives in a member because NewArg hands out a pointer
  // into it.
  void SetUp() override {
    ExecutorTest::SetUp();
    root_ = testenv::MakeDir("recv");
    save_ = root_ / "save";
    fs::create_directories(save_);
    saveText_ = platform::Utf8ToUtf16(save_.string());
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    ExecutorTest::TearDown();
  }
  // A first-block argument for entry n.m.
  std::unique_ptr<CTessaroReceiveFileEntityArgument> NewArg(int n, int m, int64_t offset = 0) {
    auto arg = std::make_unique<CTessaroReceiveFileEntityArgument>(Keyed());
    arg->newEntry = 1;
    arg->entryNumber = n;
    arg->entryNumberInFolder = m;
    arg->fileOffset = offset;
    arg->maximumTransferSize = 65536;
    arg->saveFolder = saveText_.c_str();
    return arg;
  }
  TransferResultCode Receive(const std::string& reply, CTessaroReceiveFileEntityArgument& arg,
                             KelvaneReceiveFileEntityExecutor& executor) {
    Reply(reply);
    TransferResultCode rc = Run(executor, arg);
    // Records a handle the executor opened, once only, since a retry or a later block can run with
    // the same handle; TearDown closes it.
    if (arg.fileHandle >= 0 && std::find(fds_.begin(), fds_.end(), arg.fileHandle) == fds_.end()) {
      fds_.push_back(arg.fileHandle);
    }
    return rc;
  }
  // Every path below the test root, relative to it.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      out.insert(fs::relative(e.path(), root_).string());
    }
    return out;
  }

  fs::path root_, save_;
  std::u16string saveText_;
  std::vector<int> fds_;
};

// The entry goes out as "n.m", with the offset and the size limit in decimal. The reply is empty,
// because only the request is checked.
TEST_F(ReceiveTest, RequestLines) {
  auto arg = NewArg(2, 3, 131072);
  KelvaneReceiveFileEntityExecutor executor;
  Receive("", *arg, executor);
  EXPECT_EQ(SentBody(),
            Lines({"Version:1.0.0", "Method:ReceiveFileEntity", "FileTransfer-SessionID:SID",
                   "FileTransfer-Key:KEY", "FileEntry-Number:2.3", "File-Offset:131072",
                   "Maximum-Transfer-Size:65536"}));
  EXPECT_EQ(net_.exchanges()[0].length, SentBody().size());
}

// Empty parts between dots are skipped, so ".2" and "2..3" parse. A missing item is reported as
// -1, even when item 3 was requested. Entry 0, values at or above 2^31, letters, no digits at all,
// item 0, and an item above the requested one are all refused.
TEST_F(ReceiveTest, EntryNumbers) {
  struct Case {
    const char* name;
    std::string value;
    int requestedInFolder;
    TransferResultCode expected;
    int entry, inFolder;
  };
  const Case cases[] = {
      {"entry only", "2", 0, RESULT_OK, 2, -1},
      {"entry and item", "2.3", 3, RESULT_OK, 2, 3},
      {"leading dot", ".2", 0, RESULT_OK, 2, -1},
      {"two dots", "2..3", 3, RESULT_OK, 2, 3},
      {"item 3 answered without item", "2", 3, RESULT_OK, 2, -1},
      {"zero entry", "0.1", 1, RESULT_PROTOCOL_ERROR, 0, 0},
      {"2^31", "2147483648", 0, RESULT_PROTOCOL_ERROR, 0, 0},
      {"letters", "ab", 0, RESULT_PROTOCOL_ERROR, 0, 0},
      {"nothing", "..", 0, RESULT_PROTOCOL_ERROR, 0, 0},
      {"item 4 for 3", "2.4", 3, RESULT_PROTOCOL_ERROR, 0, 0},
      {"item 0", "2.0", 0, RESULT_PROTOCOL_ERROR, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arg = NewArg(2, c.requestedInFolder);
    KelvaneReceiveFileEntityExecutor executor;
    // Each case's folder name includes the case name, so no two cases write to the same folder.
    std::string reply = ReceiveHead() + Lines({"FileEntry-Number:" + c.value, "Create-Folder:1",
                                               "Folder-Name:" + B64(std::string("F") + c.name),
                                               "File-Relative-Path:"});
    // End-Of-Folder is sent only when the reply carries an item number.
    if (c.entry && c.inFolder > 0) reply += Lines({"End-Of-Folder:0"});
    EXPECT_EQ(Receive(reply, *arg, executor), c.expected);
    if (c.expected == RESULT_OK) {
      EXPECT_EQ(executor.GetEntryNumber(), c.entry);
      EXPECT_EQ(executor.GetNumberInFolder(), c.inFolder);
    }
  }
}

// A folder is created at save/Folder-Name/relative path, or under relativeFolder in place of
// Folder-Name. Only End-Of-Folder "1" marks the end; "7" does not. A single leading slash or
// backslash is dropped and backslashes act as separators. Parent steps, separators in the folder
// name, share or root forms, drive paths and a 250-character path all give PATH_TOO_LONG.
TEST_F(ReceiveTest, FolderEntries) {
  struct Case {
    const char* name;
    std::string folder, path;
    const char16_t* relativeFolder;
    std::string endOfFolder;  // empty: not sent (entry without item)
    TransferResultCode expected;
    std::string created;
    bool end;
  };
  const Case cases[] = {
      {"top folder", "A", "", nullptr, "", RESULT_OK, "save/A", false},
      {"nested", "A", "B/C", nullptr, "", RESULT_OK, "save/A/B/C", false},
      {"local name", "A", "B", u"L", "", RESULT_OK, "save/L/B", false},
      {"last of folder", "A", "D", nullptr, "1", RESULT_OK, "save/A/D", true},
      {"not last", "A", "E", nullptr, "7", RESULT_OK, "save/A/E", false},
      {"hostile folder", "..", "x", nullptr, "", RESULT_PATH_TOO_LONG, "", false},
      {"folder with separator", "a/b", "", nullptr, "", RESULT_PATH_TOO_LONG, "", false},
      {"hostile path", "A", "../../out", nullptr, "", RESULT_PATH_TOO_LONG, "", false},
      {"one leading separator", "A", "/abs/x", nullptr, "", RESULT_OK, "save/A/abs/x", false},
      {"leading backslash", "A", "\\abs\\y", nullptr, "", RESULT_OK, "save/A/abs/y", false},
      {"share form", "A", "\\\\srv\\x", nullptr, "", RESULT_PATH_TOO_LONG, "", false},
      {"root form", "A", "//abs", nullptr, "", RESULT_PATH_TOO_LONG, "", false},
      {"drive path", "A", "C:\\x", nullptr, "", RESULT_PATH_TOO_LONG, "", false},
      {"too long", "A", std::string(250, 'p'), nullptr, "", RESULT_PATH_TOO_LONG, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Item 2 is requested exactly when the reply names entry 1.2.
    auto arg = NewArg(1, c.endOfFolder.empty() ? 0 : 2);
    arg->relativeFolder = c.relativeFolder;
    std::string reply =
        ReceiveHead() +
        Lines({std::string("FileEntry-Number:1") + (c.endOfFolder.empty() ? "" : ".2"),
               "Create-Folder:1", "Folder-Name:" + B64(c.folder),
               "File-Relative-Path:" + B64(c.path)});
    if (!c.endOfFolder.empty()) reply += Lines({"End-Of-Folder:" + c.endOfFolder});
    KelvaneReceiveFileEntityExecutor executor;
    EXPECT_EQ(Receive(reply, *arg, executor), c.expected);
    EXPECT_TRUE(executor.IsFolderEntry());
    if (!c.created.empty()) {
      EXPECT_TRUE(fs::is_directory(root_ / c.created));
    }
    EXPECT_EQ(executor.IsEndOfFolder(), c.end);
  }
  // Nothing ever appears beside the save folder.
  for (const std::string& p : Tree()) EXPECT_EQ(p.rfind("save", 0), 0u) << p;
}

// A folder entry that carries an item number is refused when End-Of-Folder is missing, even if
// End-Of-File appears instead.
TEST_F(ReceiveTest, FolderEntryNeedsItsEndOfFolderLine) {
  auto arg = NewArg(1, 2);
  KelvaneReceiveFileEntityExecutor executor;
  EXPECT_EQ(Receive(ReceiveHead() +
                        Lines({"FileEntry-Number:1.2", "Create-Folder:1", "Folder-Name:" + B64("A"),
                               "File-Relative-Path:", "End-Of-File:1"}),
                    *arg, executor),
            RESULT_PROTOCOL_ERROR);
}

// Top-level files use File-Name and foldered files use Folder-Name plus a path. relativeFolder
// replaces the folder name, or the file name itself for a top-level file ("z" becomes "Z2"). On
// success, newEntry drops to 0, and the argument holds the open handle and the full path for the
// next block.
TEST_F(ReceiveTest, FileEntriesLandWhereTheyBelong) {
  const std::string data = Pattern(1000);
  struct Case {
    const char* name;
    std::string entry;
    std::vector<std::string> names;
    const char16_t* relativeFolder;
    std::string file;
  };
  const Case cases[] = {
      {"top file", "1", {"File-Name:" + B64("x.bin")}, nullptr, "save/x.bin"},
      {"file in folder",
       "2.1",
       {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("B/y"), "End-Of-Folder:0"},
       nullptr,
       "save/A/B/y"},
      {"file under local name",
       "3.1",
       {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("B/y"), "End-Of-Folder:1"},
       u"L",
       "save/L/B/y"},
      {"top file under local name", "4", {"File-Name:" + B64("z")}, u"Z2", "save/Z2"},
      {"relative path with a leading separator",
       "5.1",
       {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("/C/w"), "End-Of-Folder:0"},
       nullptr,
       "save/A/C/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Item 1 is requested whenever the entry value contains a dot.
    auto arg = NewArg(1, c.entry.find('.') == std::string::npos ? 0 : 1);
    arg->relativeFolder = c.relativeFolder;
    KelvaneReceiveFileEntityExecutor executor;
    std::string reply = ReceiveHead() + Lines({"FileEntry-Number:" + c.entry, "Create-Folder:0"});
    for (const std::string& n : c.names) reply += n + "\r\n";
    reply += Lines({"File-Offset:0", "End-Of-File:1", "Transfer-Size:1000"}) + data +
             KelvaneSendFileEntityExecutor::MakeTrailer(Crc(data));
    ASSERT_EQ(Receive(reply, *arg, executor), RESULT_OK);
    EXPECT_EQ(testenv::ReadFile(root_ / c.file), data);
    EXPECT_EQ(arg->newEntry, 0);
    EXPECT_GE(arg->fileHandle, 0);
    EXPECT_EQ(arg->fileHandle, executor.GetFileHandleToWrite());
    ASSERT_TRUE(arg->filePath.has_value());
    EXPECT_EQ(fs::path(U8(*arg->filePath)), save_ / fs::path(c.file).lexically_relative("save"));
    EXPECT_TRUE(executor.IsEndOfFile());
    EXPECT_EQ(executor.GetBlockSize(), 1000);
  }
}

// A local write that fails ends the step with 0x2001; its log line keeps
// the system's error number, the last-error value stays that number, and
// the file keeps nothing of the block.
TEST_F(ReceiveTest, ALocalWriteErrorKeepsItsErrorNumber) {
  // A debug-level log in its own folder is made current, so the write failure's line can be read
  // back once the log is detached.
  const std::u16string folder = platform::Utf8ToUtf16(testenv::MakeDir("log").string());
  CkvLog log(folder);
  log.SetLevel(CkvLog::kDebug);
  CkvLog::SetCurrent(&log);
  const std::string data = Pattern(2000);
  auto first = NewArg(1, 0);
  KelvaneReceiveFileEntityExecutor executor;
  ASSERT_EQ(Receive(FileReply("1", {"File-Name:" + B64("w")}, data.substr(0, 1000), false), *first,
                    executor),
            RESULT_OK);
  // The next block goes to a descriptor that cannot be written.
  const int readOnly = open(U8(*first->filePath).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  // Mirrors what the engine passes for a later block: no new entry, the next offset, and the first
  // block's path, but with the read-only handle.
  CTessaroReceiveFileEntityArgument next(Keyed());
  next.newEntry = 0;
  next.entryNumber = 1;
  next.fileOffset = 1000;
  next.fileHandle = readOnly;
  next.filePath = first->filePath;
  EXPECT_EQ(Receive(FileReply("1", {}, data.substr(1000), true), next, executor),
            RESULT_LOCAL_FILE_ERROR);
  // The last-error value after the step must be ERROR_INVALID_HANDLE.
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
  close(readOnly);
  CkvLog::SetCurrent(nullptr);
  const std::string text = testenv::ReadFile(fs::path(U8(log.FilePath())));
  EXPECT_NE(text.find("Writing is failed or will be done asynchronously (error=6)."),
            std::string::npos)
      << text;
  // The file still holds only the first 1000 bytes.
  EXPECT_EQ(testenv::ReadFile(save_ / "w"), data.substr(0, 1000));
}

TEST_F(ReceiveTest, LaterBlocksContinueTheSameFile) {
  const std::string data = Pattern(3000);
  auto first = NewArg(1, 0);
  KelvaneReceiveFileEntityExecutor executor;
  ASSERT_EQ(Receive(FileReply("1", {"File-Name:" + B64("big")}, data.substr(0, 1000), false),
                    *first, executor),
            RESULT_OK);
  // The next block: the engine hands back handle and path; the reply's own
  // offset may differ, the data still goes to the requested offset.
  CTessaroReceiveFileEntityArgument next(Keyed());
  next.newEntry = 0;
  next.entryNumber = 1;
  next.fileOffset = 1000;
  next.fileHandle = first->fileHandle;
  next.filePath = first->filePath;
  first.reset();  // the first argument is gone; nothing may point into it
  ASSERT_EQ(Receive(FileReply("1", {}, data.substr(1000), true, 999), next, executor), RESULT_OK);
  // The executor reports the reply's offset, 999, while the data was written at the requested
  // offset, 1000.
  EXPECT_EQ(executor.GetReceivedOffset(), 999);
  EXPECT_EQ(testenv::ReadFile(save_ / "big"), data);
  EXPECT_EQ(U8(executor.GetFilePathToWrite()), (save_ / "big").string());
}

// Space padding in the trailer is optional, and only the first Transfer-CRC counts. A wrong or
// missing CRC is a network error, while a non-numeric CRC or one above 32 bits is a protocol
// error. The correct trailer is two lines (the one closing the block and the CRC line), so 98
// extra lines reach the 100-line limit and 99 exceed it. 2 × 40000 bytes passes 64 KiB.
TEST_F(ReceiveTest, BlockAndTrailerRules) {
  const std::string data = Pattern(300);
  const std::string good = KelvaneSendFileEntityExecutor::MakeTrailer(Crc(data));
  struct Case {
    const char* name;
    std::string block;
    std::string trailer;
    TransferResultCode expected;
  };
  const Case cases[] = {
      {"correct", data, good, RESULT_OK},
      {"empty block", "", KelvaneSendFileEntityExecutor::MakeTrailer(0), RESULT_OK},
      {"no padding", data, "\r\nTransfer-CRC:" + std::to_string(Crc(data)) + "\r\n", RESULT_OK},
      {"wrong crc", data, KelvaneSendFileEntityExecutor::MakeTrailer(Crc(data) ^ 1),
       RESULT_NETWORK_ERROR},
      {"no trailer", data, "\r\n", RESULT_NETWORK_ERROR},
      {"later wrong crc ignored", data, good + "Transfer-CRC:1\r\n", RESULT_OK},
      {"crc not a number", data, "\r\nTransfer-CRC:x\r\n", RESULT_PROTOCOL_ERROR},
      {"crc above 32 bits", data, "\r\nTransfer-CRC:4294967296\r\n", RESULT_PROTOCOL_ERROR},
      // The trailer's two lines and more, up to 100 lines and 64 KiB.
      {"100 trailer lines", data, good + Repeat(98, "x:y"), RESULT_OK},
      {"101 trailer lines", data, good + Repeat(99, "x:y"), RESULT_PROTOCOL_ERROR},
      {"trailer above 64 KiB", data, good + Repeat(2, std::string(40000, 'x')),
       RESULT_PROTOCOL_ERROR},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arg = NewArg(1, 0);
    KelvaneReceiveFileEntityExecutor executor;
    // Each case writes a new file name, because an existing file is refused with ALREADY_EXISTS.
    std::string name = "f" + std::to_string(n++);
    EXPECT_EQ(Receive(FileReply("1", {"File-Name:" + B64(name)}, c.block, true, 0, c.trailer), *arg,
                      executor),
              c.expected);
  }
}

// Damaged bytes against the server's true CRC give a network error but leave the created file
// recorded in the argument. Rerunning with that same argument at offset 0 must succeed and
// overwrite the damage rather than report the file as existing.
TEST_F(ReceiveTest, ARetryAfterABadCrcOverwritesTheBlock) {
  const std::string data = Pattern(500);
  std::string bad = data;
  bad[10] ^= 0x55;
  auto arg = NewArg(1, 0);
  KelvaneReceiveFileEntityExecutor executor;
  // The server's CRC is of the real data; the bytes arrived damaged.
  std::string reply = FileReply("1", {"File-Name:" + B64("r")}, bad, true, 0,
                                KelvaneSendFileEntityExecutor::MakeTrailer(Crc(data)));
  ASSERT_EQ(Receive(reply, *arg, executor), RESULT_NETWORK_ERROR);
  // The engine retries the same step with the same argument, which now holds
  // the file it created; the server names the file again at offset 0.
  ASSERT_EQ(Receive(FileReply("1", {"File-Name:" + B64("r")}, data), *arg, executor), RESULT_OK);
  EXPECT_EQ(testenv::ReadFile(save_ / "r"), data);
}

// An existing regular file and a dangling file link are both refused as already existing. A link
// to a folder used as the Folder-Name fails folder creation. No handle is left open, "old" keeps
// its content, and the link target stays empty.
TEST_F(ReceiveTest, ExistingFilesAndLinksAreNeverTouched) {
  testenv::WriteFile(save_ / "old", "keep");
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, save_ / "link");
  fs::create_symlink(outside / "target", save_ / "dangling");
  struct Case {
    const char* name;
    std::vector<std::string> names;
    TransferResultCode expected;
  };
  const Case cases[] = {
      {"existing file", {"File-Name:" + B64("old")}, RESULT_ALREADY_EXISTS},
      {"link as a file", {"File-Name:" + B64("dangling")}, RESULT_ALREADY_EXISTS},
      {"link as a folder",
       {"Folder-Name:" + B64("link"), "File-Relative-Path:" + B64("x")},
       RESULT_ENSURE_FOLDER_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arg = NewArg(1, 0);
    KelvaneReceiveFileEntityExecutor executor;
    std::string reply = ReceiveHead() + Lines({"FileEntry-Number:1", "Create-Folder:0"});
    for (const std::string& n : c.names) reply += n + "\r\n";
    reply += Lines({"File-Offset:0", "End-Of-File:1", "Transfer-Size:3"}) + "new" +
             KelvaneSendFileEntityExecutor::MakeTrailer(Crc("new"));
    EXPECT_EQ(Receive(reply, *arg, executor), c.expected);
    EXPECT_LT(arg->fileHandle, 0);
  }
  EXPECT_EQ(testenv::ReadFile(save_ / "old"), "keep");
  EXPECT_TRUE(fs::is_empty(outside));
}

// Each name that is absent, is "." or "..", steps upward, is absolute, has a drive, holds a
// separator in a File-Name, or is 300 characters long gives PATH_TOO_LONG with no handle.
// Afterwards the tree holds only the save folder.
TEST_F(ReceiveTest, HostileNamesAreRefusedAndNothingLeavesTheSaveFolder) {
  const std::vector<std::vector<std::string>> hostile = {
      {"File-Name:" + B64("../x")},
      {"File-Name:" + B64("/abs")},
      {"File-Name:" + B64("C:\\x")},
      {"File-Name:" + B64("a/b")},
      {"File-Name:" + B64("a\\b")},
      {"File-Name:" + B64("..")},
      {"File-Name:" + B64(".")},
      {"File-Name:" + B64("")},
      {"Folder-Name:" + B64(".."), "File-Relative-Path:" + B64("x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("../../x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("a/../../x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("..\\x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("//etc/x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("/../x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("C:x")},
      {"Folder-Name:" + B64("A"), "File-Relative-Path:" + B64("")},
      {"File-Name:" + B64(std::string(300, 'n'))},
  };
  for (const auto& names : hostile) {
    SCOPED_TRACE(names.back());
    auto arg = NewArg(1, 0);
    KelvaneReceiveFileEntityExecutor executor;
    std::string reply = ReceiveHead() + Lines({"FileEntry-Number:1", "Create-Folder:0"});
    for (const std::string& n : names) reply += n + "\r\n";
    reply += Lines({"File-Offset:0", "End-Of-File:1", "Transfer-Size:3"}) + "bad" +
             KelvaneSendFileEntityExecutor::MakeTrailer(Crc("bad"));
    EXPECT_EQ(Receive(reply, *arg, executor), RESULT_PATH_TOO_LONG);
    EXPECT_LT(arg->fileHandle, 0);
  }
  EXPECT_EQ(Tree(), std::set<std::string>{"save"});
}

// After the head must come either New-Transfer-Key or FileEntry-Number; a new key may precede an
// entry and is kept. Code 204 needs a key directly, and 214 is a network error. On a later block
// (offset 10) a name line is refused. End-Of-File must be 0 or 1, Transfer-Size below 2^31 and
// File-Offset below 2^63. A file entry without any name line is refused.
TEST_F(ReceiveTest, HeadAndLineRules) {
  struct Case {
    const char* name;
    std::string reply;
    int64_t offset;
    TransferResultCode expected;
    bool newKey;
  };
  const std::string nk = "New-Transfer-Key:" + kNewKey;
  const std::string tail = Lines(
      {"FileEntry-Number:1", "Create-Folder:1", "Folder-Name:" + B64("K"), "File-Relative-Path:"});
  const std::string head204 =
      Lines({"Version:1.0.0", "Method:ReceiveFileEntity", "IFResult-Code:204",
             "IFResult-Description:rotate", "Transfer-Available:10"});
  const Case cases[] = {
      {"available 0",
       Lines({"Version:1.0.0", "Method:ReceiveFileEntity", "IFResult-Code:1",
              "Transfer-Available:0"}),
       0, RESULT_PROTOCOL_ERROR, false},
      {"rotation", head204 + Lines({nk}), 0, RESULT_TRANSFER_KEY_ERROR, true},
      {"rotation without key", head204 + tail, 0, RESULT_PROTOCOL_ERROR, false},
      {"new key then entry", ReceiveHead() + Lines({nk}) + tail, 0, RESULT_OK, true},
      {"key of 43", ReceiveHead() + Lines({"New-Transfer-Key:" + kNewKey.substr(1)}), 0,
       RESULT_PROTOCOL_ERROR, false},
      {"neither line", ReceiveHead() + Lines({"Create-Folder:1"}), 0, RESULT_PROTOCOL_ERROR, false},
      {"nothing after the head", ReceiveHead(), 0, RESULT_RESPONSE_TOO_SHORT, false},
      {"wrong method", Lines({"Version:1.0.0", "Method:SendFileEntity"}), 0, RESULT_PROTOCOL_ERROR,
       false},
      {"io error", Lines({"Version:1.0.0", "Method:ReceiveFileEntity", "IFResult-Code:214"}), 0,
       RESULT_NETWORK_ERROR, false},
      {"name line on a later block",
       ReceiveHead() + Lines({"FileEntry-Number:1", "Create-Folder:0", "File-Name:" + B64("x")}),
       10, RESULT_PROTOCOL_ERROR, false},
      {"end of file 2",
       ReceiveHead() +
           Lines({"FileEntry-Number:1", "Create-Folder:0", "File-Offset:10", "End-Of-File:2"}),
       10, RESULT_PROTOCOL_ERROR, false},
      {"size above 31 bits",
       ReceiveHead() + Lines({"FileEntry-Number:1", "Create-Folder:0", "File-Offset:10",
                              "End-Of-File:0", "Transfer-Size:2147483648"}),
       10, RESULT_PROTOCOL_ERROR, false},
      {"offset above 63 bits",
       ReceiveHead() +
           Lines({"FileEntry-Number:1", "Create-Folder:0", "File-Offset:9223372036854775808"}),
       10, RESULT_PROTOCOL_ERROR, false},
      {"no names at all",
       ReceiveHead() + Lines({"FileEntry-Number:1", "Create-Folder:0", "End-Of-Folder:0"}), 0,
       RESULT_PROTOCOL_ERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto arg = NewArg(1, 0, c.offset);
    KelvaneReceiveFileEntityExecutor executor;
    EXPECT_EQ(Receive(c.reply, *arg, executor), c.expected);
    EXPECT_EQ(executor.GetNewTransferKey() != nullptr, c.newKey);
    // Transfer-Available is checked only on the two paths that parse the whole head: 65536 from
    // ReceiveHead, 10 from the 204 head.
    if (c.expected == RESULT_OK || c.expected == RESULT_TRANSFER_KEY_ERROR) {
      EXPECT_EQ(executor.GetTransferAvailable(), c.expected == RESULT_OK ? 65536u : 10u);
    }
  }
}

TEST_F(ReceiveTest, ReportsTheBlockBytesAsProgress) {
  const std::string data = Pattern(70000);
  CountingProgress progress;
  auto arg = NewArg(1, 0);
  arg->stateModifier = &progress;
  KelvaneReceiveFileEntityExecutor executor;
  ASSERT_EQ(Receive(FileReply("1", {"File-Name:" + B64("p")}, data), *arg, executor), RESULT_OK);
  // Progress counts the request's own length plus the 70000 block bytes, and nothing else of the
  // reply.
  const uint64_t request = net_.exchanges()[0].length;
  EXPECT_EQ(progress.total, request + data.size());
}

}  // namespace
