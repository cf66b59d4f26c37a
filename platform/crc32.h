#pragma once
// CRC-32 of the IEEE polynomial (reflected, as zip and zlib compute it): the
// system's checksum call. Continuation follows zlib's rule: the CRC of A
// followed by B is ComputeCrc32(ComputeCrc32(0, A), B). Where the processor
// multiplies carry-less, 64 bytes are folded per step; elsewhere zlib's
// table code runs.

#include <cstddef>
#include <cstdint>

namespace platform {

uint32_t ComputeCrc32(uint32_t crc, const void* data, size_t length);

}  // namespace platform
