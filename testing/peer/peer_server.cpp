/*
 * Runs the peer's HTTP(S) server. Bind chooses the peer's own HttpLoop for plain HTTP, or a
 * cpp-httplib SSLServer when a certificate file is set, and wires both to Dispatch and Failed.
 * AddRole collects each role's routes before Start. Start may add body-reading handlers when some
 * route can cut a request body, then serves on a thread of its own until Stop. Dispatch offers a
 * request to the routes in the order they were added, logs the first reply given (or a 404), and
 * Perform turns that Reply into a response. Perform streams it through a content provider when it
 * delays, stalls, trickles, generates or drops.
 */
#include "testing/peer/peer_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace peer {

namespace {

// Every connection holds a worker while it is kept alive; bursts of 80 and
// more parallel connections must not queue behind each other.
constexpr size_t kWorkerThreads = 160;
// Listen queue length for both servers: HttpLoop gets it through its Limits, and the TLS socket
// gets it through the second listen() in Bind.
constexpr int kBacklog = 1024;
// Upper bound on the bytes Perform's content provider hands to the sink in one call.
constexpr size_t kChunk = 64 * 1024;

// The socket of a request that cpp-httplib serves over TLS: the one its
// connection's TLS session reads and writes.
int TlsSocket(const httplib::Request& request) {
  // A request without a TLS session gives -1, and DispatchReading then skips the shutdown.
  return request.ssl ? SSL_get_fd(request.ssl) : -1;
}

}  // namespace

PeerServer::PeerServer(Options options, RequestLog& log)
    : options_(std::move(options)), log_(log) {}

PeerServer::~PeerServer() { Stop(0); }

int PeerServer::Bind() {
  // The certificate file alone selects HTTPS; a missing or bad key shows up only as is_valid()
  // failing below.
  env_.tls = !options_.certFile.empty();
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  };
  auto failed = [this](const httplib::Request& request, httplib::Response& response,
                       std::exception_ptr ep) { Failed(request, response, ep); };
  if (!env_.tls) {
    // Plain HTTP goes through the peer's own loop (peer_http_loop.h).
    loop_ = std::make_unique<HttpLoop>(HttpLoop::Limits{kBacklog, 10 * 1000, 60 * 1000, 60 * 1000});
    loop_->SetHandler(handler);
    loop_->SetExceptionHandler(failed);
    int port = loop_->Bind(options_.address, options_.port);
    // Any port that is not positive counts as a failed bind.
    if (port <= 0) {
      error_ = "cannot bind " + options_.address + ":" + std::to_string(options_.port);
      return -1;
    }
    env_.port = port;
    return port;
  }
  auto tls =
      std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  if (!tls->is_valid()) {
    error_ = "cannot load the certificate or key";
    return -1;
  }
  server_ = std::move(tls);
  // The library calls this factory for its task queue, so kWorkerThreads connections can be served
  // at the same time.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server_->set_tcp_nodelay(true);
  // 2^30 requests per connection, so keep-alive connections are in effect never closed for their
  // request count.
  server_->set_keep_alive_max_count(static_cast<size_t>(1) << 30);
  server_->set_keep_alive_timeout(10);
  server_->set_read_timeout(60);
  server_->set_write_timeout(60);
  // listen_fd_ keeps the first socket passed in; Bind relies on that being the bound listening
  // socket when it deepens the backlog.
  server_->set_socket_options([this](socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (listen_fd_ < 0) listen_fd_ = fd;
  });
  // Every method's catch-all pattern reaches the same handler; Dispatch then treats HEAD as GET.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  server_->set_exception_handler(failed);

  int port = options_.port;
  // Port 0 asks for any free port; bind_to_any_port returns the chosen one, or a negative value on
  // failure.
  if (port == 0) {
    port = server_->bind_to_any_port(options_.address);
  } else if (!server_->bind_to_port(options_.address, port)) {
    port = -1;
  }
  // A listen_fd_ still at -1 means the socket-options callback never ran, so there is no socket to
  // raise the backlog on.
  if (port <= 0 || listen_fd_ < 0) {
    error_ = "cannot bind " + options_.address + ":" + std::to_string(options_.port);
    return -1;
  }
  // The library listens with a short backlog; a second listen() on the bound
  // socket only raises the queue length.
  ::listen(listen_fd_, kBacklog);
  env_.port = port;
  return port;
}

void PeerServer::Failed(const httplib::Request& request, httplib::Response& response,
                        std::exception_ptr ep) {
  // A thrown value that is not a std::exception leaves the message "unknown".
  std::string what = "unknown";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  Json line = log_.Describe(request);
  // A null role marks a request that no role answered.
  line["role"] = nullptr;
  line["error"] = what;
  line["status"] = 500;
  log_.Write(std::move(line));
  response.status = 500;
  response.body = "peer error: " + what + "\n";
}

