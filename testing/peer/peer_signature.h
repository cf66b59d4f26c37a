#pragma once
// The application signature that the exchange role expects of a request,
// computed by the Pex library when the build has it.

#include <optional>
#include <string>

namespace peer {

// True when the Pex library's signature function is linked in.
bool SignatureCheckAvailable();

// The signature secret of the installed settings, when it is well formed;
// empty otherwise (or without the Pex library).
std::string DefaultSignatureSecret();

// Empty when `secret` is a usable signature secret, else the reason.
std::string SignatureSecretProblem(const std::string& secret);

// The signature of `source` (the session cookie's value followed by the
// delivery or receive id) under `secret`; std::nullopt when it cannot be
// computed (no Pex library, or a source that is not Base64).
std::optional<std::string> ExpectedSignature(const std::string& source, const std::string& secret);

}  // namespace peer
