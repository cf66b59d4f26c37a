// Moves 1 GiB each way through the acceleration library's exported
// functions against the test peer on loopback and prints MB/s and CPU
// seconds per GiB of this process, beside a single-stream curl transfer of
// the same number of bytes from the same peer (so that the peer is seen not
// to be the bound), then gathers 10000 small files. The download is also
// made over one connection, of the file alone and of a folder holding it
// by find and scatter, as the transfer engine downloads a folder.
//
//   plov_loopback_bench [MiB] [--grants]     (default 1024 MiB)
//
// --grants sets what a server grants a fast client: 32 connections and
// threads, 1 MiB blocks, a ring of at most 32 MiB, no flow control.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "plov/plov_api.h"
#include "plov_transfer.h"
#include "testing/peer/harness/peer_process.h"

namespace {

namespace fs = std::filesystem;

using plovbench::Now;

double ChildCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) the process `pid` has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name, which ends with the last ')'.
  size_t end = line.rfind(')');
  if (end == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = end + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += line[i];
    }
  }
  // utime and stime are fields 14 and 15 of the whole line (from 1).
  if (fields.size() < 13) return 0;
  double ticks = double(sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

// The peer's CPU per GiB moved, beside the library's line: what serving the
// bytes cost the server on the same machine.
void PrintPeer(double cpu, uint64_t bytes) {
  std::printf("%-30s      %18.2f CPU s/GiB of the peer\n", "",
              cpu / (double(bytes) / double(1ull << 30)));
}

// Where the peer stores the uploaded file: in memory (/dev/shm) when it
// has room and TMPDIR names no other place, so that the figures measure the
// library and the peer rather than this machine's disk.
fs::path StoreFolder(uint64_t bytes) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::error_code ec;
  if (!tmpdir || !*tmpdir) {
    const fs::space_info room = fs::space("/dev/shm", ec);
    if (!ec && room.available > 2 * bytes + (64ull << 20)) return "/dev/shm";
  }
  return fs::temp_directory_path();
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

void Print(const char* what, uint64_t bytes, const Result& r) {
  double gib = double(bytes) / double(1ull << 30);
  std::printf("%-28s %s %9.1f MB/s %8.2f CPU s/GiB (%.2f s)\n", what, r.ok ? "ok  " : "FAIL",
              double(bytes) / 1e6 / r.seconds, r.cpu / gib, r.seconds);
}

// One curl transfer; CPU is curl's own.
Result Curl(const std::vector<std::string>& args) {
  Result r;
  double t0 = Now(), c0 = ChildCpuSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("curl", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = Now() - t0;
  r.cpu = ChildCpuSeconds() - c0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Gathers `files` files of `size` bytes up over one handle through the
// library's exported functions and prints files per second.
Result GatherFiles(int port, uint32_t files, uint32_t size) {
  Result r;
  std::vector<std::u16string> urls;
  std::vector<const char16_t*> list;
  for (uint32_t i = 0; i < files; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "plov://127.0.0.1:%d/gather/d%03u/f%05u.bin", port, i / 100,
                  i);
    std::u16string u;
    for (const char* p = path; *p; ++p) u += char16_t(*p);
    urls.push_back(u);
  }
  for (const auto& u : urls) list.push_back(u.c_str());
  std::string data(size, 'g');
  std::vector<HANDLE> children(files);
  uint32_t accepted = 0;
  double t0 = Now(), c0 = plovbench::CpuSeconds();
  HANDLE h = PLOVCreateFilesGather(files, list.data(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr,
                                   &accepted, children.data(), nullptr);
  bool ok = h != INVALID_HANDLE_VALUE && accepted == files;
  for (uint32_t i = 0; ok && i < files; ++i) {
    uint32_t written = 0;
    HANDLE child = children[i];
    ok = PLOVWriteFilesGather(h, child, data.data(), size, &written, nullptr) &&
         PLOVEndFilesGather(h, &child, FALSE);
  }
  // The engine's wait: every child confirmed by the server.
  for (uint32_t i = 0; ok && i < files; ++i) {
    uint32_t status = 0;
    while ((ok = PLOVQueryGatherStatus(h, children[i], &status)) && status != 256)
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  if (h != INVALID_HANDLE_VALUE) ok = PLOVCloseHandle(h) && ok;
  r.seconds = Now() - t0;
  r.cpu = plovbench::CpuSeconds() - c0;
  r.ok = ok;
  std::printf("%-28s %s %9.0f files/s (%u files of %u bytes, %.2f s, %.2f CPU s)\n",
              "library gather", ok ? "ok  " : "FAIL", double(files) / r.seconds, files, size,
              r.seconds, r.cpu);
  return r;
}

// The download over one connection, one request at a time: the file, then
// a folder that holds it (a link to the same bytes) by find and scatter.
// True when both brought down the bytes that went up.
bool OneConnection(const peer_harness::PeerProcess& peer, const fs::path& dir,
                   const plovbench::Transfer& up) {
  HANDLE one = plovbench::ConnectionOptions(1);
  if (!one) {
    std::printf("no options object for one connection (%u)\n", platform::GetLastError());
    return false;
  }
  const std::string at = "plov://127.0.0.1:" + std::to_string(peer.port());
  double peer0 = ProcessCpuSeconds(peer.pid());
  plovbench::Transfer file =
      plovbench::Download(plovbench::Wide(at + "/bench.bin"), "", 65536, one);
  double peer1 = ProcessCpuSeconds(peer.pid());
  plovbench::Print(stdout, "library download, 1 connection", file);
  PrintPeer(peer1 - peer0, file.bytes);
  std::error_code linked;
  fs::create_directories(dir / "root" / "folder");
  fs::create_hard_link(dir / "root" / "bench.bin", dir / "root" / "folder" / "bench.bin", linked);
  if (linked) fs::copy_file(dir / "root" / "bench.bin", dir / "root" / "folder" / "bench.bin");
  plovbench::Transfer found = plovbench::FindDownload(plovbench::Wide(at + "/folder"), one);
  plovbench::Print(stdout, "library find, 1 connection", found);
  PrintPeer(ProcessCpuSeconds(peer.pid()) - peer1, found.bytes);
  PLOVDisposeOptions(one);
  bool same = true;
  for (const plovbench::Transfer* t : {&file, &found})
    same = same && t->ok && t->bytes == up.bytes && t->digest == up.digest;
  if (!same) std::printf("the bytes that came down over one connection differ\n");
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  bool grants = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--grants") == 0)
      grants = true;
    else
      mib = std::strtoull(argv[i], nullptr, 10);
  }
  uint64_t bytes = mib << 20;
  fs::path dir = StoreFolder(bytes) / ("plov-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "root");
  nlohmann::json scenario = {{"acceleration", {{"root", (dir / "root").string()}}},
                             {"script",
                              {{{"method", "GET"}, {"path", "/curl.bin"}, {"bodyBytes", bytes}},
                               {{"method", "POST"}, {"path", "/curl-up"}, {"body", "ok"}}}}};
  std::ofstream(dir / "scenario.json") << scenario.dump();
  peer_harness::PeerProcess peer;
  if (!peer.Start({"--port", "0", "--scenario", (dir / "scenario.json").string()})) {
    std::fprintf(stderr, "peer: %s\n", peer.error().c_str());
    return 1;
  }
  if (!PLOVStartup() || (grants && !plovbench::ApplyFastGrants())) {
    std::fprintf(stderr, "library start-up failed (%u)\n", platform::GetLastError());
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  std::u16string url =
      plovbench::Wide("plov://127.0.0.1:" + std::to_string(peer.port()) + "/bench.bin");
  std::printf("%llu MiB over loopback through the exported functions%s; the peer stores in %s\n",
              (unsigned long long)mib, grants ? ", fast grants" : ", defaults",
              dir.parent_path().c_str());
  double peer0 = ProcessCpuSeconds(peer.pid());
  plovbench::Transfer up = plovbench::Upload(url, bytes, "");
  double peer1 = ProcessCpuSeconds(peer.pid());
  plovbench::Print(stdout, "library upload", up);
  PrintPeer(peer1 - peer0, up.bytes);
  plovbench::Transfer down = plovbench::Download(url, "");
  double peer2 = ProcessCpuSeconds(peer.pid());
  plovbench::Print(stdout, "library download", down);
  PrintPeer(peer2 - peer1, down.bytes);
  bool same = up.ok && down.ok && down.bytes == up.bytes && down.digest == up.digest;
  if (!same) std::printf("the bytes that came down differ from those that went up\n");
  double peer3 = ProcessCpuSeconds(peer.pid());
  Result curlDown = Curl({"curl", "-s", "-o", "/dev/null", base + "/curl.bin"});
  double peer4 = ProcessCpuSeconds(peer.pid());
  Print("curl single-stream download", bytes, curlDown);
  PrintPeer(peer4 - peer3, bytes);
  // Streamed from the file (--data-binary would load it whole first), with
  // no wait for a "100 Continue".
  Result curlUp = Curl({"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-T",
                        (dir / "root" / "bench.bin").string(), base + "/curl-up"});
  Print("curl single-stream upload", bytes, curlUp);
  PrintPeer(ProcessCpuSeconds(peer.pid()) - peer4, bytes);
  Result gather = GatherFiles(peer.port(), 10000, 4096);
  // Last: option 7 set on an options object also sets the process's
  // connection limit, which would hold every later handle to one.
  const bool one = OneConnection(peer, dir, up);
  PLOVCleanup();
  peer.Stop();
  fs::remove_all(dir);
  return same && gather.ok && one ? 0 : 1;
}
