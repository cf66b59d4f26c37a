/*
 * Holds an explicitly set signature secret under a mutex and falls back to the process settings
 * when none is set. It also validates a candidate secret's length and strict Base64 form.
 */
#include "pex/PexSignatureSecret.h"

#include <mutex>

#include "platform/base64.h"
#include "platform/settings.h"

namespace {

std::mutex g_lock;
std::u16string g_explicit;

std::u16string ReadSetting() {
  return platform::ProcessSettings().GetString(u"Pex", u"SignatureSecret");
}

}  // namespace

void PexSetSignatureSecret(const std::u16string& secret) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_explicit = secret;
}

std::u16string PexSignatureSecret() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The lock covers only the explicit value. The setting is read outside it, on every call while
    // no explicit secret is set.
    if (!g_explicit.empty()) return g_explicit;
  }
  return ReadSetting();
}

bool PexCheckSignatureSecret(const std::u16string& secret, std::u16string* problem) {
  std::u16string reason;
  std::string bytes;
  // The checks run in order, so only the first failing one supplies the reason. None of the three
  // reason texts includes the secret.
  if (secret.empty()) {
    reason = u"The signature secret is not configured (setting [Pex] SignatureSecret).";
  } else if (secret.size() != kPexSignatureSecretLength) {
    reason = u"The signature secret is not 1024 characters long (setting [Pex] SignatureSecret).";
  } else if (!platform::Base64Decode(std::u16string_view(secret),
                                     platform::kBase64 | platform::kBase64Strict, bytes)) {
    reason = u"The signature secret is not valid Base64 (setting [Pex] SignatureSecret).";
  }
  // On success the reason is empty, so a caller's problem text is cleared as well.
  if (problem != nullptr) *problem = reason;
  return reason.empty();
}
