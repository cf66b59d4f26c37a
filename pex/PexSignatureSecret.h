#pragma once
// The signature secret: 1024 Base64 characters shared with the exchange
// server. It is a setting (section "Pex", key "SignatureSecret"), never a
// literal in the code; a program may also hand it over explicitly.

#include <string>

inline constexpr size_t kPexSignatureSecretLength = 1024;

// Replaces the secret read from the settings (empty: use the settings again).
void PexSetSignatureSecret(const std::u16string& secret);

// The explicit secret when one was set, else the setting; empty when none.
std::u16string PexSignatureSecret();

// True when `secret` is exactly 1024 characters of strict Base64; otherwise
// false with a reason in `problem` (never the secret itself).
bool PexCheckSignatureSecret(const std::u16string& secret, std::u16string* problem);
