#pragma once
// The fixture of the accelerated transfers through the real acceleration
// library against the test peer's transfer and acceleration roles: source,
// store and download folders, rows of the engine harness, readers of the
// acceleration role's request log and of the library's own log, and a check
// that the library's threads are gone when a case ends.

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_fixture.h"
#include "platform/userdirs.h"

namespace linetest {

constexpr const char16_t* kDelivery = u"DELIV-ACC";

class AccE2ETest : public LineTest {
 protected:
  void SetUp() override {
    if (threadsBefore_ < 0) {
      // ThreadSanitizer's runtime starts a thread of its own with the
      // process's first one: a thread made and joined here has it counted
      // before the library's threads are.
      std::thread([] {}).join();
      threadsBefore_ = ThreadCount();
    }
    source_ = testenv::MakeDir("source");
    store_ = testenv::MakeDir("store");
    base_ = testenv::MakeDir("base");
  }

  // The process ends only once the library's threads have (a released
  // handle ends its threads a moment later): LeakSanitizer's exit check
  // fails when a thread is still ending while it runs.
  void TearDown() override {
    LineTest::TearDown();
    EXPECT_TRUE(ThreadsBack());
  }

  // Whether the process is back to the threads it had before the library's
  // came (a bound against a hang, not a measure: a released handle's
  // threads end a moment after it).
  bool ThreadsBack() const {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ThreadCount() > threadsBefore_ && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ThreadCount() <= threadsBefore_;
  }

  static int ThreadCount() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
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

  // A download row of one file of the source. With a network of its own
  // (which sends its line-protocol requests to the peer), the row's server
  // URL names a port where nothing listens, which only the library meets.
  std::unique_ptr<CTransportFileEntry> OneFileRow(const std::string& path, nlohmann::json extra,
                                                  platform::http::Internet* network = nullptr) {
    if (network != nullptr) {
      extra["serverUrl"] =
          "http://127.0.0.1:" + std::to_string(testenv::UnusedPort()) + "/transfer/";
    }
    const uint64_t size = fs::file_size(source_ / path);
    std::string error;
    auto row = engine_harness::MakeDownloadRow(
        DownloadReply("M", 0, {{{"path", path}, {"fileCount", 1}, {"size", size}}}, extra),
        W(base_), &error, network);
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

  // The bytes of the WRITE requests that the peer took (not refused after
  // a shutdown or for a broken stream).
  uint64_t WrittenBytes() const {
    uint64_t n = 0;
    for (const auto& r : AccRequests("WRITE")) {
      if (!r["note"].contains("shutdown") && !r["note"].contains("error")) {
        n += r["note"].value("length", 0ull);
      }
    }
    return n;
  }

  static fs::path PlovLog() { return fs::path(Narrow(platform::UserLogFolderW())) / "plov.log"; }

  static uint64_t PlovLogSize() {
    std::error_code ec;
    const uint64_t size = fs::file_size(PlovLog(), ec);
    return ec ? 0 : size;
  }

  // What a failed shutdown case shows of its run: the acceleration role's
  // requests in the order it took them, and the library's warnings and
  // errors written since `logStart`.
  std::string ShutdownEvidence(uint64_t logStart) const {
    std::ostringstream out;
    out << "\nacceleration requests:\n";
    for (const nlohmann::json& e : peer_harness::ReadLog(log_)) {
      if (e.value("role", "") != "acceleration" || !e.contains("note")) continue;
      const nlohmann::json& n = e["note"];
      out << "  " << e.value("ms", 0) << " ms " << n.value("command", "?") << " d"
          << n.value("descriptor", 0) << " @" << n.value("position", 0ull);
      if (n.contains("shutdown")) out << " shutdown " << n["shutdown"];
      if (n.contains("error")) out << " error " << n["error"];
      out << "\n";
    }
    out << "library warnings and errors:\n";
    std::ifstream in(PlovLog());
    in.seekg(std::streamoff(logStart));
    for (std::string line; std::getline(in, line);) {
      if (line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos) {
        out << "  " << line << "\n";
      }
    }
    return out.str();
  }

  fs::path source_;
  fs::path store_;
  fs::path base_;
  int threadsBefore_ = -1;
};

}  // namespace linetest
