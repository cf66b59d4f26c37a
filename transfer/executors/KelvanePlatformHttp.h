#pragma once
// The executors' HTTP exchange over the platform's HTTP layer: one session,
// connection and request per attempt, the session cookie set in the
// process-wide store for the server URL first.

#include "platform/http.h"
#include "transfer/executors/KelvaneHttp.h"

class KelvanePlatformHttpConnector : public KelvaneHttpConnector {
 public:
  explicit KelvanePlatformHttpConnector(platform::http::Internet& internet);
  std::unique_ptr<KelvaneHttpExchange> Open(const KelvaneHttpTarget& target) override;

 private:
  platform::http::Internet& internet_;
};
