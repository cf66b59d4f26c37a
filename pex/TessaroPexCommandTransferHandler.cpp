/*
 * Carries one request command over HTTP or HTTPS to the configured server and turns the reply into
 * a response command. setup must run first: it splits the server URL, keeps a copy of the
 * settings, filters the language and splits the session text into a cookie. Each exchange opens a
 * session, connection and POST request named after the command, sends the request's JSON, answers
 * proxy challenges, reads a bounded body, parses it and passes it to the response factory. The
 * handles are closed on every path. The handles are guarded by m_handleLock so that cancel, called
 * from another thread, can stop a request in flight.
 */
#include "pex/TessaroPexCommandTransferHandler.h"

#include "pex/PexLog.h"
#include "pex/PexText.h"
#include "pex/TessaroPexResponseFactory.h"
#include "pex/TessaroPexUtility.h"
#include "platform/error.h"
#include "platform/mask.h"
#include "platform/text.h"
#include "platform/url.h"

namespace {

const char16_t kWhere[] = u"CTessaroPexCommandTransferHandler";
// Bytes asked for per read. The buffer for them lives on the stack of _readResponse.
constexpr size_t kReadPiece = 8192;
// A reply body above this size is refused: replies are small JSON documents,
// and a server must not make the program hold an unbounded body.
constexpr size_t kMaxReplyBody = 16 * 1024 * 1024;

// The language goes out as the value of one Accept-Language header: only
// the characters of a language list (letters, digits, "-", "_", ",", ";",
// "=", ".", "*" and blanks) are taken, so that nothing in it can end the
// header or add another.
bool IsLanguageList(std::u16string_view text) {
  // For example, "en-US,en;q=0.9" passes, while any text holding a CR or LF fails. An empty text
  // also passes.
  for (char16_t c : text) {
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    const bool digit = c >= u'0' && c <= u'9';
    if (!letter && !digit &&
        std::u16string_view(u"-_,;=.* \t").find(c) == std::u16string_view::npos)
      return false;
  }
  return true;
}

// The kind of a JSON library error, from its id.
std::u16string JsonErrorKind(int id) {
  // The JSON library groups its error ids by hundreds. For example, 101 gives parse_error, 302
  // gives type_error and 401 gives out_of_range, while 500 and above, or below 100, give
  // other_error.
  switch (id / 100) {
    case 1:
      return u"parse_error";
    case 2:
      return u"invalid_iterator";
    case 3:
      return u"type_error";
    case 4:
      return u"out_of_range";
    default:
      return u"other_error";
  }
}

// Finds the byte at which the parser stops reading a text, without keeping
// anything it read.
class JsonStop : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every event returns true so that parsing goes on, and nothing read is stored.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Records the byte at which reading failed and returns false to stop the parse there.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception&) override {
    byte = position;
    return false;
  }
  // Stays 0 when the text parses without an error.
  size_t byte = 0;
};

// Parses the text again with the same settings as the failed parse (strict mode, comments not
// allowed), only to learn where reading stopped.
size_t JsonErrorByte(const std::string& text) {
  JsonStop stop;
  nlohmann::json::sax_parse(text, &stop, nlohmann::json::input_format_t::json, true, false);
  return stop.byte;
}

// The text with everything but printable ASCII shown as "?", for a log line.
std::u16string Printable(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c < 0x20 || c > 0x7E) c = u'?';
  }
  return out;
}

}  // namespace

CTessaroPexCommandTransferHandler::CTessaroPexCommandTransferHandler() = default;

// Closes any handles that are still open.
CTessaroPexCommandTransferHandler::~CTessaroPexCommandTransferHandler() { _teardownConnection(); }

