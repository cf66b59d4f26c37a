/*
 * Adapts the platform HTTP layer to the executors' exchange. Open creates the session, the
 * connection and the request in that order and returns null at the first failure. Each exchange
 * owns all three for one POST.
 */
#include "transfer/executors/KelvanePlatformHttp.h"

#include "platform/error.h"

namespace {

namespace http = platform::http;

class PlatformExchange : public KelvaneHttpExchange {
 public:
  PlatformExchange(std::unique_ptr<http::Session> session,
                   std::unique_ptr<http::Connection> connection,
                   std::unique_ptr<http::Request> request)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)) {}

  bool Send(const uint8_t* body, uint32_t count) override {
    return request_->send(std::string_view(reinterpret_cast<const char*>(body), count));
  }
  bool SendEx(uint64_t contentLength) override { return request_->sendEx(contentLength); }
  bool Write(const uint8_t* bytes, uint32_t count, uint32_t* written) override {
    *written = 0;
    if (!request_->write(bytes, count)) return false;
    *written = count;
    return true;
  }
  bool End() override { return request_->end(); }
  bool QueryStatus(int* status) override {
    uint32_t value = request_->status();
    // A status of 0 counts as a failed query.
    if (value == 0) return false;
    *status = int(value);
    return true;
  }
  bool Read(uint8_t* buffer, uint32_t count, uint32_t* read) override {
    size_t got = 0;
    bool ok = request_->read(buffer, count, got);
    *read = uint32_t(got);
    return ok;
  }
  bool RetryProxyAuthentication() override {
    uint32_t result = request_->askProxyCredentials();
    // Only the force-retry answer means new credentials were given; any other answer becomes the
    // thread's last error for the caller.
    if (result == platform::ERROR_INTERNET_FORCE_RETRY) return true;
    platform::SetLastError(result);
    return false;
  }

 private:
  // Members are destroyed in reverse order, so the request goes before its connection and the
  // connection before its session.
  std::unique_ptr<http::Session> session_;
  std::unique_ptr<http::Connection> connection_;
  std::unique_ptr<http::Request> request_;
};

}  // namespace

KelvanePlatformHttpConnector::KelvanePlatformHttpConnector(http::Internet& internet)
    : internet_(internet) {}

std::unique_ptr<KelvaneHttpExchange> KelvanePlatformHttpConnector::Open(
    const KelvaneHttpTarget& target) {
  auto session = internet_.openSession(target.agent);
  if (!session) return nullptr;
  session->setTimeouts({target.connectTimeoutMs, target.sendTimeoutMs, target.receiveTimeoutMs});
  // The cookie is set for the whole URL, and only when a name is given; an absent value is set as
  // empty text. Failing to set it fails Open.
  if (target.cookieName &&
      !internet_.setCookie(target.url, *target.cookieName, target.cookieValue.value_or(u""))) {
    return nullptr;
  }
  auto connection = session->connect(target.secure ? http::Scheme::Https : http::Scheme::Http,
                                     target.host, target.port);
  if (!connection) return nullptr;
  // Every exchange is a POST to the target's path.
  auto request = connection->openRequest(u"POST", target.path);
  if (!request) return nullptr;
  return std::make_unique<PlatformExchange>(std::move(session), std::move(connection),
                                            std::move(request));
}
