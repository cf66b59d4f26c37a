#pragma once
// Secrets in log and dump texts show their length only.
//
// Stop-gap until the platform masking helper is available.

#include <string>
#include <string_view>

std::u16string PexMaskSecret(std::u16string_view secret);
