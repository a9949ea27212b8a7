#if defined(__linux__)

#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <filesystem>
#include <fstream>

#include "engine/link/adapter.h"
#include "support/update_fixture.h"

namespace torvak {
namespace {

// Devices as their sysfs folders show them: the ARP hardware type, the uevent DEVTYPE and the marker
// files the kernel adds.
TEST(LinuxInterfaceType, RecordedDevices) {
  struct Case {
    const char* device;
    unsigned arphrd;
    const char* devtype;
    const char* marker;  // a file in the device's folder, or nullptr
    uint32_t type;
  };
  const Case cases[] = {
      {"lo", ARPHRD_LOOPBACK, "", nullptr, kIfLoopback},
      {"enp3s0 (e1000e)", ARPHRD_ETHER, "", nullptr, kIfEthernet},
      {"wlp2s0 (iwlwifi)", ARPHRD_ETHER, "wlan", "phy80211", kIfWifi},
      {"wlan0 without DEVTYPE", ARPHRD_ETHER, "", "wireless", kIfWifi},
      {"wwan0 (qmi_wwan, raw IP)", ARPHRD_NONE, "wwan", nullptr, kIfWWAN},
      {"wwan0 (qmi_wwan, 802.3)", ARPHRD_ETHER, "wwan", nullptr, kIfWWAN},
      {"wwan0 (mhi_net)", 519, "wwan", nullptr, kIfWWAN},
      {"ppp0", ARPHRD_PPP, "", nullptr, kIfPPP},
      {"tun0 (OpenVPN)", ARPHRD_NONE, "", "tun_flags", kIfTunnel},
      {"wg0", ARPHRD_NONE, "wireguard", nullptr, kIfTunnel},
      {"tap0", ARPHRD_ETHER, "", "tun_flags", kIfTunnel},
      {"sit0", ARPHRD_SIT, "", nullptr, kIfTunnel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    test::TempDir dir;
    if (c.marker) std::ofstream(dir / c.marker) << "";
    EXPECT_EQ(linuxInterfaceType(dir.path(), c.arphrd, c.devtype), c.type);
  }
}

}  // namespace
}  // namespace torvak

#endif
