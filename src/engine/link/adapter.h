// Link detection over plain records: which adapter carries the test, what kind of link it is, and the
// Wi-Fi fields. The system's adapter list and Wi-Fi service are reached through the two seams at the
// end (adapters_*.cpp, wifi_*.cpp); everything else is portable and runs on the caller's task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

namespace torvak {

// Interface types (IANA ifType) that classification tells apart.
inline constexpr uint32_t kIfEthernet = 6;
inline constexpr uint32_t kIfPPP = 23;
inline constexpr uint32_t kIfLoopback = 24;
inline constexpr uint32_t kIfWifi = 71;
inline constexpr uint32_t kIfTunnel = 131;
inline constexpr uint32_t kIfWWAN = 243;
inline constexpr uint32_t kIfWWAN2 = 244;

// One qualifying network adapter.
struct adapter {
  std::string name;  // shown to the user
  std::string desc;  // the driver's description
  std::string guid;  // identifies the interface in the Wi-Fi service
  uint32_t ifType = 0;
  uint64_t rx = 0;  // link speeds in bit/s; 0 or all ones when not reported
  uint64_t tx = 0;
};

// An IP address in IPv6 form; IPv4 addresses are stored IPv4-mapped, so both forms compare equal.
using IpAddr = std::array<uint8_t, 16>;
IpAddr ipv4Mapped(const uint8_t (&v4)[4]);
// Parses IPv4 or IPv6 text; nothing for empty or invalid text.
std::optional<IpAddr> parseIP(const std::string& text);

// One entry of the system's adapter list, in the system's order.
struct adapterEntry {
  adapter a;
  bool up = false;
  std::vector<IpAddr> addrs;
  bool hasGateway = false;
};

// The up, non-loopback adapter holding ip; else (or without ip) the first such adapter with a gateway.
std::optional<adapter> findAdapter(const std::vector<adapterEntry>& list, const std::optional<IpAddr>& ip);

struct virtualFlags {
  bool vpn = false;
  bool virt = false;
};
// Whether the text names a VPN or a virtual adapter; a VPN fragment wins over a virtual one.
virtualFlags isVirtual(std::string_view text);

// Link speed in Mbps; 0 and all ones (not reported) give 0.
double toMbps(uint64_t bps);

// Reads the Wi-Fi details of the interface guid into the link.
using WifiReader = std::function<void(const std::string& guid, LinkInfo& link)>;
// The classified link of an adapter, with its summary; wifi is asked only for wireless adapters.
std::shared_ptr<LinkInfo> adapterLink(const adapter& a, const WifiReader& wifi);

// WLAN PHY type to generation label.
const std::map<uint32_t, std::string>& wifiStandards();
// "2,4 GHz", "5 GHz", "6 GHz" or empty. By the frequency in MHz where it is known: 6 GHz channels reuse
// the numbers of the other bands. Otherwise from the channel number, "6 GHz" only when wide.
std::string Band(int64_t channel, bool wide, std::optional<uint32_t> mhz = std::nullopt);

// What the Wi-Fi service told about one interface.
struct wlanConnection {
  uint32_t phyType = 0;
  uint32_t signalQuality = 0;  // 0..100; 0 when unknown
  uint32_t rxKbps = 0;
  uint32_t txKbps = 0;
};
struct wlanReading {
  std::optional<wlanConnection> connection;
  uint32_t connectionError = 0;  // system error of a failed current-connection query
  std::optional<uint32_t> channel;
  std::optional<int32_t> rssi;           // dBm
  std::optional<uint32_t> frequencyMHz;  // of the channel, where the system tells it
};
inline constexpr uint32_t kErrorAccessDenied = 5;
// Writes what the reading holds into the link, then its band.
void applyWlan(const wlanReading& r, LinkInfo& link);

// Index of the interface whose GUID text equals guid in any letter case; the only interface when none
// matches and there is just one; -1 otherwise.
int pickInterface(const std::vector<std::string>& guids, std::string_view guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hexadecimal.
std::string guidText(uint32_t d1, uint16_t d2, uint16_t d3, const std::array<uint8_t, 8>& d4);

// Fills a buffer through call(buf, size), which returns a system error and, on overflow, writes the
// size it needs: at most three attempts starting at 16 KiB. Nothing on any other error.
inline constexpr uint32_t kErrorBufferOverflow = 111;
std::optional<std::vector<uint8_t>> adaptersBuf(const std::function<uint32_t(uint8_t*, uint32_t&)>& call);

// Platform seams.
// The system's adapter list; empty when it cannot be read.
std::vector<adapterEntry> systemAdapters();
// The system's Wi-Fi details of one interface; leaves the link as it was on any failure.
void wlanDetails(const std::string& guid, LinkInfo& link);

#if defined(__linux__)
// The interface type of a Linux device from its sysfs folder, ARP hardware type and uevent DEVTYPE.
uint32_t linuxInterfaceType(const std::string& sysDir, unsigned arphrd, const std::string& devtype);
#endif

}  // namespace torvak
