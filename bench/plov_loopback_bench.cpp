// Moves 1 GiB each way through the acceleration library against the test
// peer on loopback and prints MB/s and CPU seconds per GiB, beside a
// single-stream curl transfer of the same number of bytes from the same peer.
//
//   plov_loopback_bench [MiB]     (default 1024)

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

#include "plov/api/plov_api_init.h"
#include "plov/base/plov_util.h"
#include "plov/context/plov_ctx_sys.h"
#include "plov/context/plov_opt.h"
#include "plov/net/plov_net.h"
#include "plov/plov_api.h"
#include "testing/peer/harness/peer_process.h"

namespace {

namespace fs = std::filesystem;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

PLOVContext* Open(int port, const std::u16string& path, bool write) {
  PLOVOptions o{};
  PLOVOptionsConstruct(&o);
  PLOVContext* c = PLOVContextNew();
  PLOVContextInitialize(c);
  if (!PLOVContextConstruct(c, &o, nullptr)) return nullptr;
  PLOVOptionsFreeTexts(&o);
  c->openMode = kPLOVOpenSequential | (write ? kPLOVOpenWrite : kPLOVOpenRead);
  c->writeHandle = write;
  c->readHandle = !write;
  std::u16string host = u"127.0.0.1";
  PLOVMakeString(host.c_str(), uint32_t(host.size()), &c->hostName);
  PLOVMakeString(path.c_str(), uint32_t(path.size()), &c->objectName);
  c->port = uint32_t(port);
  return c;
}

bool CloseUntilDone(PLOVContext* c) {
  for (int i = 0; i < 2000; ++i) {
    uint8_t succeeded = 0;
    int32_t code = -1;
    PLOVCloseBlock(c, &succeeded, &code);
    if (succeeded) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Result Upload(int port, uint64_t bytes) {
  std::string pattern(4 << 20, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 131 + (i >> 12));
  Result r;
  double t0 = Now(), c0 = CpuSeconds(RUSAGE_SELF);
  PLOVContext* c = Open(port, u"/bench.bin", true);
  if (c && PLOVSetupConnection(0, c) && PLOVStartPollingThread(c)) {
    uint64_t done = 0;
    bool ok = true;
    while (ok && done < bytes) {
      uint32_t piece = uint32_t(std::min<uint64_t>(pattern.size(), bytes - done));
      uint32_t written = 0;
      plov::sys::Lock(c->writeLock);
      ok = PLOVWriteToBuffer(c, reinterpret_cast<const uint8_t*>(pattern.data()), piece, &written,
                             1);
      plov::sys::Unlock(c->writeLock);
      done += written;
    }
    r.ok = ok && PLOVPrepareToClose(c) && CloseUntilDone(c);
  }
  r.seconds = Now() - t0;
  r.cpu = CpuSeconds(RUSAGE_SELF) - c0;
  if (c) {
    PLOVNetStop(c);
    PLOVContextDispose(c, 1);
  }
  return r;
}

Result Download(int port, uint64_t bytes) {
  Result r;
  std::string buffer(4 << 20, '\0');
  double t0 = Now(), c0 = CpuSeconds(RUSAGE_SELF);
  PLOVContext* c = Open(port, u"/bench.bin", false);
  if (c && PLOVSetupConnection(0, c) && PLOVStartPollingThread(c)) {
    uint64_t size = c->fileSize, done = 0;
    bool ok = size == bytes;
    while (ok && done < size) {
      ok = PLOVRequestToRead(c, size);
      uint32_t copied = 0;
      uint32_t piece = uint32_t(std::min<uint64_t>(buffer.size(), size - done));
      ok = ok &&
           PLOVReadDataForReadFile(c, reinterpret_cast<uint8_t*>(buffer.data()), piece, &copied);
      done += copied;
      if (copied == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.ok = ok && CloseUntilDone(c);
  }
  r.seconds = Now() - t0;
  r.cpu = CpuSeconds(RUSAGE_SELF) - c0;
  if (c) {
    PLOVNetStop(c);
    PLOVContextDispose(c, 1);
  }
  return r;
}

// One curl transfer; CPU is curl's own.
Result Curl(const std::vector<std::string>& args) {
  Result r;
  double t0 = Now(), c0 = CpuSeconds(RUSAGE_CHILDREN);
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
  r.cpu = CpuSeconds(RUSAGE_CHILDREN) - c0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Gathers `files` files of `size` bytes up over one handle through the
// library's exported functions (which start and clean up the library
// themselves) and prints files per second.
Result GatherFiles(int port, uint32_t files, uint32_t size) {
  Result r;
  if (!PLOVStartup()) return r;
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
  double t0 = Now(), c0 = CpuSeconds(RUSAGE_SELF);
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
  r.cpu = CpuSeconds(RUSAGE_SELF) - c0;
  r.ok = ok;
  PLOVCleanup();
  std::printf("%-28s %s %9.0f files/s (%u files of %u bytes, %.2f s, %.2f CPU s)\n",
              "library gather", ok ? "ok  " : "FAIL", double(files) / r.seconds, files, size,
              r.seconds, r.cpu);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t bytes = mib << 20;
  fs::path dir = fs::temp_directory_path() / ("plov-bench-" + std::to_string(getpid()));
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
  PLOVSystemContextInitialize();
  PLOVProtocolVersionInitBaseVersion();
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  std::printf("%llu MiB over loopback\n", (unsigned long long)mib);
  Result up = Upload(peer.port(), bytes);
  Print("library upload", bytes, up);
  Result down = Download(peer.port(), bytes);
  Print("library download", bytes, down);
  Result curlDown = Curl({"curl", "-s", "-o", "/dev/null", base + "/curl.bin"});
  Print("curl single-stream download", bytes, curlDown);
  // Streamed from the file (--data-binary would load it whole first), with
  // no wait for a "100 Continue".
  Result curlUp = Curl({"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-T",
                        (dir / "root" / "bench.bin").string(), base + "/curl-up"});
  Print("curl single-stream upload", bytes, curlUp);
  PLOVSystemContextCleanup();
  Result gather = GatherFiles(peer.port(), 10000, 4096);
  peer.Stop();
  fs::remove_all(dir);
  return up.ok && down.ok && gather.ok ? 0 : 1;
}
