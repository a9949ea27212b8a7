// The engine's random values: cache-busting query values, the process-wide pseudo-random generator and
// the upload payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace torvak {

// Base-36 text of a fresh non-negative 63-bit pseudo-random integer.
std::string nocache();
// Uniform integer in [0, n) from the process-wide pseudo-random generator (n > 0).
uint64_t randBelow(uint64_t n);

// 4 MiB from the system's cryptographic source; read-only after start.
std::span<const uint8_t> randomPayload();

// Prepares the generator and the payload (part of initEngine).
void initRandom();

}  // namespace torvak
