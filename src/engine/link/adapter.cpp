/*
 * Picks the adapter that carries a test and describes its link. findAdapter chooses an entry, and
 * adapterLink classifies it and calls the Wi-Fi reader for wireless ones; applyWlan turns a Wi-Fi
 * reading into link fields through wifiStandards and Band. The remaining functions help to fetch
 * and match system data. Results depend on the arguments alone; the only state kept between calls
 * is constant tables.
 */
#include "engine/link/adapter.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/text.h"
#include "core/texts.h"
#include "engine/link/link.h"

namespace torvak {

IpAddr ipv4Mapped(const uint8_t (&v4)[4]) {
  IpAddr a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

std::optional<IpAddr> parseIP(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return ipv4Mapped(v4);
  IpAddr a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

std::optional<adapter> findAdapter(const std::vector<adapterEntry>& list, const std::optional<IpAddr>& ip) {
  // Points into list and is copied on return. An address match returns at once, even after a
  // gateway adapter was noted.
  const adapter* fallback = nullptr;
  for (const auto& e : list) {
    if (!e.up || e.a.ifType == kIfLoopback) continue;
    if (ip) {
      for (const auto& addr : e.addrs)
        if (addr == *ip) return e.a;
    }
    if (fallback == nullptr && e.hasGateway) fallback = &e.a;
  }
  if (fallback == nullptr) return std::nullopt;
  return *fallback;
}

virtualFlags isVirtual(std::string_view text) {
  static const char* const vpn[] = {"tap-windows", "openvpn",       "wireguard",  "wintun",
                                    "tailscale",   "zerotier",      "anyconnect", "fortinet",
                                    "forticlient", "globalprotect", "vpn"};
  static const char* const virt[] = {"hyper-v", "vethernet", "virtual", "vmware", "virtualbox"};
  // The fragments are lower case, so the text must be too. The VPN list goes first: "Fortinet
  // Virtual Ethernet Adapter" counts as a VPN.
  const std::string t = lowerAscii(text);
  for (const char* f : vpn)
    if (t.find(f) != std::string::npos) return {true, false};
  for (const char* f : virt)
    if (t.find(f) != std::string::npos) return {false, true};
  return {};
}

double toMbps(uint64_t bps) {
  if (bps == 0 || bps == std::numeric_limits<uint64_t>::max()) return 0;
  return static_cast<double>(bps) / 1e6;
}

std::shared_ptr<LinkInfo> adapterLink(const adapter& a, const WifiReader& wifi) {
  auto l = std::make_shared<LinkInfo>();
  l->Type = "ethernet";
  l->Name = a.name;
  l->RxMbps = toMbps(a.rx);
  l->TxMbps = toMbps(a.tx);
  const virtualFlags flags = isVirtual(a.desc + " " + a.name);
  // The interface type wins over the name, so a virtual Wi-Fi adapter stays "wifi" and keeps its
  // speeds.
  if (a.ifType == kIfWifi) {
    l->Type = "wifi";
    if (wifi) wifi(a.guid, *l);
  } else if (a.ifType == kIfWWAN || a.ifType == kIfWWAN2) {
    l->Type = "cellular";
  } else if (flags.vpn || a.ifType == kIfTunnel || a.ifType == kIfPPP) {
    // A tunnel's speed is that of its own software, not of any link.
    l->Type = "vpn";
    l->RxMbps = l->TxMbps = 0;
    l->Note = a.desc;
  } else if (flags.virt) {
    l->RxMbps = l->TxMbps = 0;
    l->Note = texts::virtualAdapterNote(a.desc);
  }
  l->Format();
  // Added after Format() has run, and only where no more specific type was found.
  if (flags.virt && l->Type == "ethernet") l->Summary += std::string(" · ") + texts::kVirtualAdapter;
  return l;
}

const std::map<uint32_t, std::string>& wifiStandards() {
  static const std::map<uint32_t, std::string> t = {
      {4, "Wi-Fi 2 (802.11a)"}, {5, "Wi-Fi 1 (802.11b)"}, {6, "Wi-Fi 3 (802.11g)"}, {7, "Wi-Fi 4"},
      {8, "Wi-Fi 5"},           {10, "Wi-Fi 6"},          {11, "Wi-Fi 7"},
  };
  return t;
}

std::string Band(int64_t channel, bool wide, std::optional<uint32_t> mhz) {
  // A known frequency decides alone: 5925 is already 6 GHz, and a value outside the ranges gives
  // an empty text without a look at the channel.
  if (mhz) {
    if (*mhz >= 2400 && *mhz < 2500) return "2,4 GHz";
    if (*mhz >= 4900 && *mhz < 5925) return "5 GHz";
    if (*mhz >= 5925 && *mhz <= 7125) return "6 GHz";
    return "";
  }
  if (channel <= 0) return "";
  if (channel <= 14) return "2,4 GHz";
  // Channel 36 gives 5 GHz even when wide is set; channel 200 gives 6 GHz only with it.
  if (channel >= 32 && channel <= 177) return "5 GHz";
  return wide ? "6 GHz" : "";
}

void applyWlan(const wlanReading& r, LinkInfo& link) {
  if (r.connection) {
    const auto& c = *r.connection;
    auto it = wifiStandards().find(c.phyType);
    link.Standard = it == wifiStandards().end() ? "" : it->second;
    // A rate of 0 keeps the speed already in the link; 1201000 kbit/s becomes 1201 Mbps.
    if (c.rxKbps != 0) link.RxMbps = c.rxKbps / 1000.0;
    if (c.txKbps != 0) link.TxMbps = c.txKbps / 1000.0;
    if (c.signalQuality != 0) {
      link.Signal = c.signalQuality;
      link.SignalUnit = "%";
    }
  } else if (r.connectionError == kErrorAccessDenied) {
    link.Note = texts::kWifiNeedsLocation;
  }
  if (r.channel) link.Channel = *r.channel;
  // Runs after the percentage so that a dBm reading replaces it, value and unit together.
  if (r.rssi && *r.rssi < 0) {
    link.Signal = *r.rssi;
    link.SignalUnit = "dBm";
  }
  // Comes last because it reads the Standard and Channel set above.
  link.Band = Band(link.Channel, link.Standard == "Wi-Fi 6" || link.Standard == "Wi-Fi 7", r.frequencyMHz);
}

int pickInterface(const std::vector<std::string>& guids, std::string_view guid) {
  for (size_t i = 0; i < guids.size(); ++i)
    if (equalFold(guids[i], guid)) return static_cast<int>(i);
  return guids.size() == 1 ? 0 : -1;
}

std::string guidText(uint32_t d1, uint16_t d2, uint16_t d3, const std::array<uint8_t, 8>& d4) {
  // The text takes 38 characters plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3, d4[0],
                d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]);
  return buf;
}

std::optional<std::vector<uint8_t>> adaptersBuf(const std::function<uint32_t(uint8_t*, uint32_t&)>& call) {
  uint32_t size = 16384;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<uint8_t> buf(size);
    // got carries the size in and the needed size out: if 16384 is too small and 20000 is
    // reported, the next attempt allocates 20000.
    uint32_t got = size;
    uint32_t err = call(buf.data(), got);
    if (err == 0) return buf;
    if (err != kErrorBufferOverflow || got == 0) return std::nullopt;
    size = got;  // the list grew between calls or was larger than guessed
  }
  return std::nullopt;
}

}  // namespace torvak
