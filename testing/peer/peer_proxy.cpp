/*
 * A loopback-only HTTP forward proxy for tests. The accept thread starts a worker per client. Each
 * worker reads one request head, checks optional Basic proxy credentials, and logs one line. It
 * then either tunnels a CONNECT or rewrites an absolute-form request to origin-form and relays
 * bytes both ways. open_fds_ and workers_ are shared under mutex_, so Stop can shut down every
 * live socket and join every worker. The expected order is Configure, Bind, Start, then Stop,
 * which the destructor also calls.
 */
#include "testing/peer/peer_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base64.h"

namespace peer {

namespace {

// kMaxHead caps how much is buffered while looking for the end of the head. kIdleMs is the poll
// timeout for reading the head and for each wait while relaying.
constexpr size_t kMaxHead = 64 * 1024;
constexpr int kIdleMs = 60 * 1000;

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The lookup is case-insensitive and takes the first match. An absent header and an empty one
  // both come back as "".
  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (EqualsNoCase(n, name)) return v;
    return {};
  }
};

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. Partial sends are
// continued and EINTR is retried.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(int fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

// Reads up to the blank line; whatever came after it is left in `rest`.
bool ReadHead(int fd, std::string* head, std::string* rest) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    // The head keeps the last header's CRLF so that ParseHead sees every header line terminated.
    // Bytes after the blank line, such as a body start or a TLS hello, go to rest.
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buffer.substr(0, end + 2);
      *rest = buffer.substr(end + 4);
      return true;
    }
    // The size is checked before each read, so the buffer can pass kMaxHead by up to one chunk.
    if (buffer.size() > kMaxHead) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIdleMs) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool ParseHead(const std::string& text, Head* head) {
  size_t line_end = text.find("\r\n");
  std::string line = text.substr(0, line_end);
  size_t a = line.find(' ');
  size_t b = line.rfind(' ');
  if (a == std::string::npos || b == a) return false;
  head->method = line.substr(0, a);
  head->target = line.substr(a + 1, b - a - 1);
  head->version = line.substr(b + 1);
  size_t pos = line_end + 2;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string h = text.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string::npos) return false;
    std::string value = h.substr(colon + 1);
    // Only leading spaces and tabs are stripped from a header value.
    size_t first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    head->headers.emplace_back(h.substr(0, colon), value);
  }
  return true;
}

