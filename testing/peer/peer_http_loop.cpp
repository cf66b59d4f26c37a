#include "testing/peer/peer_http_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/peer/peer_text.h"

namespace peer {

namespace {

constexpr size_t kBufferBytes = 256 * 1024;  // reads into the connection's buffer
constexpr size_t kMaxHead = 64 * 1024;       // request line and headers
constexpr size_t kMaxLine = 8 * 1024;        // a chunk-size or trailer line
constexpr size_t kFormBodyLimit = 8192;      // form bodies parsed into params
constexpr size_t kBodyStep = 256 * 1024;     // request bodies grow by this much
// A reading handler takes the body in pieces of at most this size, as
// cpp-httplib handed them, so that a route that cuts a body after N bytes
// cuts it within a piece of N whatever one read brought in.
constexpr size_t kReaderPiece = 4 * 1024;
constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kHugeBody = 8 * 1024 * 1024;  // bodies asked to sit in large pages
constexpr int kLingerMs = 2000;                // the longest wait for an unread body's rest
constexpr int kLingerQuietMs = 200;            // a pause this long ends it sooner

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsMethod(std::string_view method) {
  static const char* const known[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                      "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::any_of(std::begin(known), std::end(known),
                     [&](const char* m) { return method == m; });
}

// The request line and headers, as cpp-httplib's server reads them: header
// values trimmed and percent-decoded, lines without a colon or a value left
// out.
bool ParseHead(std::string_view head, httplib::Request& request) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return false;
  request.method = std::string(line.substr(0, a));
  request.target = std::string(line.substr(a + 1, b - a - 1));
  request.version = std::string(line.substr(b + 1));
  if (!IsMethod(request.method) || request.target.empty() ||
      (request.version != "HTTP/1.1" && request.version != "HTTP/1.0"))
    return false;
  size_t query = request.target.find('?');
  request.path = httplib::detail::decode_url(request.target.substr(0, query), false);
  if (query != std::string::npos)
    httplib::detail::parse_query_text(request.target.substr(query + 1), request.params);
  for (size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
       pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view header = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = Trim(header.substr(colon + 1));
    if (value.empty()) continue;
    // The name is taken as it stands: "Name :" is not "Name".
    request.headers.emplace(std::string(header.substr(0, colon)),
                            httplib::detail::decode_url(std::string(value), false));
  }
  return true;
}

void Address(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  int rc = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
    port = ntohs(in.sin6_port);
  }
  ip = text;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return status < 400 ? "OK" : "Error";
  }
}

