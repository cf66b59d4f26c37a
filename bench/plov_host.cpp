// Moves one file and one tree through the acceleration library against any
// server URL, and prints MB/s, CPU seconds per GiB of this process, the most
// requests in flight and the bytes per data request (the threads and block
// size the set-up chose). The same program runs against tessaro-peer on
// loopback and across an emulated link.
//
//   plov_host BASE-URL [--mib N] [--file PATH] [--tree DIR] [--grants]
//             [--option ID=VALUE]...
//             [--up-only | --down-only] [--csv]
//
// BASE-URL is "plov://host:port/folder". The file goes up to
// BASE-URL/host-file.bin (a pattern of --mib MiB, default 256, or the bytes
// of --file) and comes down again from there; the bytes that came down are
// checked against those that went up (with --down-only, against --file
// when given). --option sets a process-wide library option (id and value,
// -1 for all ones) after the grants, to try other grants. With --tree,
// every regular file below DIR goes up over one gather handle to
// BASE-URL/tree/<relative path> and comes down again over one scatter
// handle. --csv prints one line per transfer: kind, direction, bytes,
// seconds, MB/s, cpu_s_per_GiB, peak_in_flight, bytes_per_request, ok,
// threads. The library logs at INFO into a file of its own (unless --option
// sets the level), from which the threads each set-up chose are read (0 when
// the log did not say).
// Exit status 0 when every transfer succeeded.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "plov/plov_api.h"
#include "plov_transfer.h"

namespace {

namespace fs = std::filesystem;
using plovbench::Transfer;

constexpr uint32_t kFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;

struct Args {
  std::string base;
  uint64_t mib = 256;
  std::string file;
  std::string tree;
  bool grants = false;
  // --option ID=VALUE, set after the grants (to try other grants).
  std::vector<std::pair<uint32_t, uint32_t>> options;
  bool up = true;
  bool down = true;
  bool csv = false;
};

// The library's log in a file of this run, from which the thread maximum of
// each handle's set-up is read: the last "PLOV[3005]" line (a new thread
// maximum) before the set-up's "PLOV[0006]" line.
class SetupLog {
 public:
  ~SetupLog() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool Open() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/plov_host.XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    ::close(fd);
    path_ = pattern;
    std::u16string wide = plovbench::Wide(path_);
    const uint32_t info = 3;
    return PLOVSetOption(nullptr, PLOVOptionLogFile, wide.c_str(), uint32_t(wide.size())) &&
           PLOVSetOption(nullptr, PLOVOptionLogLevel, &info, 4);
  }
  // The threads of the set-up that the log gained since the last call.
  uint32_t NextThreads() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(std::streamoff(offset_));
    std::string line;
    uint32_t last = 0, chosen = 0;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line the library is still writing
      offset_ += line.size() + 1;
      if (line.find("PLOV[3005]") != std::string::npos)
        last = Field(line, 3);
      else if (line.find("PLOV[0006]") != std::string::npos && !chosen)
        chosen = last;
    }
    return chosen;
  }

 private:
  // The n-th argument (from 0) between the line's parentheses.
  static uint32_t Field(const std::string& line, int n) {
    size_t at = line.rfind('(');
    for (int i = 0; at != std::string::npos && i < n; ++i) at = line.find(',', at + 1);
    return at == std::string::npos ? 0 : uint32_t(std::strtoul(line.c_str() + at + 1, nullptr, 10));
  }
  std::string path_;
  uint64_t offset_ = 0;
};

void Report(const Args& a, const char* kind, const char* direction, const Transfer& t) {
  if (!a.csv) {
    std::string what = std::string(kind) + " " + direction;
    plovbench::Print(stdout, what.c_str(), t);
    return;
  }
  double gib = double(t.bytes) / double(1ull << 30);
  std::printf("%s,%s,%llu,%.3f,%.2f,%.3f,%u,%.0f,%d,%u\n", kind, direction,
              (unsigned long long)t.bytes, t.seconds,
              t.seconds > 0 ? double(t.bytes) / 1e6 / t.seconds : 0.0, gib > 0 ? t.cpu / gib : 0.0,
              t.peakInFlight, t.requests ? double(t.bytes) / double(t.requests) : 0.0, t.ok ? 1 : 0,
              t.threads);
}

// The regular files below the folder, by relative path, sorted.
std::vector<std::string> TreeFiles(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink())
      out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using CreateMany = HANDLE (*)(uint32_t, const char16_t* const*, uint32_t, uint32_t, void*, uint32_t,
                              uint32_t, HANDLE, uint32_t*, HANDLE*, HANDLE);

// A gather or scatter handle on every URL of the tree.
struct TreeHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> children;
  bool ok = false;

  TreeHandle(CreateMany create, const std::vector<std::u16string>& urls, uint32_t access,
             uint32_t disposition)
      : children(urls.size()) {
    std::vector<const char16_t*> list;
    for (const auto& u : urls) list.push_back(u.c_str());
    uint32_t accepted = 0;
    h = create(uint32_t(urls.size()), list.data(), access, 0, nullptr, disposition, kFlags, nullptr,
               &accepted, children.data(), nullptr);
    ok = h != INVALID_HANDLE_VALUE && accepted == urls.size();
  }
};

