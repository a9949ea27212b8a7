/*
 * Checks how link speeds become Czech display text and when a measured result counts as held back
 * by the link. The tables go from one rate (fmtRate), to the two directions together
 * (linkRateText), to the whole Summary that LinkInfo::Format writes, and last to the warning
 * LinkLimited gives for a link and a Result. The cases share no state; the wifi and typed helpers
 * build their links.
 */
#include "engine/link/link.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/texts.h"

namespace torvak {
namespace {

// The unit is picked before rounding, so 999.6 stays 1000 Mb/s and does not become 1 Gb/s. From
// 1000 up one decimal is kept unless it is zero: 1940 shows as 1,9, while 1960 rounds to 2,0 and
// shows as 2.
TEST(FmtRate, RoundsAndSwitchesUnits) {
  struct Case {
    double mbps;
    const char* want;
  } cases[] = {
      {100, "100 Mb/s"},  {866.7, "867 Mb/s"},
      {0.3, "0 Mb/s"},    {0.5, "1 Mb/s"},
      {2.5, "3 Mb/s"},    {999.6, "1000 Mb/s"},  // halves away from zero, not to even
      {1000, "1 Gb/s"},   {1960, "2 Gb/s"},
      {1940, "1,9 Gb/s"}, {2500, "2,5 Gb/s"},
      {10000, "10 Gb/s"}, {0, ""},
      {-5, ""},           {std::numeric_limits<double>::quiet_NaN(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps);
    EXPECT_EQ(fmtRate(c.mbps), c.want);
  }
}

// 866.7 and 866.2 count as one rate and show the receive side, although alone they would round to
// 867 and 866. 100 and 101 are far enough apart to show both. A direction at zero is left out.
TEST(LinkRateText, OneRateUnlessDirectionsDiffer) {
  struct Case {
    double rx, tx;
    const char* want;
  } cases[] = {
      {1000, 1000, "1 Gb/s"},
      {866.7, 866.2, "867 Mb/s"},
      {1000, 0, "1 Gb/s"},
      {0, 100, "100 Mb/s"},
      {0, 0, ""},
      {-1, -1, ""},
      {1201, 866.7, "↓ 1,2 Gb/s / ↑ 867 Mb/s"},
      {100, 101, "↓ 100 Mb/s / ↑ 101 Mb/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rx << "/" << c.tx);
    LinkInfo l;
    l.RxMbps = c.rx;
    l.TxMbps = c.tx;
    EXPECT_EQ(linkRateText(l), c.want);
  }
}

LinkInfo wifi(std::string standard, std::string band, int64_t channel, int64_t signal, std::string unit) {
  LinkInfo l;
  l.Type = "wifi";
  l.Standard = std::move(standard);
  l.Band = std::move(band);
  l.Channel = channel;
  l.Signal = signal;
  l.SignalUnit = std::move(unit);
  return l;
}

LinkInfo typed(std::string type, double rx, double tx, std::string name = "") {
  LinkInfo l;
  l.Type = std::move(type);
  l.RxMbps = rx;
  l.TxMbps = tx;
  l.Name = std::move(name);
  return l;
}

TEST(LinkFormat, SummaryPerType) {
  LinkInfo full = wifi("Wi-Fi 6", "5 GHz", 36, -55, "dBm");
  full.RxMbps = 1201;
  full.TxMbps = 866.7;
  struct Case {
    const char* name;
    LinkInfo link;
    const char* want;
  } cases[] = {
      {"wifi full", full, "Wi-Fi 6 · 5 GHz (kanál 36) · ↓ 1,2 Gb/s / ↑ 867 Mb/s · signál -55 dBm"},
      {"wifi bare", wifi("", "", 0, 0, ""), "Wi-Fi"},
      {"wifi band without channel, percent signal", wifi("", "2,4 GHz", 0, 70, "%"),
       "Wi-Fi · 2,4 GHz · signál 70 %"},
      {"wifi unit not exactly dBm", wifi("", "", 0, -60, "dbm"), "Wi-Fi · signál -60 %"},
      {"vpn named", typed("vpn", 100, 100, "wg0"), "VPN · wg0"},
      {"vpn unnamed", typed("vpn", 0, 0), "VPN"},
      {"cellular", typed("cellular", 150, 50), "Mobilní data · ↓ 150 Mb/s / ↑ 50 Mb/s"},
      {"ethernet", typed("ethernet", 1000, 1000, "eth0"), "Ethernet · 1 Gb/s"},
      {"ethernet without rate", typed("ethernet", 0, 0), "Ethernet"},
      {"unknown type", typed("", 100, 0), "Ethernet · 100 Mb/s"},
  };
  // Not const, because Format writes its result into the link's own Summary.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.link.Format();
    EXPECT_EQ(c.link.Summary, c.want);
  }
}

// Ethernet counts as the limit from 0.9 of the link rate and Wi-Fi from 0.65: a Wi-Fi link of 1000
// down and 500 up warns at 650 and 325. Without a send rate, Wi-Fi upload is held against the
// receive rate.
TEST(LinkLimited, WarnsWhenTheLinkWasTheLimit) {
  const std::string ethDown = texts::linkLimited(false, "1 Gb/s", true, false);
  const std::string ethBoth = texts::linkLimited(false, "1 Gb/s", true, true);
  const std::string wifiUp = texts::linkLimited(true, "", false, true);
  const std::string wifiBoth = texts::linkLimited(true, "", true, true);
  struct Case {
    const char* name;
    LinkInfo link;
    double dl, ul;
    std::string want;
  } cases[] = {
      // 0.9 × 1000 must compare equal to 900.
      {"ethernet download only", typed("ethernet", 1000, 1000), 900, 899.9, ethDown},
      {"ethernet both", typed("ethernet", 1000, 1000), 900, 900, ethBoth},
      {"ethernet below", typed("ethernet", 1000, 1000), 899, 899, ""},
      {"ethernet without a receive rate, upload", typed("ethernet", 0, 1000), 100, 900,
       "Měříte plnou rychlostí linky 1 Gb/s při odesílání – rychlejší výsledek tato síťová karta neumožní."},
      {"wifi upload falls back to rx", typed("wifi", 1000, 0), 100, 650, wifiUp},
      {"wifi below", typed("wifi", 1000, 0), 649.9, 649.9, ""},
      {"wifi both", typed("wifi", 1000, 500), 650, 325, wifiBoth},
      {"wifi unknown rate", typed("wifi", 0, 0), 500, 500, ""},
      {"vpn", typed("vpn", 100, 100), 100, 100, ""},
      {"cellular", typed("cellular", 100, 100), 100, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    r.DLMbps = c.dl;
    r.ULMbps = c.ul;
    EXPECT_EQ(LinkLimited(&c.link, &r), c.want);
  }

  Result r;
  r.DLMbps = 1000;
  // The download is ten times this link's rate, so the empty texts below come from the null
  // arguments and not from a slow result.
  LinkInfo eth = typed("ethernet", 100, 100);
  EXPECT_EQ(LinkLimited(nullptr, &r), "");
  EXPECT_EQ(LinkLimited(&eth, nullptr), "");
}

}  // namespace
}  // namespace torvak
