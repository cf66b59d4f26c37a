/*
 * Wraps the Pex library's signature-secret check and application signature for the peer,
 * converting between UTF-8 and the library's UTF-16 strings. Without TESSARO_PEER_WITH_PEX every
 * function reports no check, no secret, no problem and no signature.
 */
#include "testing/peer/peer_signature.h"

#if TESSARO_PEER_WITH_PEX
#include "pex/PexSignatureSecret.h"
#include "pex/TessaroPexUtility.h"
#include "platform/text.h"
#endif

namespace peer {

#if TESSARO_PEER_WITH_PEX

bool SignatureCheckAvailable() { return true; }

std::string DefaultSignatureSecret() {
  std::u16string secret = PexSignatureSecret();
  // A secret that fails the check is reported as no default at all.
  if (!PexCheckSignatureSecret(secret, nullptr)) return {};
  return platform::Utf16ToUtf8(secret);
}

std::string SignatureSecretProblem(const std::string& secret) {
  std::u16string problem;
  // Passing a problem string lets the check give its reason for a rejected secret.
  if (PexCheckSignatureSecret(platform::Utf8ToUtf16(secret), &problem)) return {};
  return platform::Utf16ToUtf8(problem);
}

std::optional<std::string> ExpectedSignature(const std::string& source, const std::string& secret) {
  // Any exception from the library becomes std::nullopt.
  try {
    return platform::Utf16ToUtf8(CTessaroPexUtility::generateApplicationSignature(
        platform::Utf8ToUtf16(source), platform::Utf8ToUtf16(secret)));
  } catch (...) {
    return std::nullopt;
  }
}

#else

// Without the Pex library requests are logged with the signature "unchecked".
bool SignatureCheckAvailable() { return false; }
std::string DefaultSignatureSecret() { return {}; }
std::string SignatureSecretProblem(const std::string&) { return {}; }
std::optional<std::string> ExpectedSignature(const std::string&, const std::string&) {
  return std::nullopt;
}

#endif

}  // namespace peer
