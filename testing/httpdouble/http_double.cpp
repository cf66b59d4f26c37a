/*
 * Implements HttpDouble, an in-memory platform::http::Internet whose sessions, connections and
 * requests never open a socket. Everything made from one HttpDouble shares a State behind one
 * mutex: the reply queue, the handler, a one-shot open failure, the proxy name, recorded exchanges
 * and the cookie store. Each session adds its own agent, timeouts and credential provider in a
 * SessionData shared with its connections and requests. A request moves from Idle to Sending in
 * startRound, which records a new Exchange and takes the next queued reply. write appends body
 * bytes, and end picks the reply and builds raw headers, moving to Replied so status, header and
 * read work. An injected Fault moves it to Failed, and cancel wakes any stall.
 */
#include "testing/httpdouble/http_double.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/error.h"
#include "platform/text.h"

namespace httpdouble {

using platform::Fail;
using platform::SetLastError;
namespace http = platform::http;

// Held through shared_ptr by HttpDouble and every SessionData, so requests keep it alive even
// after the HttpDouble is destroyed.
struct HttpDouble::State {
  // mutable so the const accessors can lock it.
  mutable std::mutex mutex;
  std::deque<Reply> queue;
  std::function<Reply(const Exchange&)> handler;
  // One-shot: cleared by the first openRequest that sees it.
  std::optional<uint32_t> openFailure;
  std::u16string proxyName = u"proxy.invalid:8080";
  std::vector<Exchange> exchanges;
  std::vector<Cookie> cookies;

