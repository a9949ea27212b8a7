/*
 * Compares the finished Czech messages built from values with their exact wording, so a change in
 * spacing, rounding or units fails here. Each row calls its builder while the table is set up; one
 * loop then compares the results.
 */
#include "core/texts.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

// The texts that carry values, written out once in full.
TEST(Texts, WithValues) {
  // Milliseconds are shown with one decimal, so 12.34 reads 12.3 and 0 reads 0.0. The first flag
  // of linkLimited selects Wi-Fi instead of the network card; the last two mark download and
  // upload, and with both set no direction is named. In the Wi-Fi row the empty speed is left out.
  const struct {
    std::string got, want;
  } cases[] = {
      {texts::lanVerified("speedtest.example"), "Domácí síť ověřena (certifikát speedtest.example)"},
      {texts::ooklaFastest("speed.example:8080", 10, 12.34),
       "speed.example:8080 · nejrychlejší z 10 (12.3 ms)"},
      {texts::ooklaFastest("h", 1, 0), "h · nejrychlejší z 1 (0.0 ms)"},
      {texts::serverRejected("download", 503), "download: server odmítl požadavek (HTTP 503)"},
      {texts::rateLimitedTimes(3), "server omezil počet testů (HTTP 429, 3×) – zkus to za minutu"},
      {texts::unreliable("x", 1), "x (1×) – výsledek by nebyl spolehlivý"},
      {texts::repeatedErrors(9, "boom"), "opakované chyby spojení (9×): boom"},
      {texts::channel(36), "kanál 36"},
      {texts::signal(-55, "dBm"), "signál -55 dBm"},
      {texts::signal(70, "%"), "signál 70 %"},
      {texts::virtualAdapterNote("veth"), "Virtuální adaptér (veth) – rychlost fyzické linky nelze zjistit."},
      {texts::linkLimited(false, "1 Gb/s", true, false),
       "Měříte plnou rychlostí linky 1 Gb/s při stahování – rychlejší výsledek tato síťová karta neumožní."},
      {texts::linkLimited(false, "1 Gb/s", true, true),
       "Měříte plnou rychlostí linky 1 Gb/s – rychlejší výsledek tato síťová karta neumožní."},
      {texts::linkLimited(true, "", false, true),
       "Měříte plnou rychlostí Wi-Fi připojení při odesílání – rychlejší výsledek současné Wi-Fi spojení "
       "neumožní."},
      {texts::downloadStatus(404), "stažení: HTTP 404"},
      {texts::sizeMismatch(200001, 200000), "velikost 200001 B, čekáno 200000 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace torvak
