// The network implementation of the HTTP layer over libcurl.
//
// Each request drives its own curl multi handle on the calling thread, so
// that a body can be written and read in pieces of any size: curl asks for
// upload bytes through the read callback, which pauses the transfer while the
// caller has nothing to give, and hands over reply bytes through the write
// callback, which pauses it while the caller has not taken what is buffered.
// Neither body is ever held whole.
//
// Keep-alive: a finished request gives its multi handle (and with it the idle
// connection in the handle's cache) back to its session's pool, and the next
// request to the same origin takes it again.
//
// Cookies, DNS answers and TLS sessions live in one process-wide curl share,
// so a cookie set for a URL, or set by a server, rides on later requests of
// every session.
//
// A read that waits for reply bytes raises the connection's receive
// low-water mark to what it can take, so that it wakes once per piece
// instead of once per arriving packet. The mark never exceeds what the reply
// still has to send (see markFor), and while it is raised the bytes queued
// on the socket count as progress for the receive time-out.

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_headers.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Error numbers

// OpenSSL certificate verification results that name a specific WinINet
// certificate error.
constexpr long kX509Ok = 0;
constexpr long kX509Unspecified = 1;
constexpr long kX509NotYetValid = 9;
constexpr long kX509Expired = 10;
constexpr long kX509HostnameMismatch = 62;
constexpr long kX509UnknownIssuer[] = {2, 18, 19, 20, 21};

struct CurlErrorRow {
  CURLcode code;
  uint32_t error;
};

// libcurl result -> WinINet error number. Certificate failures are refined
// by the verification result (CertificateError).
constexpr CurlErrorRow kCurlErrors[] = {
    {CURLE_OK, ERROR_SUCCESS},
    // Our URLs are always http or https: this is a reply that is not HTTP
    // (curl takes it for HTTP/0.9, which it refuses).
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_WRITE_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_READ_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_RANGE_ERROR, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_ABORTED_BY_CALLBACK, ERROR_INTERNET_OPERATION_CANCELLED},
    {CURLE_TOO_MANY_REDIRECTS, ERROR_HTTP_REDIRECT_FAILED},
    {CURLE_GOT_NOTHING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_SSL_CONNECT_ERROR, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_SSL_ENGINE_NOTFOUND, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_SSL_CERTPROBLEM, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED},
    {CURLE_SSL_CIPHER, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_INTERNET_SEC_INVALID_CERT},
    {CURLE_SSL_CACERT_BADFILE, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_SSL_ISSUER_ERROR, ERROR_INTERNET_INVALID_CA},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ERROR_INTERNET_SEC_INVALID_CERT},
    {CURLE_SSL_INVALIDCERTSTATUS, ERROR_INTERNET_SEC_CERT_REV_FAILED},
    {CURLE_BAD_CONTENT_ENCODING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_HTTP2, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_HTTP2_STREAM, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_PROXY, ERROR_INTERNET_INVALID_PROXY_REQUEST},
    {CURLE_AGAIN, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_SEND_FAIL_REWIND, ERROR_INTERNET_CONNECTION_ABORTED},
};

uint32_t CertificateError(long verifyResult) {
  // The chain was good: curl's own name check, done after it, failed (it
  // leaves "ok" or "unspecified" as the result).
  if (verifyResult == kX509Ok || verifyResult == kX509Unspecified) {
    return ERROR_INTERNET_SEC_CERT_CN_INVALID;
  }
  if (verifyResult == kX509NotYetValid || verifyResult == kX509Expired) {
    return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
  }
  if (verifyResult == kX509HostnameMismatch) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
  for (long v : kX509UnknownIssuer) {
    if (verifyResult == v) return ERROR_INTERNET_INVALID_CA;
  }
  return ERROR_INTERNET_SEC_INVALID_CERT;
}

uint32_t ErrorFromCurl(CURLcode code, long verifyResult) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) return CertificateError(verifyResult);
  for (const auto& row : kCurlErrors) {
    if (row.code == code) return row.error;
  }
  return ERROR_INTERNET_INTERNAL_ERROR;
}

// ---------------------------------------------------------------------------
// Process-wide state: curl start-up, the shared cookie store and the proxy
// credential cache.

