#pragma once
// Counted wide-string copies, the power-of-two rule of ring sizes and the
// "not set" value.

#include <cstdint>

#include "plov/plov_api.h"

// "Not set" (-1): the value of a u32 option, field or argument that nobody
// has given, and of a 64-bit one (all bits).
inline constexpr uint32_t kPLOVNotSet = 0xFFFFFFFFu;
inline constexpr uint64_t kPLOVNotSet64 = ~0ull;

// out := a new string (PLOVFreeArray) holding at most n characters of source
// and a terminator. A null source succeeds and leaves out unchanged.
BOOL PLOVMakeString(const char16_t* source, uint32_t n, char16_t** out);
// The smallest power of two not below n, at least 2; 0 above 2^31.
uint32_t PLOVCalculatePowOf2(uint32_t n);
// Length of a terminated wide text.
uint32_t PLOVStringLength(const char16_t* text);