void SetTimeout(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

// One accepted socket: a buffer of bytes read but not yet used, and the
// reads and writes of one request after another.
class HttpLoop::Connection {
 public:
  Connection(int fd, const std::atomic<bool>& stopping)
      : fd_(fd), stopping_(stopping), buffer_(new char[kBufferBytes]) {
    Address(fd, true, remoteAddr_, remotePort_);
    Address(fd, false, localAddr_, localPort_);
  }

  int socket() const { return fd_; }
  void LeaveBodyUnread() { bodyLeft_ = true; }
  bool BodyLeftUnread() const { return bodyLeft_; }

  // Where the connection comes from and goes to, as cpp-httplib tells them.
  void Describe(httplib::Request& request) const {
    request.remote_addr = remoteAddr_;
    request.remote_port = remotePort_;
    request.local_addr = localAddr_;
    request.local_port = localPort_;
    request.set_header("REMOTE_ADDR", remoteAddr_);
    request.set_header("REMOTE_PORT", std::to_string(remotePort_));
    request.set_header("LOCAL_ADDR", localAddr_);
    request.set_header("LOCAL_PORT", std::to_string(localPort_));
  }

  // Waits up to `ms` for the first byte of a request; false on time-out,
  // end of stream or stop.
  bool WaitForRequest(int ms) {
    if (end_ > begin_) return true;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    return rc > 0 && !stopping_;
  }

  // The request line and headers up to the blank line (without it), or
  // false when the stream ends first or the head is too long (`tooLong`).
  bool ReadHead(std::string& head, bool& tooLong) {
    size_t scanned = begin_;
    for (;;) {
      std::string_view data(buffer_.get() + scanned, end_ - scanned);
      size_t at = data.find("\r\n\r\n");
      if (at != std::string_view::npos) {
        size_t headEnd = scanned + at;
        head.assign(buffer_.get() + begin_, headEnd - begin_);
        begin_ = headEnd + 4;
        return true;
      }
      if (end_ - begin_ >= kMaxHead) {
        tooLong = true;
        return false;
      }
      scanned = end_ > begin_ + 3 ? end_ - 3 : begin_;
      size_t shift = begin_;
      if (!Fill()) return false;
      scanned -= shift - begin_;
    }
  }

  // Exactly `size` bytes into `out`.
  bool ReadExact(char* out, size_t size) {
    size_t got = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, got);
    begin_ += got;
    while (got < size) {
      ssize_t n = ::recv(fd_, out + got, size - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stopping_) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Up to `size` bytes (at least one) through `take`: buffered bytes first,
  // else one read into the buffer.
  bool ReadSome(size_t size, const std::function<bool(const char*, size_t)>& take) {
    if (end_ == begin_ && !Fill()) return false;
    size_t n = std::min(size, end_ - begin_);
    const char* data = buffer_.get() + begin_;
    begin_ += n;
    return take(data, n);
  }

  // One CRLF-terminated line, without the CRLF.
  bool ReadLine(std::string& line) {
    for (;;) {
      std::string_view data(buffer_.get() + begin_, end_ - begin_);
      size_t at = data.find("\r\n");
      if (at != std::string_view::npos) {
        line.assign(data.substr(0, at));
        begin_ += at + 2;
        return true;
      }
      if (data.size() > kMaxLine || !Fill()) return false;
    }
  }

  bool Send(const char* data, size_t size) { return SendTwo({}, std::string_view(data, size)); }

  // `first` and then `second`, in as few system calls as the socket takes.
  bool SendTwo(std::string_view first, std::string_view second) {
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    iovec* part = parts;
    int count = 2;
    for (;;) {
      while (count > 0 && part->iov_len == 0) ++part, --count;
      if (count == 0) return true;
      msghdr message{};
      message.msg_iov = part;
      message.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        size_t used = std::min(left, part->iov_len);
        part->iov_base = static_cast<char*>(part->iov_base) + used;
        part->iov_len -= used;
        left -= used;
        if (part->iov_len == 0) ++part, --count;
      }
    }
  }

 private:
  // Reads more into the buffer, moving unread bytes to its start first.
  bool Fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == kBufferBytes) return false;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer_.get() + end_, kBufferBytes - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stopping_) return false;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::unique_ptr<char[]> buffer_;  // kBufferBytes
  bool bodyLeft_ = false;           // a reply went out before its request's body was read
  size_t begin_ = 0;                // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  std::string remoteAddr_, localAddr_;
  int remotePort_ = -1, localPort_ = -1;
};

