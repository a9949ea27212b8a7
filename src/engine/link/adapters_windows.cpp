// The adapter list on Windows: GetAdaptersAddresses with gateways, each entry copied into a plain record.
#include "engine/link/adapters_windows.h"

#include <cstring>

#include "core/text.h"
#include "core/wide.h"

namespace torvak {

namespace {

// The IP of an IPv4 or IPv6 socket address; nothing for any other or a short one.
std::optional<IpAddr> socketIP(const SOCKET_ADDRESS& sa) {
  if (sa.lpSockaddr == nullptr) return std::nullopt;
  // The minimum lengths 16 and 28 are the sizes of sockaddr_in and sockaddr_in6. They are checked
  // before the cast so that the copy stays inside the memory the entry describes.
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= 16) {
    uint8_t v4[4];
    std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr)->sin_addr, 4);
    return ipv4Mapped(v4);
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= 28) {
    IpAddr a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::vector<adapterEntry> readAdapterList(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<adapterEntry> out;
  for (auto* p = first; p; p = p->Next) {
    adapterEntry e;
    e.up = p->OperStatus == IfOperStatusUp;
    e.a.ifType = p->IfType;
    e.a.name = narrow(p->FriendlyName);
    e.a.desc = narrow(p->Description);
    // AdapterName is a narrow string, so it needs no conversion, but a std::string must not be
    // built from null. Lowercasing gives the id one spelling, whatever case the system reports.
    e.a.guid = p->AdapterName ? p->AdapterName : "";
    e.a.guid = lowerAscii(e.a.guid);
    e.a.rx = p->ReceiveLinkSpeed;
    e.a.tx = p->TransmitLinkSpeed;
    // An address that socketIP rejects is dropped, yet its adapter stays in the list, possibly
    // with no addresses.
    for (auto* u = p->FirstUnicastAddress; u; u = u->Next)
      if (auto ip = socketIP(u->Address)) e.addrs.push_back(*ip);
    e.hasGateway = p->FirstGatewayAddress != nullptr;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<adapterEntry> adaptersFrom(GetAdaptersAddressesFn call) {
  // The system writes the size it needs into n when the buffer is too small, so n goes back
  // through size even on failure.
  auto buf = adaptersBuf([call](uint8_t* b, uint32_t& size) {
    ULONG n = size;
    ULONG err =
        call(AF_UNSPEC, GAA_FLAG_INCLUDE_GATEWAYS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(b), &n);
    size = n;
    return static_cast<uint32_t>(err);
  });
  if (!buf) return {};
  // Next and the string pointers lead into buf, so everything must be copied out before buf is
  // destroyed on return.
  return readAdapterList(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()));
}

std::vector<adapterEntry> systemAdapters() {
  return adaptersFrom(GetAdaptersAddresses);
}

}  // namespace torvak
