/*
 * Runs single transfers through the library's exported functions and measures them. Upload,
 * Download and FindDownload each take time and CPU readings, open a handle and move the data in
 * pieces through a Digest. Each then hands the handle to Close, which reads its statistics and
 * closes it, and calls Finish, which stores the time and CPU spent since those readings, so
 * opening and closing count too. ApplyFastGrants sets options on the process defaults and
 * ConnectionOptions on a copied options object, for these calls to use. Print turns the resulting
 * Transfer into one line.
 */
#include "plov_transfer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "plov/plov_api.h"

namespace plovbench {

namespace {

constexpr uint32_t kFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;

// Reads one statistic of the handle, or 0 when the query fails; when the reported length is 4,
// only the low 32 bits of v are kept.
uint64_t Statistic(HANDLE h, uint32_t id) {
  uint64_t v = 0;
  uint32_t length = 0;
  if (!PLOVQueryStatistics(h, id, &v, &length)) return 0;
  return length == 4 ? uint64_t(uint32_t(v)) : v;
}

}  // namespace

// The error is taken first, so that it is the failing call's and not one left by the statistics
// queries below. An invalid handle returns false with no statistics. When the close itself fails,
// its error is kept only if no earlier failure set one, and the handle is then shut down with a
// limit of 3000.
bool Close(HANDLE h, bool writing, bool ok, Transfer* t) {
  if (!ok) t->error = platform::GetLastError();
  if (h == INVALID_HANDLE_VALUE) return false;
  t->peakInFlight = uint32_t(Statistic(h, PLOVStatisticsPeakInFlight));
  t->requests = Statistic(
      h, writing ? PLOVStatisticsWriteRequestsStarted : PLOVStatisticsReadRequestsStarted);
  if (PLOVCloseHandle(h)) return ok;
  if (ok) t->error = platform::GetLastError();
  PLOVShutdownHandle(h, -1, nullptr, 3000);
  return false;
}

void Finish(Transfer* t, double t0, double c0) {
  t->seconds = Now() - t0;
  t->cpu = CpuSeconds() - c0;
}

// Adds the user and system time of this process; the microsecond parts are summed before dividing,
// so 0.6 s and 0.7 s of them give 1.3 s.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds on the steady clock, which does not jump with wall-clock changes; its epoch is
// unspecified, so only differences between two calls mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ApplyFastGrants() {
  struct Grant {
    uint32_t id;
    uint32_t value;
  };
  const Grant grants[] = {
      {PLOVOptionMaxConnections, 32},           {PLOVOptionMaxThreads, 32},
      {PLOVOptionWriteBlockSize, 1u << 20},     {PLOVOptionReadBlockSize, 1u << 20},
      {PLOVOptionMaxRingBufferSize, 32u << 20}, {PLOVOptionFlowControl, 0xFFFFFFFFu}};
  // Each value goes as 4 bytes to the process defaults (a null options object); the first refusal
  // stops the loop and leaves the grants before it set.
  for (const Grant& g : grants)
    if (!PLOVSetOption(nullptr, g.id, &g.value, 4)) return false;
  return true;
}

// Word k of the stride (bytes 8k to 8k+7, read with memcpy in host byte order, so unaligned input
// is fine) goes into lane k by xor, then multiply.
void Digest::FoldStride(const uint8_t* p) {
  for (int lane = 0; lane < 4; ++lane) {
    uint64_t word;
    std::memcpy(&word, p + 8 * lane, 8);
    lanes_[lane] = (lanes_[lane] ^ word) * 1099511628211ull;
  }
}

