#pragma once
// The HTTP(S) server that carries the roles: the peer's own loop for plain
// HTTP, cpp-httplib for HTTPS, both tuned for bursts of connections (deep
// backlog, TCP_NODELAY, unlimited keep-alive requests), one catch-all handler that offers each
// request to the roles' routes in order and performs the scripted reply.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/peer/peer.h"
#include "testing/peer/peer_http_loop.h"
#include "testing/peer/peer_log.h"

namespace peer {

class PeerServer {
 public:
  struct Options {
    std::string certFile;  // both set: HTTPS
    std::string keyFile;
    int port = 0;
    std::string address = "127.0.0.1";  // the address to listen on
  };

  PeerServer(Options options, RequestLog& log);
  ~PeerServer();

  // Creates the server and binds its address (127.0.0.1 unless told
  // otherwise); returns the port or -1 (error()).
  int Bind();
  const Environment& environment() const { return env_; }
  const std::string& error() const { return error_; }

  // Adds a configured role; routes are tried in the order roles are added.
  void AddRole(const std::string& name, std::unique_ptr<Role> role);

  // Serves on a thread of its own until Stop().
  void Start();
  // Stops accepting; false when running handlers did not end in time. The
  // server thread is then detached and the caller must leave the process
  // at once (_exit), before the server goes away under it.
  bool Stop(int graceMs);

 private:
  void Dispatch(const httplib::Request& request, httplib::Response& response);
  // Reads the body through `reader`, dropping the connection (`socket`, its
  // own) where a route's BodyCut says so; otherwise dispatches the whole
  // request.
  void DispatchReading(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& reader, int socket);
  void Perform(const Reply& reply, httplib::Response& response);
  // A handler threw: logs the request and answers 500.
  void Failed(const httplib::Request& request, httplib::Response& response, std::exception_ptr ep);

  Options options_;
  RequestLog& log_;
  Environment env_;
  std::string error_;
  std::unique_ptr<HttpLoop> loop_;           // plain HTTP
  std::unique_ptr<httplib::Server> server_;  // HTTPS
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Role>> roles_;
  std::vector<std::pair<std::string, Route>> routes_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace peer
