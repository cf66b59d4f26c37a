#include "transfer/executors/KelvaneHttp.h"

#include <atomic>

#include "platform/error.h"

namespace {
std::atomic<KelvaneHttpConnector*> g_override{nullptr};
}  // namespace

KelvaneHttpConnector* GetKelvaneHttpConnector() { return g_override.load(); }

KelvaneHttpConnector* SetKelvaneHttpConnector(KelvaneHttpConnector* connector) {
  return g_override.exchange(connector);
}