struct ProxyCredentials {
  std::string user;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

class Global {
 public:
  Global() {
    curl_global_init(CURL_GLOBAL_ALL);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Global::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Global::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The system's CA folder stays trusted when a session adds a bundle.
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &path) == CURLE_OK && path) capath_ = path;
      curl_easy_cleanup(probe);
    }
    if (capath_.empty()) capath_ = "/etc/ssl/certs";
  }

  CURLSH* share() const { return share_; }
  const std::string& capath() const { return capath_; }

  std::optional<ProxyCredentials> cached(const std::string& proxy) {
    std::lock_guard lock(credMutex_);
    auto it = creds_.find(proxy);
    if (it == creds_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& proxy, const ProxyCredentials& c) {
    std::lock_guard lock(credMutex_);
    creds_[proxy] = c;
  }
  // Drops the cached credentials of a proxy if they are the ones given.
  void drop(const std::string& proxy, const ProxyCredentials& c) {
    std::lock_guard lock(credMutex_);
    auto it = creds_.find(proxy);
    if (it != creds_.end() && it->second == c) creds_.erase(it);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Global*>(self)->locks_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Global*>(self)->locks_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::string capath_;
  std::mutex locks_[kLocks];
  std::mutex credMutex_;
  std::map<std::string, ProxyCredentials> creds_;
};

// Never destroyed: requests on other threads may still be ending when the
// process exits.
Global& G() {
  static Global* g = new Global;
  return *g;
}

// ---------------------------------------------------------------------------
// Proxies from the environment

std::string EnvValue(const char* lower, const char* upper) {
  const char* v = getenv(lower);
  if ((!v || !*v) && upper) v = getenv(upper);
  return v ? std::string(v) : std::string();
}

bool NoProxyMatches(const std::string& host) {
  const std::string list = EnvValue("no_proxy", "NO_PROXY");
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find_first_of(", ", pos);
    if (end == std::string::npos) end = list.size();
    std::string_view entry(list.data() + pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    if (EqualsNoCase(entry, host)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualsNoCase(std::string_view(host).substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The proxy URL for a request, or empty for a direct connection. The
// upper-case HTTP_PROXY is not read: a CGI environment lets a client set it.
std::string ProxyFor(Scheme scheme, const std::string& host) {
  if (NoProxyMatches(host)) return {};
  std::string proxy = scheme == Scheme::Https ? EnvValue("https_proxy", "HTTPS_PROXY")
                                              : EnvValue("http_proxy", nullptr);
  if (proxy.empty()) proxy = EnvValue("all_proxy", "ALL_PROXY");
  return proxy;
}

// "host:port" of a proxy URL, the name the credential provider is shown and
// the key of the credential cache.
std::string ProxyName(const std::string& proxy) {
  std::string_view s = proxy;
  if (const size_t sep = s.find("://"); sep != std::string_view::npos) s.remove_prefix(sep + 3);
  if (const size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find('/'));
  std::string name(s);
  if (name.find(':') == std::string::npos || name.back() == ']') name += ":1080";
  return name;
}

// ---------------------------------------------------------------------------
// Texts that go into a request line

// The request target: UTF-8, with controls, blanks, "#" and bytes above 0x7F
// sent as percent escapes, so nothing a caller passes can split the request
// line or be cut off as a fragment.
std::string EncodeTarget(std::u16string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Utf16ToUtf8(path)) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.empty() || out[0] != '/') out.insert(0, "/");
  return out;
}

bool IsValidHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    const bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sessions and their pool of idle transfers

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  // The reply buffer, kept with the connection so that its memory is
  // reused by the next request instead of being allocated and faulted in
  // for every reply.
  std::string reply;
};

void DestroyHandles(Handles& h) {
  if (h.easy) curl_easy_cleanup(h.easy);
  if (h.multi) curl_multi_cleanup(h.multi);
  h = {};
}

struct SessionState {
  std::string agent;
  mutable std::mutex mutex;
  Timeouts timeouts;
  CredentialProvider* provider = nullptr;
  std::string caFile;
  std::vector<Handles> idle;  // most recently used last

  static constexpr size_t kMaxIdle = 80;

  ~SessionState() {
    for (auto& h : idle) DestroyHandles(h);
  }

  bool acquire(const std::string& origin, Handles& out) {
    {
      std::lock_guard lock(mutex);
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i].origin == origin) {
          out = std::move(idle[i]);
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
          return true;
        }
      }
    }
    out.multi = curl_multi_init();
    out.easy = nullptr;  // made for each send round
    out.origin = origin;
    if (!out.multi) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    return true;
  }

  void release(Handles& h) {
    Handles evicted;
    {
      std::lock_guard lock(mutex);
      idle.push_back(std::move(h));
      if (idle.size() > kMaxIdle) {
        evicted = std::move(idle.front());
        idle.erase(idle.begin());
      }
    }
    h = {};
    DestroyHandles(evicted);
  }

  // The extra CA bundle: the session's own, else TESSARO_CA_FILE, else the
  // setting [HTTP] CAFile.
  std::string caBundle() const {
    {
      std::lock_guard lock(mutex);
      if (!caFile.empty()) return caFile;
    }
    std::string env = EnvValue("TESSARO_CA_FILE", nullptr);
    if (!env.empty()) return env;
    return Utf16ToUtf8(ProcessSettings().GetString(u"HTTP", u"CAFile"));
  }
};

// ---------------------------------------------------------------------------
// Requests

class CurlRequest final : public Request {
 public:
  CurlRequest(std::shared_ptr<SessionState> session, Scheme scheme, std::string host, uint16_t port,
              std::string verb, std::string target, HeaderList headers)
      : session_(std::move(session)),
        scheme_(scheme),
        host_(std::move(host)),
        port_(port),
        verb_(std::move(verb)),
        target_(std::move(target)),
        headers_(std::move(headers)) {}

  ~CurlRequest() override {
    finish();
    if (slist_) curl_slist_free_all(slist_);
  }

