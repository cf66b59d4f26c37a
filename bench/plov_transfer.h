#pragma once
// One file up or down through the acceleration library's exported functions
// only (PLOVCreateFile, PLOVWriteFile, PLOVReadFile, PLOVCloseHandle), as an
// application moves it: what the benchmarks and the host program measure.

#include <cstdint>
#include <cstdio>
#include <string>

#include "plov/plov_api.h"

namespace plovbench {

struct Transfer {
  bool ok = false;
  uint32_t error = 0;  // the last error of the failing call
  uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;  // the process's own CPU seconds (user + system)
  uint32_t peakInFlight = 0;
  // The thread maximum the handle's set-up chose (0 when not known).
  uint32_t threads = 0;
  uint64_t requests = 0;  // data requests started
  // A hash of the moved bytes, to compare what went up with what came down.
  uint64_t digest = 0;
};

// The process's own CPU seconds so far.
double CpuSeconds();
double Now();

// Grants a server gives a fast client, set on the process defaults: 32
// connections and threads, 1 MiB blocks, a 32 MiB ring, no flow control.
bool ApplyFastGrants();

// Uploads `bytes` bytes of a repeating pattern (or of the file `source` when
// given) to the URL; pieces are handed to PLOVWriteFile in `piece` bytes
// and retried at once when it takes fewer, as the transfer engine does.
Transfer Upload(const std::u16string& url, uint64_t bytes, const std::string& source,
                uint32_t piece = 65536);
// Downloads the URL into `target` (nothing is kept when it is empty), with
// the options object `options` (NULL: the process defaults).
Transfer Download(const std::u16string& url, const std::string& target, uint32_t piece = 65536,
                  HANDLE options = nullptr);
// Downloads every file the find of the folder URL lists, as the transfer
// engine downloads a folder (PLOVFindFirstFileScatter, then each file's
// bytes through PLOVCreateFindFileScatter and PLOVReadFilesScatter); the
// bytes of all files count, in the order listed, and nothing is kept.
Transfer FindDownload(const std::u16string& url, HANDLE options = nullptr, uint32_t piece = 65536);

// An options object of the process defaults with `connections` connections
// and as many threads (dispose of it with PLOVDisposeOptions); NULL when
// one could not be made.
HANDLE ConnectionOptions(uint32_t connections);

// Reads the handle's statistics into t, closes it (a handle that fails to
// close is shut down) and returns ok unless the close failed; the error of
// the first failure goes to t.
bool Close(HANDLE h, bool writing, bool ok, Transfer* t);
// Stores the time and CPU spent since t0 and c0.
void Finish(Transfer* t, double t0, double c0);

// A hash of a byte stream, fed in pieces of any size: 64-bit words folded
// multiplicatively (FNV-style) into four lanes by their place in the stream,
// so that checking the bytes costs the benchmark a small part of what moving
// them costs (one lane waits on each multiply; four keep the core busy).
class Digest {
 public:
  void Feed(const void* bytes, size_t n);
  uint64_t Value() const;

 private:
  static constexpr size_t kStride = 32;  // four lanes of one word
  void FoldStride(const uint8_t* p);
  uint64_t lanes_[4] = {1469598103934665603ull, 1469598103934665603ull ^ 1,
                        1469598103934665603ull ^ 2, 1469598103934665603ull ^ 3};
  uint8_t pending_[kStride] = {};  // bytes of a stride not yet complete
  size_t pendingBytes_ = 0;
  uint64_t total_ = 0;
};

// One line: what, MB/s, CPU s per GiB, requests in flight at most, the mean
// bytes per data request (the block size the set-up chose) and, when known,
// the threads the set-up chose.
void Print(std::FILE* out, const char* what, const Transfer& t);

std::u16string Wide(const std::string& s);

}  // namespace plovbench
