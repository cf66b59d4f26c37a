// Moves trees through the transfer engine both ways against the test peer on
// loopback, as the transfer manager runs its rows (through the engine
// harness), and prints MB/s and files/s of each direction: over the line
// protocol, and accelerated through kvDll.plov (the library beside the
// program, at the start replies' default acceleration values).
//
//   engine_loopback_bench [MiB] [--files N] [--line-only | --accelerated-only]
//                         [--gather-threshold KiB]
//
// Two trees: MiB (default 1024) in four files, and N (default 10000) files
// of 4 KiB in folders of 100. Each goes up as one folder entry, then comes
// down as the data path of a message, and is compared with its source. The
// rows use the start replies' default blocks of 102400 bytes; the peer lets
// blocks up to 1 MiB. The times are the rows' own, from their start to the
// end of their transfer, CPU seconds those of this process.
//
// --gather-threshold sets the start reply's gather threshold of the upload:
// an accelerated file larger than it goes up alone, one file after another
// over the row's handle, instead of in a gather (0: every file alone).

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/kvLog.h"
#include "common/kvMessage.h"
#include "platform/text.h"
#include "testing/engine/engine_harness.h"
#include "testing/peer/harness/peer_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint32_t kSmallFile = 4096;
constexpr uint32_t kFilesPerFolder = 100;
constexpr uint32_t kBigFiles = 4;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::u16string Wide(const fs::path& p) { return platform::Utf8ToUtf16(p.string()); }

// A tree to move: its folder, bytes and files.
struct Tree {
  const char* what;
  fs::path folder;
  uint64_t bytes = 0;
  uint32_t files = 0;
};

// How the rows of one way of moving are set up.
struct Way {
  const char* name;
  bool accelerated;
  int64_t gatherThresholdKiB;  // negative: the start reply's default
};

// The settings of a start reply: loopback, generous time-outs, three tries
// per step; the acceleration values are left to their defaults (whether a
// row goes accelerated is the transfer server's answer).
json Settings(const std::string& serverUrl) {
  return {{"type", "resp"},          {"result", 0},
          {"serverUrl", serverUrl},  {"connectTimeOutSec", 30},
          {"sendTimeOutSec", 120},   {"recvTimeOutSec", 120},
          {"transferRetryCount", 3}, {"transferRetryIntervalSec", 1}};
}

void Print(const Way& way, const char* direction, const Tree& tree,
           const engine_harness::Outcome& out, double cpu, bool same) {
  const double seconds = double(out.elapsed.count()) / 1000.0;
  const bool ok = out.status == COMPLETED && !out.timedOut && same;
  std::printf("%-12s %-9s %-22s %s %9.1f MB/s %9.0f files/s (%.2f s, %.2f CPU s)\n", way.name,
              direction, tree.what, ok ? "ok  " : "FAIL", double(tree.bytes) / 1e6 / seconds,
              double(tree.files) / seconds, seconds, cpu);
  std::fflush(stdout);
  if (out.status != COMPLETED)
    std::printf("    status %d: %s\n", out.status, platform::Utf16ToUtf8(out.error).c_str());
  else if (!same)
    std::printf("    the tree that arrived differs from its source\n");
}

