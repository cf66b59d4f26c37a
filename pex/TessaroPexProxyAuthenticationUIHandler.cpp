/*
 * Gives the default verdict on the credential provider's result and holds the process-wide message
 * box sink used to show the refusal.
 */
#include "pex/TessaroPexProxyAuthenticationUIHandler.h"

#include <atomic>

#include "pex/PexLog.h"
#include "pex/PexUserText.h"
#include "platform/error.h"

namespace {
// Atomic so that a sink installed on one thread is seen by evaluateResult running on another; it
// stays null until PexSetMessageBoxSink is called.
std::atomic<PexMessageBoxSink> g_sink{nullptr};
}

void PexSetMessageBoxSink(PexMessageBoxSink sink) { g_sink.store(sink); }

bool CTessaroPexProxyAuthenticationUIHandlerImpl::evaluateResult(uint32_t result) {
  if (result == platform::ERROR_INTERNET_FORCE_RETRY) return true;
  const std::u16string text = PexLoadUserText(1418);
  // The sink is loaded once into a local, so a concurrent change cannot turn the call into a call
  // through null.
  if (PexMessageBoxSink sink = g_sink.load()) {
    sink(text);
  } else {
    PexLogInfo(u"CTessaroPexProxyAuthenticationUIHandlerImpl", u"evaluateResult", __LINE__, u"%ls",
               text);
  }
  return false;
}
