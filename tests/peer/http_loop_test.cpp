// The peer's own plain-HTTP loop, spoken to over a raw socket: kept-alive
// connections, chunked and 100-continue request bodies, large bodies, HEAD,
// content-provider replies, malformed requests, handlers that throw, and
// bodies read piece by piece through a content reader.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/peer/peer_http_loop.h"

namespace {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A client connection that sends raw bytes and reads replies.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a bound against hangs only
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // In pieces, so that large bodies arrive over many reads.
      ssize_t n = ::send(fd_, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 100000),
                         MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One reply; `head` for the reply to a HEAD request (no body).
  bool Read(Reply& reply, bool head = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    std::string text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    reply = Reply();
    if (std::sscanf(text.c_str(), "HTTP/1.1 %d", &reply.status) != 1) return false;
    for (size_t pos = text.find("\r\n"); pos != std::string::npos;) {
      size_t next = text.find("\r\n", pos + 2);
      std::string line = text.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      reply.headers[name] = line.substr(colon + 2);
    }
    if (head || reply.status < 200) return true;
    if (reply.headers.count("content-length")) {
      size_t length = std::stoul(reply.headers["content-length"]);
      while (buffer_.size() < length)
        if (!Fill()) return false;
      reply.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
      return true;
    }
    while (Fill()) {
    }
    reply.body.swap(buffer_);
    return true;
  }

  // True when the server closes the connection with nothing more to read.
  bool Closed() { return buffer_.empty() && !Fill(); }

 private:
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  std::mt19937 random(7);
  for (auto& ch : out) ch = static_cast<char>(random());
  return out;
}

class HttpLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.SetHandler([this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(request.body);
      }
      if (request.path == "/throw") throw std::runtime_error("boom");
      if (request.path == "/provided") {
        response.set_content_provider(kProvided, "application/octet-stream",
                                      [](size_t offset, size_t length, httplib::DataSink& sink) {
                                        std::string piece(std::min<size_t>(length, 70000), '\0');
                                        for (size_t i = 0; i < piece.size(); ++i)
                                          piece[i] = static_cast<char>((offset + i) % 251);
                                        return sink.write(piece.data(), piece.size());
                                      });
        return;
      }
      response.status = 200;
      response.body = request.method + " " + request.path + " " +
                      std::to_string(request.body.size()) + " " + request.get_param_value("x") +
                      " " + request.get_header_value("X-Name") + " " +
                      request.get_header_value("REMOTE_ADDR");
    });
    loop_.SetExceptionHandler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          response.status = 500;
          response.body = "handled";
        });
  }

  void Start() {
    port_ = loop_.Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { loop_.Listen(); });
  }

  void TearDown() override {
    loop_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string LastBody() {
    std::lock_guard lock(mutex_);
    return bodies_.empty() ? std::string() : bodies_.back();
  }

  static constexpr size_t kProvided = 300000;
  peer::HttpLoop loop_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

TEST_F(HttpLoopTest, AnswersRequestsOnOneConnection) {
  Start();
  const std::string big = Pattern(5 * 1024 * 1024 + 17);
  std::string provided(kProvided, '\0');
  for (size_t i = 0; i < provided.size(); ++i) provided[i] = static_cast<char>(i % 251);
  // One step sends bytes and reads one reply; a case is one connection.
  struct Step {
    std::string send;
    int status;
    std::string body;  // the reply's
    bool head = false;
    std::string received = "-";  // the body the handler got, "-": not checked
    std::string length = "";     // the reply's Content-Length, when given
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool closes = false;  // the server closes the connection after the last reply
  };
  const Case cases[] = {
      {"keep-alive",
       {{"GET /a%20b?x=1 HTTP/1.1\r\nX-Name: n%3D1 \r\n\r\n", 200, "GET /a b 0 1 n=1 127.0.0.1"},
        {"POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 200, "POST /b 3   127.0.0.1", false,
         "abc"}}},
      {"chunked body",
       {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;e=1\r\n "
         "world\r\n0\r\nTrailer: t\r\n\r\n",
         200, "POST /c 11   127.0.0.1", false, "hello world"},
        {"GET /after HTTP/1.1\r\n\r\n", 200, "GET /after 0   127.0.0.1"}}},
      {"100-continue",
       {{"PUT /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 100, ""},
        {"data", 200, "PUT /e 4   127.0.0.1", false, "data"}}},
      {"several MiB",
       {{"POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         200, "POST /big " + std::to_string(big.size()) + "   127.0.0.1", false, big}}},
      {"HEAD",
       {{"HEAD /h HTTP/1.1\r\n\r\n", 200, "", true, "-", "21"},
        {"GET /h HTTP/1.1\r\n\r\n", 200, "GET /h 0   127.0.0.1"}}},
      {"content provider",
       {{"GET /provided HTTP/1.1\r\n\r\n", 200, provided},
        {"HEAD /provided HTTP/1.1\r\n\r\n", 200, "", true, "-", std::to_string(kProvided)}}},
      {"handler throws", {{"GET /throw HTTP/1.1\r\n\r\n", 500, "handled"}}},
      {"close asked",
       {{"GET /z HTTP/1.1\r\nConnection: close\r\n\r\n", 200, "GET /z 0   127.0.0.1"}},
       true},
      {"HTTP/1.0", {{"GET /z HTTP/1.0\r\n\r\n", 200, "GET /z 0   127.0.0.1"}}, true},
      {"malformed request line", {{"NONSENSE\r\n\r\n", 400, ""}}, true},
      {"unknown method", {{"BREW /pot HTTP/1.1\r\n\r\n", 400, ""}}, true},
      {"bad chunk size",
       {{"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    for (const auto& step : c.steps) {
      ASSERT_TRUE(client.Send(step.send));
      Reply reply;
      ASSERT_TRUE(client.Read(reply, step.head));
      EXPECT_EQ(reply.status, step.status);
      EXPECT_TRUE(reply.body == step.body) << reply.body.substr(0, 200);
      if (!step.length.empty()) {
        EXPECT_EQ(reply.headers["content-length"], step.length);
      }
      if (step.received != "-") {
        EXPECT_TRUE(LastBody() == step.received);
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.Closed());
    }
  }
}

// A reading handler gets the body through the content reader, in pieces; a
// body it stops reading leaves the connection unusable, so it closes. The
// handler holds its connection's own socket: shut down, it drops the
// connection with no reply.
TEST_F(HttpLoopTest, ReadingHandlerTakesTheBodyInPieces) {
  std::mutex mutex;
  std::vector<size_t> pieces;
  std::vector<std::string> wrongSockets;
  loop_.SetReadingHandler([&](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader, int socket) {
    sockaddr_in remote{};
    socklen_t size = sizeof remote;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &size) != 0 ||
        ntohs(remote.sin_port) != request.remote_port) {
      std::lock_guard lock(mutex);
      wrongSockets.push_back(std::to_string(socket));
    }
    const size_t stopAt = std::stoul(request.get_param_value("stop"));
    std::string body;
    bool whole = reader([&](const char* data, size_t size) {
      body.append(data, size);
      std::lock_guard lock(mutex);
      pieces.push_back(size);
      return body.size() < stopAt;
    });
    if (request.get_param_value("drop") == "1") ::shutdown(socket, SHUT_RDWR);
    response.status = 200;
    response.body = std::to_string(body.size()) + (whole ? " whole" : " cut");
  });
  Start();
  const std::string body = Pattern(3 * 1024 * 1024);
  struct Case {
    const char* name;
    size_t stopAt;
    bool drop;
    std::string reply;  // none: the connection ends without one
    bool closes;
  };
  const Case cases[] = {
      {"read whole", SIZE_MAX, false, std::to_string(body.size()) + " whole", false},
      {"stopped part-way", 100000, false, "cut", true},
      {"dropped part-way", 100000, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    // A connection dropped may refuse the last bytes sent.
    const bool sent =
        client.Send("POST /r?stop=" + std::to_string(c.stopAt) + "&drop=" + (c.drop ? "1" : "0") +
                    " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, c.closes ? 200000 : body.size()));
    Reply reply;
    if (c.reply.empty()) {
      EXPECT_FALSE(client.Read(reply)) << reply.status << " " << reply.body;
      continue;
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(client.Read(reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find(c.reply), std::string::npos) << reply.body;
    if (c.closes) {
      EXPECT_EQ(reply.headers["connection"], "close");
      EXPECT_TRUE(client.Closed());
    } else {
      ASSERT_TRUE(client.Send("GET /next HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(client.Read(reply));
      EXPECT_EQ(reply.status, 200);
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(wrongSockets.empty()) << "a handler was given another connection's socket";
  EXPECT_GT(pieces.size(), 2u);  // pieces, not one copy of the whole body
  // Small pieces, whatever one read brought in, so that a cut falls close to
  // where it was asked for.
  for (size_t piece : pieces) EXPECT_LE(piece, 4096u);
}

// Stop() ends connections that wait for their next request at once, not
// after the keep-alive time.
TEST_F(HttpLoopTest, StopEndsIdleConnections) {
  Start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\n\r\n"));
  Reply reply;
  ASSERT_TRUE(client.Read(reply));
  auto start = std::chrono::steady_clock::now();
  loop_.Stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(client.Closed());
}

}  // namespace
