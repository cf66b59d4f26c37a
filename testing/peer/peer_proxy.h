#pragma once
// A small forward proxy on 127.0.0.1: plain HTTP requests with absolute URIs
// are forwarded, CONNECT opens a tunnel. With credentials configured it
// answers 407 with a Basic challenge until a request brings them. It only
// reaches targets on the loopback interface.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/peer/peer.h"
#include "testing/peer/peer_log.h"

namespace peer {

class ProxyServer {
 public:
  explicit ProxyServer(RequestLog& log);
  ~ProxyServer();

  // Reads the scenario's "proxy" section ("user", "password", "realm").
  void Configure(const Json& section);
  // Binds 127.0.0.1 on `port` (0: a free one); returns the port or -1.
  int Bind(int port);
  void Start();
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int client);
  bool Authorised(const std::string& head, std::string* verdict) const;

  RequestLog& log_;
  std::string user_;
  std::string password_;
  std::string realm_ = "tessaro-peer";
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace peer
