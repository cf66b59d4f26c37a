#pragma once
// The test peer's plain-HTTP/1.1 server loop: one thread per connection,
// kept-alive connections, request bodies read with large reads straight into
// the request, replies written from an httplib::Response (a body or a content
// provider). Handlers see the same httplib::Request / httplib::Response
// objects that cpp-httplib's own server hands them, so the roles serve both;
// HTTPS stays with cpp-httplib. The packaged cpp-httplib reads bodies 4 KiB
// at a time with a poll before each read, which made the peer the bound of
// every upload on loopback.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace peer {

class HttpLoop {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Gets the request with its body unread; the body comes through the
  // reader. `socket` is the connection's own: shut down, it drops the
  // connection with the reply unsent.
  using ReadingHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                            const httplib::ContentReader&, int socket)>;
  using ExceptionHandler =
      std::function<void(const httplib::Request&, httplib::Response&, std::exception_ptr)>;

  struct Limits {
    int backlog = 1024;
    int keepAliveMs = 10 * 1000;  // idle wait for the next request
    int readTimeoutMs = 60 * 1000;
    int writeTimeoutMs = 60 * 1000;
  };

  explicit HttpLoop(Limits limits) : limits_(limits) {}
  HttpLoop() : HttpLoop(Limits{}) {}
  ~HttpLoop();
  HttpLoop(const HttpLoop&) = delete;
  HttpLoop& operator=(const HttpLoop&) = delete;

  // Set before Listen(). Every request goes to the handler, except POST, PUT
  // and PATCH requests while a reading handler is set; a throwing handler's
  // request is answered by the exception handler (500 without one).
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  void SetReadingHandler(ReadingHandler handler) { reading_ = std::move(handler); }
  void SetExceptionHandler(ExceptionHandler handler) { exception_ = std::move(handler); }

  // Listens on address:port (0: any free port); returns the port or -1.
  int Bind(const std::string& address, int port);
  // Accepts and serves until Stop(); returns once every connection has ended.
  void Listen();
  // Ends the accept loop and every connection's wait for a request. Replies
  // being written stop at their next piece; the connections then close.
  void Stop();

 private:
  class Connection;

  void Serve(int fd);
  // Answers one request; false when the connection is to close.
  bool ServeOne(Connection& connection);
  void Leave(int fd);
  void Linger(int fd);

  Limits limits_;
  Handler handler_;
  ReadingHandler reading_;
  ExceptionHandler exception_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  std::set<int> open_;  // the sockets of the connections being served
  size_t active_ = 0;   // connection threads still running
};

}  // namespace peer
