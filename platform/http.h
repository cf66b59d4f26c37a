#pragma once
// Blocking HTTP/1.1 client: an internet root, sessions, connections and
// requests, in the shape the transfer code was designed around.
//
//   Internet& net = platform::http::SystemInternet();   // or a test double
//   auto session = net.openSession(u"Agent/1.0");
//   session->setTimeouts({10000, 30000, 30000});
//   auto conn = session->connect(Scheme::Https, u"host", 443);
//   auto req = conn->openRequest(u"POST", u"/path?q", u"Content-Type: text/plain\r\n");
//   req->sendEx(n); req->write(p, k); ... req->end();
//   while (req->status() == 407 && req->askProxyCredentials() == ERROR_INTERNET_FORCE_RETRY)
//     resend;
//   req->read(buf, size, got) until got == 0.
//
// Rules every implementation keeps:
// - Every failing call returns false (or null / 0) and sets the thread's
//   last-error value (platform/error.h) to a Win32/WinINet number. Nothing
//   throws.
// - Bodies stream both ways; neither is ever held whole in memory.
// - HTTP/1.1 only; http and https only; redirects are not followed; no
//   "Expect: 100-continue"; no Content-Type unless the caller adds one.
// - TLS certificates are always verified. The security flags a caller sets
//   are kept and reported back but never relax verification.
// - Header texts are "Name: value" lines separated by CR LF; a value holding
//   a lone CR, LF or a NUL is refused (ERROR_HTTP_INVALID_HEADER).
// - A time-out (connect, or no progress for the send or receive limit)
//   fails with ERROR_INTERNET_TIMEOUT; a cancelled request fails with
//   ERROR_INTERNET_OPERATION_CANCELLED.
//
// Children may outlive their parents: a request keeps what it needs of its
// connection and session alive.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

enum class Scheme { Http, Https };

// Time-outs in milliseconds; 0 means no limit. Send and receive are idle
// limits: the time allowed without any byte moving in that direction.
struct Timeouts {
  uint32_t connectMs = 60000;
  uint32_t sendMs = 30000;
  uint32_t receiveMs = 30000;
};

// A time-out given in whole seconds as Timeouts holds it: 0 or less is no
// limit; more than the field holds is the longest it holds.
uint32_t TimeoutMs(int64_t seconds);

// True for the errors that say the server's certificate was refused (its
// date, name, issuer, revocation or chain) or the secure channel could not
// be set up.
bool IsCertificateError(uint32_t error);

// Passed to Request::sendEx: take the body length from a Content-Length
// header added with openRequest or addHeaders.
inline constexpr uint64_t kLengthFromHeader = UINT64_MAX;

// Asked for proxy credentials when a proxy answers 407. Called on the
// thread that made the request. Returns ERROR_INTERNET_FORCE_RETRY with
// user and password filled to send the request again; any other value
// cancels.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // proxy: "host:port" of the proxy that asked; realm: its realm, or empty.
  virtual uint32_t proxyCredentials(std::u16string_view proxy, std::u16string_view realm,
                                    std::u16string& user, std::u16string& password) = 0;
};

class Request {
 public:
  virtual ~Request() = default;

  // Adds request headers ("Name: value\r\n" lines); a header of the same
  // name (any case) is replaced; an empty value removes it. A Content-Length
  // header gives the body length for sendEx(kLengthFromHeader) and is
  // otherwise managed by the layer.
  virtual bool addHeaders(std::u16string_view headers) = 0;

  // Proxy user and password for this request; they take precedence over
  // cached or asked-for credentials.
  virtual bool setProxyCredentials(std::u16string_view user, std::u16string_view password) = 0;

  // Certificate-ignore flags: stored and reported, never used to relax
  // verification.
  virtual void setSecurityFlags(uint32_t flags) = 0;
  virtual uint32_t securityFlags() const = 0;

  // Sends the request with the whole body (may be empty) and waits for the
  // reply's status and headers. May be called again after a 407 to resend.
  virtual bool send(std::string_view body) = 0;

