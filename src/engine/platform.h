// The engine's platform seam (platform_linux.cpp, platform_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvak {

// Platform names used in the User-Agent and the telemetry client name.
const char* platformName();
const char* platformUA();

// Fills buf from the system's cryptographic random source.
void cryptoRandom(uint8_t* buf, size_t n);

}  // namespace torvak
