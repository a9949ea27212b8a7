// What every engine operation shares: the request builder, the transport settings, the cache-busting
// value, the process-wide pseudo-random generator and the values prepared once at start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "http/http.h"

namespace torvak {

// Prepares the package-level values (clock, home subnets, random payload, sponsor table). Call once
// at start before any other engine call; later calls do nothing.
void initEngine();

// Platform names used in the User-Agent and the telemetry client name.
const char* platformName();
const char* platformUA();
std::string userAgent();

// Builds a request bound to ctx with the engine's three standard headers. A malformed address or
// method gives an error and no request.
std::pair<http::Request, Error> newRequest(const Context& ctx, const std::string& method,
                                           const std::string& url, http::BodyReader body = {},
                                           int64_t contentLength = -1);

// A fresh transport with the engine's fixed settings; maxConnsPerHost 0 leaves connections unlimited.
std::unique_ptr<http::Transport> newTransport(int maxConnsPerHost = 0);

// Base-36 text of a fresh non-negative 63-bit pseudo-random integer.
std::string nocache();
// Lower-case base-36 digits of v.
std::string base36(uint64_t v);
// Uniform integer in [0, n) from the process-wide pseudo-random generator (n > 0).
uint64_t randBelow(uint64_t n);

// 4 MiB from the system's cryptographic source; read-only after start.
std::span<const uint8_t> randomPayload();

struct IPv4Net {
  uint32_t addr = 0;
  uint32_t mask = 0;
};
// The five home subnets, in order.
const std::vector<IPv4Net>& homeNets();
// Parses dotted-decimal IPv4 (host byte order); false when it does not parse.
bool parseIPv4(const std::string& text, uint32_t& out);
// Parses "a.b.c.d/n"; false when it does not parse.
bool parseCIDR(const std::string& text, IPv4Net& out);

// Target key to sponsor search text.
const std::map<std::string, std::string>& ooklaSponsors();

// Fills buf from the system's cryptographic random source (platform seam).
void cryptoRandom(uint8_t* buf, size_t n);

}  // namespace torvak
