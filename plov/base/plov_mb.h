#pragma once
// Text encodings of the library: URL encoding, Base64 in two modes (0:
// standard with pads, 1: url-safe without), UTF-8 <-> UTF-16, and the
// scrambled form of protocol records. Every output is a new buffer (free it
// with PLOVFreeArray) with one zero byte or character behind its length.

#include <cstdint>

#include "plov/plov_api.h"

void PLOVInitUrlEncoding();
BOOL PLOVGetUrlEncodedLength(const uint8_t* bytes, int32_t n, int32_t* outLength);
BOOL PLOVUrlEncode(const uint8_t* bytes, int32_t n, int32_t* outLength, uint8_t** outText);

void PLOVInitBase64Encoding();
BOOL PLOVGetBase64EncodedLength(const uint8_t* data, int32_t n, int32_t* outLength, int32_t mode);
BOOL PLOVBase64Encode(const uint8_t* data, int32_t n, int32_t* outLength, uint8_t** outText,
                      int32_t mode);
BOOL PLOVGetBase64DecodedLength(const uint8_t* text, int32_t n, int32_t* outLength, int32_t mode);
BOOL PLOVBase64Decode(const uint8_t* text, int32_t n, int32_t* outLength, uint8_t** outBytes,
                      int32_t mode);

// n = -1: up to and including the terminator.
BOOL PLOVGetUTF8ByteLength(const char16_t* text, int32_t n, int32_t* outBytes);
BOOL PLOVToUTF8Byte(const char16_t* text, int32_t n, int32_t* outCount, uint8_t** outBytes);
// The count includes the terminator.
BOOL PLOVGetWCharByteLength(const uint8_t* bytes, int32_t n, int32_t* outChars);
BOOL PLOVToWCharByte(const uint8_t* bytes, int32_t n, int32_t* outChars, char16_t** outText);

void PLOVInitQueryEncoding();
// n input bytes become n + 4 (no zero byte behind them).
BOOL PLOVQueryEncode(const uint8_t* data, int32_t n, int32_t* outLength, uint8_t** outBytes);
// Reverses it; the caller's masked bytes are unmasked in place.
BOOL PLOVQueryDecode(uint8_t* bytes, int32_t n, int32_t* outLength, uint8_t** outData);
