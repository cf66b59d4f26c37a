/*
 * Keeps an optional process-wide connector override and otherwise hands out one platform
 * connector, built on first use over the system HTTP layer.
 */
#include "transfer/executors/KelvaneHttp.h"

#include <atomic>

#include "transfer/executors/KelvanePlatformHttp.h"

namespace {
std::atomic<KelvaneHttpConnector*> g_connector{nullptr};
}  // namespace

KelvaneHttpConnector* GetKelvaneHttpConnector() {
  if (KelvaneHttpConnector* connector = g_connector.load()) return connector;
  static KelvanePlatformHttpConnector system(platform::http::SystemInternet());
  return &system;
}

KelvaneHttpConnector* SetKelvaneHttpConnector(KelvaneHttpConnector* connector) {
  return g_connector.exchange(connector);
}
