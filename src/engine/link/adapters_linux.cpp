// The adapter list on Linux: interfaces and addresses from getifaddrs, the kind, speed and driver from
// sysfs and ethtool, gateways from the default routes. Each interface is mapped to the interface type
// the classification knows; the interface name serves as both the friendly name and the id.
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "engine/link/adapter.h"

namespace torvak {

namespace {

// Single-line sysfs or procfs value; empty when it cannot be read.
std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ueventValue(const std::string& dir, const std::string& key) {
  std::ifstream in(dir + "/uevent");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

// Interfaces that have a default route, IPv4 or IPv6.
std::set<std::string> defaultRouteInterfaces() {
  std::set<std::string> out;
  {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string iface, dest, gw, flags, refcnt, use, metric, mask;
      if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
      if (dest == "00000000" && mask == "00000000" && (fl & 0x1) != 0) out.insert(iface);
    }
  }
  std::ifstream in("/proc/net/ipv6_route");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string dest, plen, src, srcLen, nextHop, metric, refcnt, use, flags, iface;
    if (!(f >> dest >> plen >> src >> srcLen >> nextHop >> metric >> refcnt >> use >> flags >> iface))
      continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    constexpr unsigned long kReject = 0x200;
    if (plen == "00" && dest == std::string(32, '0') && (fl & kReject) == 0 && iface != "lo")
      out.insert(iface);
  }
  return out;
}

// The driver's name as ethtool reports it; empty when the device does not say.
std::string driverName(int sock, const std::string& ifname) {
  if (sock < 0 || ifname.size() >= IFNAMSIZ) return "";
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock, SIOCETHTOOL, &req) != 0) return "";
  return std::string(info.driver, strnlen(info.driver, sizeof info.driver));
}

struct iface {
  unsigned index = 0;
  adapterEntry entry;
};

adapter describe(int sock, const std::string& name) {
  const std::string dir = "/sys/class/net/" + name;
  adapter a;
  a.name = name;
  a.guid = name;
  a.ifType = linuxInterfaceType(dir, static_cast<unsigned>(std::atoi(readLine(dir + "/type").c_str())),
                                ueventValue(dir, "DEVTYPE"));

  std::string driver = driverName(sock, name);
  char target[512];
  ssize_t n = ::readlink(dir.c_str(), target, sizeof target - 1);
  bool virt = n > 0 && std::string_view(target, static_cast<size_t>(n)).find("/devices/virtual/") !=
                           std::string_view::npos;
  if (virt) {
    // Devices with no hardware behind them (veth, bridges, tunnels): their speed says nothing of the link.
    a.desc = driver.empty() ? "virtual" : "virtual " + driver;
  } else {
    std::string product = readLine(dir + "/device/../product");  // USB adapters name their model
    a.desc = product.empty() ? driver : driver.empty() ? product : product + " (" + driver + ")";
  }

  // Mb/s; -1 or a read error when unknown, as for wireless devices and links without carrier.
  long mbps = std::atol(readLine(dir + "/speed").c_str());
  if (mbps > 0) a.rx = a.tx = static_cast<uint64_t>(mbps) * 1000000;
  return a;
}

}  // namespace

// The kernel's device type wins over the framing: a USB modem in raw-IP mode (qmi_wwan) has no ARP
// framing at all, like a tunnel, but says "wwan".
uint32_t linuxInterfaceType(const std::string& dir, unsigned arphrd, const std::string& devtype) {
  constexpr unsigned kRawIP = 519;  // ARPHRD_RAWIP: WWAN modems without Ethernet framing
  constexpr unsigned kIP6GRE = 823;
  if (arphrd != ARPHRD_LOOPBACK && devtype == "wwan") return kIfWWAN;
  switch (arphrd) {
    case ARPHRD_LOOPBACK:
      return kIfLoopback;
    case ARPHRD_PPP:
      return kIfPPP;
    case kRawIP:
      return kIfWWAN;
    case ARPHRD_NONE:  // tun, WireGuard
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kIP6GRE:
      return kIfTunnel;
    default:
      break;
  }
  if (devtype == "wlan" || exists(dir + "/wireless") || exists(dir + "/phy80211")) return kIfWifi;
  if (exists(dir + "/tun_flags")) return kIfTunnel;  // tap: Ethernet framing, still a tunnel
  return kIfEthernet;
}

std::vector<adapterEntry> systemAdapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);

  std::vector<iface> ifaces;
  auto byName = [&](std::string name) -> iface* {
    auto colon = name.find(':');  // IPv4 address labels ("eth0:1")
    if (colon != std::string::npos) name.resize(colon);
    for (auto& i : ifaces)
      if (i.entry.a.name == name) return &i;
    return nullptr;
  };

  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::set<std::string> gateways = defaultRouteInterfaces();
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // One link entry per interface; devices without a hardware address (tun) come without ifa_addr.
    if (p->ifa_name == nullptr || (p->ifa_addr != nullptr && p->ifa_addr->sa_family != AF_PACKET)) continue;
    iface i;
    i.index = p->ifa_addr ? reinterpret_cast<const sockaddr_ll*>(p->ifa_addr)->sll_ifindex
                          : ::if_nametoindex(p->ifa_name);
    i.entry.a = describe(sock, p->ifa_name);
    // Running means the kernel's operational state is up (or unknown, for devices without carrier).
    i.entry.up = (p->ifa_flags & IFF_UP) != 0 && (p->ifa_flags & IFF_RUNNING) != 0;
    i.entry.hasGateway = gateways.contains(p->ifa_name);
    ifaces.push_back(std::move(i));
  }
  if (sock >= 0) ::close(sock);

  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (p->ifa_name == nullptr || p->ifa_addr == nullptr) continue;
    iface* i = byName(p->ifa_name);
    if (i == nullptr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      uint8_t v4[4];
      std::memcpy(v4, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
      i->entry.addrs.push_back(ipv4Mapped(v4));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      IpAddr a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16);
      i->entry.addrs.push_back(a);
    }
  }

  std::stable_sort(ifaces.begin(), ifaces.end(),
                   [](const iface& a, const iface& b) { return a.index < b.index; });
  std::vector<adapterEntry> out;
  out.reserve(ifaces.size());
  for (auto& i : ifaces) out.push_back(std::move(i.entry));
  return out;
}

}  // namespace torvak