  // Called with mutex held. Host matches without regard to case, path goes through
  // CookiePathMatches, and secure cookies are sent over https only. Matches are joined in store
  // order, for example "a=1; b=2".
  std::string cookieFor(http::Scheme scheme, const std::u16string& host,
                        const std::u16string& path) const {
    const std::string h = platform::Utf16ToUtf8(host);
    const std::string p = platform::Utf16ToUtf8(path);
    std::string out;
    for (const auto& c : cookies) {
      if (!http::EqualsNoCase(c.host, h) || !http::CookiePathMatches(c.path, p)) continue;
      if (c.secure && scheme != http::Scheme::Https) continue;
      if (!out.empty()) out += "; ";
      out += c.name + "=" + c.value;
    }
    return out;
  }
};

namespace {

// Per session. Its mutex guards only timeouts and provider; the shared state has its own lock.
struct SessionData {
  std::shared_ptr<HttpDouble::State> state;
  std::u16string agent;
  std::mutex mutex;
  http::Timeouts timeouts;
  http::CredentialProvider* provider = nullptr;
};

// Reason text for the status line. Any other code gets "Status", so 404 shows as "HTTP/1.1 404
// Status".
std::string ReasonFor(uint32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

class DoubleRequest final : public http::Request {
 public:
  DoubleRequest(std::shared_ptr<SessionData> session, http::Scheme scheme, std::u16string host,
                uint16_t port, std::u16string verb, std::u16string path, http::HeaderList headers)
      : session_(std::move(session)),
        scheme_(scheme),
        host_(std::move(host)),
        port_(port),
        verb_(std::move(verb)),
        path_(std::move(path)),
        headers_(std::move(headers)) {}

  // Headers are copied into the Exchange by startRound, so additions show only in rounds started
  // later.
  bool addHeaders(std::u16string_view text) override {
    if (!alive()) return false;
    return http::MergeHeaders(headers_, text);
  }

  // Stored here and copied into the next round's Exchange.
  bool setProxyCredentials(std::u16string_view user, std::u16string_view password) override {
    if (!alive()) return false;
    proxyUser_ = user;
    proxyPassword_ = password;
    return true;
  }

  void setSecurityFlags(uint32_t flags) override { securityFlags_ = flags; }
  uint32_t securityFlags() const override { return securityFlags_; }

  // One whole round in a single call: announces body.size(), writes it all, then ends.
  bool send(std::string_view body) override {
    if (!startRound(body.size())) return false;
    if (!write(body.data(), body.size())) return false;
    return end();
  }

  // With kLengthFromHeader the length comes from the Content-Length header, and a missing or
  // unparsable value fails. The caller must then write exactly that many bytes before end.
  bool sendEx(uint64_t length) override {
    if (length == http::kLengthFromHeader) {
      const auto* f = http::FindField(headers_, "Content-Length");
      const auto n = f ? http::ParseContentLength(f->value) : std::nullopt;
      if (!n) return Fail(platform::ERROR_INVALID_PARAMETER);
      length = *n;
    }
    return startRound(length);
  }

  bool write(const void* data, size_t size) override {
    if (!alive()) return false;
    if (phase_ != Phase::Sending) return Fail(platform::ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // Writing past the announced length fails without recording anything.
    if (written_ + size > length_) return Fail(platform::ERROR_INVALID_PARAMETER);
    size_t accept = size;
    // Only a queued reply can fault here, because a handler reply is chosen in end. For example,
    // with length 100 and afterBytes 30, writes of 20 and 20 accept 20 and then 10, record 30
    // bytes in all, then strike.
    const bool faulty = reply_ && reply_->fault.step == Step::Write;
    if (faulty && written_ + size > reply_->fault.afterBytes) {
      accept = reply_->fault.afterBytes > written_ ? reply_->fault.afterBytes - written_ : 0;
    }
    record([&](Exchange& e) { e.body.append(static_cast<const char*>(data), accept); });
    written_ += accept;
    if (accept < size) return strike(reply_->fault, timeouts().sendMs);
    return true;
  }

  bool end() override {
    if (!alive()) return false;
    if (phase_ != Phase::Sending) return Fail(platform::ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    // A short body is a state error, not a silent success.
    if (written_ != length_) return Fail(platform::ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    record([](Exchange& e) { e.ended = true; });
    // The exchange and handler are copied under the lock and the handler is called outside it, so
    // the handler may call push or other locking members without deadlock. Send and Write faults
    // are dropped because those steps have already passed.
    if (!reply_) {
      Exchange seen;
      std::function<Reply(const Exchange&)> handler;
      {
        std::lock_guard lock(state().mutex);
        seen = state().exchanges[index_];
        handler = state().handler;
      }
      // With no handler, a default Reply is used: 200 and an empty body.
      reply_ = handler ? handler(seen) : Reply{};
      if (reply_->fault.step == Step::Send || reply_->fault.step == Step::Write) {
        reply_->fault = {};
      }
    }
    if (reply_->fault.step == Step::End) return strike(reply_->fault, timeouts().receiveMs);
    phase_ = Phase::Replied;
    // For example, status 200, body "abc" and no headers give "HTTP/1.1 200 OK\r\nContent-Length:
    // 3\r\n\r\n".
    raw_ = "HTTP/1.1 " + std::to_string(reply_->status) + " " + ReasonFor(reply_->status) + "\r\n" +
           reply_->headers;
    if (!http::FindHeader(raw_, "Content-Length")) {
      raw_ += "Content-Length: " + std::to_string(reply_->body.size()) + "\r\n";
    }
    raw_ += "\r\n";
    // Reads start again at the beginning of the body.
    offset_ = 0;
    return true;
  }

  uint32_t status() override {
    // Before a reply there is no status, so 0 is returned with header-not-found as the last error.
    if (phase_ != Phase::Replied) {
      SetLastError(platform::ERROR_HTTP_HEADER_NOT_FOUND);
      return 0;
    }
    return reply_->status;
  }

  // Outside Replied this returns an empty string and sets no error.
  std::string rawHeaders() override { return phase_ == Phase::Replied ? raw_ : std::string(); }

  std::optional<std::string> header(std::string_view name) override {
    if (phase_ != Phase::Replied) {
      SetLastError(platform::ERROR_HTTP_HEADER_NOT_FOUND);
      return std::nullopt;
    }
    return http::FindHeader(raw_, name);
  }

  bool read(void* buffer, size_t size, size_t& got) override {
    got = 0;
    if (!alive()) return false;
    if (phase_ != Phase::Replied) return Fail(platform::ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    const std::string& body = reply_->body;
    uint64_t limit = body.size();
    const Fault& fault = reply_->fault;
    // A Read fault applies only when afterBytes is below the body size. Otherwise the whole body
    // is delivered.
    const bool faulty = fault.step == Step::Read && fault.afterBytes < limit;
    if (faulty) limit = fault.afterBytes;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, limit - offset_));
    if (n > 0) std::memcpy(buffer, body.data() + offset_, n);
    offset_ += n;
    got = n;
    // For example, with a 10-byte body, afterBytes 4 and an 8-byte buffer, the first read returns
    // 4 bytes successfully. The next read gets 0 and strikes, or with error 0 and no stall it
    // succeeds with 0, giving a short body.
    if (n < size && faulty && (fault.error != 0 || fault.stall)) {
      if (n > 0) return true;  // the failure comes with the next read
      return strike(fault, timeouts().receiveMs);
    }
    return true;
  }

  // The session's provider wins over the default, and with neither the answer is ERROR_CANCELLED.
  // The realm comes from Proxy-Authenticate only once a reply exists.
  uint32_t askProxyCredentials() override {
    if (!alive()) return platform::GetLastError();
    http::CredentialProvider* provider;
    {
      std::lock_guard lock(session_->mutex);
      provider = session_->provider;
    }
    if (!provider) provider = http::DefaultCredentialProvider();
    if (!provider) return platform::ERROR_CANCELLED;
    std::u16string realm;
    if (phase_ == Phase::Replied) {
      if (auto challenge = http::FindHeader(raw_, "Proxy-Authenticate"))
        realm = http::ChallengeRealm(*challenge);
    }
    std::u16string proxy;
    {
      std::lock_guard lock(state().mutex);
      proxy = state().proxyName;
    }
    std::u16string user, password;
    const uint32_t result = provider->proxyCredentials(proxy, realm, user, password);
    // Only a retry answer stores the credentials for the next round. The provider's result is
    // returned either way.
    if (result == platform::ERROR_INTERNET_FORCE_RETRY) {
      proxyUser_ = std::move(user);
      proxyPassword_ = std::move(password);
    }
    return result;
  }

  // Sets the flag under cancelMutex_ and wakes any stall in strike, so every later call that
  // checks alive fails. The recorded round is marked only if one was started.
  void cancel() override {
    {
      std::lock_guard lock(cancelMutex_);
      cancelled_ = true;
    }
    cancelCv_.notify_all();
    if (index_ != kNoRound) record([](Exchange& e) { e.cancelled = true; });
  }

 private:
  enum class Phase { Idle, Sending, Replied, Failed };
  // index_ before any round. cancel uses it to skip recording.
  static constexpr size_t kNoRound = SIZE_MAX;

  HttpDouble::State& state() const { return *session_->state; }

  // Read fresh on every use, so setTimeouts on the session also affects requests already open.
  http::Timeouts timeouts() const {
    std::lock_guard lock(session_->mutex);
    return session_->timeouts;
  }

  bool alive() {
    std::lock_guard lock(cancelMutex_);
    if (cancelled_) return Fail(platform::ERROR_INTERNET_OPERATION_CANCELLED);
    return true;
  }

  // Edits this request's round under the shared lock. exchanges only grows, so index_ stays valid.
  template <typename F>
  void record(F&& change) {
    std::lock_guard lock(state().mutex);
    change(state().exchanges[index_]);
  }

  // Each call records a new Exchange and takes at most one queued reply. The queue is shared, so
  // replies go to rounds in the order the rounds start, across all sessions. The cookie is fixed
  // when the round starts.
  bool startRound(uint64_t length) {
    if (!alive()) return false;
    Exchange e;
    e.agent = session_->agent;
    e.scheme = scheme_;
    e.host = host_;
    e.port = port_;
    e.verb = verb_;
    e.path = path_;
    for (const auto& f : headers_) {
      if (!http::EqualsNoCase(f.name, "Content-Length")) e.headers.push_back(f);
    }
    e.length = length;
    e.proxyUser = proxyUser_;
    e.proxyPassword = proxyPassword_;
    e.timeouts = timeouts();
    e.securityFlags = securityFlags_;
    // Cleared so a reply never carries over into a later round.
    reply_.reset();
    {
      std::lock_guard lock(state().mutex);
      e.cookie = state().cookieFor(scheme_, host_, path_);
      index_ = state().exchanges.size();
      state().exchanges.push_back(std::move(e));
      if (!state().queue.empty()) {
        reply_ = std::move(state().queue.front());
        state().queue.pop_front();
      }
    }
    phase_ = Phase::Sending;
    length_ = length;
    written_ = 0;
    raw_.clear();
    if (reply_ && reply_->fault.step == Step::Send) {
      // The round is already recorded when a Send fault strikes, and the wait uses the connect
      // timeout.
      return strike(reply_->fault, timeouts().connectMs);
    }
    return true;
  }

  // Applies an injected failure: at once, or after a stall that only a
  // cancel or the time-out ends.
  bool strike(const Fault& fault, uint32_t timeoutMs) {
    // Failed leaves status, header and read with no reply to serve.
    phase_ = Phase::Failed;
    if (!fault.stall) return Fail(fault.error);
    std::unique_lock lock(cancelMutex_);
    const auto done = [&] { return cancelled_; };
    // A zero timeout waits for cancel alone.
    if (timeoutMs == 0) {
      cancelCv_.wait(lock, done);
    } else if (!cancelCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
      return Fail(platform::ERROR_INTERNET_TIMEOUT);
    }
    return Fail(platform::ERROR_INTERNET_OPERATION_CANCELLED);
  }

  std::shared_ptr<SessionData> session_;
  http::Scheme scheme_;
  std::u16string host_;
  uint16_t port_;
  std::u16string verb_;
  std::u16string path_;
  http::HeaderList headers_;
  std::u16string proxyUser_;
  std::u16string proxyPassword_;
  uint32_t securityFlags_ = 0;

  Phase phase_ = Phase::Idle;
  size_t index_ = kNoRound;
  std::optional<Reply> reply_;
  uint64_t length_ = 0;
  uint64_t written_ = 0;
  uint64_t offset_ = 0;
  std::string raw_;

  std::mutex cancelMutex_;
  std::condition_variable cancelCv_;
  bool cancelled_ = false;
};

class DoubleConnection final : public http::Connection {
 public:
  DoubleConnection(std::shared_ptr<SessionData> session, http::Scheme scheme, std::u16string host,
                   uint16_t port)
      : session_(std::move(session)), scheme_(scheme), host_(std::move(host)), port_(port) {}

  std::unique_ptr<http::Request> openRequest(std::u16string_view verb, std::u16string_view path,
                                             std::u16string_view headers) override {
    {
      std::lock_guard lock(session_->state->mutex);
      // The pending failure is consumed by whichever openRequest comes first, from any session.
      if (auto failure = session_->state->openFailure) {
        session_->state->openFailure.reset();
        SetLastError(*failure);
        return nullptr;
      }
    }
    // The verb must be an HTTP token and the header text must merge. Nothing is recorded until a
    // round starts.
    if (!http::IsHttpToken(platform::Utf16ToUtf8(verb))) {
      SetLastError(platform::ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    http::HeaderList list;
    if (!http::MergeHeaders(list, headers)) return nullptr;
    return std::make_unique<DoubleRequest>(session_, scheme_, host_, port_, std::u16string(verb),
                                           std::u16string(path), std::move(list));
  }

 private:
  std::shared_ptr<SessionData> session_;
  http::Scheme scheme_;
  std::u16string host_;
  uint16_t port_;
};

class DoubleSession final : public http::Session {
 public:
  explicit DoubleSession(std::shared_ptr<SessionData> data) : data_(std::move(data)) {}

  void setTimeouts(const http::Timeouts& timeouts) override {
    std::lock_guard lock(data_->mutex);
    data_->timeouts = timeouts;
  }
  http::Timeouts timeouts() const override {
    std::lock_guard lock(data_->mutex);
    return data_->timeouts;
  }
  void setCredentialProvider(http::CredentialProvider* provider) override {
    std::lock_guard lock(data_->mutex);
    data_->provider = provider;
  }
  // Ignored: no certificates are checked.
  void setCaFile(const std::string&) override {}

  std::unique_ptr<http::Connection> connect(http::Scheme scheme, std::u16string_view host,
                                            uint16_t port) override {
    // Only an empty host is refused. Any other host connects without a network step.
    if (host.empty()) {
      SetLastError(platform::ERROR_INTERNET_INVALID_URL);
      return nullptr;
    }
    return std::make_unique<DoubleConnection>(data_, scheme, std::u16string(host), port);
  }

 private:
  std::shared_ptr<SessionData> data_;
};

}  // namespace

HttpDouble::HttpDouble() : state_(std::make_shared<State>()) {}
HttpDouble::~HttpDouble() = default;

void HttpDouble::push(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void HttpDouble::setHandler(std::function<Reply(const Exchange&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// A second call before an open replaces the first error.
void HttpDouble::failNextOpen(uint32_t error) {
  std::lock_guard lock(state_->mutex);
  state_->openFailure = error;
}

void HttpDouble::setProxyName(std::u16string proxy) {
  std::lock_guard lock(state_->mutex);
  state_->proxyName = std::move(proxy);
}

// Returns copies taken under the lock, so a round still running may change after this returns.
std::vector<Exchange> HttpDouble::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

std::vector<Cookie> HttpDouble::cookies() const {
  std::lock_guard lock(state_->mutex);
  return state_->cookies;
}

size_t HttpDouble::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

// Each session starts with default timeouts and no provider, sharing only state with the
// HttpDouble.
std::unique_ptr<http::Session> HttpDouble::openSession(std::u16string_view agent) {
  auto data = std::make_shared<SessionData>();
  data->state = state_;
  data->agent = agent;
  return std::make_unique<DoubleSession>(std::move(data));
}

// Cookies are keyed by host, default path and name. Setting an existing one replaces both its
// value and its secure flag, which comes from the URL's scheme, so resetting it from an http URL
// makes it non-secure.
bool HttpDouble::setCookie(std::u16string_view url, std::u16string_view name,
                           std::u16string_view value) {
  http::UrlParts parts;
  if (!http::SplitUrl(platform::Utf16ToUtf8(url), parts)) return false;
  const std::string n = platform::Utf16ToUtf8(name);
  const std::string v = platform::Utf16ToUtf8(value);
  if (!http::IsValidCookie(n, v)) return Fail(platform::ERROR_INVALID_PARAMETER);
  const std::string path = http::DefaultCookiePath(parts.path);
  std::lock_guard lock(state_->mutex);
  const bool secure = parts.scheme == "https";
  for (auto& c : state_->cookies) {
    if (c.host == parts.host && c.path == path && c.name == n) {
      c.value = v;
      c.secure = secure;
      return true;
    }
  }
  state_->cookies.push_back({parts.host, path, n, v, secure});
  return true;
}

}  // namespace httpdouble
