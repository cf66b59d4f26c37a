#include "platform/http.h"

#include <atomic>

namespace platform::http {

namespace {
std::atomic<CredentialProvider*> g_defaultProvider{nullptr};
}  // namespace

void SetDefaultCredentialProvider(CredentialProvider* provider) { g_defaultProvider = provider; }

CredentialProvider* DefaultCredentialProvider() { return g_defaultProvider; }

}  // namespace platform::http