// Every file of the tree up over one gather handle.
Transfer TreeUp(const std::vector<std::u16string>& urls, const std::vector<std::string>& data) {
  Transfer t;
  double t0 = plovbench::Now(), c0 = plovbench::CpuSeconds();
  TreeHandle tree(PLOVCreateFilesGather, urls, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE h = tree.h;
  std::vector<HANDLE>& children = tree.children;
  bool ok = tree.ok;
  for (size_t i = 0; ok && i < urls.size(); ++i) {
    size_t done = 0;
    while (ok && done < data[i].size()) {
      uint32_t n = uint32_t(std::min<size_t>(65536, data[i].size() - done));
      uint32_t written = 0;
      ok = PLOVWriteFilesGather(h, children[i], data[i].data() + done, n, &written, nullptr);
      done += written;
    }
    HANDLE child = children[i];
    ok = ok && PLOVEndFilesGather(h, &child, FALSE);
    t.bytes += done;
  }
  for (size_t i = 0; ok && i < urls.size(); ++i) {
    uint32_t status = 0;
    while ((ok = PLOVQueryGatherStatus(h, children[i], &status)) && status != PLOV_CHILD_CONFIRMED)
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  t.ok = plovbench::Close(h, true, ok, &t);
  plovbench::Finish(&t, t0, c0);
  return t;
}

// The tree down again over one scatter handle; each file is compared with
// what went up.
Transfer TreeDown(const std::vector<std::u16string>& urls, const std::vector<std::string>& data) {
  Transfer t;
  double t0 = plovbench::Now(), c0 = plovbench::CpuSeconds();
  TreeHandle tree(PLOVCreateFilesScatter, urls, GENERIC_READ, OPEN_EXISTING);
  HANDLE h = tree.h;
  std::vector<HANDLE>& children = tree.children;
  bool ok = tree.ok;
  std::vector<char> buffer(65536);
  for (size_t i = 0; ok && i < urls.size(); ++i) {
    uint64_t size = 0;
    ok = PLOVGetFileSizeScatterEx(h, children[i], &size) && size == data[i].size();
    uint64_t done = 0;
    while (ok && done < size) {
      uint32_t got = 0;
      uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), size - done));
      ok = PLOVReadFilesScatter(h, children[i], buffer.data(), n, &got, nullptr);
      if (!ok) break;
      if (got == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        continue;
      }
      ok = std::memcmp(buffer.data(), data[i].data() + done, got) == 0;
      done += got;
    }
    t.bytes += done;
  }
  t.ok = plovbench::Close(h, false, ok, &t);
  plovbench::Finish(&t, t0, c0);
  return t;
}

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--mib" && value(&v))
      a->mib = std::strtoull(v.c_str(), nullptr, 10);
    else if (arg == "--file" && value(&v))
      a->file = v;
    else if (arg == "--tree" && value(&v))
      a->tree = v;
    else if (arg == "--grants")
      a->grants = true;
    else if (arg == "--option" && value(&v) && v.find('=') != std::string::npos)
      a->options.emplace_back(uint32_t(std::strtoul(v.c_str(), nullptr, 10)),
                              uint32_t(std::strtoll(v.c_str() + v.find('=') + 1, nullptr, 10)));
    else if (arg == "--up-only")
      a->down = false;
    else if (arg == "--down-only")
      a->up = false;
    else if (arg == "--csv")
      a->csv = true;
    else if (a->base.empty() && arg.rfind("plov://", 0) == 0)
      a->base = arg;
    else
      return false;
  }
  while (!a->base.empty() && a->base.back() == '/') a->base.pop_back();
  return !a->base.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, &a)) {
    std::fprintf(stderr,
                 "usage: plov_host plov://HOST:PORT/FOLDER [--mib N] [--file PATH] [--tree DIR] "
                 "[--grants] [--option ID=VALUE]... [--up-only | --down-only] [--csv]\n");
    return 2;
  }
  SetupLog log;
  if (!PLOVStartup() || !log.Open() || (a.grants && !plovbench::ApplyFastGrants())) {
    std::fprintf(stderr, "library start-up failed (%u)\n", platform::GetLastError());
    return 1;
  }
  for (const auto& [id, value] : a.options) {
    if (!PLOVSetOption(nullptr, id, &value, 4)) {
      std::fprintf(stderr, "option %u = %u refused (%u)\n", id, value, platform::GetLastError());
      return 1;
    }
  }
  bool ok = true;
  std::u16string url = plovbench::Wide(a.base + "/host-file.bin");
  Transfer up;
  if (a.up) {
    up = plovbench::Upload(url, a.mib << 20, a.file);
    up.threads = log.NextThreads();
    Report(a, "file", "up", up);
    ok = ok && up.ok;
  }
  if (a.down) {
    Transfer down = plovbench::Download(url, "");
    down.threads = log.NextThreads();
    if (!a.up && !a.file.empty()) {
      std::string expected = ReadWhole(a.file);
      up.bytes = expected.size();
      plovbench::Digest digest;
      digest.Feed(expected.data(), expected.size());
      up.digest = digest.Value();
    }
    if ((a.up || !a.file.empty()) && down.ok &&
        (down.bytes != up.bytes || down.digest != up.digest)) {
      std::fprintf(stderr, "the file that came down differs from the one that went up\n");
      down.ok = false;
    }
    Report(a, "file", "down", down);
    ok = ok && down.ok;
  }
  if (!a.tree.empty()) {
    std::vector<std::string> names = TreeFiles(a.tree);
    std::vector<std::u16string> urls;
    std::vector<std::string> data;
    for (const auto& n : names) {
      urls.push_back(plovbench::Wide(a.base + "/tree/" + n));
      data.push_back(ReadWhole(fs::path(a.tree) / n));
    }
    if (names.empty()) {
      std::fprintf(stderr, "no files below %s\n", a.tree.c_str());
      ok = false;
    } else {
      Transfer tu = TreeUp(urls, data);
      tu.threads = log.NextThreads();
      Report(a, "tree", "up", tu);
      Transfer td = TreeDown(urls, data);
      td.threads = log.NextThreads();
      Report(a, "tree", "down", td);
      ok = ok && tu.ok && td.ok;
    }
  }
  PLOVCleanup();
  return ok ? 0 : 1;
}