// Only targets on the loopback interface are reached.
int ConnectLoopback(const std::string& host, int port) {
  // inet_pton takes only numeric addresses, so "localhost" is mapped by hand and any other name
  // fails.
  std::string address = host == "localhost" ? "127.0.0.1" : host;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -1;
  // Any 127.x.x.x address passes. Every other address returns -1, which Serve answers with 502.
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SplitHostPort(const std::string& authority, int default_port, std::string* host, int* port) {
  size_t colon = authority.rfind(':');
  *host = authority.substr(0, colon);
  *port = default_port;
  if (colon != std::string::npos) {
    std::string p = authority.substr(colon + 1);
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
    *port = std::stoi(p);
  }
  return !host->empty() && *port > 0 && *port < 65536;
}

// Copies bytes both ways until both directions have ended.
void Pump(int a, int b) {
  bool a_open = true, b_open = true;
  char buffer[64 * 1024];
  while (a_open || b_open) {
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                   {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    int r = ::poll(p, 2, kIdleMs);
    if (r <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR count as readable so that recv reports the end or the error.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      // End of file on one side half-closes the other side's writing, so the end passes through. A
      // reset does the same, then stops the relay. Other errors, an idle timeout, or a failed send
      // end it at once.
      if (n <= 0) {
        if (n < 0 && errno != ECONNRESET) return;
        (i == 0 ? a_open : b_open) = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
        continue;
      }
      if (!SendAll(to, buffer, static_cast<size_t>(n))) return;
    }
  }
}

// Builds a complete closing reply whose body is "status reason\n". For 502 that is "502 Bad
// Gateway\n", with Content-Length 16. `extra` must be whole header lines, each ending in CRLF.
std::string Simple(int status, const std::string& reason, const std::string& extra) {
  std::string body = std::to_string(status) + " " + reason + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

ProxyServer::ProxyServer(RequestLog& log) : log_(log) {}

ProxyServer::~ProxyServer() { Stop(); }

// A null section keeps the defaults. The realm is refused if it holds a quote, CR or LF, because
// it is placed inside a quoted header.
void ProxyServer::Configure(const Json& section) {
  if (section.is_null()) return;
  CheckKnobs(section, {"user", "password", "realm"}, "proxy");
  user_ = KnobText(section, "user", "", "proxy");
  password_ = KnobText(section, "password", "", "proxy");
  realm_ = KnobText(section, "realm", realm_, "proxy");
  if (user_.empty() != password_.empty())
    throw ScenarioError("proxy: give both \"user\" and \"password\"");
  if (realm_.find_first_of("\"\r\n") != std::string::npos)
    throw ScenarioError("proxy.realm: bad characters");
}

int ProxyServer::Bind(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_fd_, 1024) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return -1;
  return ntohs(sa.sin_port);
}

void ProxyServer::Start() {
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void ProxyServer::Stop() {
  // exchange makes only the first call do the work. The accept thread is joined first, so no
  // worker is added after the swap. Shutting down the sockets wakes workers blocked in poll or
  // recv. Joining happens outside the lock because each worker's finish takes mutex_.
  if (stopping_.exchange(true)) return;
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void ProxyServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long a Stop waits for this loop to notice stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

bool ProxyServer::Authorised(const std::string& credentials, std::string* verdict) const {
  if (user_.empty()) {
    *verdict = "not-required";
    return true;
  }
  if (credentials.empty()) {
    *verdict = "missing";
    return false;
  }
  // Only the "Basic" scheme is accepted, matched case-insensitively. The credentials must equal
  // the Base64 of user:password exactly.
  std::string expected = platform::Base64Encode(user_ + ":" + password_);
  bool ok = credentials.size() > 6 && EqualsNoCase(credentials.substr(0, 6), "Basic ") &&
            credentials.substr(6) == expected;
  *verdict = ok ? "ok" : "wrong";
  return ok;
}

void ProxyServer::Serve(int client) {
  int upstream = -1;
  // Sockets leave open_fds_ under the lock before they are closed. This way Stop never shuts down
  // a descriptor number that has been closed and reused. upstream is captured by reference, so the
  // descriptor opened later is also closed.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), client), open_fds_.end());
    if (upstream >= 0)
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), upstream), open_fds_.end());
    ::close(client);
    if (upstream >= 0) ::close(upstream);
  };
  std::string text, rest;
  Head head;
  // A head that cannot be read or parsed gets a 400 and is not logged.
  if (!ReadHead(client, &text, &rest) || !ParseHead(text, &head)) {
    SendAll(client, Simple(400, "Bad Request", ""));
    finish();
    return;
  }
  Json line;
  line["role"] = "proxy";
  line["method"] = head.method;
  line["target"] = head.target;
  Json headers = Json::array();
  // The credentials never reach the log.
  for (const auto& [n, v] : head.headers)
    headers.push_back(
        Json::array({n, EqualsNoCase(n, "Proxy-Authorization") ? std::string("(masked)") : v}));
  line["headers"] = headers;
  std::string verdict;
  bool authorised = Authorised(head.Get("Proxy-Authorization"), &verdict);
  line["auth"] = verdict;

  // Logs the line with the given status, sends a closing reply, and closes both sockets.
  auto answer = [&](int status, const std::string& reason, const std::string& extra) {
    line["status"] = status;
    log_.Write(line);
    SendAll(client, Simple(status, reason, extra));
    finish();
  };
  if (!authorised) {
    answer(407, "Proxy Authentication Required",
           "Proxy-Authenticate: Basic realm=\"" + realm_ + "\"\r\n");
    return;
  }

  std::string host, path;
  int port = 0;
  bool connect = head.method == "CONNECT";
  if (connect) {
    // A CONNECT target is host:port, with 443 as the default port.
    if (!SplitHostPort(head.target, 443, &host, &port)) return answer(400, "Bad Request", "");
  } else {
    static const std::string scheme = "http://";
    if (head.target.compare(0, scheme.size(), scheme) != 0) return answer(400, "Bad Request", "");
    size_t slash = head.target.find('/', scheme.size());
    std::string authority = head.target.substr(scheme.size(), slash - scheme.size());
    path = slash == std::string::npos ? "/" : head.target.substr(slash);
    if (!SplitHostPort(authority, 80, &host, &port)) return answer(400, "Bad Request", "");
  }
  upstream = ConnectLoopback(host, port);
  if (upstream < 0) return answer(502, "Bad Gateway", "");
  {
    std::lock_guard lock(mutex_);
    // Registering upstream lets Stop unblock a worker waiting in Pump.
    open_fds_.push_back(upstream);
  }
  line["status"] = connect ? 200 : 0;  // 0: the origin's answer is passed through
  log_.Write(line);

  bool ok = true;
  if (connect) {
    // Head bytes the client sent past the blank line are passed on once the tunnel is announced.
    ok = SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
         (rest.empty() || SendAll(upstream, rest));
  } else {
    // One request per proxied connection: the origin closes after its reply.
    std::string out = head.method + " " + path + " " + head.version + "\r\n";
    // Proxy and hop-by-hop headers are dropped, and Connection: close is added in their place.
    for (const auto& [n, v] : head.headers) {
      if (EqualsNoCase(n, "Proxy-Authorization") || EqualsNoCase(n, "Proxy-Connection") ||
          EqualsNoCase(n, "Connection") || EqualsNoCase(n, "Keep-Alive"))
        continue;
      out += n + ": " + v + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    ok = SendAll(upstream, out) && (rest.empty() || SendAll(upstream, rest));
  }
  // Pump carries the rest of the request body and the origin's whole reply until both sides end.
  if (ok) Pump(client, upstream);
  finish();
}

}  // namespace peer
