/*
 * Replaces a secret with its length in UTF-16 units: a 1024-character secret becomes
 * "<secret:1024>".
 */
#include "pex/PexMask.h"

std::u16string PexMaskSecret(std::u16string_view secret) {
  std::string digits = std::to_string(secret.size());
  std::u16string out = u"<secret:";
  out.append(digits.begin(), digits.end());
  out += u">";
  return out;
}
