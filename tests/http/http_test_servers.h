#pragma once
// Small servers for the HTTP layer's tests, all on 127.0.0.1: a listener
// that accepts and then never answers, a forward proxy that demands Basic
// credentials (plain requests and CONNECT tunnels), and a TLS server run
// with the openssl command, with a CA and certificate made on the spot.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "platform/error.h"
#include "platform/http.h"
#include "tests/support/test_env.h"

namespace httptest {

// Proxies and an extra CA from the environment stay out of a test unless it
// sets them.
inline void ClearNetworkEnvironment() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY", "TESSARO_CA_FILE"}) {
    unsetenv(v);
  }
}

// Reads a reply body to its end in pieces of `piece` bytes; `ok` tells
// whether the last read succeeded.
inline std::string ReadAll(platform::http::Request& req, size_t piece, bool* ok = nullptr) {
  std::string out;
  std::vector<char> buf(piece);
  size_t got = 0;
  bool good;
  while ((good = req.read(buf.data(), buf.size(), got)) && got > 0) out.append(buf.data(), got);
  if (ok) *ok = good;
  return out;
}

// Sends a request that will stall and cancels it from another thread after
// 200 ms. Returns how long the send took to return after the cancel, and
// leaves the send's last-error value in `error`.
inline std::chrono::steady_clock::duration SendAndCancel(platform::http::Request& req,
                                                         uint32_t& error) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelledAt = Clock::now();
    req.cancel();
  });
  const bool sent = req.send({});
  error = sent ? 0 : platform::GetLastError();
  const auto returnedAt = Clock::now();
  canceller.join();
  return returnedAt - cancelledAt;
}

inline int Listen(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Accepts connections and never answers; it reads what comes unless told
// not to (then the client's writes stall once the socket buffers are full).
class SilentServer {
 public:
  explicit SilentServer(bool reads = true) : reads_(reads) {
    fd_ = Listen(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      if (reads_) {
        for (int c : clients_) fds.push_back({c, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        char buf[65536];
        if (fds[i].revents & POLLIN) (void)!::recv(fds[i].fd, buf, sizeof buf, 0);
      }
    }
  }
  bool reads_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

// Answers one request after another with a scripted reply: pieces of bytes,
// each sent after its pause, and then either a close or a connection held
// open (as a keep-alive server leaves it) until the server ends.
class PacedServer {
 public:
  struct Piece {
    std::string bytes;
    int pauseMsBefore = 0;
  };
  PacedServer(std::vector<Piece> reply, bool closeAfter)
      : reply_(std::move(reply)), closeAfter_(closeAfter) {
    fd_ = Listen(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~PacedServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  // Sleeps in short steps so that the end of the test is not held up.
  bool pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
  }
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      for (const Piece& piece : reply_) {
        if (!pause(piece.pauseMsBefore) || !SendAll(c, piece.bytes)) break;
      }
      if (closeAfter_) {
        shutdown(c, SHUT_WR);
        close(c);
      } else {
        held_.push_back(c);
      }
    }
  }
  std::vector<Piece> reply_;
  bool closeAfter_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Answers every request with the same raw bytes, then closes the
// connection.
class RawServer : public PacedServer {
 public:
  explicit RawServer(std::string reply) : PacedServer({{std::move(reply)}}, true) {}
};

// A forward proxy that answers 407 until the Basic credentials it expects
// arrive. Authorised plain requests are answered by the proxy itself
// ("via proxy <target>"); authorised CONNECTs are tunnelled to 127.0.0.1 at
// the requested port.
class AuthProxy {
 public:
  AuthProxy(std::string user, std::string password) {
    setCredentials(user, password);
    fd_ = Listen(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~AuthProxy() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setCredentials(const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    expected_ = "Basic " + platform::Base64Encode(user + ":" + password);
  }
  int refusals() const { return refusals_; }
  int granted() const { return granted_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool ReadHead(int fd, std::string& head, std::string& rest) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    const size_t end = buf.find("\r\n\r\n") + 4;
    head = buf.substr(0, end);
    rest = buf.substr(end);
    return true;
  }

  static std::string HeaderOf(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ":";
    size_t at = head.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    while (head[at] == ' ') ++at;
    return head.substr(at, head.find("\r\n", at) - at);
  }

  void serve(int c) {
    std::string head, rest;
    if (!ReadHead(c, head, rest)) {
      close(c);
      return;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    const bool tunnel = line.rfind("CONNECT ", 0) == 0;
    std::string expected;
    {
      std::lock_guard lock(mutex_);
      expected = expected_;
    }
    size_t length = std::strtoul(HeaderOf(head, "Content-Length").c_str(), nullptr, 10);
    while (!tunnel && rest.size() < length) {  // take the body before answering
      char chunk[65536];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      rest.append(chunk, static_cast<size_t>(n));
    }
    if (HeaderOf(head, "Proxy-Authorization") != expected) {
      ++refusals_;
      SendAll(c,
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\ndenied");
      close(c);
      return;
    }
    ++granted_;
    if (!tunnel) {
      const std::string target =
          line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      const std::string body = "via proxy " + target;
      SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
      close(c);
      return;
    }
    const std::string authority = line.substr(8, line.find(' ', 8) - 8);
    const uint16_t port =
        static_cast<uint16_t>(std::atoi(authority.substr(authority.rfind(':') + 1).c_str()));
    int up = ConnectTo(port);
    if (up < 0) {
      SendAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      close(c);
      return;
    }
    SendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!rest.empty()) SendAll(up, rest);
    Relay(c, up);
    close(up);
    close(c);
  }

  void Relay(int a, int b) {
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string expected_;
  std::atomic<int> refusals_{0};
  std::atomic<int> granted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

inline int Run(const std::string& command) { return std::system(command.c_str()); }

// A test CA and a server certificate for 127.0.0.1, made with openssl.
struct TestPki {
  std::filesystem::path dir = testenv::MakeDir("pki");
  std::filesystem::path ca = dir / "ca.pem";
  std::filesystem::path cert = dir / "srv.pem";
  std::filesystem::path key = dir / "srv.key";
  bool ok = false;

  TestPki() {
    const std::string d = dir.string();
    testenv::WriteFile(dir / "ext.cnf",
                       "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ok = Run("cd " + d + " && openssl req -x509" + ec +
             "-keyout ca.key -out ca.pem -days 2 -subj /CN=Tessaro-Test-CA "
             "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign "
             ">/dev/null 2>&1 && openssl req" +
             ec + "-keyout srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && " +
             "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
             "-out srv.pem -days 2 -extfile ext.cnf >/dev/null 2>&1") == 0;
  }
};

// `openssl s_server -www` on 127.0.0.1: answers every GET with a page.
class TlsServer {
 public:
  explicit TlsServer(const TestPki& pki) {
    int probe = Listen(port_);
    close(probe);
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string cert = pki.cert.string(), key = pki.key.string();
    const char* argv[] = {"openssl", "s_server",  "-accept", accept.c_str(), "-cert", cert.c_str(),
                          "-key",    key.c_str(), "-www",    "-quiet",       nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 200 && pid_ > 0; ++i) {  // up to 10 s for it to listen
      int fd = ConnectTo(port_);
      if (fd >= 0) {
        close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace httptest
