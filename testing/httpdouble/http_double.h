#pragma once
// An in-memory stand-in for the HTTP layer (platform/http.h) for tests:
// replies are scripted, every request is recorded as the server would have
// seen it, and failures can be injected at any step.
//
//   httpdouble::HttpDouble net;
//   net.push({.status = 200, .body = "Version:1.0.0\r\n"});
//   RunCodeUnderTest(net);                    // takes platform::http::Internet&
//   EXPECT_EQ(net.exchanges()[0].body, "...");
//
// Thread-safe: requests may run on many threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/http_headers.h"

namespace httpdouble {

// Where an injected failure strikes.
enum class Step { None, Open, Send, Write, End, Read };

struct Fault {
  Step step = Step::None;
  // The last-error value the failing call sets. At Step::Read, 0 makes the
  // body end early (a short body): reads return 0 after `afterBytes`.
  uint32_t error = 0;
  // Step::Write: bytes accepted before the failing write; Step::Read: body
  // bytes delivered before the failure.
  uint64_t afterBytes = 0;
  // Instead of failing at once, block until the request is cancelled
  // (ERROR_INTERNET_OPERATION_CANCELLED) or the session's time-out for that
  // step passes (ERROR_INTERNET_TIMEOUT; connect time-out for Send, send
  // time-out for Write, receive time-out for End and Read).
  bool stall = false;
};

struct Reply {
  uint32_t status = 200;
  // Header lines after the status line, each "Name: value\r\n". A
  // Content-Length of the body is added unless given here.
  std::string headers;
  std::string body;
  Fault fault;
};

// One send round of a request (a request resent after a 407 makes two).
struct Exchange {
  std::u16string agent;
  platform::http::Scheme scheme = platform::http::Scheme::Http;
  std::u16string host;
  uint16_t port = 0;
  std::u16string verb;
  std::u16string path;
  // Request headers as sent, Content-Length excluded.
  platform::http::HeaderList headers;
  // The announced body length (sendEx) or the size of the whole body
  // (send).
  uint64_t length = 0;
  std::string body;  // the bytes written
  bool ended = false;
  // "name=value; ..." of the store's cookies that apply; empty if none.
  std::string cookie;
  std::u16string proxyUser;
  std::u16string proxyPassword;
  platform::http::Timeouts timeouts;
  uint32_t securityFlags = 0;
  bool cancelled = false;
};

struct Cookie {
  std::string host;
  std::string path;
  std::string name;
  std::string value;
  bool secure = false;  // set from an https URL: sent over https only
};

class HttpDouble : public platform::http::Internet {
 public:
  HttpDouble();
  ~HttpDouble() override;

  // Replies are used in order, one per send round. With the queue empty
  // the handler answers, once the round's body is complete (its faults at
  // Send and Write do not apply); without a handler: 200 and no body.
  void push(Reply reply);
  void setHandler(std::function<Reply(const Exchange&)> handler);

  // The next openRequest fails with this error.
  void failNextOpen(uint32_t error);

  // The proxy named to the credential provider after a 407.
  void setProxyName(std::u16string proxy);

  // Recorded rounds, in the order they started; a round is updated while it
  // runs.
  std::vector<Exchange> exchanges() const;
  std::vector<Cookie> cookies() const;
  // Replies still queued.
  size_t pending() const;

  std::unique_ptr<platform::http::Session> openSession(std::u16string_view agent) override;
  bool setCookie(std::u16string_view url, std::u16string_view name,
                 std::u16string_view value) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace httpdouble
