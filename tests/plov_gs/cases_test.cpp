// Gather, scatter and find cases against the test peer: accepted and
// refused children, argument checks, ending children, abandoned children,
// skipping through a find, long and unsafe names, resuming a find.

#include <set>

#include "plov_gs/peer_fixture.h"

namespace plovgs {
namespace {

std::vector<json> ChildEnds(const std::vector<json>& log) {
  std::vector<json> out;
  for (const auto& entry : log)
    for (const auto& e : entry.value("note", json::object()).value("childEnds", json::array()))
      out.push_back(e);
  return out;
}

TEST_F(PeerFixture, RefusedChildrenAreLeftOutOfThePackedArray) {
  StartPeer();
  // The server refuses a name that would leave its folder.
  std::vector<std::u16string> urls = {Url("up/a/../../outside.txt"), Url("up/b.txt"),
                                      Url("up/c.txt")};
  std::vector<HANDLE> children;
  uint32_t accepted = 9;
  HANDLE gather = OpenGather(urls, &children, &accepted);
  ASSERT_NE(gather, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_EQ(accepted, 2u);
  EXPECT_NE(children[0], nullptr);
  EXPECT_NE(children[1], nullptr);
  EXPECT_EQ(children[2], nullptr);
  WriteAndConfirm(gather, children, accepted, {"bee", "sea"});
  EXPECT_TRUE(CloseHandle(gather));
  EXPECT_EQ(testenv::ReadFile(root_ / "up/b.txt"), "bee");
  EXPECT_EQ(testenv::ReadFile(root_ / "up/c.txt"), "sea");
  EXPECT_FALSE(fs::exists(root_.parent_path() / "outside.txt"));
}

TEST_F(PeerFixture, NoChildAcceptedFailsWithFileNotFound) {
  StartPeer();
  std::vector<HANDLE> children;
  uint32_t accepted = 9;
  HANDLE gather = OpenGather({Url("up/../../x"), Url("../y")}, &children, &accepted);
  EXPECT_EQ(gather, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(accepted, 0u);

  std::vector<const char16_t*> list = {u"", nullptr};
  std::u16string missing = Url("down/none.bin");
  list[0] = missing.c_str();
  HANDLE child = nullptr;
  HANDLE scatter =
      PLOVCreateFilesScatter(1, list.data(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr, &accepted, &child, nullptr);
  EXPECT_EQ(scatter, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(PeerFixture, OpenArgumentsAreChecked) {
  StartPeer();
  std::u16string url = Url("up/x.txt");
  const char16_t* urls[] = {url.c_str()};
  struct Case {
    bool gather;
    uint32_t access;
    uint32_t flags;
  };
  const Case cases[] = {
      {true, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN},
      {true, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_SEQUENTIAL_SCAN},
      {true, GENERIC_WRITE, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_RANDOM_ACCESS},
      {true, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL},
      {false, GENERIC_WRITE, FILE_FLAG_SEQUENTIAL_SCAN},
      {false, GENERIC_READ, FILE_FLAG_RANDOM_ACCESS},
  };
  for (const auto& c : cases) {
    HANDLE child = nullptr;
    uint32_t accepted = 0;
    auto open = c.gather ? PLOVCreateFilesGather : PLOVCreateFilesScatter;
    HANDLE h = open(1, urls, c.access, 0, nullptr, CREATE_ALWAYS, c.flags, nullptr, &accepted,
                    &child, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.gather << " " << c.access << " " << c.flags;
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  }
  // Nothing reached the server.
  EXPECT_TRUE(Log().empty());
}

TEST_F(PeerFixture, ChildrenEndInOrderAndAnAbandonedOneIsMarkedInTheStream) {
  StartPeer();
  std::vector<HANDLE> children;
  uint32_t accepted = 0;
  HANDLE gather =
      OpenGather({Url("up/one.txt"), Url("up/two.txt"), Url("up/three.txt")}, &children, &accepted);
  ASSERT_NE(gather, INVALID_HANDLE_VALUE);
  ASSERT_EQ(accepted, 3u);
  uint32_t written = 0;
  // An empty write puts nothing into the stream (a header of length 0
  // would end the child).
  ASSERT_TRUE(PLOVWriteFilesGather(gather, children[0], "", 0, &written, nullptr));
  ASSERT_TRUE(PLOVWriteFilesGather(gather, children[0], "fir", 3, &written, nullptr));
  ASSERT_TRUE(PLOVWriteFilesGather(gather, children[0], "", 0, &written, nullptr));
  ASSERT_TRUE(PLOVWriteFilesGather(gather, children[0], "st", 2, &written, nullptr));
  // Ending a child that is not the current one is refused.
  HANDLE other = children[1];
  EXPECT_FALSE(PLOVEndFilesGather(gather, &other, FALSE));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  // Skipping a child is refused; writing the next one ends the first.
  EXPECT_FALSE(PLOVWriteFilesGather(gather, children[2], "x", 1, &written, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  ASSERT_TRUE(PLOVWriteFilesGather(gather, children[1], "sec", 3, &written, nullptr));
  uint32_t status = 0;
  ASSERT_TRUE(PLOVQueryGatherStatus(gather, children[0], &status));
  EXPECT_TRUE(status == 128 || status == 256) << status;
  // The first child takes no more data once ended: it is no longer next.
  EXPECT_FALSE(PLOVWriteFilesGather(gather, children[0], "y", 1, &written, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_BAD_ARGUMENTS);
  // The second is abandoned half-written; the third completes.
  HANDLE child = children[1];
  ASSERT_TRUE(PLOVEndFilesGather(gather, &child, TRUE));
  ASSERT_EQ(child, children[2]);
  ASSERT_TRUE(PLOVWriteFilesGather(gather, children[2], "third", 5, &written, nullptr));
  ASSERT_TRUE(PLOVEndFilesGather(gather, &child, FALSE));
  EXPECT_EQ(child, nullptr);
  // The last child stays current once ended, and takes no more data.
  EXPECT_FALSE(PLOVWriteFilesGather(gather, children[2], "z", 1, &written, nullptr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_STATE);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (HANDLE c : children) {
    while (PLOVQueryGatherStatus(gather, c, &status) && status != 256 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    EXPECT_EQ(status, 256u);
  }
  // An unknown child: FALSE, and the last error stays as it was.
  int stranger = 0;
  platform::SetLastError(4242);
  EXPECT_FALSE(PLOVQueryGatherStatus(gather, &stranger, &status));
  EXPECT_EQ(platform::GetLastError(), 4242u);
  ASSERT_TRUE(CloseHandle(gather));

  EXPECT_EQ(testenv::ReadFile(root_ / "up/one.txt"), "first");
  EXPECT_EQ(testenv::ReadFile(root_ / "up/three.txt"), "third");
  EXPECT_FALSE(fs::exists(root_ / "up/two.txt"));  // the server drops what was abandoned
  auto ends = ChildEnds(Log());
  ASSERT_EQ(ends.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ends[i]["child"], i);
    EXPECT_EQ(ends[i]["abandoned"], i == 1);
  }
}

// A WRITE reply cut after its record: the record says the server took the
// block, so the children that end in it complete, the gather ends, and the
// completed bytes match the started ones.
TEST_F(PeerFixture, AWriteReplyCutAfterItsRecordStillCompletesTheChildren) {
  StartPeer({{"faults", json::array({{{"command", "WRITE"},
                                      {"kind", "cutAfterRecord"},
                                      {"from", 1},
                                      {"times", 100000}}})}});
  std::vector<HANDLE> children;
  uint32_t accepted = 0;
  HANDLE gather =
      OpenGather({Url("up/c1.bin"), Url("up/c2.txt"), Url("up/c3.bin")}, &children, &accepted);
  ASSERT_NE(gather, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_EQ(accepted, 3u);
  const std::vector<std::string> contents = {std::string(300000, 'a'), "two",
                                             std::string(70000, 'c')};
  for (uint32_t i = 0; i < accepted; ++i) {
    uint32_t written = 0;
    ASSERT_TRUE(PLOVWriteFilesGather(gather, children[i], contents[i].data(),
                                     uint32_t(contents[i].size()), &written, nullptr));
    HANDLE child = children[i];
    ASSERT_TRUE(PLOVEndFilesGather(gather, &child, FALSE));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (HANDLE c : children) {
    uint32_t status = 0;
    while (PLOVQueryGatherStatus(gather, c, &status) && status != 256 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    EXPECT_EQ(status, 256u);
  }
  // The block that ends a child is counted as completed just after the
  // child reports its end.
  uint64_t started = 0, completed = 0;
  uint32_t width = 8;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
    ASSERT_TRUE(PLOVQueryStatistics(gather, PLOVStatisticsWriteBytesStarted, &started, &width));
    ASSERT_TRUE(PLOVQueryStatistics(gather, PLOVStatisticsWriteBytesCompleted, &completed, &width));
  } while (completed != started && std::chrono::steady_clock::now() < deadline);
  EXPECT_GT(completed, 370003u);
  EXPECT_EQ(completed, started);
  ASSERT_TRUE(CloseHandle(gather)) << platform::GetLastError();
  EXPECT_EQ(testenv::ReadFile(root_ / "up/c1.bin"), contents[0]);
  EXPECT_EQ(testenv::ReadFile(root_ / "up/c2.txt"), contents[1]);
  EXPECT_EQ(testenv::ReadFile(root_ / "up/c3.bin"), contents[2]);
}

// Text messages still queued when the handle is closed (a folder to create)
// go out before the close succeeds, even when replies to earlier MSG
// requests are cut; when they cannot go out, the close gives up after the
// handle time-out as a timed-out handle.
TEST_F(PeerFixture, QueuedTextMessagesGoOutBeforeTheCloseSucceeds) {
  // The handle time-out from the close on: far above what offering a
  // message again needs where the close succeeds, and what ends the close
  // where no message is ever answered. Until the close the handle has one
  // that only a hang reaches, so that a busy machine's slow open and write
  // cannot time it out first.
  struct Case {
    const char* what;
    int cutReplies;
    bool closes;
    uint32_t timeout;  // ms
  };
  const Case cases[] = {{"two MSG replies cut", 2, true, 60000},
                        {"every MSG reply cut", 100000, false, 3000}};
  const uint32_t farAbove = 60000;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionHandleTimeout, &farAbove, sizeof farAbove));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartPeer({{"faults", json::array({{{"command", "MSG"},
                                        {"kind", "cutAfterRecord"},
                                        {"from", 1},
                                        {"times", c.cutReplies}}})}});
    // The library counts its time-out from the handle's last change, which
    // comes after this moment: a close that fails with the time-out ends
    // no sooner than the time-out after it, however slow the steps between.
    const auto before = std::chrono::steady_clock::now();
    std::vector<HANDLE> children;
    uint32_t accepted = 0;
    HANDLE gather = OpenGather({Url("up/m.txt")}, &children, &accepted);
    ASSERT_NE(gather, INVALID_HANDLE_VALUE) << platform::GetLastError();
    uint32_t written = 0;
    ASSERT_TRUE(PLOVWriteFilesGather(gather, children[0], "m", 1, &written, nullptr));
    HANDLE child = children[0];
    ASSERT_TRUE(PLOVEndFilesGather(gather, &child, FALSE));
    const std::u16string texts[] = {u"CREATE_FOLDER\tempty/a", u"CREATE_FOLDER\tempty/b",
                                    u"CREATE_FOLDER\tempty/c"};
    for (const std::u16string& t : texts)
      ASSERT_TRUE(PLOVSendMessage(gather, nullptr, t.c_str(), uint32_t(t.size()), 0, FALSE));
    ASSERT_TRUE(PLOVSetOption(gather, PLOVOptionHandleTimeout, &c.timeout, sizeof c.timeout))
        << platform::GetLastError();
    const BOOL closed = PLOVCloseHandle(gather);
    const uint32_t error = platform::GetLastError();
    const auto took = std::chrono::steady_clock::now() - before;
    std::set<std::string> arrived;
    for (const json& e : Log()) {
      if (e.contains("note") && e["note"].value("command", "") == "MSG" && e["status"] == 200)
        for (const json& t : e["note"].value("texts", json::array()))
          arrived.insert(t.get<std::string>());
    }
    if (c.closes) {
      EXPECT_TRUE(closed) << error;
      EXPECT_EQ(arrived, (std::set<std::string>{"CREATE_FOLDER\tempty/a", "CREATE_FOLDER\tempty/b",
                                                "CREATE_FOLDER\tempty/c"}));
    } else {
      EXPECT_FALSE(closed);
      EXPECT_EQ(error, platform::ERROR_INTERNET_TIMEOUT);
      EXPECT_GE(took, std::chrono::milliseconds(c.timeout));
      EXPECT_LT(took, 20 * std::chrono::milliseconds(c.timeout)) << "a hang";
      EXPECT_TRUE(PLOVShutdownHandle(gather, 0, nullptr, 0));
    }
    peer_.Stop();
  }
}

TEST_F(PeerFixture, ScatterReadsEachChildInTheServersOrder) {
  std::vector<std::string> data = {std::string(300000, 'a'), "", std::string(70000, 'c')};
  fs::create_directories(root_ / "down");
  testenv::WriteFile(root_ / "down/a.bin", data[0]);
  testenv::WriteFile(root_ / "down/b.bin", data[1]);
  testenv::WriteFile(root_ / "down/c.bin", data[2]);
  StartPeer();
  std::vector<std::u16string> urls = {Url("down/a.bin"), Url("down/missing.bin"), Url("down/b.bin"),
                                      Url("down/c.bin")};
  std::vector<const char16_t*> list;
  for (const auto& u : urls) list.push_back(u.c_str());
  std::vector<HANDLE> children(urls.size());
  uint32_t accepted = 0;
  HANDLE scatter = PLOVCreateFilesScatter(uint32_t(list.size()), list.data(), GENERIC_READ, 0,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                          nullptr, &accepted, children.data(), nullptr);
  ASSERT_NE(scatter, INVALID_HANDLE_VALUE) << platform::GetLastError();
  ASSERT_EQ(accepted, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t size = 0;
    ASSERT_TRUE(PLOVGetFileSizeScatterEx(scatter, children[i], &size));
    EXPECT_EQ(size, data[i].size());
    uint32_t high = 7;
    EXPECT_EQ(PLOVGetFileSizeScatter(scatter, children[i], &high), uint32_t(data[i].size()));
    EXPECT_EQ(high, 0u);
  }
  // Reading the last child first gives nothing while the first is due; once
  // its end has arrived, the last child reports 128 before it is read.
  char buffer[65536];
  uint32_t read = 0, ended = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (PLOVQueryScatterStatus(scatter, children[2], &ended) && ended != 128 &&
         std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(PLOVReadFilesScatter(scatter, children[2], buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);
  }
  EXPECT_EQ(ended, 128u);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint32_t i = 0; i < 3; ++i) {
    std::string got;
    uint32_t status = 0;
    while ((got.size() < data[i].size() ||
            (PLOVQueryScatterStatus(scatter, children[i], &status) && status != 256)) &&
           std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(
          PLOVReadFilesScatter(scatter, children[i], buffer, sizeof buffer, &read, nullptr));
      got.append(buffer, read);
    }
    EXPECT_EQ(got, data[i]) << i;
    EXPECT_EQ(status, 256u) << i;
  }
  EXPECT_TRUE(CloseHandle(scatter));
}

TEST_F(PeerFixture, FindNextSkipsTheUnreadRestAndEndsWithNoMoreFiles) {
  fs::create_directories(root_ / "set");
  std::string big(5 * 1024 * 1024 + 3, 'b');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = char(i);
  testenv::WriteFile(root_ / "set/1-big.bin", big);
  testenv::WriteFile(root_ / "set/2-small.txt", "small");
  StartPeer();
  PLOVFindData record{};
  HANDLE find = PLOVFindFirstFileScatter(Url("set").c_str(), &record, nullptr);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
  EXPECT_EQ(std::u16string(record.cFileName), u"set");
  EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(std::u16string(record.cFileName), u"set/1-big.bin");
  EXPECT_EQ(record.nFileSizeLow, big.size());
  // Half of the big file is read, then the find moves on.
  HANDLE child = PLOVCreateFindFileScatter(find);
  ASSERT_NE(child, INVALID_HANDLE_VALUE);
  std::string half;
  char buffer[65536];
  while (half.size() < big.size() / 2) {
    uint32_t read = 0;
    ASSERT_TRUE(PLOVReadFilesScatter(find, child, buffer, sizeof buffer, &read, nullptr));
    half.append(buffer, read);
  }
  EXPECT_EQ(half, big.substr(0, half.size()));
  ASSERT_TRUE(PLOVFindNextFileScatter(find, &record)) << platform::GetLastError();
  EXPECT_EQ(std::u16string(record.cFileName), u"set/2-small.txt");
  std::string small;
  ASSERT_TRUE(ReadFound(find, 5, &small));
  EXPECT_EQ(small, "small");
  // A find handle has no child list for the size functions.
  uint64_t size = 0;
  EXPECT_FALSE(PLOVGetFileSizeScatterEx(find, PLOVCreateFindFileScatter(find), &size));
  EXPECT_FALSE(PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_FALSE(PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(find));

  EXPECT_EQ(PLOVFindFirstFileScatter(Url("nothing-here").c_str(), &record, nullptr),
            INVALID_HANDLE_VALUE);
}

// A found name is handed out whole or not at all: one longer than 259
// units, or holding a NUL, is passed over with its data like an unsafe one,
// so that a cut name can never name another item's file.
TEST_F(PeerFixture, LongNulAndUnsafeNamesArePassedOverNeverCut) {
  fs::create_directories(root_ / "n");
  // 100 + 100 + 80 units: the relative name runs past 259.
  std::string a(100, 'a'), b(100, 'b'), c(80, 'c');
  fs::create_directories(root_ / "n" / a / b);
  testenv::WriteFile(root_ / "n" / a / b / c, "deep");
  // A name that holds a "\" part "..": safe on the server, unsafe to save.
  testenv::WriteFile(root_ / "n" / "..\\evil", "evil");
  // Renamed in the stream: one with a NUL (cut, it would be "n/k"), one
  // of 300 units whose first 259 units name the file beside it, and one
  // whose NUL only ends it (kept whole).
  testenv::WriteFile(root_ / "n" / "k.txt", "kept");
  testenv::WriteFile(root_ / "n" / "nul.txt", "nul");
  testenv::WriteFile(root_ / "n" / "t.txt", "ended");
  testenv::WriteFile(root_ / "n" / "x.txt", "long");
  testenv::WriteFile(root_ / "n" / "z.txt", "zed");
  const std::string longName = "n/" + std::string(257, 'y') + std::string(41, 'q');
  StartPeer({{"findRenames",
              {{"n/nul.txt", std::string("n/k\0.txt", 9)},
               {"n/t.txt", std::string("n/t.txt\0", 8)},
               {"n/x.txt", longName}}}});
  PLOVFindData record{};
  std::memset(&record, 0x5A, sizeof record);
  HANDLE find = PLOVFindFirstFileScatter(Url("n").c_str(), &record, nullptr);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::u16string> names;
  std::map<std::u16string, std::string> contents;
  do {
    names.emplace_back(record.cFileName);
    EXPECT_LT(std::char_traits<char16_t>::length(record.cFileName), size_t(PLOV_MAX_PATH));
    if (record.dwFileAttributes != FILE_ATTRIBUTE_DIRECTORY) {
      std::string data;
      ASSERT_TRUE(ReadFound(find, record.nFileSizeLow, &data));
      contents[record.cFileName] = data;
    }
  } while (PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(find));
  std::vector<std::u16string> expected = {u"n",
                                          platform::Utf8ToUtf16("n/" + a),
                                          platform::Utf8ToUtf16("n/" + a + "/" + b),
                                          u"n/k.txt",
                                          u"n/t.txt",
                                          u"n/z.txt"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(contents[u"n/k.txt"], "kept");
  EXPECT_EQ(contents[u"n/t.txt"], "ended");
  EXPECT_EQ(contents[u"n/z.txt"], "zed");
}

// What the calling thread's last find passed over, name by name.
std::vector<std::u16string> PassedOver() {
  uint32_t length = 0;
  if (PLOVQueryShutdownState(nullptr, PLOVFindNamesPassedOver, nullptr, &length)) {
    EXPECT_EQ(length, 0u);
    return {};
  }
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  std::u16string all(length, u'\0');
  EXPECT_TRUE(PLOVQueryShutdownState(nullptr, PLOVFindNamesPassedOver, all.data(), &length));
  std::vector<std::u16string> names;
  for (size_t at = 0; at < all.size() && all[at] != u'\0';) {
    names.emplace_back(all.c_str() + at);
    at += names.back().size() + 1;
  }
  return names;
}

// One rule for every found name: one leading separator is dropped, and a
// name that is absolute or holds a drive or ".." part is never handed out;
// the calling thread learns each name passed over, until its next find.
TEST_F(PeerFixture, FoundNamesFollowOneRuleAndThosePassedOverAreTold) {
  struct Case {
    std::string sent;
    const char16_t* handed;  // null: passed over
  } const cases[] = {
      {"/h/abs.txt", u"h/abs.txt"}, {"\\h\\back.txt", u"h\\back.txt"},
      {"h/../x", nullptr},          {"h/..\\x", nullptr},
      {"h/a/../../x", nullptr},     {"\\\\server\\share\\x", nullptr},
      {"//root/x", nullptr},        {"C:\\x", nullptr},
      {"h/evil/C:\\x", nullptr},    {std::string("h/n\0ul.txt", 10), nullptr},
  };
  json renames = json::object();
  std::vector<std::u16string> handed = {u"h"};
  std::vector<std::u16string> passedOver;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string listed = "h/f" + std::to_string(i) + ".txt";
    testenv::WriteFile(root_ / listed, "file " + std::to_string(i));
    renames[listed] = cases[i].sent;
    if (cases[i].handed) {
      handed.emplace_back(cases[i].handed);
    } else {
      std::u16string told = platform::Utf8ToUtf16(cases[i].sent);
      std::replace(told.begin(), told.end(), u'\0', u'\uFFFD');
      passedOver.push_back(told);
    }
  }
  StartPeer({{"findRenames", renames}});
  PLOVFindData record{};
  HANDLE find = PLOVFindFirstFileScatter(Url("h").c_str(), &record, nullptr);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
  std::vector<std::u16string> names;
  do {
    names.emplace_back(record.cFileName);
  } while (PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_EQ(names, handed);
  EXPECT_EQ(PassedOver(), passedOver);
  EXPECT_TRUE(CloseHandle(find));
  // The next find starts with nothing passed over.
  fs::create_directories(root_ / "clean");
  testenv::WriteFile(root_ / "clean" / "a.txt", "a");
  find = PLOVFindFirstFileScatter(Url("clean").c_str(), &record, nullptr);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(PassedOver().empty());
  EXPECT_TRUE(CloseHandle(find));
}

TEST_F(PeerFixture, FindResumesAtTheNamedFileAndOffset) {
  fs::create_directories(root_ / "r");
  testenv::WriteFile(root_ / "r/a.txt", "alpha");
  testenv::WriteFile(root_ / "r/b.txt", "0123456789");
  testenv::WriteFile(root_ / "r/c.txt", "gamma");
  StartPeer();
  uint64_t offset = 4;
  ASSERT_TRUE(PLOVSetOption(nullptr, PLOVOptionOpenNumber, &offset, sizeof offset));
  std::u16string resume = u"r/b.txt";
  ASSERT_TRUE(
      PLOVSetOption(nullptr, PLOVOptionOpenNumberText, resume.c_str(), uint32_t(resume.size())));
  PLOVFindData record{};
  HANDLE find = PLOVFindFirstFileScatter(Url("r").c_str(), &record, nullptr);
  ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
  EXPECT_EQ(std::u16string(record.cFileName), u"r/b.txt");
  EXPECT_EQ(record.nFileSizeLow, 10u);
  HANDLE child = PLOVCreateFindFileScatter(find);
  std::string rest;
  char buffer[64];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rest.size() < 6 && std::chrono::steady_clock::now() < deadline) {
    uint32_t read = 0;
    ASSERT_TRUE(PLOVReadFilesScatter(find, child, buffer, sizeof buffer, &read, nullptr));
    rest.append(buffer, read);
  }
  EXPECT_EQ(rest, "456789");
  ASSERT_TRUE(PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(std::u16string(record.cFileName), u"r/c.txt");
  EXPECT_TRUE(CloseHandle(find));
}

}  // namespace
}  // namespace plovgs

namespace plovgs {
namespace {

TEST_F(PeerFixture, NextSetsMoveOverTheSameHandleAndSession) {
  fs::create_directories(root_ / "e1");
  fs::create_directories(root_ / "e2");
  testenv::WriteFile(root_ / "e1/one.txt", "first entry");
  testenv::WriteFile(root_ / "e2/two.txt", "second entry");
  StartPeer();
  std::vector<HANDLE> children;
  uint32_t accepted = 0;
  HANDLE gather = OpenGather({Url("up/s1/a.txt"), Url("up/s1/b.txt")}, &children, &accepted);
  ASSERT_NE(gather, INVALID_HANDLE_VALUE);
  WriteAndConfirm(gather, children, accepted, {"a1", "b1"});
  std::u16string next = Url("up/s2/c.txt");
  const char16_t* urls[] = {next.c_str()};
  HANDLE child = nullptr;
  ASSERT_TRUE(PLOVCreateNextFilesGather(gather, 1, urls, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr, &accepted, &child,
                                        nullptr))
      << platform::GetLastError();
  ASSERT_EQ(accepted, 1u);
  WriteAndConfirm(gather, {child}, 1, {"c2"});
  EXPECT_TRUE(CloseHandle(gather));
  EXPECT_EQ(testenv::ReadFile(root_ / "up/s1/a.txt"), "a1");
  EXPECT_EQ(testenv::ReadFile(root_ / "up/s1/b.txt"), "b1");
  EXPECT_EQ(testenv::ReadFile(root_ / "up/s2/c.txt"), "c2");

  PLOVFindData record{};
  HANDLE find = PLOVFindFirstFileScatter(Url("e1").c_str(), &record, nullptr);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(PLOVFindNextFileScatter(find, &record));
  std::string data;
  ASSERT_TRUE(ReadFound(find, record.nFileSizeLow, &data));
  EXPECT_EQ(data, "first entry");
  ASSERT_TRUE(PLOVFindNextFirstFileScatter(find, Url("e2").c_str(), &record, nullptr))
      << platform::GetLastError();
  EXPECT_EQ(std::u16string(record.cFileName), u"e2");
  ASSERT_TRUE(PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(std::u16string(record.cFileName), u"e2/two.txt");
  ASSERT_TRUE(ReadFound(find, record.nFileSizeLow, &data));
  EXPECT_EQ(data, "second entry");
  EXPECT_FALSE(PLOVFindNextFileScatter(find, &record));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(find));
  // Each next set was opened on its session's descriptor.
  std::vector<int> reused;
  for (const auto& entry : Log())
    if (entry.value("note", json::object()).value("command", "") == "OPEN" &&
        entry["note"].value("descriptor", 0) > 0)
      reused.push_back(entry["note"].value("descriptor", 0));
  EXPECT_EQ(reused.size(), 2u);
}

// A gather that follows a single file on its handle opens only once the
// file's last, partly filled block has reached the server: a block that
// came after the gather's open would be read as part of the gather.
TEST_F(PeerFixture, AGatherAfterASingleFileOpensOnceTheFilesBlocksArrived) {
  StartPeer();
  HANDLE handle = PLOVCreateFile(Url("up/single.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                 CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << platform::GetLastError();
  const std::string single(31, 's');
  uint32_t written = 0;
  ASSERT_TRUE(PLOVWriteFile(handle, single.data(), uint32_t(single.size()), &written, nullptr));
  ASSERT_EQ(written, single.size());
  std::u16string next = Url("up/set/a.txt");
  const char16_t* urls[] = {next.c_str()};
  HANDLE child = nullptr;
  uint32_t accepted = 0;
  ASSERT_TRUE(PLOVCreateNextFilesGather(handle, 1, urls, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr, &accepted, &child,
                                        nullptr))
      << platform::GetLastError();
  ASSERT_EQ(accepted, 1u);
  WriteAndConfirm(handle, {child}, 1, {"a"});
  EXPECT_TRUE(CloseHandle(handle));
  EXPECT_EQ(testenv::ReadFile(root_ / "up/single.txt"), single);
  EXPECT_EQ(testenv::ReadFile(root_ / "up/set/a.txt"), "a");
  for (const auto& entry : Log()) {
    const json note = entry.value("note", json::object());
    EXPECT_FALSE(note.contains("error")) << entry.value("path", "") << ": " << note.dump();
  }
}

// A server that shuts the session down before a find has its first header
// fails the find call, which has no handle left to ask: the calling
// thread's record tells the server's code and text, whether the find opened
// a new session or went on over the previous one.
TEST_F(PeerFixture, AFindTheServerShutsDownLeavesItsReasonWithTheThread) {
  fs::create_directories(root_ / "e1");
  fs::create_directories(root_ / "e2");
  testenv::WriteFile(root_ / "e1/one.txt", "first entry");
  testenv::WriteFile(root_ / "e2/two.txt", "second entry");
  struct Case {
    const char* name;
    int afterBlocks;  // data blocks served before the shutdown
    bool next;        // the shut-down find is the second one over the handle
  };
  for (const Case& k : {Case{"first find", 0, false}, Case{"next find", 1, true}}) {
    SCOPED_TRACE(k.name);
    StartPeer({{"shutdown", {{"afterBlocks", k.afterBlocks}, {"code", 999}, {"text", "no more"}}}});
    PLOVFindData record{};
    HANDLE find = INVALID_HANDLE_VALUE;
    if (k.next) {
      find = PLOVFindFirstFileScatter(Url("e1").c_str(), &record, nullptr);
      ASSERT_NE(find, INVALID_HANDLE_VALUE) << platform::GetLastError();
      ASSERT_TRUE(PLOVFindNextFileScatter(find, &record));
      std::string data;
      ASSERT_TRUE(ReadFound(find, record.nFileSizeLow, &data));
      EXPECT_FALSE(PLOVFindNextFirstFileScatter(find, Url("e2").c_str(), &record, nullptr));
    } else {
      EXPECT_EQ(PLOVFindFirstFileScatter(Url("e2").c_str(), &record, nullptr),
                INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_HANDLE);
    uint8_t flag = 0;
    uint32_t length = 4;
    ASSERT_TRUE(PLOVQueryShutdownState(nullptr, PLOVShutdownByRemote, &flag, &length));
    EXPECT_EQ(flag, 1);
    uint32_t code = 0;
    length = 4;
    ASSERT_TRUE(PLOVQueryShutdownState(nullptr, PLOVShutdownCodeByRemote, &code, &length));
    EXPECT_EQ(code, 999u);
    char16_t text[16] = {};
    length = 16;
    ASSERT_TRUE(PLOVQueryShutdownState(nullptr, PLOVShutdownTextByRemote, text, &length));
    EXPECT_EQ(std::u16string(text), u"no more");
    // The failed find released the handle.
    if (k.next) {
      EXPECT_FALSE(CloseHandle(find));
    }
    peer_.Stop();
  }
}

}  // namespace
}  // namespace plovgs
