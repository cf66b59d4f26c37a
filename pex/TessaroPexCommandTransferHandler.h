#pragma once
// Carries one Pex command to the exchange server and brings back its reply:
// one HTTP POST per request over the platform HTTP layer, HTTPS when the
// server URL says so, with the session cookie, the JSON content type and the
// user's language. Certificates are always verified.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pex/PexServerSettings.h"
#include "pex/TessaroPexCommand.h"
#include "pex/TessaroPexProxyAuthenticationUIHandler.h"
#include "platform/http.h"

class CTessaroPexCommandTransferHandler {
 public:
  CTessaroPexCommandTransferHandler();
  CTessaroPexCommandTransferHandler(const CTessaroPexCommandTransferHandler&) = delete;
  CTessaroPexCommandTransferHandler& operator=(const CTessaroPexCommandTransferHandler&) = delete;
  virtual ~CTessaroPexCommandTransferHandler();

  // Configures the handler once: server, session cookie, agent, language,
  // time-outs, proxy UI handler and the HTTP layer of the settings. Only
  // http and https URLs are accepted.
  void setup(const PexServerSettings& server);

  // Sends the request and returns its response (use count 1), or raises.
  CTessaroPexResponseCommand* exchange(CTessaroPexRequestCommand* request);

  // From any thread: ends a running exchange (it fails within about a
  // second) and every later one.
  void cancel();

  const std::u16string& cookieName() const { return m_cookieName; }
  const std::u16string& cookieValue() const { return m_cookieValue; }
  bool secure() const { return m_secure; }
  const std::u16string& host() const { return m_host; }
  const std::u16string& path() const { return m_path; }
  uint16_t port() const { return m_port; }

 private:
  void _parseSessionId(const std::u16string& sessionId);
  void _setupConnection(CTessaroPexRequestCommand* request);
  void _setupOptions();
  CTessaroPexResponseCommand* _perform(CTessaroPexRequestCommand* request);
  void _send(const std::string& body);
  uint32_t _getStatusCode();
  std::string _readResponse();
  bool _handleProxyAuth();
  void _teardownConnection();

  platform::http::Internet* m_internet = nullptr;
  std::u16string m_scheme;
  std::u16string m_host;
  std::u16string m_path;
  uint16_t m_port = 0;
  bool m_secure = false;
  // What setup was given; the session id is kept as its two halves below.
  PexServerSettings m_server;
  std::u16string m_cookieName;
  std::u16string m_cookieValue;
  platform::http::Timeouts m_timeouts;

  // The handles of the running exchange; cancel() reaches the request from
  // another thread under m_handleLock.
  std::mutex m_handleLock;
  std::unique_ptr<platform::http::Session> m_session;
  std::unique_ptr<platform::http::Connection> m_connection;
  std::unique_ptr<platform::http::Request> m_request;
  std::atomic<bool> m_cancelled{false};
};
