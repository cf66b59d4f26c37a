/*
 * Wraps an HTTP layer so that one transfer can cancel all of its requests from another thread.
 * Each session, connection and request handed out wraps the base layer's object. All wrappers of
 * one layer share one Registry through a shared_ptr. A connection records each request it opens in
 * the registry's set, and the request wrapper removes it again when destroyed. CancelAll sets the
 * cancelled flag and calls cancel on every recorded request under the same lock, so any request is
 * either cancelled there or refused when opened later.
 */
#include "transfer/engine/CTessaroCancellableInternet.h"

#include <mutex>
#include <set>

using platform::http::Connection;
using platform::http::Request;
using platform::http::Session;

// The open requests of one transfer. Sessions, connections and requests keep
// it alive, since they may outlive the transfer's layer.
struct CTessaroCancellableInternet::Registry {
  // Guards both cancelled and open; every method that reads or changes either of them takes it.
  std::mutex lock;
  // Only CancelAll sets it and nothing clears it, so once set every later openRequest fails.
  bool cancelled = false;
  // Holds the inner requests, not their wrappers. openRequest adds each one, and the wrapper's
  // destructor erases it.
  std::set<Request*> open;
};

namespace {

using Registry = CTessaroCancellableInternet::Registry;

class CancellableRequest : public Request {
 public:
  CancellableRequest(std::unique_ptr<Request> inner, std::shared_ptr<Registry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}
  // The destructor body runs before inner_ is destroyed, so the listed pointer is still valid when
  // it is erased. Taking the lock here means CancelAll cannot be calling cancel on this request
  // while it is being freed.
  ~CancellableRequest() override {
    std::lock_guard<std::mutex> guard(registry_->lock);
    registry_->open.erase(inner_.get());
  }

  bool addHeaders(std::u16string_view headers) override { return inner_->addHeaders(headers); }
  bool setProxyCredentials(std::u16string_view user, std::u16string_view password) override {
    return inner_->setProxyCredentials(user, password);
  }
  void setSecurityFlags(uint32_t flags) override { inner_->setSecurityFlags(flags); }
  uint32_t securityFlags() const override { return inner_->securityFlags(); }
  bool send(std::string_view body) override { return inner_->send(body); }
  bool sendEx(uint64_t length) override { return inner_->sendEx(length); }
  bool write(const void* data, size_t size) override { return inner_->write(data, size); }
  bool end() override { return inner_->end(); }
  uint32_t status() override { return inner_->status(); }
  std::string rawHeaders() override { return inner_->rawHeaders(); }
  std::optional<std::string> header(std::string_view name) override { return inner_->header(name); }
  bool read(void* buffer, size_t size, size_t& got) override {
    return inner_->read(buffer, size, got);
  }
  uint32_t askProxyCredentials() override { return inner_->askProxyCredentials(); }
  // Cancels only this request; the registry's flag is left as it is.
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<Request> inner_;
  std::shared_ptr<Registry> registry_;
};

class CancellableConnection : public Connection {
 public:
  CancellableConnection(std::unique_ptr<Connection> inner, std::shared_ptr<Registry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  std::unique_ptr<Request> openRequest(std::u16string_view verb, std::u16string_view path,
                                       std::u16string_view headers) override {
    // The inner request is opened before the lock is taken, so a slow open does not hold the lock.
    // If CancelAll ran meanwhile, the request just opened is destroyed on return, and the caller
    // gets null with the cancelled error.
    std::unique_ptr<Request> request = inner_->openRequest(verb, path, headers);
    if (!request) return nullptr;
    std::lock_guard<std::mutex> guard(registry_->lock);
    if (registry_->cancelled) {
      platform::SetLastError(platform::ERROR_INTERNET_OPERATION_CANCELLED);
      return nullptr;
    }
    // Registering under the same lock as the flag check leaves no gap in which CancelAll could run
    // and miss this request.
    registry_->open.insert(request.get());
    return std::make_unique<CancellableRequest>(std::move(request), registry_);
  }

 private:
  std::unique_ptr<Connection> inner_;
  std::shared_ptr<Registry> registry_;
};

class CancellableSession : public Session {
 public:
  CancellableSession(std::unique_ptr<Session> inner, std::shared_ptr<Registry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  void setTimeouts(const platform::http::Timeouts& timeouts) override {
    inner_->setTimeouts(timeouts);
  }
  platform::http::Timeouts timeouts() const override { return inner_->timeouts(); }
  void setCredentialProvider(platform::http::CredentialProvider* provider) override {
    inner_->setCredentialProvider(provider);
  }
  void setCaFile(const std::string& path) override { inner_->setCaFile(path); }
  std::unique_ptr<Connection> connect(platform::http::Scheme scheme, std::u16string_view host,
                                      uint16_t port) override {
    std::unique_ptr<Connection> connection = inner_->connect(scheme, host, port);
    if (!connection) return nullptr;
    // Each connection gets the same registry, so CancelAll reaches requests from every session
    // this layer has opened.
    return std::make_unique<CancellableConnection>(std::move(connection), registry_);
  }

 private:
  std::unique_ptr<Session> inner_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace

// A null base selects the system layer. m_base is a reference, so a given layer must outlive this
// object.
CTessaroCancellableInternet::CTessaroCancellableInternet(platform::http::Internet* base)
    : m_base(base != nullptr ? *base : platform::http::SystemInternet()),
      m_registry(std::make_shared<Registry>()) {}

CTessaroCancellableInternet::~CTessaroCancellableInternet() = default;

std::unique_ptr<Session> CTessaroCancellableInternet::openSession(std::u16string_view agent) {
  std::unique_ptr<Session> session = m_base.openSession(agent);
  if (!session) return nullptr;
  return std::make_unique<CancellableSession>(std::move(session), m_registry);
}

bool CTessaroCancellableInternet::setCookie(std::u16string_view url, std::u16string_view name,
                                            std::u16string_view value) {
  // Cookies pass straight to the base layer; cancelling does not affect them.
  return m_base.setCookie(url, name, value);
}

void CTessaroCancellableInternet::CancelAll() {
  std::lock_guard<std::mutex> guard(m_registry->lock);
  m_registry->cancelled = true;
  // cancel is called with the lock held, so a request being destroyed at the same time waits in
  // its destructor until this loop ends.
  for (Request* request : m_registry->open) request->cancel();
}

bool CTessaroCancellableInternet::IsCancelled() const {
  std::lock_guard<std::mutex> guard(m_registry->lock);
  return m_registry->cancelled;
}
