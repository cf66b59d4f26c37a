// Accelerated downloads and uploads through the real acceleration library
// against the test peer's transfer and acceleration roles, through the
// engine harness: trees both ways byte-identical, the library's limits as
// the peer sees them, cuts and resumes, the server's shutdown, a server
// that is not there.

#include <set>

#include "line_fixture.h"
#include "platform/text.h"

namespace linetest {
namespace {

constexpr const char16_t* kDelivery = u"DELIV-ACC";

class AccE2ETest : public LineTest {
 protected:
  void SetUp() override {
    source_ = testenv::MakeDir("source");
    store_ = testenv::MakeDir("store");
    base_ = testenv::MakeDir("base");
  }

  // A tree with nested and empty folders, a 0-byte file, names holding "#",
  // blanks and non-ASCII (and "?" when `question`), `many` small files and
  // three files of some MiB. Returns its byte count.
  static uint64_t MakeTree(const fs::path& dir, int many, bool question) {
    uint64_t total = 0;
    auto file = [&](const fs::path& p, size_t size, uint32_t seed) {
      WritePatternFile(p, size, seed);
      total += size;
    };
    file(dir / "a#1.txt", 1000, 1);
    file(dir / "a#2.txt", 1000, 2);
    file(dir / "with blank.txt", 333, 3);
    file(dir / fs::path(u8"日本語 ファイル.bin"), 4444, 4);
    file(dir / "sub dir" / "x#y z.txt", 777, 5);
    if (question) file(dir / "what?.txt", 55, 6);
    file(dir / "zero.txt", 0, 7);
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "sub dir" / "empty too");
    for (int i = 0; i < 3; ++i)
      file(dir / ("big" + std::to_string(i) + ".bin"), (2 << 20) + i, 10 + i);
    for (int i = 0; i < many; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04d.txt", i);
      file(dir / "many" / name, 100 + size_t(i % 37), 100 + uint32_t(i));
    }
    return total;
  }

  static uint64_t CountFiles(const fs::path& dir) {
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  std::unique_ptr<CTransportFileEntry> DownloadRow(const std::vector<nlohmann::json>& dataPaths,
                                                   const nlohmann::json& extra = {}) {
    std::string error;
    auto row = engine_harness::MakeDownloadRow(
        DownloadReply("M", 0, dataPaths, extra.is_null() ? nlohmann::json::object() : extra),
        W(base_), &error);
    EXPECT_NE(row, nullptr) << error;
    return row;
  }

  std::unique_ptr<CTransportFileEntry> UploadRow(const std::vector<nlohmann::json>& files,
                                                 const nlohmann::json& extra = {}) {
    std::vector<std::pair<std::u16string, char16_t>> paths;
    for (const auto& f : files) {
      paths.push_back(
          {Wide(f["path"].get<std::string>()), f["type"].get<std::string>() == "d" ? u'd' : u'f'});
    }
    EXPECT_TRUE(engine_harness::RegisterUploads(kDelivery, paths));
    std::string error;
    auto row = engine_harness::MakeUploadRow(
        UploadReply(files, extra.is_null() ? nlohmann::json::object() : extra), kDelivery, &error);
    EXPECT_NE(row, nullptr) << error;
    return row;
  }

  // The acceleration role's logged requests of a command.
  std::vector<nlohmann::json> AccRequests(const std::string& command) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : peer_harness::ReadLog(log_)) {
      if (e.value("role", "") == "acceleration" && e.contains("note") && e["note"].is_object() &&
          e["note"].value("command", "") == command) {
        out.push_back(e);
      }
    }
    return out;
  }

  fs::path source_;
  fs::path store_;
  fs::path base_;
};

TEST_F(AccE2ETest, ATreeArrivesByteIdenticalThroughTheLibrary) {
  const uint64_t size = MakeTree(source_ / "tree", 1000, true);
  WritePatternFile(source_ / "one.bin", 70000, 99);
  StartAcceleratedPeer({{"downloadDir", source_.string()}});
  auto row =
      DownloadRow({{{"path", "tree"}, {"fileCount", CountFiles(source_ / "tree")}, {"size", size}},
                   {{"path", "one.bin"}, {"fileCount", 1}, {"size", 70000}}});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, base_ / "M"), "");
  EXPECT_EQ(out.doneBytes, size + 70000);
  EXPECT_EQ(out.warning, u"");
  // Nothing went over the line protocol's data method; the finds were tied
  // to the session.
  EXPECT_TRUE(Requests("ReceiveFileEntity").empty());
  EXPECT_FALSE(AccRequests("OPEN").empty());
  for (const auto& r : AccRequests("OPEN")) {
    EXPECT_FALSE(r["note"].contains("error")) << r.dump();
  }
}

TEST_F(AccE2ETest, ATreeIsStoredByteIdenticalThroughTheLibrary) {
  const uint64_t size = MakeTree(source_ / "tree", 1000, false);
  WritePatternFile(source_ / "one.bin", 70000, 99);
  StartAcceleratedPeer({{"uploadDir", store_.string()}});
  auto row = UploadRow({File(source_ / "tree", "d", size, uint32_t(CountFiles(source_ / "tree"))),
                        File(source_ / "one.bin", "f", 70000)});
  ASSERT_NE(row, nullptr);
  const Outcome out = RunRow(*row);
  EXPECT_EQ(out.status, COMPLETED) << Narrow(out.error);
  EXPECT_EQ(engine_harness::CompareTrees(source_, store_), "");
  EXPECT_EQ(out.doneBytes, size + 70000);
  EXPECT_EQ(out.warning, u"");
  EXPECT_TRUE(Requests("SendFileEntity").empty());
  EXPECT_EQ(Requests("Send").size(), 1u);
}

}  // namespace
}  // namespace linetest