// One tree up and down again through rows of one way; false on a failure.
bool MoveTree(const Way& way, const Tree& tree, const fs::path& work) {
  const fs::path store = work / "store";
  const fs::path base = work / "base";
  fs::create_directories(store);
  fs::create_directories(base);
  // Granted acceleration, the engine builds the acceleration role's URLs
  // below the transfer server's path.
  const std::string path = way.accelerated ? "/transfer/" : "/transfer";
  json section = {{"path", path},
                  {"uploadDir", store.string()},
                  {"downloadDir", store.string()},
                  {"transferAvailable", 1 << 20},
                  {"acceleration", way.accelerated}};
  json scenario = {{"transfer", section}};
  if (way.accelerated) scenario["acceleration"] = json::object();
  std::ofstream(work / "scenario.json") << scenario.dump();
  peer_harness::PeerProcess peer;
  if (!peer.Start({"--roles", way.accelerated ? "transfer,acceleration" : "transfer", "--port", "0",
                   "--scenario", (work / "scenario.json").string()})) {
    std::fprintf(stderr, "peer: %s\n", peer.error().c_str());
    return false;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + path;
  engine_harness::RunOptions options;
  options.timeout = std::chrono::hours(2);

  const std::u16string delivery = u"BENCH-DELIVERY";
  engine_harness::RegisterUploads(delivery, {{Wide(tree.folder), u'd'}});
  json up = Settings(url);
  up["commandName"] = "StartUpload";
  up["sendDivSize"] = 102400;
  if (way.gatherThresholdKiB >= 0) up["accGatherThreshold"] = way.gatherThresholdKiB;
  up["files"] = json::array({{{"path", tree.folder.string()},
                              {"name", tree.folder.filename().string()},
                              {"size", tree.bytes},
                              {"numFiles", tree.files},
                              {"type", "d"}}});
  std::string error;
  auto upRow = engine_harness::MakeUploadRow(up, delivery, &error);
  if (!upRow) {
    std::fprintf(stderr, "upload row: %s\n", error.c_str());
    return false;
  }
  double cpu = CpuSeconds();
  const engine_harness::Outcome sent = engine_harness::RunRow(*upRow, options);
  cpu = CpuSeconds() - cpu;
  const fs::path stored = store / tree.folder.filename();
  const bool storedSame =
      sent.status == COMPLETED && engine_harness::CompareTrees(tree.folder, stored).empty();
  Print(way, "upload", tree, sent, cpu, storedSame);

  // Down again as the data path of a message.
  json down = Settings(url);
  down["commandName"] = "StartDownload";
  down["recvDivSize"] = 102400;
  down["singleMessageId"] = {{"messageId", "M"},
                             {"from", "bench@example"},
                             {"subject", "bench"},
                             {"decryptionMethod", -1},
                             {"decryptionPassword", ""},
                             {"dataPaths", json::array({{{"path", tree.folder.filename().string()},
                                                         {"fileCount", tree.files},
                                                         {"size", tree.bytes}}})}};
  auto downRow = engine_harness::MakeDownloadRow(down, Wide(base), &error);
  if (!downRow) {
    std::fprintf(stderr, "download row: %s\n", error.c_str());
    return false;
  }
  cpu = CpuSeconds();
  const engine_harness::Outcome received = engine_harness::RunRow(*downRow, options);
  cpu = CpuSeconds() - cpu;
  const bool receivedSame =
      received.status == COMPLETED &&
      engine_harness::CompareTrees(tree.folder, base / "M" / tree.folder.filename()).empty();
  Print(way, "download", tree, received, cpu, receivedSame);
  peer.Stop();
  return storedSame && receivedSame;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  uint32_t files = 10000;
  bool skipLine = false, skipAccelerated = false;
  int64_t gatherThresholdKiB = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc)
      files = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    else if (std::strcmp(argv[i], "--gather-threshold") == 0 && i + 1 < argc)
      gatherThresholdKiB = std::strtoll(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--line-only") == 0)
      skipAccelerated = true;
    else if (std::strcmp(argv[i], "--accelerated-only") == 0)
      skipLine = true;
    else
      mib = std::strtoull(argv[i], nullptr, 10);
  }
  const fs::path dir = fs::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "state");
  // The registered uploads and settings stay inside the bench's folder.
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "state").c_str(), 1);
  CkvLog log(Wide(dir / "log"));
  log.SetLevel(CkvLog::kError);
  CkvLog::SetCurrent(&log);
  CkvMessage message;
  CkvMessage::SetCurrent(&message);

  Tree big{"1 tree of 4 files", dir / "src-big" / "big", mib << 20, kBigFiles};
  for (uint32_t i = 0; i < kBigFiles; ++i) {
    engine_harness::WritePatternFile(big.folder / ("part" + std::to_string(i) + ".bin"),
                                     size_t(big.bytes / kBigFiles), i + 1);
  }
  big.bytes = big.bytes / kBigFiles * kBigFiles;
  char label[64];
  std::snprintf(label, sizeof label, "%u files of 4 KiB", files);
  Tree small{label, dir / "src-small" / "small", uint64_t(files) * kSmallFile, files};
  for (uint32_t i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "d%03u/f%05u.bin", i / kFilesPerFolder, i);
    engine_harness::WritePatternFile(small.folder / name, kSmallFile, i + 7);
  }
  std::printf("%llu MiB in %u files and %u files of 4 KiB, up and down through the engine\n",
              (unsigned long long)mib, kBigFiles, files);

  if (gatherThresholdKiB >= 0)
    std::printf("accelerated files above %lld KiB go up alone\n", (long long)gatherThresholdKiB);
  const Way ways[] = {{"line", false, -1}, {"accelerated", true, gatherThresholdKiB}};
  bool ok = true;
  int n = 0;
  for (const Way& way : ways) {
    if (way.accelerated ? skipAccelerated : skipLine) continue;
    for (const Tree* tree : {&big, &small}) {
      const fs::path work = dir / ("run" + std::to_string(n++));
      ok = MoveTree(way, *tree, work) && ok;
      fs::remove_all(work);
    }
  }
  CkvMessage::SetCurrent(nullptr);
  CkvLog::SetCurrent(nullptr);
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
