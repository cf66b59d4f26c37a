#pragma once
// The request log: one JSON object per line, flushed per line so that tests
// can read it while the peer runs. It records what arrived verbatim; it is a
// test artefact, so the peer must never see real credentials.

#include <cstdio>
#include <mutex>
#include <string>

#include "testing/peer/peer.h"

namespace peer {

class RequestLog {
 public:
  ~RequestLog();
  // Opens (truncates) the file; false when it cannot be written.
  bool Open(const std::string& path);
  // Writes one line; adds "seq" and "ms" (milliseconds since the peer started).
  void Write(Json line);

  // The log fields of an HTTP request (method, path, query, headers, body...);
  // null when the peer keeps no log, so that a data block's request is not
  // copied and hashed for nothing.
  Json Describe(const httplib::Request& request) const;

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  uint64_t seq_ = 0;
};

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const std::string& bytes);

}  // namespace peer