  bool addHeaders(std::u16string_view text) override {
    if (!usable()) return false;
    return MergeHeaders(headers_, text);
  }

  bool setProxyCredentials(std::u16string_view user, std::u16string_view password) override {
    if (!usable()) return false;
    explicitCreds_ = ProxyCredentials{Utf16ToUtf8(user), Utf16ToUtf8(password)};
    return true;
  }

  void setSecurityFlags(uint32_t flags) override { securityFlags_ = flags; }
  uint32_t securityFlags() const override { return securityFlags_; }

  bool send(std::string_view body) override {
    if (!sendEx(body.size())) return false;
    if (!write(body.data(), body.size())) return false;
    return end();
  }

  bool sendEx(uint64_t length) override {
    if (!usable()) return false;
    if (length == kLengthFromHeader) {
      const HeaderField* f = FindField(headers_, "Content-Length");
      const auto n = f ? ParseContentLength(f->value) : std::nullopt;
      if (!n) return Fail(ERROR_INVALID_PARAMETER);
      length = *n;
    }
    if (!start(length)) return false;
    // Wait until the connection is up and the request is on its way.
    const Timeouts t = timeouts();
    const uint32_t limit = t.connectMs == 0 || t.sendMs == 0 ? 0 : t.connectMs + t.sendMs;
    if (!drive([this] { return readAsked_ || headersDone_ || requestSent(); }, limit, Dir::Send)) {
      return false;
    }
    if (done_ && !headersDone_ && result_ != CURLE_OK) return failTransfer();
    return true;
  }

  bool write(const void* data, size_t size) override {
    if (!usable()) return false;
    if (phase_ != Phase::Sending) return failState();
    if (size > length_ - written_) return Fail(ERROR_INVALID_PARAMETER);
    if (size == 0) return true;
    if (done_) return afterEarlyEnd(size);
    piece_ = static_cast<const char*>(data);
    pieceLeft_ = size;
    resume();
    const bool ok = drive([this] { return pieceLeft_ == 0; }, timeouts().sendMs, Dir::Send);
    const size_t taken = size - pieceLeft_;
    written_ += taken;
    piece_ = nullptr;
    pieceLeft_ = 0;
    if (!ok) return false;
    if (taken == size) return true;
    return afterEarlyEnd(size - taken);
  }

