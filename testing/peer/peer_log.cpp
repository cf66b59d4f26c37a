/*
 * Turns requests into JSON log lines and appends them to one file. Write stamps each line with a
 * sequence number and the milliseconds since this file's statics were set up, then writes and
 * flushes it under the mutex. Describe produces the fields for a request, or null when no file is
 * open. Sha256Hex produces the body digest that Describe records.
 */
#include "testing/peer/peer_log.h"

#include <openssl/sha.h>

#include <chrono>

namespace peer {

namespace {

// Bodies longer than this are logged cut short. For example, a 100000-byte body logs its first
// 65536 bytes with bodyLength 100000 and bodyTruncated true.
constexpr size_t kBodyLogLimit = 64 * 1024;

const auto start_time = std::chrono::steady_clock::now();

Json HeaderOrNull(const httplib::Request& request, const char* name) {
  // An absent header is logged as JSON null, so it can be told apart from a header sent with an
  // empty value.
  if (!request.has_header(name)) return Json();
  return request.get_header_value(name);
}

}  // namespace

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

bool RequestLog::Open(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  return file_ != nullptr;
}

void RequestLog::Write(Json line) {
  if (!file_) return;
  std::lock_guard lock(mutex_);
  line["seq"] = ++seq_;
  line["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_time)
                   .count();
  // An indent of -1 keeps the object on one line. The replace handler substitutes invalid UTF-8,
  // such as binary bodies, instead of throwing.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

Json RequestLog::Describe(const httplib::Request& request) const {
  Json line;
  if (!file_) return line;
  line["method"] = request.method;
  line["path"] = request.path;
  // The query is everything after the first '?' of the target, for example "x=1" for "/a?x=1", and
  // an empty string when there is none.
  auto q = request.target.find('?');
  line["query"] = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  line["target"] = request.target;
  line["version"] = request.version;
  line["remotePort"] = request.remote_port;
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) {
    // These names carry the connection's addresses rather than headers the client sent. The remote
    // port is already logged on its own.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    headers.push_back(Json::array({name, value}));
  }
  line["headers"] = headers;
  line["contentLength"] = HeaderOrNull(request, "Content-Length");
  line["transferEncoding"] = HeaderOrNull(request, "Transfer-Encoding");
  line["expect"] = HeaderOrNull(request, "Expect");
  line["contentType"] = HeaderOrNull(request, "Content-Type");
  line["cookie"] = HeaderOrNull(request, "Cookie");
  line["bodyLength"] = request.body.size();
  line["body"] = request.body.substr(0, kBodyLogLimit);
  line["bodyTruncated"] = request.body.size() > kBodyLogLimit;
  // The hash covers the whole body even when the logged text is truncated.
  line["bodySha256"] = Sha256Hex(request.body);
  return line;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high nibble first, so the 32-byte digest gives 64 characters.
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace peer