void PeerServer::AddRole(const std::string& name, std::unique_ptr<Role> role) {
  // The routes are moved out of the role, and roles_ keeps the role itself alive for as long as
  // the server.
  for (auto& route : role->Routes()) routes_.emplace_back(name, std::move(route));
  roles_.push_back(std::move(role));
}

void PeerServer::Start() {
  // Request bodies are read whole before a handler runs, unless a route
  // may cut them: then the bodies of every request with one are read
  // through the content reader.
  const bool cuts = std::any_of(routes_.begin(), routes_.end(),
                                [](const auto& r) { return bool(r.second.cutBody); });
  // cpp-httplib keeps content-reader handlers apart from plain ones and tries them first, so POST,
  // PUT and PATCH bodies now reach DispatchReading.
  if (cuts) {
    if (loop_) {
      loop_->SetReadingHandler([this](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader, int socket) {
        DispatchReading(request, response, reader, socket);
      });
    } else {
      auto reading = [this](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
        // A TLS request's socket is found through its SSL session; the plain loop passes its
        // socket directly.
        DispatchReading(request, response, reader, TlsSocket(request));
      };
      server_->Post(".*", reading);
      server_->Put(".*", reading);
      server_->Patch(".*", reading);
    }
  }
  thread_ = std::thread([this] {
    if (loop_)
      loop_->Listen();
    else
      server_->listen_after_bind();
    // Tells Stop that the listen call has returned.
    finished_ = true;
  });
}

bool PeerServer::Stop(int graceMs) {
  // Nothing was bound, so there is nothing to stop.
  if (!server_ && !loop_) return true;
  SignalStopping();
  if (loop_)
    loop_->Stop();
  else
    server_->stop();
  if (!thread_.joinable()) return true;
  // Example: with graceMs 0 the wait loop never runs, so a server thread still running is detached
  // at once, as in the destructor's Stop(0).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (!finished_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!finished_) {
    // The caller leaves the process now; the server thread is let go
    // rather than left unjoined.
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

void PeerServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  // HEAD matches GET routes, while the request keeps its own method for the log.
  std::string method = request.method == "HEAD" ? "GET" : request.method;
  for (auto& [role, route] : routes_) {
    // A route method of "*" accepts every method.
    if (route.method != "*" && route.method != method) continue;
    Exchange exchange{request, {}, Json()};
    if (!std::regex_match(request.path, exchange.match, route.path)) continue;
    std::optional<Reply> reply = route.handler(exchange);
    // A handler returning no reply declines the request, and the next route is tried, so several
    // roles can share a path.
    if (!reply) continue;
    Json line = log_.Describe(request);
    line["role"] = role;
    line["status"] = reply->status;
    line["fault"] = reply->Faults();
    if (!exchange.note.is_null()) line["note"] = exchange.note;
    log_.Write(std::move(line));
    Perform(*reply, response);
    return;
  }
  // Reached only when no route both matched and answered.
  Json line = log_.Describe(request);
  line["role"] = nullptr;
  line["status"] = 404;
  line["fault"] = nullptr;
  log_.Write(std::move(line));
  Reply none;
  none.status = 404;
  none.body = "no role serves " + request.method + " " + request.path + "\n";
  Perform(none, response);
}

void PeerServer::DispatchReading(const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader, int socket) {
  std::string method = request.method;
  // Copy of the request that gathers the body; it is what gets dispatched or logged.
  httplib::Request whole = request;
  std::optional<uint64_t> cut;
  std::string cutBy;
  Json note;
  bool decided = false;
  // Asks each cutting route in order, at most once, whether to cut, passing the bytes gathered so
  // far; the first route that names a length wins. It runs once kBodyHeadBytes have arrived or,
  // for a shorter body, once the body is complete.
  auto decide = [&] {
    decided = true;
    for (auto& [role, route] : routes_) {
      if (!route.cutBody || (route.method != "*" && route.method != method) ||
          !std::regex_match(request.path, route.path))
        continue;
      Json n;
      if (auto c = route.cutBody(request, whole.body, n)) {
        cut = c;
        cutBy = role;
        note = std::move(n);
        return;
      }
    }
  };
  bool cutNow = false;
  const bool read = reader([&](const char* data, size_t size) {
    whole.body.append(data, size);
    if (!decided && whole.body.size() >= kBodyHeadBytes) decide();
    // Example: a cut at 1000 with chunks of 600 stops reading after the second chunk, with 1200
    // bytes held, and the log records 1200.
    if (cut && whole.body.size() >= *cut) {
      cutNow = true;
      return false;  // reads no further
    }
    return true;
  });
  // A body shorter than kBodyHeadBytes is decided only here, once it is whole; a failed read is
  // never decided.
  if (!decided && read) decide();
  // A cut decided after the last chunk still drops the connection when it lies below the body's
  // length; a cut equal to that length lets the request through.
  if (cut && read && *cut < whole.body.size()) cutNow = true;
  if (!cutNow) {
    // A read that failed without a cut means the client's body ended early.
    if (!read) {
      response.status = 400;  // the client's body ended early
      return;
    }
    Dispatch(whole, response);
    return;
  }
  Json line = log_.Describe(whole);
  line["role"] = cutBy;
  line["status"] = 0;  // no answer
  line["fault"] = {{"cutRequestBodyAfter", whole.body.size()}};
  if (!note.is_null()) line["note"] = note;
  log_.Write(std::move(line));
  // The connection goes without an answer; the server's attempt to write
  // one then fails and it closes the socket, unread bytes and all.
  if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
  response.status = 500;
}

