#pragma once
// The HTTP exchange as the executors see it: one POST per attempt, sent whole
// or streamed after a Content-Length, then the status and the reply bytes.
// The program plugs in the platform's HTTP layer; tests plug in an in-memory
// exchange with scripted replies. Failing calls return false and set the
// thread's last-error value (Win32/WinINet numbers).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct KelvaneHttpTarget {
  std::u16string url;  // whole server URL; the cookie is set for it
  std::u16string host;
  uint16_t port = 0;
  std::u16string path;  // path and query: the target of the POST
  bool secure = false;
  std::u16string agent;
  uint32_t connectTimeoutMs = 0;
  uint32_t sendTimeoutMs = 0;
  uint32_t receiveTimeoutMs = 0;
  std::optional<std::u16string> cookieName;
  std::optional<std::u16string> cookieValue;
};

class KelvaneHttpExchange {
 public:
  virtual ~KelvaneHttpExchange() = default;

  // The whole body in one call.
  virtual bool Send(const uint8_t* body, uint32_t count) = 0;
  // Starts a streamed POST whose body is exactly contentLength bytes.
  virtual bool SendEx(uint64_t contentLength) = 0;
  virtual bool Write(const uint8_t* bytes, uint32_t count, uint32_t* written) = 0;
  virtual bool End() = 0;
  virtual bool QueryStatus(int* status) = 0;
  // *read = 0 at the end of the body.
  virtual bool Read(uint8_t* buffer, uint32_t count, uint32_t* read) = 0;
  // After status 407: asks for proxy credentials. True when new ones were
  // given and the request may be sent again; false when the sign-in was
  // cancelled or no one can answer.
  virtual bool RetryProxyAuthentication() = 0;
};

class KelvaneHttpConnector {
 public:
  virtual ~KelvaneHttpConnector() = default;
  // Opens session, connection and request for one POST; null on failure.
  virtual std::unique_ptr<KelvaneHttpExchange> Open(const KelvaneHttpTarget& target) = 0;
};

// The connector the executors use: the platform's HTTP layer unless one was
// set.
KelvaneHttpConnector* GetKelvaneHttpConnector();
// Replaces it (null restores the platform's); returns the previous one.
KelvaneHttpConnector* SetKelvaneHttpConnector(KelvaneHttpConnector* connector);
