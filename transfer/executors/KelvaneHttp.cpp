#include "transfer/executors/KelvaneHttp.h"

#include <atomic>

namespace {
std::atomic<KelvaneHttpConnector*> g_connector{nullptr};
}  // namespace

KelvaneHttpConnector* GetKelvaneHttpConnector() { return g_connector.load(); }

KelvaneHttpConnector* SetKelvaneHttpConnector(KelvaneHttpConnector* connector) {
  return g_connector.exchange(connector);
}
