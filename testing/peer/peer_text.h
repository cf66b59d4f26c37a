#pragma once
// Small helpers shared by the peer and its test harness.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace peer {

// ASCII case-insensitive equality (header names, command names).
inline bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Byte `offset` of a generated body ("bodyBytes"); tests rebuild the same bytes.
inline char PatternByte(uint64_t offset) { return static_cast<char>(offset % 251); }

}  // namespace peer