void CTessaroPexCommandTransferHandler::setup(const PexServerSettings& server) {
  platform::UrlParts parts;
  platform::UrlAsk ask;
  ask.user = 0;
  ask.password = 0;
  ask.extra = 0;  // a query stays part of the path
  if (!platform::CrackUrl(server.serverUrl, parts, ask)) {
    throw CTessaroPexTransferHandlerSetupException(kWhere, __LINE__);
  }
  // Only http and https carry the exchange; the scheme is recognised in any
  // letter case.
  const bool https = platform::EqualsNoCaseAscii(parts.scheme, u"https");
  if (!https && !platform::EqualsNoCaseAscii(parts.scheme, u"http")) {
    throw CTessaroPexTransferHandlerSetupException(kWhere, __LINE__);
  }
  m_scheme = parts.scheme;
  m_host = parts.host;
  m_path = parts.path;
  m_port = parts.port;
  m_secure = https;
  m_server = server;
  // The stored copy loses the session text. Only the cookie name and value set by _parseSessionId
  // are kept.
  m_server.sessionId.clear();
  // An unsuitable language is dropped whole rather than trimmed, and exchanges then go out without
  // an Accept-Language header.
  if (!IsLanguageList(m_server.language)) {
    PexLogWarning(kWhere, u"setup", __LINE__,
                  u"The language '%ls' is dropped: a language list holds only letters, digits, "
                  u"'-', '_', ',', ';', '=', '.', '*' and blanks.",
                  Printable(m_server.language));
    m_server.language.clear();
  }
  m_timeouts.connectMs = platform::http::TimeoutMs(server.connectTimeoutSec);
  m_timeouts.sendMs = platform::http::TimeoutMs(server.sendTimeoutSec);
  m_timeouts.receiveMs = platform::http::TimeoutMs(server.receiveTimeoutSec);
  // Without a network in the settings the system one is used. A non-null m_internet is what
  // _setupConnection takes to mean setup has run.
  m_internet = server.network != nullptr ? server.network : &platform::http::SystemInternet();
  _parseSessionId(server.sessionId);
  PexLogDebug(kWhere, u"setup", __LINE__, u"%s://%s:%d%s\n", m_scheme, m_host,
              static_cast<int>(m_port), m_path);
}

// The text is split at the first "=": "SID=abc=1" gives the name "SID" and the value "abc=1". Text
// without "=" becomes both the name and the value, and empty text leaves both empty, so no cookie
// is set.
void CTessaroPexCommandTransferHandler::_parseSessionId(const std::u16string& sessionId) {
  m_cookieName.clear();
  m_cookieValue.clear();
  const size_t eq = sessionId.find(u'=');
  if (eq == std::u16string::npos) {
    m_cookieName = sessionId;
    m_cookieValue = sessionId;
  } else {
    m_cookieName = sessionId.substr(0, eq);
    m_cookieValue = sessionId.substr(eq + 1);
  }
  PexLogDebug(kWhere, u"_parseSessionId", __LINE__, u"SessionCookie name=%ls, value=%ls",
              m_cookieName, platform::MaskSecret(m_cookieValue));
}

void CTessaroPexCommandTransferHandler::_setupConnection(CTessaroPexRequestCommand* request) {
  if (request == nullptr) throw CTessaroPexNullPointerException(kWhere, __LINE__);
  // An exchange before setup has nowhere to go.
  if (m_internet == nullptr) throw CTessaroPexInetSetupException(kWhere, __LINE__);
  // The command name is appended as it is, so a path of "/api/" and a command name "X" give
  // "/api/X". The cookie URL is built the same way from the full server URL.
  const std::u16string objectName = m_path + request->commandName();
  const std::u16string cookieUrl = m_server.serverUrl + request->commandName();

  std::unique_ptr<platform::http::Session> session = m_internet->openSession(m_server.userAgent);
  if (!session) throw CTessaroPexInetSetupException(kWhere, __LINE__);
  // A cookie is set only when both its name and its value are non-empty.
  if (!m_cookieName.empty() && !m_cookieValue.empty() &&
      !m_internet->setCookie(cookieUrl, m_cookieName, m_cookieValue)) {
    throw CTessaroPexInetSetupException(kWhere, __LINE__);
  }
  if (m_server.uiHandler != nullptr) {
    session->setCredentialProvider(m_server.uiHandler->credentialProvider());
  }
  {
    // The session is stored before the remaining steps, so a throw from connect or openRequest
    // still leaves it for _teardownConnection to close.
    std::lock_guard<std::mutex> guard(m_handleLock);
    m_session = std::move(session);
  }
  // This call must follow the store above, because _setupOptions reads m_session.
  _setupOptions();
  std::unique_ptr<platform::http::Connection> connection = m_session->connect(
      m_secure ? platform::http::Scheme::Https : platform::http::Scheme::Http, m_host, m_port);
  if (!connection) throw CTessaroPexInetSetupException(kWhere, __LINE__);
  std::unique_ptr<platform::http::Request> httpRequest =
      connection->openRequest(u"POST", objectName);
  if (!httpRequest) throw CTessaroPexInetSetupException(kWhere, __LINE__);
  // Standard header syntax: no blank before the colon. One field per call:
  // the language (checked in setup) is never parsed out of joined text.
  if (!httpRequest->addHeaders(u"Content-Type: application/json\r\n") ||
      (!m_server.language.empty() &&
       !httpRequest->addHeaders(u"Accept-Language: " + m_server.language + u"\r\n"))) {
    PexLogDebug(kWhere, u"_setupConnection", __LINE__,
                u"Setting request headers of 'Content-Type : application/json' and "
                u"'Accept-Language' was failed (lastError=%u).",
                platform::GetLastError());
    throw CTessaroPexInetSetupException(kWhere, __LINE__);
  }
  std::lock_guard<std::mutex> guard(m_handleLock);
  m_connection = std::move(connection);
  m_request = std::move(httpRequest);
  // cancel may have run before m_request existed, when it could only set the flag, and this line
  // applies the flag to the new request. Nothing in this file clears the flag, so after one cancel
  // every later exchange is cancelled as soon as it opens.
  if (m_cancelled.load()) m_request->cancel();
}

