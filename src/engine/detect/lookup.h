// Name lookup for the certificate check and the LAN probe, within the caller's context.
#pragma once

// clang-format off
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif
// clang-format on

#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace torvak {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of host and port for the socket type. getaddrinfo has no time limit of its own, so a
// name is looked up on a detached thread and the caller waits only as long as ctx allows; numeric
// addresses need no lookup.
Expected<AddrList> resolve(const Context& ctx, const std::string& host, const std::string& port,
                           int socktype);

}  // namespace torvak