// Keeps strides aligned to the stream position however the input is split. Bytes first top up a
// partial stride, then whole strides fold straight from the input, and a remainder under 32 bytes
// waits in pending_. For example, feeding 20 then 50 bytes: 20 wait, 12 of the 50 complete that
// stride, 32 more fold directly and 6 wait, which are the same folds as feeding 70 at once.
void Digest::Feed(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  total_ += n;
  if (pendingBytes_ != 0) {
    size_t take = std::min(n, kStride - pendingBytes_);
    std::memcpy(pending_ + pendingBytes_, p, take);
    pendingBytes_ += take;
    p += take;
    n -= take;
    if (pendingBytes_ < kStride) return;
    FoldStride(pending_);
    pendingBytes_ = 0;
  }
  for (; n >= kStride; n -= kStride, p += kStride) FoldStride(p);
  std::memcpy(pending_, p, n);
  pendingBytes_ = n;
}

// Works on a copy, so Value can be read mid-stream and Feed continued afterwards. The partial
// stride is zero-padded and folded, then the byte total and the four lanes fold into one word. The
// total separates streams that pad alike, such as 3 bytes and the same 3 followed by a zero byte.
uint64_t Digest::Value() const {
  Digest last = *this;
  std::memset(last.pending_ + last.pendingBytes_, 0, kStride - last.pendingBytes_);
  last.FoldStride(last.pending_);
  uint64_t state = total_;
  for (uint64_t lane : last.lanes_) state = (state ^ lane) * 1099511628211ull;
  return state;
}

Transfer Upload(const std::u16string& url, uint64_t bytes, const std::string& source,
                uint32_t piece) {
  Transfer t;
  Digest digest;
  int fd = -1;
  if (!source.empty()) {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return t;
    // The file's own size replaces the requested byte count.
    bytes = uint64_t(::lseek(fd, 0, SEEK_END));
    ::lseek(fd, 0, SEEK_SET);
  }
  std::vector<char> buffer(piece);
  // The pattern is filled once, so every piece sends the same buffer from its start.
  if (fd < 0)
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = char(i * 131 + (i >> 12));
  double t0 = Now(), c0 = CpuSeconds();
  HANDLE h = PLOVCreateFile(url.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, kFlags, nullptr,
                            nullptr);
  bool ok = h != INVALID_HANDLE_VALUE;
  uint64_t done = 0;
  while (ok && done < bytes) {
    uint32_t n = uint32_t(std::min<uint64_t>(piece, bytes - done));
    // A short read from the source fails the upload; it is not retried.
    if (fd >= 0 && ::read(fd, buffer.data(), n) != ssize_t(n)) {
      ok = false;
      break;
    }
    digest.Feed(buffer.data(), n);
    uint32_t sent = 0;
    while (ok && sent < n) {
      uint32_t written = 0;
      ok = PLOVWriteFile(h, buffer.data() + sent, n - sent, &written, nullptr);
      sent += written;
    }
    done += sent;
  }
  ok = Close(h, true, ok, &t);
  Finish(&t, t0, c0);
  if (fd >= 0) ::close(fd);
  t.ok = ok;
  t.bytes = done;
  t.digest = digest.Value();
  return t;
}

// The size from PLOVGetFileSizeEx bounds the loop; no read asks past it.
Transfer Download(const std::u16string& url, const std::string& target, uint32_t piece,
                  HANDLE options) {
  Transfer t;
  Digest digest;
  int fd = -1;
  if (!target.empty()) {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return t;
  }
  std::vector<char> buffer(piece);
  double t0 = Now(), c0 = CpuSeconds();
  HANDLE h = PLOVCreateFile(url.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, kFlags, nullptr,
                            options);
  bool ok = h != INVALID_HANDLE_VALUE;
  int64_t size = 0;
  ok = ok && PLOVGetFileSizeEx(h, &size);
  uint64_t done = 0;
  while (ok && done < uint64_t(size)) {
    // The last piece is the remainder: 100000 bytes in pieces of 65536 read 65536, then 34464.
    uint32_t n = uint32_t(std::min<uint64_t>(piece, uint64_t(size) - done));
    uint32_t got = 0;
    ok = PLOVReadFile(h, buffer.data(), n, &got, nullptr);
    if (!ok || got == 0) continue;  // a read of nothing has paused already
    digest.Feed(buffer.data(), got);
    // A short write to the target fails the transfer, but the bytes still count in done.
    if (fd >= 0 && ::write(fd, buffer.data(), got) != ssize_t(got)) ok = false;
    done += got;
  }
  ok = Close(h, false, ok, &t);
  Finish(&t, t0, c0);
  if (fd >= 0) ::close(fd);
  t.ok = ok;
  t.bytes = done;
  t.digest = digest.Value();
  return t;
}