namespace {

enum class Body { kComplete, kMalformed, kRefused };

// Reads the request's body: whole into `into`, or in pieces through
// `receiver` (kRefused when it wants no more).
template <typename Connection>
Body ReadBody(Connection& c, const httplib::Request& request, std::string* into,
              const httplib::ContentReceiver* receiver) {
  auto deliver = [&](size_t size) {
    if (into) {
      // The string grows a step at a time, so that the zeros resize() writes
      // are still in the cache when the read overwrites them.
      while (size > 0) {
        size_t old = into->size(), step = std::min(size, kBodyStep);
        into->resize(old + step);
        if (!c.ReadExact(into->data() + old, step)) return Body::kMalformed;
        size -= step;
      }
      return Body::kComplete;
    }
    bool refused = false;
    while (size > 0) {
      bool read = c.ReadSome(std::min(size, kReaderPiece), [&](const char* data, size_t n) {
        size -= n;
        refused = !(*receiver)(data, n);
        return !refused;
      });
      if (refused) return Body::kRefused;
      if (!read) return Body::kMalformed;
    }
    return Body::kComplete;
  };
  if (EqualsNoCase(request.get_header_value("Transfer-Encoding"), "chunked")) {
    std::string line;
    for (;;) {
      if (!c.ReadLine(line)) return Body::kMalformed;
      char* end = nullptr;
      errno = 0;
      unsigned long long size = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str() || errno != 0 || (*end != '\0' && *end != ';' && *end != ' '))
        return Body::kMalformed;
      if (size == 0) break;
      if (Body b = deliver(static_cast<size_t>(size)); b != Body::kComplete) return b;
      if (!c.ReadLine(line) || !line.empty()) return Body::kMalformed;
    }
    do {  // trailers, up to the blank line
      if (!c.ReadLine(line)) return Body::kMalformed;
    } while (!line.empty());
    return Body::kComplete;
  }
  if (!request.has_header("Content-Length")) return Body::kComplete;
  const std::string text = request.get_header_value("Content-Length");
  char* end = nullptr;
  errno = 0;
  unsigned long long length = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') return Body::kMalformed;
  if (into) {
    into->reserve(into->size() + length);
    if (length >= kHugeBody) {
      // Large pages for a large body: a fault per 4 KiB page costs more
      // than the copy into it (in a virtual machine above all).
      auto start = reinterpret_cast<uintptr_t>(into->data());
      uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
      uintptr_t last = (start + into->capacity()) & ~(kHugePage - 1);
      if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
  return length == 0 ? Body::kComplete : deliver(static_cast<size_t>(length));
}

// A body comes with a length or chunked; POST, PUT and PATCH requests have
// one (empty without either).
bool ExpectsBody(const httplib::Request& request) {
  const std::string& m = request.method;
  return m == "POST" || m == "PUT" || m == "PATCH" || request.has_header("Content-Length") ||
         request.has_header("Transfer-Encoding");
}

void SetOnly(httplib::Headers& headers, const std::string& name, const std::string& value) {
  headers.erase(name);
  headers.emplace(name, value);
}

}  // namespace

HttpLoop::~HttpLoop() {
  Stop();
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return active_ == 0; });
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int HttpLoop::Bind(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  socklen_t size = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, limits_.backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
    ::close(fd);
    return -1;
  }
  listen_fd_ = fd;
  return ntohs(sa.sin_port);
}

void HttpLoop::Listen() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
        break;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      open_.insert(fd);
      ++active_;
    }
    std::thread([this, fd] {
      Serve(fd);
      Leave(fd);
    }).detach();
  }
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return active_ == 0; });
}

void HttpLoop::Stop() {
  std::lock_guard lock(mutex_);
  if (stopping_.exchange(true)) return;
  // Wakes the accept and every connection that waits for a request; replies
  // being written may still go out.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  for (int fd : open_) ::shutdown(fd, SHUT_RD);
}

void HttpLoop::Leave(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // Notified under the lock: the loop may go away as soon as it is released.
  if (--active_ == 0) ended_.notify_all();
}

void HttpLoop::Serve(int fd) {
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  SetTimeout(fd, SO_RCVTIMEO, limits_.readTimeoutMs);
  SetTimeout(fd, SO_SNDTIMEO, limits_.writeTimeoutMs);
  Connection connection(fd, stopping_);
  while (!stopping_ && connection.WaitForRequest(limits_.keepAliveMs) && ServeOne(connection)) {
  }
  if (connection.BodyLeftUnread()) Linger(fd);
}

// The client may still be sending the body nobody read; closing with bytes
// unread resets the connection, and a reset can destroy the reply before
// the client has read it. So the writing side closes first, and what still
// arrives is taken and dropped for a short while (a stop ends it at once).
void HttpLoop::Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  SetTimeout(fd, SO_RCVTIMEO, kLingerQuietMs);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  std::vector<char> scratch(64 * 1024);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n <= 0) break;  // the client's end, a quiet spell, or an error
  }
}

