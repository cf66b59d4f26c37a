#pragma once
// Counted wide-string copies and the power-of-two rule of ring sizes.

#include <cstdint>

#include "plov/plov_api.h"

// out := a new string (PLOVFreeArray) holding at most n characters of source
// and a terminator. A null source succeeds and leaves out unchanged.
BOOL PLOVMakeString(const char16_t* source, uint32_t n, char16_t** out);
// The smallest power of two not below n, at least 2; 0 above 2^31.
uint32_t PLOVCalculatePowOf2(uint32_t n);
// Length of a terminated wide text.
uint32_t PLOVStringLength(const char16_t* text);
