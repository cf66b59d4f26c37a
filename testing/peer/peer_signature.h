#pragma once
// The application signature that the exchange role expects of a request.

#include <optional>
#include <string>

namespace peer {

// The signature of `source` (the session cookie's value followed by the
// delivery or receive id) under the Base64 `secret`; std::nullopt while no
// signature function is linked in, or when the source cannot be signed.
std::optional<std::string> ExpectedSignature(const std::string& source, const std::string& secret);

// True once a real signature function is linked in.
bool SignatureCheckAvailable();

}  // namespace peer
