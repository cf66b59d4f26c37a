#include "testing/peer/peer_signature.h"

namespace peer {

// TODO: compute the signature with the Pex library's
// CTessaroPexUtility::generateApplicationSignature(source, secret) once that
// library is on the main branch; until then requests are logged with the
// signature "unchecked".
std::optional<std::string> ExpectedSignature(const std::string& source, const std::string& secret) {
  (void)source;
  (void)secret;
  return std::nullopt;
}

bool SignatureCheckAvailable() { return false; }

}  // namespace peer