void PeerServer::Perform(const Reply& reply, httplib::Response& response) {
  // The hold and the header delay both come before any status or header is set.
  if (reply.holdUntil) HoldUntilGate(*reply.holdUntil);
  if (reply.delayBeforeHeadersMs > 0) SleepUnlessStopping(reply.delayBeforeHeadersMs);
  response.status = reply.status;
  std::string content_type;
  // Content-Type is held back because a streamed reply passes it to set_content_provider instead
  // of setting the header.
  for (const auto& [name, value] : reply.headers) {
    if (EqualsNoCase(name, "Content-Type"))
      content_type = value;
    else
      response.set_header(name, value);
  }
  // Any timing, size or drop behaviour needs the content provider; otherwise the body is sent
  // whole.
  bool streamed = reply.generatedBytes || reply.stream || reply.delayBeforeBodyMs > 0 ||
                  reply.closeAfterBytes || reply.stallAfterBytes || reply.trickleMs > 0;
  if (!streamed) {
    if (!content_type.empty()) response.set_header("Content-Type", content_type);
    response.body = reply.body;
    return;
  }
  // The announced length is streamLength, else the generated count, else the body's length.
  uint64_t total = reply.stream           ? reply.streamLength
                   : reply.generatedBytes ? *reply.generatedBytes
                                          : reply.body.size();
  // Example: total 10000 with closeAfterBytes 4000 sends 4000 bytes of a 10000-byte announced
  // length, then the provider fails and the connection drops.
  uint64_t limit = reply.closeAfterBytes ? std::min(total, *reply.closeAfterBytes) : total;
  // The provider lambda is not mutable, so these shared flags carry state across its calls and
  // make the body delay and the stall happen only once each.
  auto delayed = std::make_shared<bool>(false);
  auto stalled = std::make_shared<bool>(false);
  auto provider = [reply, total, limit, delayed, stalled](size_t offset, size_t length,
                                                          httplib::DataSink& sink) {
    if (!*delayed) {
      *delayed = true;
      if (reply.delayBeforeBodyMs > 0 && !SleepUnlessStopping(reply.delayBeforeBodyMs))
        return false;
    }
    if (reply.stallAfterBytes && !*stalled && offset >= *reply.stallAfterBytes) {
      // A stall in the middle of the body; 0 holds it until the peer stops.
      *stalled = true;
      if (!SleepUnlessStopping(reply.stallMs > 0 ? reply.stallMs : INT32_MAX)) return false;
    }
    if (offset >= limit) return false;  // scripted drop of the connection
    uint64_t upTo = limit;
    // Before the stall, a chunk ends at stallAfterBytes so that the next call starts exactly
    // there. Example: a stall at 100000 from offset 65536 allows at most 34464 bytes.
    if (reply.stallAfterBytes && !*stalled && *reply.stallAfterBytes > offset)
      upTo = std::min<uint64_t>(upTo, *reply.stallAfterBytes);
    size_t n = static_cast<size_t>(std::min<uint64_t>({length, upTo - offset, kChunk}));
    // Trickling waits before every call and then sends a single byte.
    if (reply.trickleMs > 0) {
      if (!SleepUnlessStopping(reply.trickleMs)) return false;
      n = 1;
    }
    std::string buffer(n, '\0');
    if (reply.stream) {
      n = reply.stream(offset, buffer.data(), n);
      // A stream that returns 0 bytes ends the body early, which fails the response.
      if (n == 0) return false;
    } else if (reply.generatedBytes) {
      // The same pattern the tests rebuild, indexed by absolute offset so the chunk boundaries do
      // not matter.
      for (size_t i = 0; i < n; ++i) buffer[i] = PatternByte(offset + i);
    } else {
      buffer.assign(reply.body, offset, n);
    }
    (void)total;
    return sink.write(buffer.data(), n);
  };
  response.set_content_provider(static_cast<size_t>(total), content_type, provider);
  // Any Content-Type header that set_content_provider left empty is removed, so a reply without a
  // type sends none.
  if (content_type.empty()) {
    auto range = response.headers.equal_range("Content-Type");
    for (auto it = range.first; it != range.second;)
      it = it->second.empty() ? response.headers.erase(it) : ++it;
  }
}

}  // namespace peer
