/*
 * Keeps the process-wide default credential provider, turns time-outs in seconds into clamped
 * milliseconds, and tells certificate errors from other WinINet errors.
 */
#include "platform/http.h"

#include <atomic>

namespace platform::http {

namespace {
// Atomic, so a provider installed on one thread is seen by requests that ask for credentials on
// other threads.
std::atomic<CredentialProvider*> g_defaultProvider{nullptr};
}  // namespace

void SetDefaultCredentialProvider(CredentialProvider* provider) { g_defaultProvider = provider; }

CredentialProvider* DefaultCredentialProvider() { return g_defaultProvider; }

uint32_t TimeoutMs(int64_t seconds) {
  if (seconds <= 0) return 0;
  constexpr int64_t kLongest = UINT32_MAX;
  // Past 4294967 seconds the product would overflow, so the result is clamped: 4294968 gives
  // UINT32_MAX, while 4294967 gives 4294967000.
  return seconds > kLongest / 1000 ? UINT32_MAX : static_cast<uint32_t>(seconds * 1000);
}

bool IsCertificateError(uint32_t error) {
  switch (error) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
    case ERROR_INTERNET_INVALID_CA:
    case ERROR_INTERNET_SEC_INVALID_CERT:
    case ERROR_INTERNET_SEC_CERT_ERRORS:
    case ERROR_INTERNET_SEC_CERT_NO_REV:
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:
    case ERROR_INTERNET_SEC_CERT_REVOKED:
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::http
