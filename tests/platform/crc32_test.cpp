/*
 * Checks platform::ComputeCrc32 against zlib's crc32: the standard check value, empty and null
 * input, every length from 0 to 1024 at 16 start offsets with three starting CRCs, and chaining
 * over random-sized pieces of a 3 MiB buffer. The first argument continues an earlier result, so
 * the CRC of the pieces chained together must equal the CRC of the whole buffer.
 */
#include "platform/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

uint32_t Reference(uint32_t crc, const unsigned char* p, size_t n) {
  return uint32_t(crc32(crc, p, uInt(n)));
}

std::vector<unsigned char> RandomBytes(size_t n) {
  // A fixed seed makes every run use the same bytes, so a failure can be reproduced; each byte is
  // the low 8 bits of one generator output.
  std::mt19937 rng(7);
  std::vector<unsigned char> bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

TEST(ComputeCrc32, KnownValues) {
  const char* digits = "123456789";
  // 0xCBF43926 is the published CRC-32 check value for "123456789".
  EXPECT_EQ(platform::ComputeCrc32(0, digits, 9), 0xCBF43926u);
  EXPECT_EQ(platform::ComputeCrc32(0, "", 0), 0u);
  // A null pointer returns the starting CRC unchanged, whatever the length.
  EXPECT_EQ(platform::ComputeCrc32(0x1234u, nullptr, 10), 0x1234u);
  const std::vector<unsigned char> zeros(4096, 0);
  EXPECT_EQ(platform::ComputeCrc32(0, zeros.data(), zeros.size()),
            Reference(0, zeros.data(), zeros.size()));
}

// Every length around the folding steps (64-byte start, 64-byte rounds,
// 16-byte tail, bytes left to the table), at every alignment of the start,
// with and without a CRC to continue from.
TEST(ComputeCrc32, AgreesWithZlibAtEveryLengthAndAlignment) {
  // Sized so that the largest offset plus the largest length, 15 + 1024, stays inside the 1040
  // bytes.
  const auto bytes = RandomBytes(1024 + 16);
  for (size_t offset = 0; offset < 16; ++offset)
    for (size_t n = 0; n <= 1024; ++n)
      for (uint32_t start : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
        const unsigned char* p = bytes.data() + offset;
        ASSERT_EQ(platform::ComputeCrc32(start, p, n), Reference(start, p, n))
            << "offset " << offset << " length " << n << " start " << start;
      }
}

TEST(ComputeCrc32, ContinuesAcrossPiecesOfAnySize) {
  // 3 << 20 is 3 MiB.
  const auto bytes = RandomBytes(3 << 20);
  const uint32_t whole = Reference(0, bytes.data(), bytes.size());
  EXPECT_EQ(platform::ComputeCrc32(0, bytes.data(), bytes.size()), whole);
  std::mt19937 rng(11);
  uint32_t crc = 0;
  for (size_t at = 0; at < bytes.size();) {
    // Pieces run from 0 to 299999 bytes, so zero-length pieces occur; the min keeps the last piece
    // inside the buffer.
    size_t n = std::min<size_t>(rng() % 300000, bytes.size() - at);
    crc = platform::ComputeCrc32(crc, bytes.data() + at, n);
    at += n;
  }
  EXPECT_EQ(crc, whole);
}

}  // namespace