bool HttpLoop::ServeOne(Connection& c) {
  httplib::Request request;
  httplib::Response response;
  response.version = "HTTP/1.1";
  std::string head;
  bool tooLong = false;
  bool parsed = c.ReadHead(head, tooLong) && ParseHead(head, request);
  if (!parsed && head.empty() && !tooLong) return false;  // the stream ended between requests
  bool keep = true;
  // What the request asks of the connection.
  if (parsed) {
    const std::string connection = request.get_header_value("Connection");
    if (EqualsNoCase(connection, "close") ||
        (request.version == "HTTP/1.0" && !EqualsNoCase(connection, "keep-alive")))
      keep = false;
    c.Describe(request);
    if (EqualsNoCase(request.get_header_value("Expect"), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!c.Send(kContinue, sizeof kContinue - 1)) return false;
    }
  }

  // The handlers' part.
  bool bodyRead = parsed && !ExpectsBody(request);
  bool routed = false;
  if (!parsed) {
    response.status = 400;
    keep = false;
  } else {
    try {
      const std::string& m = request.method;
      if (reading_ && (m == "POST" || m == "PUT" || m == "PATCH")) {
        httplib::ContentReader reader(
            [&](httplib::ContentReceiver receiver) {
              if (bodyRead) return false;  // read once
              Body b = ReadBody(c, request, nullptr, &receiver);
              bodyRead = b == Body::kComplete;
              return bodyRead;
            },
            [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
        routed = true;
        reading_(request, response, reader, c.socket());
      } else {
        if (!bodyRead) {
          if (ReadBody(c, request, &request.body, nullptr) != Body::kComplete) {
            response.status = 400;
          } else {
            bodyRead = true;
            if (request.get_header_value("Content-Type")
                    .rfind("application/x-www-form-urlencoded", 0) == 0) {
              // Form bodies add to the parameters, as they did before.
              if (request.body.size() > kFormBodyLimit)
                response.status = 413;
              else
                httplib::detail::parse_query_text(request.body, request.params);
            }
          }
        }
        if (bodyRead && response.status == -1 &&
            (m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE" ||
             m == "OPTIONS" || m == "PATCH")) {
          routed = true;
          handler_(request, response);
        }
      }
    } catch (...) {
      if (exception_) {
        exception_(request, response, std::current_exception());
      } else {
        response.status = 500;
      }
    }
    if (response.status == -1) response.status = routed ? 200 : 400;
  }
  // Bytes of the body left unread make the stream unusable for a next request.
  if (!bodyRead) {
    keep = false;
    if (parsed) c.LeaveBodyUnread();
  }

  // The reply's head.
  auto& headers = response.headers;
  if (EqualsNoCase(response.get_header_value("Connection"), "close")) keep = false;
  if (stopping_) keep = false;
  const bool hasBody = !response.body.empty();
  const bool provided = !hasBody && bool(response.content_provider_);
  const bool chunked = provided && response.is_chunked_content_provider_;
  const bool untilClose = provided && !chunked && response.content_length_ == 0;
  if (untilClose) keep = false;
  if (!keep) {
    if (!response.has_header("Connection")) headers.emplace("Connection", "close");
  } else {
    headers.erase("Keep-Alive");
    headers.emplace("Keep-Alive", "timeout=" + std::to_string(limits_.keepAliveMs / 1000) +
                                      ", max=" + std::to_string(size_t(1) << 30));
  }
  if (!response.has_header("Content-Type") && (hasBody || provided))
    headers.emplace("Content-Type", "text/plain");
  if (hasBody)
    SetOnly(headers, "Content-Length", std::to_string(response.body.size()));
  else if (chunked)
    SetOnly(headers, "Transfer-Encoding", "chunked");
  else if (provided && !untilClose)
    SetOnly(headers, "Content-Length", std::to_string(response.content_length_));
  else if (!provided && !response.has_header("Content-Length"))
    headers.emplace("Content-Length", "0");
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";

  // The reply's body.
  if (request.method == "HEAD" || !provided) {
    std::string_view body = request.method == "HEAD" ? std::string_view() : response.body;
    if (!c.SendTwo(out, body)) return false;
    return keep;
  }
  // The head goes out at once: a provider may hold its body back a while.
  if (!c.SendTwo(out, {})) return false;
  bool ok = true;
  bool done = false;
  size_t offset = 0;
  httplib::DataSink sink;
  sink.write = [&](const char* data, size_t size) {
    if (!ok || stopping_) return ok = false;
    if (chunked) {
      if (size == 0) return true;  // an empty chunk would end the body
      char prefix[32];
      int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
      ok = c.SendTwo(std::string_view(prefix, static_cast<size_t>(n)),
                     std::string_view(data, size)) &&
           c.Send("\r\n", 2);
    } else {
      ok = c.Send(data, size);
    }
    offset += size;
    return ok;
  };
  sink.is_writable = [&] { return ok && !stopping_; };
  sink.done = [&] { done = true; };
  const size_t total = response.content_length_;
  while (ok && !done && (untilClose || chunked || offset < total)) {
    if (stopping_ ||
        !response.content_provider_(offset, chunked || untilClose ? 0 : total - offset, sink)) {
      ok = false;
      break;
    }
  }
  if (ok && chunked) ok = c.Send("0\r\n\r\n", 5);
  response.content_provider_success_ = ok;
  return ok && keep;
}

}  // namespace peer
