#pragma once
// Random numbers from the kernel's generator (getrandom), for keys, seeds
// and identifiers.
//
// Tests can make the source a deterministic sequence with
// SetRandomSeedForTesting; the sequence is process-wide and thread-safe.

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills `value` with 32 random bits. Returns 0, or an errno value when the
// source fails (EINVAL for a null pointer); the last-error value is set on
// failure.
int RandS(uint32_t* value);

// The same under the C runtime's name, for code that calls it as such.
inline int rand_s(uint32_t* value) { return RandS(value); }

// Fills `size` bytes. False with the last-error value set on failure.
bool RandomBytes(void* buffer, size_t size);

// Test hooks: a seeded, repeatable sequence instead of the kernel's.
void SetRandomSeedForTesting(uint64_t seed);
void ClearRandomSeedForTesting();

}  // namespace platform