  // Starts a request whose body of `length` bytes follows through write();
  // returns once the connection is up. May be called again after a 407.
  virtual bool sendEx(uint64_t length) = 0;
  // Writes the whole piece (any size) or fails. Writing beyond the length
  // given to sendEx fails with ERROR_INVALID_PARAMETER.
  virtual bool write(const void* data, size_t size) = 0;
  // Finishes the body and waits for the reply's status and headers. Fails
  // with ERROR_INTERNET_INCORRECT_HANDLE_STATE when fewer bytes than
  // announced were written.
  virtual bool end() = 0;

  // The reply's status code (407 also when a proxy refused a tunnel), or 0
  // with ERROR_HTTP_HEADER_NOT_FOUND set when no reply has been read.
  virtual uint32_t status() = 0;
  // The reply's status line and headers, each ending in CR LF, followed by
  // an empty line; empty when no reply has been read.
  virtual std::string rawHeaders() = 0;
  // The value of the first header of that name (any case), without the
  // blanks around it; nothing (and ERROR_HTTP_HEADER_NOT_FOUND) if absent.
  virtual std::optional<std::string> header(std::string_view name) = 0;

  // Reads up to `size` bytes of the body. Fills the buffer unless the body
  // ends first; got == 0 means the end of the body.
  virtual bool read(void* buffer, size_t size, size_t& got) = 0;

  // After a 407: asks the session's credential provider (or the process
  // default) for the proxy's credentials. Returns ERROR_INTERNET_FORCE_RETRY
  // when the request is to be sent again with them, else ERROR_CANCELLED or
  // the provider's own result. Credentials that led to a 407 are dropped
  // from the cache before asking.
  virtual uint32_t askProxyCredentials() = 0;

  // Ends the request from any thread: a blocked call returns within about a
  // second, failing with ERROR_INTERNET_OPERATION_CANCELLED, and so do all
  // later calls.
  virtual void cancel() = 0;

  // The reply's Content-Length, when it has one that parses.
  std::optional<uint64_t> contentLength();
};

class Connection {
 public:
  virtual ~Connection() = default;
  // verb: "GET", "POST", ...; path: the target, query included (non-ASCII
  // characters are sent as UTF-8 percent escapes); headers as addHeaders.
  virtual std::unique_ptr<Request> openRequest(std::u16string_view verb, std::u16string_view path,
                                               std::u16string_view headers = {}) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Applies to requests sent afterwards.
  virtual void setTimeouts(const Timeouts& timeouts) = 0;
  virtual Timeouts timeouts() const = 0;
  // Not owned; must outlive the session's requests. Null: the process
  // default (SetDefaultCredentialProvider).
  virtual void setCredentialProvider(CredentialProvider* provider) = 0;
  // An extra CA bundle (PEM) trusted besides the system's, for this
  // session; empty: the TESSARO_CA_FILE environment variable, else the
  // setting [HTTP] CAFile, if either is set.
  virtual void setCaFile(const std::string& path) = 0;
  virtual std::unique_ptr<Connection> connect(Scheme scheme, std::u16string_view host,
                                              uint16_t port) = 0;
};

// The root of the layer: the real one talks to the network, tests use the
// in-memory double (testing/httpdouble).
class Internet {
 public:
  virtual ~Internet() = default;
  // agent: the User-Agent text.
  virtual std::unique_ptr<Session> openSession(std::u16string_view agent) = 0;
  // Sets a session cookie in the process-wide store for the host and the
  // folder of the URL's path; it rides on every later request there, and
  // only on https requests when the URL is an https one.
  virtual bool setCookie(std::u16string_view url, std::u16string_view name,
                         std::u16string_view value) = 0;
};

// The real layer over the network, one per process.
Internet& SystemInternet();

// The provider asked when a session has none (the programs install their
// dialog here). Not owned; null: a 407 counts as cancelled.
void SetDefaultCredentialProvider(CredentialProvider* provider);
CredentialProvider* DefaultCredentialProvider();

}  // namespace platform::http