// Every entry the find returns, starting with the one PLOVFindFirstFileScatter fills, is read
// through a child from PLOVCreateFindFileScatter up to its listed size. Entries whose attributes
// equal FILE_ATTRIBUTE_DIRECTORY exactly are skipped. The listing ends when
// PLOVFindNextFileScatter fails with ERROR_NO_MORE_FILES, which counts as success; any other error
// fails the transfer.
Transfer FindDownload(const std::u16string& url, HANDLE options, uint32_t piece) {
  Transfer t;
  Digest digest;
  std::vector<char> buffer(piece);
  double t0 = Now(), c0 = CpuSeconds();
  PLOVFindData found{};
  HANDLE h = PLOVFindFirstFileScatter(url.c_str(), &found, options);
  bool ok = h != INVALID_HANDLE_VALUE;
  uint64_t done = 0;
  while (ok) {
    if (found.dwFileAttributes != FILE_ATTRIBUTE_DIRECTORY) {
      // The size comes in two 32-bit halves: a high part of 1 and a low part of 5 make 4294967301
      // bytes.
      const uint64_t size = (uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      HANDLE child = PLOVCreateFindFileScatter(h);
      ok = child != INVALID_HANDLE_VALUE;
      for (uint64_t got = 0; ok && got < size;) {
        uint32_t n = 0;
        ok = PLOVReadFilesScatter(h, child, buffer.data(),
                                  uint32_t(std::min<uint64_t>(piece, size - got)), &n, nullptr);
        digest.Feed(buffer.data(), n);
        got += n;
        done += n;
      }
    }
    if (ok && !PLOVFindNextFileScatter(h, &found)) {
      ok = platform::GetLastError() == platform::ERROR_NO_MORE_FILES;
      break;
    }
  }
  ok = Close(h, false, ok, &t);
  Finish(&t, t0, c0);
  t.ok = ok;
  t.bytes = done;
  t.digest = digest.Value();
  return t;
}

// The same value sets both the connections and the threads; if either set fails, the copy is
// disposed, so nothing is left for the caller to free.
HANDLE ConnectionOptions(uint32_t connections) {
  HANDLE options = PLOVDuplicateOptions();
  if (!options) return nullptr;
  if (!PLOVSetOption(options, PLOVOptionMaxConnections, &connections, 4) ||
      !PLOVSetOption(options, PLOVOptionMaxThreads, &connections, 4)) {
    PLOVDisposeOptions(options);
    return nullptr;
  }
  return options;
}

// Each rate prints 0 instead of dividing by zero seconds, bytes or requests. The mean is bytes /
// requests / 1024 KiB, so 1 GiB over 1024 requests prints 1024.
void Print(std::FILE* out, const char* what, const Transfer& t) {
  double gib = double(t.bytes) / double(1ull << 30);
  std::fprintf(out,
               "%-30s %s %9.1f MB/s %7.2f CPU s/GiB  %3u in flight at most  %8.0f KiB per request"
               "  (%.2f s)",
               what, t.ok ? "ok  " : "FAIL", t.seconds > 0 ? double(t.bytes) / 1e6 / t.seconds : 0,
               gib > 0 ? t.cpu / gib : 0, t.peakInFlight,
               t.requests ? double(t.bytes) / double(t.requests) / 1024 : 0, t.seconds);
  if (t.threads) std::fprintf(out, "  %u threads", t.threads);
  if (!t.ok) std::fprintf(out, "  error %u", t.error);
  std::fprintf(out, "\n");
}

// Widens each byte into its own code unit, which suits ASCII text such as these URLs.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace plovbench
