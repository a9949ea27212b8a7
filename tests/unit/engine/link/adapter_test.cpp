/*
 * Tests how a network adapter is chosen for a local address, classified, and described with its
 * speeds and Wi-Fi details. Adapter lists, Wi-Fi readings and buffer answers are made by hand, so
 * the results do not depend on the machine's own adapters. On Linux the tests also build netlink
 * attribute bytes, parse them into a station and a frequency, join the two into a reading with
 * readingOf, and pass that to applyWlan, the same function the hand-made readings go through.
 */
#include "engine/link/adapter.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/texts.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include "engine/link/wifi_linux.h"
#endif

namespace torvak {
namespace {

// The largest 64-bit value stands for a speed the adapter does not report; toMbps must turn it
// into 0, not into a huge number.
constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. Bad text therefore fails the test but still yields a default address.
IpAddr ip(const std::string& text) {
  auto a = parseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddr{});
}

// Fills only what the choice of an adapter needs. Description, id and speeds keep their defaults,
// so rows built here say nothing about classification.
adapterEntry entry(std::string name, uint32_t ifType, bool up, std::vector<std::string> addrs, bool gateway) {
  adapterEntry e;
  e.a.name = std::move(name);
  e.a.ifType = ifType;
  e.up = up;
  for (const auto& a : addrs) e.addrs.push_back(ip(a));
  e.hasGateway = gateway;
  return e;
}

// The order of the list matters. The loopback and the adapter that is down come first and both
// have a gateway, so a search that forgot to skip them would return one of them instead of "gw".
// The last entry, "gw2", would also qualify, which shows that the first match wins.
TEST(FindAdapter, HolderOfTheAddressElseFirstWithGateway) {
  const std::vector<adapterEntry> list = {
      entry("lo", kIfLoopback, true, {"127.0.0.1", "10.0.0.9"}, true),
      entry("down", kIfEthernet, false, {"10.0.0.7"}, true),
      entry("gw", kIfEthernet, true, {"192.168.1.5"}, true),
      entry("second", kIfWifi, true, {"10.0.0.5", "fd00::5"}, false),
      entry("gw2", kIfEthernet, true, {}, true),
  };
  struct Case {
    const char* local;
    const char* want;  // null: no adapter
  } cases[] = {
      {"10.0.0.5", "second"},         // wins wherever it stands in the list
      {"::ffff:10.0.0.5", "second"},  // IPv4-mapped form of the same address
      {"fd00::5", "second"},
      {"FD00:0:0::5", "second"},
      {"10.0.0.7", "gw"},   // holder is down
      {"10.0.0.9", "gw"},   // holder is loopback
      {"", "gw"},           // no address: first up, non-loopback with a gateway
      {"not-an-ip", "gw"},  // invalid text is no address
      {"10.0.0.99", "gw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto got = findAdapter(list, parseIP(c.local));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, c.want);
  }

  const std::vector<adapterEntry> noGateway = {entry("a", kIfEthernet, true, {"10.0.0.1"}, false)};
  EXPECT_FALSE(findAdapter(noGateway, parseIP("10.0.0.2")));
  EXPECT_EQ(findAdapter(noGateway, parseIP("10.0.0.1"))->name, "a");
  EXPECT_FALSE(findAdapter({}, std::nullopt));
}

// At most one flag is set in each row. The AnyConnect text also contains "Virtual", yet only vpn
// is reported. VETHERNET in capitals still counts as virtual, so letter case does not matter.
TEST(IsVirtual, VPNFragmentsBeforeVirtualOnes) {
  struct Case {
    const char* text;
    bool vpn, virt;
  } cases[] = {
      {"TAP-Windows Adapter V9 Ethernet 2", true, false},
      {"WireGuard Tunnel wg0", true, false},
      {"Intel(R) Ethernet Connection ZeroTier", true, false},
      {"Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter", true, false},  // both: VPN
      {"Hyper-V Virtual Ethernet Adapter vEthernet (WSL)", false, true},
      {"Realtek PCIe GbE Family Controller VETHERNET", false, true},
      {"VMware Virtual Ethernet Adapter for VMnet8 VMnet8", false, true},
      {"Intel(R) Wi-Fi 6 AX201 160MHz Wi-Fi", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = isVirtual(c.text);
    EXPECT_EQ(f.vpn, c.vpn);
    EXPECT_EQ(f.virt, c.virt);
  }
}

// Bits per second are divided by a million: 866700000 gives 866.7, so fractions have to survive.
// Both 0 and all ones mean that no speed is known.
TEST(ToMbps, NotReportedIsZero) {
  EXPECT_EQ(toMbps(0), 0);
  EXPECT_EQ(toMbps(kAllOnes), 0);
  EXPECT_EQ(toMbps(1000000000), 1000);
  EXPECT_DOUBLE_EQ(toMbps(866700000), 866.7);
}

// The interface type settles Wi-Fi and cellular first, so "Virtual" or "VPN" in their names
// changes nothing. Tunnel and PPP types are VPNs even without a telling name, while an Ethernet
// type is examined further by its texts. VPN and virtual adapters report speeds of 0, whatever the
// adapter claims, and explain themselves in the note: a VPN with its bare description, a virtual
// adapter with the full sentence.
TEST(AdapterLink, ClassifiesByTypeThenByName) {
  const std::string virtualNote = texts::virtualAdapterNote("Hyper-V Virtual Ethernet Adapter");
  struct Case {
    const char* label;
    adapter a;
    const char* type;
    double rx, tx;
    std::string note;
    const char* summary;
  } cases[] = {
      {"ethernet",
       {"Ethernet", "Intel(R) I219-V", "{g}", kIfEthernet, 1000000000, 1000000000},
       "ethernet",
       1000,
       1000,
       "",
       "Ethernet · 1 Gb/s"},
      {"speed all ones is not reported",
       {"Ethernet", "Realtek", "", kIfEthernet, kAllOnes, 100000000},
       "ethernet",
       0,
       100,
       "",
       "Ethernet · 100 Mb/s"},
      {"wifi stays wifi despite 'Virtual'",
       {"Wi-Fi", "Microsoft Wi-Fi Direct Virtual Adapter", "{w}", kIfWifi, 300000000, 300000000},
       "wifi",
       300,
       300,
       "",
       "Wi-Fi 6 · 300 Mb/s"},
      {"vpn by description",
       {"Work", "Contoso VPN Adapter", "", kIfEthernet, 1000000000, 1000000000},
       "vpn",
       0,
       0,
       "Contoso VPN Adapter",
       "VPN · Work"},
      {"tunnel type without fragment",
       {"utun", "Some Adapter", "", kIfTunnel, 100000000, 0},
       "vpn",
       0,
       0,
       "Some Adapter",
       "VPN · utun"},
      {"ppp",
       {"Dial-up", "WAN Miniport (PPPOE)", "", kIfPPP, 0, 0},
       "vpn",
       0,
       0,
       "WAN Miniport (PPPOE)",
       "VPN · Dial-up"},
      {"vethernet in the name, any case",
       {"VEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", "", kIfEthernet, 10000000000,
        10000000000},
       "ethernet",
       0,
       0,
       virtualNote,
       "Ethernet · virtuální adaptér"},
      {"cellular named like a vpn",
       {"Mobile VPN", "WWAN", "", kIfWWAN, 150000000, 50000000},
       "cellular",
       150,
       50,
       "",
       "Mobilní data · ↓ 150 Mb/s / ↑ 50 Mb/s"},
      {"cellular 244", {"LTE", "", "", kIfWWAN2, 0, 0}, "cellular", 0, 0, "", "Mobilní data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> asked;
    // Stands in for the query to the Wi-Fi service. The standard it writes has to appear in the
    // summary of the wifi row, and the recorded ids show which rows called it.
    auto l = adapterLink(c.a, [&](const std::string& guid, LinkInfo& link) {
      asked.push_back(guid);
      link.Standard = "Wi-Fi 6";
    });
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Type, c.type);
    EXPECT_EQ(l->Name, c.a.name);
    EXPECT_DOUBLE_EQ(l->RxMbps, c.rx);
    EXPECT_DOUBLE_EQ(l->TxMbps, c.tx);
    EXPECT_EQ(l->Note, c.note);
    EXPECT_EQ(l->Summary, c.summary);
    // Only wireless adapters ask the Wi-Fi service, by their id, before the summary is formed.
    EXPECT_EQ(asked, c.a.ifType == kIfWifi ? std::vector<std::string>{c.a.guid} : std::vector<std::string>{});
  }
}

// Channels 1 to 14 are 2.4 GHz and 32 to 177 are 5 GHz, with or without the flag. The flag matters
// only for positive channels outside those ranges: 181 is 6 GHz with it and has no band without
// it. Zero and negative channels have no band even when it is set.
TEST(WifiBand, ChannelAloneDecidesExceptSixGHz) {
  struct Case {
    int64_t channel;
    bool wide;
    const char* want;
  } cases[] = {
      {0, true, ""},          {-3, true, ""},      {1, false, "2,4 GHz"}, {5, true, "2,4 GHz"},
      {14, false, "2,4 GHz"}, {15, false, ""},     {15, true, "6 GHz"},   {31, true, "6 GHz"},
      {32, false, "5 GHz"},   {36, true, "5 GHz"}, {177, false, "5 GHz"}, {181, true, "6 GHz"},
      {181, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << (c.wide ? " wide" : ""));
    EXPECT_EQ(Band(c.channel, c.wide), c.want);
  }
}

// 6 GHz channels reuse the numbers 1-233: a known frequency decides, whatever the channel says.
TEST(WifiBand, FrequencyDecidesWhereKnown) {
  // The flag is false for each row, so a 6 GHz answer can come only from the frequency. Channel 1
  // alone would mean 2.4 GHz, but at 5955 MHz it is 6 GHz. The border lies between 5924 and 5925
  // MHz, and 60480 MHz belongs to none of the three bands.
  struct Case {
    int64_t channel;
    uint32_t mhz;
    const char* want;
  } cases[] = {
      {1, 2412, "2,4 GHz"}, {14, 2484, "2,4 GHz"}, {36, 5180, "5 GHz"}, {177, 5885, "5 GHz"},
      {2, 5935, "6 GHz"},   {1, 5955, "6 GHz"},    {37, 6135, "6 GHz"}, {177, 6835, "6 GHz"},
      {233, 7115, "6 GHz"}, {0, 5924, "5 GHz"},    {0, 5925, "6 GHz"},  {0, 60480, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channel << " at " << c.mhz << " MHz");
    EXPECT_EQ(Band(c.channel, false, c.mhz), c.want);
  }
}

// Phy types 8, 10 and 11 give Wi-Fi 5, 6 and 7; 9 gives no standard. The phy also decides whether
// an unusual channel may be read as 6 GHz: 181 is 6 GHz for type 11 but has no band for type 8.
TEST(WifiFields, ReadingWrittenIntoTheLink) {
  const std::string locationNote = texts::kWifiNeedsLocation;
  auto conn = [](uint32_t phy, uint32_t quality, uint32_t rx, uint32_t tx) {
    return wlanConnection{phy, quality, rx, tx};
  };
  struct Case {
    const char* label;
    // The first four fields are the connection, the error code from reading it, the channel and
    // the signal in dBm. They are independent: the access denied row has no connection, yet its
    // channel 36 and signal of -60 are still used.
    wlanReading r;
    const char* standard;
    double rx, tx;  // the adapter's speeds were 100 / 100
    int64_t channel, signal;
    const char* unit;
    const char* band;
    std::string note;
  } cases[] = {
      {"wifi 6 on 36",
       {conn(10, 0, 0, 0), 0, 36, std::nullopt, std::nullopt},
       "Wi-Fi 6",
       100,
       100,
       36,
       0,
       "",
       "5 GHz",
       ""},
      {"wifi 7 on 181",
       {conn(11, 0, 0, 0), 0, 181, std::nullopt, std::nullopt},
       "Wi-Fi 7",
       100,
       100,
       181,
       0,
       "",
       "6 GHz",
       ""},
      {"wifi 5 on 181",
       {conn(8, 0, 0, 0), 0, 181, std::nullopt, std::nullopt},
       "Wi-Fi 5",
       100,
       100,
       181,
       0,
       "",
       "",
       ""},
      {"wifi 6 on 5",
       {conn(10, 0, 0, 0), 0, 5, std::nullopt, std::nullopt},
       "Wi-Fi 6",
       100,
       100,
       5,
       0,
       "",
       "2,4 GHz",
       ""},
      {"phy 9 unknown",
       {conn(9, 0, 0, 0), 0, 200, std::nullopt, std::nullopt},
       "",
       100,
       100,
       200,
       0,
       "",
       "",
       ""},
      {"rssi replaces quality",
       {conn(10, 80, 0, 0), 0, std::nullopt, -55, std::nullopt},
       "Wi-Fi 6",
       100,
       100,
       0,
       -55,
       "dBm",
       "",
       ""},
      {"quality without rssi",
       {conn(10, 80, 0, 0), 0, std::nullopt, std::nullopt, std::nullopt},
       "Wi-Fi 6",
       100,
       100,
       0,
       80,
       "%",
       "",
       ""},
      {"rssi of 0 changes nothing",
       {conn(10, 80, 0, 0), 0, std::nullopt, 0, std::nullopt},
       "Wi-Fi 6",
       100,
       100,
       0,
       80,
       "%",
       "",
       ""},
      {"rates in kbit/s; tx 0 keeps the adapter's",
       {conn(8, 0, 866700, 0), 0, std::nullopt, std::nullopt, std::nullopt},
       "Wi-Fi 5",
       866.7,
       100,
       0,
       0,
       "",
       "",
       ""},
      {"access denied: note, channel and band still read",
       {std::nullopt, kErrorAccessDenied, 36, -60, std::nullopt},
       "",
       100,
       100,
       36,
       -60,
       "dBm",
       "5 GHz",
       locationNote},
      {"other error changes nothing",
       {std::nullopt, 1234, std::nullopt, std::nullopt, std::nullopt},
       "",
       100,
       100,
       0,
       0,
       "",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LinkInfo l;
    l.Type = "wifi";
    // Starting from 100 in both directions makes an untouched speed visible. A receive rate of
    // 866700 kbit/s becomes 866.7, while a transmit rate of 0 must leave the 100 in place.
    l.RxMbps = l.TxMbps = 100;
    applyWlan(c.r, l);
    EXPECT_EQ(l.Standard, c.standard);
    EXPECT_DOUBLE_EQ(l.RxMbps, c.rx);
    EXPECT_DOUBLE_EQ(l.TxMbps, c.tx);
    EXPECT_EQ(l.Channel, c.channel);
    EXPECT_EQ(l.Signal, c.signal);
    EXPECT_EQ(l.SignalUnit, c.unit);
    EXPECT_EQ(l.Band, c.band);
    EXPECT_EQ(l.Note, c.note);
  }
}

TEST(WifiInterface, GuidMatchOrTheOnlyOne) {
  // Each group is padded with zeros and written in capitals, so 0x0607 becomes 0607. The first two
  // of the eight bytes form the fourth group and the other six the last.
  const std::string g1 =
      guidText(0x0a1b2c3d, 0x4e5f, 0x0607, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7});
  EXPECT_EQ(g1, "{0A1B2C3D-4E5F-0607-8091-A2B3C4D5E6F7}");
  const std::string g2 = "{11111111-2222-3333-4444-555555555555}";
  // The result is an index into the list, or -1. Ids are compared without regard to case. When
  // none matches, a sole interface is taken anyway, but with two or more the choice would be a
  // guess, so the answer is -1.
  EXPECT_EQ(pickInterface({g2, g1}, "{0a1b2c3d-4e5f-0607-8091-a2b3c4d5e6f7}"), 1);
  EXPECT_EQ(pickInterface({g2, g1}, "{ffffffff-2222-3333-4444-555555555555}"), -1);
  EXPECT_EQ(pickInterface({g2}, "{ffffffff-2222-3333-4444-555555555555}"), 0);
  EXPECT_EQ(pickInterface({}, g1), -1);
}

// The first buffer has 16384 bytes, and after an overflow the next call offers the size that was
// asked for. Three calls are the limit: in the third row the last answer asks for 40000 bytes, but
// no further call follows and there is no list. Any error other than overflow ends the attempts at
// once.
TEST(AdaptersBuf, RetriesWithTheSizeAskedFor) {
  struct Case {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> answers;  // error, size written back
    std::vector<uint32_t> wantSizes;                     // sizes offered to each call
    bool wantList;
  } cases[] = {
      {"first call fits", {{0, 0}}, {16384}, true},
      {"overflow then fits", {{kErrorBufferOverflow, 40000}, {0, 0}}, {16384, 40000}, true},
      {"three overflows", {{111, 20000}, {111, 30000}, {111, 40000}}, {16384, 20000, 30000}, false},
      {"other error", {{8, 0}}, {16384}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint32_t> sizes;
    auto got = adaptersBuf([&](uint8_t* buf, uint32_t& size) {
      EXPECT_NE(buf, nullptr);
      sizes.push_back(size);
      // Using at() makes a call beyond the listed answers throw, so one retry too many fails the
      // test instead of reading past the vector.
      auto [err, want] = c.answers.at(sizes.size() - 1);
      // The size works both ways: it comes in as the room offered and goes back as the room
      // needed. On success it stays as it was, so the returned buffer is expected to have the last
      // size offered.
      if (err != 0) size = want;
      return err;
    });
    EXPECT_EQ(sizes, c.wantSizes);
    EXPECT_EQ(got.has_value(), c.wantList);
    if (got) {
      EXPECT_EQ(got->size(), c.wantSizes.back());
    }
  }
}

#ifdef __linux__

// Netlink attributes as the kernel lays them out: length, type, payload, padding to 4 bytes.
struct attrs {
  std::vector<uint8_t> bytes;
  // The length covers the header and the payload but not the padding. A one-byte value has length
  // 5 and takes up 8 bytes, so the next attribute starts on a multiple of 4. Returning the object
  // allows calls to be chained.
  attrs& raw(uint16_t type, const void* p, size_t n) {
    uint16_t len = static_cast<uint16_t>(NLA_HDRLEN + n);
    bytes.insert(bytes.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(type), uint8_t(type >> 8)});
    auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    bytes.resize(NLA_ALIGN(bytes.size()));
    return *this;
  }
  attrs& u8(uint16_t type, uint8_t v) { return raw(type, &v, 1); }
  attrs& u16(uint16_t type, uint16_t v) { return raw(type, &v, 2); }
  attrs& u32(uint16_t type, uint32_t v) { return raw(type, &v, 4); }
  // Copies the bytes of the inner set, so that set must be complete before it is nested; later
  // additions to it would not show up here. The nested flag becomes part of the type, and a parser
  // has to look past it to recognise the attribute.
  attrs& nest(uint16_t type, const attrs& inner) {
    return raw(type | NLA_F_NESTED, inner.bytes.data(), inner.bytes.size());
  }
};

// A station that receives with HE and sends with VHT. Rates count in units of 100 kbit/s, so 12010
// is 1201 Mb/s. The inactive time and the average signal of -57 are there as well: the parser has
// to skip the first and prefer the plain signal of -55 to the second.
attrs heStation() {
  attrs rx, tx, info, msg;
  rx.u32(NL80211_RATE_INFO_BITRATE32, 12010)
      .u16(NL80211_RATE_INFO_BITRATE, 12010 & 0xffff)
      .u8(NL80211_RATE_INFO_HE_MCS, 11);
  tx.u32(NL80211_RATE_INFO_BITRATE32, 8667).u8(NL80211_RATE_INFO_VHT_MCS, 9);
  info.u32(NL80211_STA_INFO_INACTIVE_TIME, 20)
      .u8(NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-55))
      .u8(NL80211_STA_INFO_SIGNAL_AVG, static_cast<uint8_t>(-57))
      .nest(NL80211_STA_INFO_RX_BITRATE, rx)
      .nest(NL80211_STA_INFO_TX_BITRATE, tx);
  uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  msg.u32(NL80211_ATTR_IFINDEX, 3).raw(NL80211_ATTR_MAC, mac, 6).nest(NL80211_ATTR_STA_INFO, info);
  return msg;
}

TEST(Nl80211, StationAndInterfaceReplies) {
  auto sta = nl80211::parseStation(heStation().bytes);
  ASSERT_TRUE(sta);
  EXPECT_EQ(sta->signal, -55);
  ASSERT_TRUE(sta->rx && sta->tx);
  EXPECT_EQ(sta->rx->kbps, 1201000u);
  EXPECT_EQ(sta->rx->phyType, 10u);
  EXPECT_EQ(sta->tx->kbps, 866700u);

  attrs iface;
  iface.u32(NL80211_ATTR_IFINDEX, 3)
      .u32(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION)
      .u32(NL80211_ATTR_WIPHY_FREQ, 5180);
  auto mhz = nl80211::interfaceFrequency(iface.bytes);
  EXPECT_EQ(mhz, 5180u);

  LinkInfo l;
  l.Type = "wifi";
  applyWlan(nl80211::readingOf(mhz, sta), l);
  // The summary is formed from the fields as they stand, so this comes after applyWlan. Channel 36
  // follows from (5180 - 5000) / 5, and the speeds are rounded: 1201 Mb/s to 1,2 Gb/s and 866.7 to
  // 867 Mb/s.
  l.Format();
  EXPECT_EQ(l.Summary, "Wi-Fi 6 · 5 GHz (kanál 36) · ↓ 1,2 Gb/s / ↑ 867 Mb/s · signál -55 dBm");

  // The same station on 6 GHz channel 37 (6135 MHz) and on channel 5 (5975 MHz).
  for (auto [freq, want] : {std::pair{6135u, "6 GHz (kanál 37)"}, std::pair{5975u, "6 GHz (kanál 5)"}}) {
    // On 6 GHz the channel is (MHz - 5950) / 5, giving 37 for 6135 and 5 for 5975. Channel 5 also
    // exists on 2.4 GHz, so the frequency has to reach the band as well.
    LinkInfo six;
    six.Type = "wifi";
    applyWlan(nl80211::readingOf(freq, sta), six);
    six.Format();
    EXPECT_NE(six.Summary.find(want), std::string::npos) << six.Summary;
  }
}

TEST(Nl80211, GenerationSignalAndChannel) {
  // Builds a reply with a transmit rate only, so the generation must be found without a receive
  // rate. Either signal may be left out, which lets a row show the average being used in place of
  // the missing plain one.
  auto station = [](std::optional<int8_t> signal, std::optional<int8_t> avg, attrs rate) {
    attrs info, msg;
    if (signal) info.u8(NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(*signal));
    if (avg) info.u8(NL80211_STA_INFO_SIGNAL_AVG, static_cast<uint8_t>(*avg));
    info.nest(NL80211_STA_INFO_TX_BITRATE, rate);
    msg.nest(NL80211_ATTR_STA_INFO, info);
    return nl80211::parseStation(msg.bytes);
  };
  // An MCS attribute names the generation: EHT gives phy 11 and HT gives 7. Without one, band and
  // rate decide. On 5 GHz it is 4; on 2.4 GHz a rate of 540, or 54 Mb/s, gives 6 and 110, or 11
  // Mb/s, gives 5. Channel 6 is (2437 - 2407) / 5, while 2484 MHz is the special case 14. A
  // frequency outside the bands leaves phy 0 and no channel but keeps the signal.
  struct Case {
    const char* label;
    std::optional<nl80211::station> sta;
    uint32_t mhz;
    uint32_t wantPhy;
    std::optional<int32_t> wantSignal;
    std::optional<uint32_t> wantChannel;
  } cases[] = {
      {"EHT on 6 GHz",
       station(-40, {}, attrs().u32(NL80211_RATE_INFO_BITRATE32, 28820).u8(NL80211_RATE_INFO_EHT_MCS, 13)),
       6135, 11, -40, 37},
      {"HT on 2.4 GHz, average signal",
       station({}, -70, attrs().u16(NL80211_RATE_INFO_BITRATE, 1440).u8(NL80211_RATE_INFO_MCS, 15)), 2437, 7,
       -70, 6},
      {"legacy 54 Mb/s on 2.4 GHz is g", station(-60, {}, attrs().u16(NL80211_RATE_INFO_BITRATE, 540)), 2412,
       6, -60, 1},
      {"legacy 11 Mb/s on 2.4 GHz is b", station(-60, {}, attrs().u16(NL80211_RATE_INFO_BITRATE, 110)), 2484,
       5, -60, 14},
      {"legacy on 5 GHz is a", station(-60, {}, attrs().u16(NL80211_RATE_INFO_BITRATE, 540)), 5745, 4, -60,
       149},
      {"frequency outside the bands", station(-60, {}, attrs().u16(NL80211_RATE_INFO_BITRATE, 540)), 60480, 0,
       -60, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.sta);
    auto r = nl80211::readingOf(c.mhz, c.sta);
    ASSERT_TRUE(r.connection);
    EXPECT_EQ(r.connection->phyType, c.wantPhy);
    EXPECT_EQ(r.rssi, c.wantSignal);
    EXPECT_EQ(r.channel, c.wantChannel);
  }

  // Not associated: no station, no frequency, nothing but the (empty) band is written.
  auto idle = nl80211::readingOf(std::nullopt, std::nullopt);
  EXPECT_FALSE(idle.connection);
  EXPECT_FALSE(idle.channel);
}

TEST(Nl80211, MalformedAttributesAreIgnored) {
  const std::vector<uint8_t> good = heStation().bytes;
  // Every truncation ends a walk early without reading past the end (ASan build checks the reads).
  for (size_t n = 0; n < good.size(); ++n) {
    std::span<const uint8_t> part(good.data(), n);
    (void)nl80211::parseStation(part);
    (void)nl80211::interfaceFrequency(part);
  }
  // Lengths that lie: shorter than the header, longer than the set, zero.
  for (uint16_t len : {0, 1, 3, 0xffff}) {
    std::vector<uint8_t> bad = good;
    // These two bytes are the length of the first attribute, the interface index, which stands
    // before the station data. A walk that cannot trust this length cannot find the next
    // attribute, so no station may come out. A length of 0 must end the walk, since it would never
    // move forward.
    bad[0] = uint8_t(len);
    bad[1] = uint8_t(len >> 8);
    EXPECT_FALSE(nl80211::parseStation(bad)) << len;
  }
  // Payloads too short for their type are skipped, not read.
  attrs shortInfo, msg, shortFreq;
  // The signal has no payload and the 32-bit rate carries a single byte. The station itself is
  // still returned; only the fields that could not be read stay empty.
  shortInfo.raw(NL80211_STA_INFO_SIGNAL, nullptr, 0)
      .nest(NL80211_STA_INFO_RX_BITRATE, attrs().u8(NL80211_RATE_INFO_BITRATE32, 7));
  msg.nest(NL80211_ATTR_STA_INFO, shortInfo);
  auto sta = nl80211::parseStation(msg.bytes);
  ASSERT_TRUE(sta);
  EXPECT_FALSE(sta->signal);
  EXPECT_FALSE(sta->rx);
  // 2412 fits into two bytes, but the frequency is a four-byte attribute, so the shorter form is
  // refused, not widened.
  shortFreq.u16(NL80211_ATTR_WIPHY_FREQ, 2412);
  EXPECT_FALSE(nl80211::interfaceFrequency(shortFreq.bytes));
  EXPECT_FALSE(nl80211::parseStation({}));
}

#endif

}  // namespace
}  // namespace torvak
