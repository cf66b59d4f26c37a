#pragma once
// Big-endian conversions through which every multi-byte wire field passes.

#include <cstdint>

#include "plov/plov_api.h"

BOOL PLOVnbtohll(const uint8_t* bytes, uint64_t* out);
BOOL PLOVnbtohl(const uint8_t* bytes, uint32_t* out);
BOOL PLOVnbtohs(const uint8_t* bytes, uint16_t* out);
uint64_t PLOVntohll(uint64_t v);
uint32_t PLOVntohl(uint32_t v);
uint16_t PLOVntohs(uint16_t v);
// The value whose bytes in memory are the big-endian form of v.
uint64_t PLOVhllton(uint64_t v);
uint32_t PLOVhlton(uint32_t v);
BOOL PLOVulltodw(uint64_t v, uint32_t* high, uint32_t* low);