  bool end() override {
    if (!usable()) return false;
    if (phase_ == Phase::Replied) return true;
    if (phase_ != Phase::Sending) return failState();
    if (written_ != length_) {
      abort(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
      return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    }
    if (!drive([this] { return headersDone_; }, timeouts().receiveMs, Dir::Any)) return false;
    if (!headersDone_) return failTransfer();
    if (bodyWithoutFraming()) return refuseReply(__LINE__);
    phase_ = Phase::Replied;
    return true;
  }

  uint32_t status() override {
    if (!ensureReply()) {
      SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
      return 0;
    }
    return status_;
  }

  std::string rawHeaders() override { return ensureReply() ? raw_ : std::string(); }

  std::optional<std::string> header(std::string_view name) override {
    if (!ensureReply()) {
      SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
      return std::nullopt;
    }
    return FindHeader(raw_, name);
  }

  bool read(void* buffer, size_t size, size_t& got) override {
    got = 0;
    if (!usable()) return false;
    if (phase_ == Phase::Sending && !end()) return false;
    if (phase_ != Phase::Replied) return failState();
    char* out = static_cast<char*>(buffer);
    while (got < size) {
      const size_t n = std::min(size - got, rbuf_.size() - rpos_);
      if (n > 0) {
        std::memcpy(out + got, rbuf_.data() + rpos_, n);
        rpos_ += n;
        got += n;
        if (rpos_ == rbuf_.size()) {
          rbuf_.clear();
          rpos_ = 0;
        }
        continue;
      }
      if (done_) break;
      // Nothing buffered: the next reply bytes go straight into the
      // caller's buffer, and only what does not fit is buffered.
      direct_ = out + got;
      directLeft_ = size - got;
      resume();
      markWanted_ = true;
      const bool moved = drive([this] { return directLeft_ == 0 || rpos_ < rbuf_.size(); },
                               timeouts().receiveMs, Dir::Receive);
      markWanted_ = false;
      lowerMark();
      got = size - directLeft_;
      direct_ = nullptr;
      directLeft_ = 0;
      if (!moved) return got > 0 ? true : false;
    }
    if (got == 0 && done_ && result_ != CURLE_OK && !replyEndsEarlyByDesign()) {
      return failTransfer();
    }
    return true;
  }

  uint32_t askProxyCredentials() override {
    if (!usable()) return GetLastError();
    CredentialProvider* provider;
    {
      std::lock_guard lock(session_->mutex);
      provider = session_->provider;
    }
    if (!provider) provider = DefaultCredentialProvider();
    const std::string name =
        proxy_.empty() ? host_ + ":" + std::to_string(port_) : ProxyName(proxy_);
    // The credentials of the last round were refused: forget them.
    if (sentCreds_) G().drop(name, *sentCreds_);
    if (!provider) return ERROR_CANCELLED;
    std::u16string realm;
    if (headersDone_) {
      if (auto challenge = FindHeader(raw_, "Proxy-Authenticate"))
        realm = ChallengeRealm(*challenge);
    }
    std::u16string user, password;
    const uint32_t result = provider->proxyCredentials(Utf8ToUtf16(name), realm, user, password);
    if (result == ERROR_INTERNET_FORCE_RETRY) {
      ProxyCredentials c{Utf16ToUtf8(user), Utf16ToUtf8(password)};
      G().store(name, c);
      explicitCreds_ = std::move(c);
    }
    return result;
  }

  void cancel() override {
    cancelled_ = true;
    std::lock_guard lock(wakeMutex_);
    if (wakeMulti_) curl_multi_wakeup(wakeMulti_);
  }

 private:
  enum class Phase { Idle, Sending, Replied, Failed };
  enum class Dir { Send, Receive, Any };

  // Reply bytes buffered beyond this pause the transfer until read.
  static constexpr size_t kMaxBuffered = 256 * 1024;
  // curl's own buffers for a request body and for received bytes (its
  // defaults are 64 and 16 KiB).
  static constexpr size_t kUploadBufferBytes = 512 * 1024;
  static constexpr size_t kReceiveBufferBytes = 256 * 1024;
  // On release, a reply rest up to this size is drained so that the
  // connection can be used again.
  static constexpr size_t kMaxDrain = 64 * 1024;
  static constexpr uint32_t kDrainMs = 1000;
  // The longest single wait, so that a missed wake-up costs at most this.
  static constexpr int kPollMs = 250;
  // The highest receive low-water mark a waiting read asks for.
  static constexpr int64_t kMaxMark = 256 * 1024;
  // Over TLS the mark stays this far below the body's rest: the TLS layer
  // may already hold that much of it, read from the socket but not yet
  // handed over (at most one record, 16 KiB, and its framing).
  static constexpr int64_t kTlsHeldBytes = 32 * 1024;

  Timeouts timeouts() const {
    std::lock_guard lock(session_->mutex);
    return session_->timeouts;
  }

  bool usable() {
    if (cancelled_) return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
    return true;
  }

  // A call that the request's state does not allow; after a failure, that
  // failure again.
  bool failState() const {
    return Fail(phase_ == Phase::Failed && failure_ ? failure_
                                                    : ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  }

  bool requestSent() const {
    curl_off_t pre = 0;
    return h_.easy && curl_easy_getinfo(h_.easy, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK &&
           pre > 0;
  }

  std::string origin() const {
    return std::string(scheme_ == Scheme::Https ? "https://" : "http://") +
           (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
           std::to_string(port_);
  }

  // Sets up and starts one send round.
  bool start(uint64_t length) {
    stopTransfer();
    if (!h_.multi) {
      if (!session_->acquire(origin(), h_)) return false;
      rbuf_.swap(h_.reply);
      std::lock_guard lock(wakeMutex_);
      wakeMulti_ = h_.multi;
    }
    phase_ = Phase::Sending;
    length_ = length;
    written_ = 0;
    readAsked_ = false;
    headersDone_ = false;
    done_ = false;
    result_ = CURLE_OK;
    status_ = 0;
    raw_.clear();
    rbuf_.clear();
    rpos_ = 0;
    bodyReceived_ = 0;
    bodyLength_.reset();
    sendPaused_ = recvPaused_ = false;
    proxy_ = ProxyFor(scheme_, host_);
    tunnelPending_ = !proxy_.empty() && scheme_ == Scheme::Https;
    sentCreds_.reset();
    if (explicitCreds_) {
      sentCreds_ = explicitCreds_;
    } else if (!proxy_.empty()) {
      sentCreds_ = G().cached(ProxyName(proxy_));
    }
    lastSend_ = lastRecv_ = Clock::now();

    if (!configure()) {
      phase_ = Phase::Failed;
      return false;
    }
    if (curl_multi_add_handle(h_.multi, h_.easy) != CURLM_OK) {
      phase_ = Phase::Failed;
      return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    }
    attached_ = true;
    return true;
  }

  bool configure() {
    // A fresh easy handle for every round: a reused one carries state
    // (cookie-engine lists) that a reset does not clear. The connection
    // cache lives in the multi handle, which is what the pool keeps.
    if (h_.easy) curl_easy_cleanup(h_.easy);
    h_.easy = curl_easy_init();
    if (!h_.easy) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    CURL* e = h_.easy;
    const Timeouts t = timeouts();
    const std::string url = origin() + target_;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // "/../" goes out as given
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, G().share());
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on
    if (!session_->agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, session_->agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connectMs));
    // Bodies of data blocks are a quarter to one MiB: buffers of that order
    // move them in a few calls instead of one per 16 or 64 KiB.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBufferBytes));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferBytes));

    // The body: a known length always goes out as Content-Length; a GET or
    // HEAD without a body sends none.
    const bool declared = FindField(headers_, "Content-Length") != nullptr;
    const bool bodiless = length_ == 0 && !declared && (verb_ == "GET" || verb_ == "HEAD");
    if (verb_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (bodiless) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length_));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlRequest::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlRequest::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb_.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlRequest::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlRequest::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (slist_) {
      curl_slist_free_all(slist_);
      slist_ = nullptr;
    }
    for (const auto& f : headers_) {
      if (EqualsNoCase(f.name, "Content-Length")) continue;
      slist_ = curl_slist_append(slist_, (f.name + ": " + f.value).c_str());
    }
    // No "Expect: 100-continue" and no chunked body, whatever the size.
    slist_ = curl_slist_append(slist_, "Expect:");
    slist_ = curl_slist_append(slist_, "Transfer-Encoding:");
    if (!slist_) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    // TLS: always verified; a configured bundle adds to the system's roots.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = session_->caBundle();
    if (!ca.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, G().capath().c_str());
    }

    // Proxy: decided here from the environment; "" forbids curl its own.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
    if (!proxy_.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      if (sentCreds_) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, sentCreds_->user.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, sentCreds_->password.c_str());
      }
    }
    if (!ok) return Fail(ERROR_INTERNET_INVALID_URL);
    return true;
  }

  // Runs the transfer until `until` holds, the transfer ends, the request is
  // cancelled, or nothing moved in direction `dir` for `idleMs`.
  template <typename Until>
  bool drive(Until until, uint32_t idleMs, Dir dir) {
    const auto begin = Clock::now();
    for (;;) {
      if (cancelled_) {
        abort(ERROR_INTERNET_OPERATION_CANCELLED);
        return Fail(ERROR_INTERNET_OPERATION_CANCELLED);
      }
      if (until() || done_) return true;
      int running = 0;
      if (curl_multi_perform(h_.multi, &running) != CURLM_OK) {
        abort(ERROR_INTERNET_INTERNAL_ERROR);
        return Fail(ERROR_INTERNET_INTERNAL_ERROR);
      }
      collect();
      if (until() || done_) return true;
      int waitMs = kPollMs;
      if (idleMs != 0) {
        Clock::time_point last = begin;
        if (dir != Dir::Receive) last = std::max(last, lastSend_);
        if (dir != Dir::Send) last = std::max(last, lastRecv_);
        // Bytes the socket holds below the mark have arrived all the same.
        if (dir != Dir::Send && noteQueuedBytes()) last = std::max(last, lastRecv_);
        const auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last);
        if (idle.count() >= idleMs) {
          // What arrived below the mark is handed over before the end.
          if (markValue_ > 1 && takeQueued() && (until() || done_)) return true;
          abort(ERROR_INTERNET_TIMEOUT);
          return Fail(ERROR_INTERNET_TIMEOUT);
        }
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, idleMs - idle.count()));
      }
      if (markWanted_) raiseMark();
      curl_multi_poll(h_.multi, nullptr, 0, std::max(waitMs, 1), nullptr);
    }
  }

  // The receive low-water mark for the waiting read: what it can still take,
  // bounded by what the reply still has to send on the connection. 1 (no
  // mark) when that rest is unknown: a body without a Content-Length or with
  // a transfer coding, or a reply that has no body. The length is the one
  // curl frames the body by (it reads the last Content-Length, and reads
  // "+5" or "5x" as 5), never one read from the headers by other rules: a
  // mark above it would hold a complete body until the receive time-out.
  int64_t markFor() {
    if (!headersDone_ || done_ || directLeft_ == 0) return 1;
    if (!bodyLength_) {
      curl_off_t length = -1;
      if (verb_ == "HEAD" || status_ < 200 || status_ == 204 || status_ == 304 ||
          HasTransferCoding(raw_) ||
          curl_easy_getinfo(h_.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        length = -1;
      }
      bodyLength_ = length;
    }
    if (*bodyLength_ < 0 || static_cast<uint64_t>(*bodyLength_) <= bodyReceived_) return 1;
    int64_t rest = std::min<int64_t>(*bodyLength_ - static_cast<int64_t>(bodyReceived_), kMaxMark);
    if (scheme_ == Scheme::Https) rest -= kTlsHeldBytes;
    return std::max<int64_t>(1, std::min<int64_t>(rest, static_cast<int64_t>(directLeft_)));
  }

  // Sets the connection's receive low-water mark; false when the socket is
  // unknown or refuses it (the read then wakes on every arrival).
  bool setMark(int64_t mark) {
    const curl_socket_t fd = markFd_ != CURL_SOCKET_BAD ? markFd_ : readSocket();
    if (fd == CURL_SOCKET_BAD) return false;
    const int value = static_cast<int>(mark);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) != 0) {
      markRefused_ = true;
      return false;
    }
    markFd_ = fd;
    markValue_ = mark;
    queued_ = 0;
    return true;
  }

  void raiseMark() {
    if (markRefused_) return;
    const int64_t mark = markFor();
    if (mark == markValue_) return;
    if (!setMark(mark)) lowerMark();
  }

  // The socket the transfer waits to read from: the request's multi handle
  // runs this one transfer only. None when curl does not wait to read, or
  // when the descriptor does not fit a select set.
  curl_socket_t readSocket() const {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    int highest = -1;
    if (curl_multi_fdset(h_.multi, &readable, &writable, &failed, &highest) != CURLM_OK) {
      return CURL_SOCKET_BAD;
    }
    for (int fd = 0; fd <= highest; ++fd) {
      if (FD_ISSET(fd, &readable)) return fd;
    }
    return CURL_SOCKET_BAD;
  }

  // Back to waking on every byte (the connection may serve later requests).
  // Once the transfer has ended, a connection that curl closed is left
  // alone: its number may already name another descriptor.
  void lowerMark() {
    curl_socket_t alive = markFd_;
    if (done_ && h_.easy && curl_easy_getinfo(h_.easy, CURLINFO_ACTIVESOCKET, &alive) != CURLE_OK) {
      alive = CURL_SOCKET_BAD;
    }
    if (markValue_ > 1 && markFd_ != CURL_SOCKET_BAD && alive == markFd_) {
      const int one = 1;
      setsockopt(markFd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
    markValue_ = 1;
    markFd_ = CURL_SOCKET_BAD;
    queued_ = 0;
  }

  // With a raised mark: true when the socket holds more unread bytes than
  // at the last look, which then counts as the last receive.
  bool noteQueuedBytes() {
    if (markValue_ <= 1) return false;
    int queued = 0;
    if (ioctl(markFd_, SIOCINQ, &queued) != 0) return false;
    const bool grew = queued > queued_;
    queued_ = queued;
    if (grew) lastRecv_ = Clock::now();
    return grew;
  }

  // Lowers the mark and lets curl take what the socket holds; true when
  // that moved reply bytes.
  bool takeQueued() {
    const uint64_t before = bodyReceived_;
    lowerMark();
    int running = 0;
    if (curl_multi_perform(h_.multi, &running) != CURLM_OK) return false;
    collect();
    return bodyReceived_ != before || done_;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h_.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h_.easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  void resume() {
    if (!sendPaused_ && !recvPaused_) return;
    // Clear only the pause whose cause is gone: the upload waits for a
    // piece, the reply for room in the buffer.
    if (pieceLeft_ > 0) sendPaused_ = false;
    if (rbuf_.size() - rpos_ < kMaxBuffered) recvPaused_ = false;
    const int mask = (sendPaused_ ? CURLPAUSE_SEND : 0) | (recvPaused_ ? CURLPAUSE_RECV : 0);
    curl_easy_pause(h_.easy, mask);
  }

  // Ends the transfer at once; its connection is closed.
  void abort(uint32_t error) {
    stopTransfer();
    phase_ = Phase::Failed;
    failure_ = error;
  }

  void stopTransfer() {
    if (attached_) {
      lowerMark();
      curl_multi_remove_handle(h_.multi, h_.easy);
      attached_ = false;
    }
  }

  // The transfer ended with an error: report it as a last-error value.
  bool failTransfer() {
    long verify = 0;
    if (h_.easy) curl_easy_getinfo(h_.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    uint32_t error =
        result_ == CURLE_OK ? ERROR_HTTP_INVALID_SERVER_RESPONSE : ErrorFromCurl(result_, verify);
    if (headerTooLarge()) {
      LogLine(kLogWarning, u"Request", u"end",
              Utf8ToUtf16("A reply with a header line too long to take is refused (" + origin() +
                          ", " + std::to_string(status_) + ")."),
              __LINE__);
      error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
    }
    phase_ = Phase::Failed;
    failure_ = error;
    return Fail(error);
  }

  // The transfer ended while body bytes were still to be written: after a
  // final 407 the rest is taken and dropped (the caller then asks for
  // credentials and sends again); otherwise the write fails.
  bool afterEarlyEnd(size_t rest) {
    if (headersDone_ && status_ == 407) {
      written_ += rest;
      return true;
    }
    if (result_ == CURLE_OK) return Fail(ERROR_INTERNET_CONNECTION_ABORTED);
    return failTransfer();
  }

  // Whether curl gave up on the reply's header for its size: a header line
  // (the status line too) that reaches CURL_MAX_HTTP_HEADER ends the
  // transfer with "out of memory", with no message of its own. The reply
  // had begun to arrive and its header was not complete; an allocation that
  // fails there cannot be told from it, and an out-of-memory anywhere else
  // stays one.
  bool headerTooLarge() const {
    if (result_ != CURLE_OUT_OF_MEMORY || headersDone_ || !h_.easy) return false;
    curl_off_t firstByte = 0;
    return curl_easy_getinfo(h_.easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK &&
           firstByte > 0;
  }

  // Whether the reply has a body whose end its headers do not tell: two
  // Content-Length values that differ, with no transfer coding to frame it
  // instead. Whichever length were taken, the other one's bytes would be
  // read as part of it or as the start of the next reply on the connection.
  bool bodyWithoutFraming() const {
    if (verb_ == "HEAD" || status_ < 200 || status_ == 204 || status_ == 304) return false;
    return ContentLengthsDiffer(raw_);
  }

  // Refuses the reply as a broken one, logged with its origin and status.
  bool refuseReply(int line) {
    LogLine(kLogWarning, u"Request", u"end",
            Utf8ToUtf16("A reply whose Content-Length values differ is refused (" + origin() +
                        ", " + std::to_string(status_) + ")."),
            line);
    abort(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    // curl may hold the connection as finished, with bytes of the broken
    // reply still to come on it: it goes with its handles.
    {
      std::lock_guard lock(wakeMutex_);
      wakeMulti_ = nullptr;
    }
    DestroyHandles(h_);
    return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }

  // A proxy that refuses a tunnel ends the transfer with an error after its
  // 407; that reply is still a complete one.
  bool replyEndsEarlyByDesign() const { return headersDone_ && status_ == 407; }

  bool ensureReply() {
    if (phase_ == Phase::Replied) return true;
    if (phase_ == Phase::Sending && written_ == length_ && !cancelled_) return end();
    return headersDone_;
  }

  // Gives the handles back for reuse; a reply rest that is small and close
  // is read first so that its connection stays open.
  void finish() {
    {
      std::lock_guard lock(wakeMutex_);
      wakeMulti_ = nullptr;
    }
    if (!h_.multi) return;
    if (attached_ && !cancelled_ && phase_ == Phase::Replied && !done_) {
      drain();
    }
    stopTransfer();  // an unfinished transfer's connection is closed
    rbuf_.clear();
    h_.reply.swap(rbuf_);
    session_->release(h_);
  }

  void drain() {
    size_t drained = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDrainMs);
    while (!done_ && drained <= kMaxDrain && Clock::now() < deadline) {
      drained += rbuf_.size() - rpos_;
      rbuf_.clear();
      rpos_ = 0;
      resume();
      int running = 0;
      if (curl_multi_perform(h_.multi, &running) != CURLM_OK) return;
      collect();
      if (!done_ && rbuf_.empty()) curl_multi_poll(h_.multi, nullptr, 0, 50, nullptr);
    }
  }

  // curl callbacks ----------------------------------------------------------

  static size_t onRead(char* out, size_t size, size_t count, void* self) {
    auto* r = static_cast<CurlRequest*>(self);
    if (r->cancelled_) return CURL_READFUNC_ABORT;
    r->readAsked_ = true;
    if (r->pieceLeft_ == 0) {
      r->sendPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    const size_t n = std::min(size * count, r->pieceLeft_);
    std::memcpy(out, r->piece_, n);
    r->piece_ += n;
    r->pieceLeft_ -= n;
    r->lastSend_ = Clock::now();
    return n;
  }

  static int onSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<CurlRequest*>(self);
    const size_t n = size * count;
    std::string_view line(data, n);
    r->lastRecv_ = Clock::now();
    if (line.substr(0, 5) == "HTTP/") {
      r->bodyLength_.reset();
      r->raw_.assign(line);
      r->status_ = 0;
      r->headersDone_ = false;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        uint32_t code = 0;
        for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + static_cast<uint32_t>(line[i] - '0');
        }
        r->status_ = code;
      }
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      r->raw_.append(line);
      if (r->status_ >= 200) {
        if (r->tunnelPending_ && r->status_ / 100 == 2 && !r->requestSent()) {
          // The proxy's answer to CONNECT: the real reply is still to come.
          r->tunnelPending_ = false;
          r->raw_.clear();
          r->status_ = 0;
        } else {
          r->headersDone_ = true;
        }
      }
      return n;
    }
    r->raw_.append(line);
    return n;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<CurlRequest*>(self);
    const size_t n = size * count;
    if (r->cancelled_) return 0;
    if (r->directLeft_ > 0) {
      r->bodyReceived_ += n;
      const size_t k = std::min(n, r->directLeft_);
      std::memcpy(r->direct_, data, k);
      r->direct_ += k;
      r->directLeft_ -= k;
      r->lastRecv_ = Clock::now();
      // The rest is taken into the buffer (a pause would hand curl the
      // taken bytes again); it is at most one receive buffer.
      if (k < n) r->rbuf_.append(data + k, n - k);
      return n;
    }
    if (r->rbuf_.size() - r->rpos_ >= kMaxBuffered) {
      r->recvPaused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (r->rpos_ > 0 && r->rpos_ >= r->rbuf_.size() / 2) {
      r->rbuf_.erase(0, r->rpos_);
      r->rpos_ = 0;
    }
    r->rbuf_.append(data, n);
    r->bodyReceived_ += n;
    r->lastRecv_ = Clock::now();
    return n;
  }

  std::shared_ptr<SessionState> session_;
  const Scheme scheme_;
  const std::string host_;
  const uint16_t port_;
  const std::string verb_;
  const std::string target_;
  HeaderList headers_;
  std::optional<ProxyCredentials> explicitCreds_;
  uint32_t securityFlags_ = 0;

  Handles h_;
  bool attached_ = false;
  curl_slist* slist_ = nullptr;
  Phase phase_ = Phase::Idle;
  uint32_t failure_ = 0;

  // Upload
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  const char* piece_ = nullptr;
  size_t pieceLeft_ = 0;
  bool readAsked_ = false;
  bool sendPaused_ = false;

  // Reply
  std::string raw_;
  uint32_t status_ = 0;
  bool headersDone_ = false;
  bool tunnelPending_ = false;
  std::string rbuf_;
  size_t rpos_ = 0;
  // The caller's buffer while a read waits with nothing buffered.
  char* direct_ = nullptr;
  size_t directLeft_ = 0;
  bool recvPaused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Body bytes curl has handed over in this round, and the body's length
  // once the reply's header is looked at (-1: not known ahead).
  uint64_t bodyReceived_ = 0;
  std::optional<int64_t> bodyLength_;
  // The receive low-water mark while a read waits: on the socket markFd_,
  // the value markValue_ (1: none), and the unread bytes it held at the last
  // look.
  bool markWanted_ = false;
  bool markRefused_ = false;  // the socket takes no mark: reads wake per arrival
  curl_socket_t markFd_ = CURL_SOCKET_BAD;
  int64_t markValue_ = 1;
  int queued_ = 0;
  Clock::time_point lastSend_;
  Clock::time_point lastRecv_;

  // Proxy
  std::string proxy_;
  std::optional<ProxyCredentials> sentCreds_;

  std::atomic<bool> cancelled_{false};
  std::mutex wakeMutex_;
  CURLM* wakeMulti_ = nullptr;
};

class CurlConnection final : public Connection {
 public:
  CurlConnection(std::shared_ptr<SessionState> session, Scheme scheme, std::string host,
                 uint16_t port)
      : session_(std::move(session)), scheme_(scheme), host_(std::move(host)), port_(port) {}

  std::unique_ptr<Request> openRequest(std::u16string_view verb, std::u16string_view path,
                                       std::u16string_view headers) override {
    const std::string v = Utf16ToUtf8(verb);
    if (!IsHttpToken(v)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    HeaderList list;
    if (!MergeHeaders(list, headers)) return nullptr;
    return std::make_unique<CurlRequest>(session_, scheme_, host_, port_, v, EncodeTarget(path),
                                         std::move(list));
  }

 private:
  std::shared_ptr<SessionState> session_;
  Scheme scheme_;
  std::string host_;
  uint16_t port_;
};

class CurlSession final : public Session {
 public:
  explicit CurlSession(std::string agent) : state_(std::make_shared<SessionState>()) {
    state_->agent = std::move(agent);
  }

  void setTimeouts(const Timeouts& timeouts) override {
    std::lock_guard lock(state_->mutex);
    state_->timeouts = timeouts;
  }
  Timeouts timeouts() const override {
    std::lock_guard lock(state_->mutex);
    return state_->timeouts;
  }
  void setCredentialProvider(CredentialProvider* provider) override {
    std::lock_guard lock(state_->mutex);
    state_->provider = provider;
  }
  void setCaFile(const std::string& path) override {
    std::lock_guard lock(state_->mutex);
    state_->caFile = path;
  }

  std::unique_ptr<Connection> connect(Scheme scheme, std::u16string_view host,
                                      uint16_t port) override {
    std::string h = Utf16ToUtf8(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!IsValidHost(h) || port == 0) {
      SetLastError(ERROR_INTERNET_INVALID_URL);
      return nullptr;
    }
    return std::make_unique<CurlConnection>(state_, scheme, std::move(h), port);
  }

 private:
  std::shared_ptr<SessionState> state_;
};

class CurlInternet final : public Internet {
 public:
  std::unique_ptr<Session> openSession(std::u16string_view agent) override {
    G();
    std::string a = Utf16ToUtf8(agent);
    for (char c : a) {
      if (c == '\r' || c == '\n' || c == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
    }
    return std::make_unique<CurlSession>(std::move(a));
  }

  bool setCookie(std::u16string_view url, std::u16string_view name,
                 std::u16string_view value) override {
    UrlParts parts;
    if (!SplitUrl(Utf16ToUtf8(url), parts)) return false;
    const std::string n = Utf16ToUtf8(name);
    const std::string v = Utf16ToUtf8(value);
    if (!IsValidCookie(n, v)) return Fail(ERROR_INVALID_PARAMETER);
    std::string host = parts.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // One cookie-file line: exact host, path, secure-only when set from an
    // https URL (so it never travels in the clear), session.
    const std::string secure = parts.scheme == "https" ? "TRUE" : "FALSE";
    const std::string line =
        host + "\tFALSE\t" + DefaultCookiePath(parts.path) + "\t" + secure + "\t0\t" + n + "\t" + v;
    CURL* e = curl_easy_init();
    if (!e) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    curl_easy_setopt(e, CURLOPT_SHARE, G().share());
    const CURLcode rc = curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
    curl_easy_cleanup(e);
    if (rc != CURLE_OK) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    return true;
  }
};

}  // namespace

Internet& SystemInternet() {
  static CurlInternet* internet = new CurlInternet;
  return *internet;
}

}  // namespace platform::http
