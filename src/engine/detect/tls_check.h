// The socket probes behind LAN detection, one platform seam (OpenSSL on Linux, SChannel on Windows):
// which local address the system would use toward a host, and whether a host proves a name with its
// TLS certificate. Both run on the caller's thread.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace torvak {

// The local IP address the system would pick for UDP toward host:port, in text form (an IPv4-mapped
// IPv6 address as dotted decimal); empty when it cannot tell. Sends nothing. Name lookup included,
// it takes at most limit.
std::string localAddressToward(const std::string& host, const std::string& port, Duration limit);

// Opens TCP to host:port (the connect bounded by connectLimit) and completes a TLS 1.2+ handshake that
// sends serverName and requires it in a certificate chaining to the system's roots; then closes without
// sending application data. Ends early when ctx ends. A null error means the certificate was accepted;
// an error of kind TlsVerify means it was refused; any other error means no verdict was reached.
Error checkServerCertificate(const Context& ctx, const std::string& host, const std::string& port,
                             const std::string& serverName, Duration connectLimit);

}  // namespace torvak