void CTessaroPexCommandTransferHandler::_setupOptions() {
  m_session->setTimeouts(m_timeouts);
  PexLogDebug(kWhere, u"_setupOptions", __LINE__, u"CONNECT_TIMEOUT : %u", m_timeouts.connectMs);
  PexLogDebug(kWhere, u"_setupOptions", __LINE__, u"SEND_TIMEOUT : %u", m_timeouts.sendMs);
  PexLogDebug(kWhere, u"_setupOptions", __LINE__, u"RECV_TIMEOUT : %u", m_timeouts.receiveMs);
}

CTessaroPexResponseCommand* CTessaroPexCommandTransferHandler::exchange(
    CTessaroPexRequestCommand* request) {
  // The handles are closed whether the exchange succeeds or fails.
  struct Closer {
    CTessaroPexCommandTransferHandler* self;
    ~Closer() { self->_teardownConnection(); }
  } closer{this};
  _setupConnection(request);
  return _perform(request);
}

CTessaroPexResponseCommand* CTessaroPexCommandTransferHandler::_perform(
    CTessaroPexRequestCommand* request) {
  // toJson runs before anything is sent, so a request that cannot be serialised fails without
  // sending a body.
  const std::string body = request->toJson();
  request->dump();
  // The masked copy is only built when a debug log entry exists.
  if (PexLogEntry(kPexLogSlotDebug) != nullptr) {
    PexLogDebug(kWhere, u"_perform", __LINE__, u"json(req):%ls",
                platform::MaskJsonFields(CTessaroPexUtility::utf8ToWide(body)));
  }
  _send(body);
  uint32_t status = _getStatusCode();
  // Each 407 asks for proxy credentials and resends the same body. The loop ends at the first
  // other status, or with an HTTP error when the credential step reports failure.
  while (status == 407) {
    if (!_handleProxyAuth()) {
      throw CTessaroPexHTTPException(kWhere, __LINE__,
                                     u"Handling proxy authentication was canceled or failed.");
    }
    _send(body);
    status = _getStatusCode();
  }
  // A status outside 200 to 299 is only logged. The body is still read and parsed, and the reply's
  // envelope decides the outcome.
  if (status >= 200 && status <= 299) {
    PexLogDebug(kWhere, u"_perform", __LINE__,
                u"A status code of a response on parameter exchanger is %u.", status);
  } else {
    PexLogWarning(kWhere, u"_perform", __LINE__,
                  u"A status code of a response on parameter exchanger is %u.", status);
  }
  const std::string received = _readResponse();
  nlohmann::json reply;
  try {
    // Exceptions are on and comments are not allowed, so every malformed reply reaches one of the
    // handlers below.
    reply = nlohmann::json::parse(received, nullptr, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the bytes it last read, which may be part
    // of a secret cut short; only the error's id and byte position are kept.
    throw CTessaroPexUnexpectedJsonFormatException(
        kWhere, __LINE__,
        u"[json.exception.parse_error." + PexDecimal(e.id) + u"] parse error at byte " +
            PexDecimal(static_cast<unsigned long long>(e.byte)));
  } catch (const nlohmann::json::exception& e) {
    // The parser's other errors (a number out of range, for one) quote the
    // token too: the same fixed form, with the byte where reading stopped.
    throw CTessaroPexUnexpectedJsonFormatException(
        kWhere, __LINE__,
        u"[json.exception." + JsonErrorKind(e.id) + u"." + PexDecimal(e.id) +
            u"] reading stopped at byte " + PexDecimal(JsonErrorByte(received)));
  } catch (...) {
    throw CTessaroPexUnexpectedJsonFormatException(kWhere, __LINE__,
                                                   u"Parsing the received JSON data was failed.");
  }
  if (PexLogEntry(kPexLogSlotDebug) != nullptr) {
    PexLogDebug(kWhere, u"_perform", __LINE__, u"json(resp):%ls",
                platform::MaskJsonFields(CTessaroPexUtility::utf8ToWide(received)));
  }
  // A null result means the factory recognised no response in the reply.
  CTessaroPexResponseCommand* response = CTessaroPexResponseFactory::readEnvelope(reply);
  if (response == nullptr) throw CTessaroPexUnexpectedTypeException(kWhere, __LINE__);
  response->dump();
  return response;
}

void CTessaroPexCommandTransferHandler::_send(const std::string& body) {
  if (m_request->send(body)) return;
  // The error code is read right after the failed send, before another call can replace it.
  const uint32_t error = platform::GetLastError();
  if (platform::http::IsCertificateError(error)) {
    // Certificates are never relaxed: the exchange fails, naming the error.
    throw CTessaroPexTLSException(
        kWhere, __LINE__,
        u"Sending a request was refused because the server certificate could not be verified "
        u"(lastError=" +
            PexDecimal(error) + u").");
  }
  throw CTessaroPexIOException(
      kWhere, __LINE__,
      u"Sending a request was failed because of an error (lastError=" + PexDecimal(error) + u").");
}

uint32_t CTessaroPexCommandTransferHandler::_getStatusCode() {
  // A status of 0 is taken to mean no status was received and raises an HTTP error.
  const uint32_t status = m_request->status();
  if (status == 0) throw CTessaroPexHTTPException(kWhere, __LINE__);
  return status;
}

std::string CTessaroPexCommandTransferHandler::_readResponse() {
  std::string stream;
  char buffer[kReadPiece];
  for (;;) {
    size_t got = 0;
    if (!m_request->read(buffer, sizeof buffer, got)) {
      throw CTessaroPexIOException(kWhere, __LINE__,
                                   u"Reading a response was failed (lastError=" +
                                       PexDecimal(platform::GetLastError()) + u").");
    }
    // A successful read that returns zero bytes marks the end of the body.
    if (got == 0) break;
    // The test is written as a subtraction so that it cannot overflow, since stream.size() never
    // exceeds the limit. Example: with 16777116 bytes held there is room for 100, so a piece of
    // 8192 throws, while a body of exactly 16 MiB is accepted.
    if (got > kMaxReplyBody - stream.size()) {
      throw CTessaroPexIOException(kWhere, __LINE__,
                                   u"Reading a response was stopped: the body is larger than " +
                                       PexDecimal(static_cast<unsigned long long>(kMaxReplyBody)) +
                                       u" bytes.");
    }
    stream.append(buffer, got);
  }
  return stream;
}

// Returns true when the request should be resent. A UI handler, when present, decides from the
// result of the credential prompt; without one, only ERROR_INTERNET_FORCE_RETRY counts as success.
bool CTessaroPexCommandTransferHandler::_handleProxyAuth() {
  void* owner = nullptr;
  uint32_t flags = 0;
  if (m_server.uiHandler != nullptr) {
    PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__,
                u"Fetching options for InternetErrorDlg from UI ...");
    m_server.uiHandler->fetchOptions(owner, flags);
  }
  if (owner == nullptr) {
    PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__, u"The default desktop window is used.");
  }
  if (flags == 0) {
    PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__, u"The default flags is used.");
    flags = 7;
  }
  PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__,
              u"InternetErrorDlg options are set (hwnd=%p, flags=%u).", owner, flags);
  const uint32_t result = m_request->askProxyCredentials();
  if (m_server.uiHandler != nullptr) {
    PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__, u"Evaluating the result from UI ...");
    return m_server.uiHandler->evaluateResult(result);
  }
  PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__,
              u"Evaluating the result in default implementation ...");
  if (result == platform::ERROR_INTERNET_FORCE_RETRY) {
    PexLogDebug(kWhere, u"_handleProxyAuth", __LINE__, u"Proxy auth OK.");
    return true;
  }
  PexLogInfo(kWhere, u"_handleProxyAuth", __LINE__, u"Proxy auth failed.");
  return false;
}

// The handles are moved out under the lock, so cancel sees either the live request or none. They
// are closed outside it, so a slow close cannot block cancel. A second call finds empty pointers
// and does nothing.
void CTessaroPexCommandTransferHandler::_teardownConnection() {
  std::unique_ptr<platform::http::Request> request;
  std::unique_ptr<platform::http::Connection> connection;
  std::unique_ptr<platform::http::Session> session;
  {
    std::lock_guard<std::mutex> guard(m_handleLock);
    request = std::move(m_request);
    connection = std::move(m_connection);
    session = std::move(m_session);
  }
  // Closed in this order, outside the lock.
  request.reset();
  connection.reset();
  session.reset();
}

// The flag is set first, so a request that is stored later is cancelled by _setupConnection. A
// request that is already stored is cancelled here under the lock.
void CTessaroPexCommandTransferHandler::cancel() {
  m_cancelled.store(true);
  std::lock_guard<std::mutex> guard(m_handleLock);
  if (m_request) m_request->cancel();
}
