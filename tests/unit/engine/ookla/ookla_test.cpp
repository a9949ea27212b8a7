// The Ookla server list and the choice among its candidates, as plain values.
#include "engine/ookla/ookla.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/texts.h"

namespace torvak {
namespace {

// The braces follow the field order of OoklaServer: ID, name, sponsor, country code, host. The
// parameters are ordered differently so that tests can leave the name out.
OoklaServer entry(std::string sponsor, std::string cc, std::string host, std::string name = "Praha") {
  return {"1", std::move(name), std::move(sponsor), std::move(cc), std::move(host)};
}

// Reduces servers to their hosts in list order, so one comparison checks both which entries were
// kept and their sequence.
std::vector<std::string> hosts(const std::vector<OoklaServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.Host);
  return out;
}

TEST(OoklaList, SponsorFilter) {
  const std::vector<OoklaServer> list = {
      entry("O2 Czechia", "CZ", "a:8080"),
      entry("o2 czechia a.s.", "CZ", "b:8080"),      // any case, words after
      entry("Provider O2 CZECHIA", "CZ", "c:8080"),  // words before
      entry("O2 Czechia", "cz", "d:8080"),           // country code is exact
      entry("O2 Czechia", "SK", "e:8080"),           // other country
      entry("O2", "CZ", "f:8080"),                   // part of the sponsor text only
      entry("O2 Czechia", "CZ", ""),                 // no host: never measured
      entry("Vodafone CZ", "CZ", "g:8080"),
  };
  // The sponsor matches anywhere in the entry's sponsor text and in any case, but the country code
  // must be exactly "CZ".
  auto [kept, err] = filterOoklaServers(list, "O2 Czechia");
  ASSERT_FALSE(err);
  EXPECT_EQ(hosts(kept), (std::vector<std::string>{"a:8080", "b:8080", "c:8080"}));

  // Without a sponsor everything with a host passes, whatever its country.
  auto [all, allErr] = filterOoklaServers(list, "");
  ASSERT_FALSE(allErr);
  // Eight entries less the one with an empty host.
  EXPECT_EQ(all.size(), 7u);
}

TEST(OoklaList, NearestTenWithoutSponsorAllWithOne) {
  const auto host = [](int i) { return std::string("h").append(std::to_string(i)); };
  std::vector<OoklaServer> list;
  for (int i = 0; i < 25; ++i) list.push_back(entry("O2 Czechia", "CZ", host(i)));
  // The list is taken to be ordered nearest first: the filter does not sort, it keeps the first
  // ten, h0 to h9.
  auto [nearest, err] = filterOoklaServers(list, "");
  ASSERT_FALSE(err);
  ASSERT_EQ(nearest.size(), 10u);
  EXPECT_EQ(nearest.front().Host, "h0");
  EXPECT_EQ(nearest.back().Host, "h9");
  // With a sponsor the limit of ten does not apply, so all 25 matches stay.
  EXPECT_EQ(filterOoklaServers(list, "o2 czechia").value.size(), 25u);
  // A list longer than asked for is cut at the 30 entries of the request.
  for (int i = 25; i < 40; ++i) list.push_back(entry("O2 Czechia", "CZ", host(i)));
  EXPECT_EQ(filterOoklaServers(list, "O2 Czechia").value.size(), 30u);
}

TEST(OoklaList, NothingLeftIsNotFound) {
  // Two ways to end with nothing: an empty list, and a list in which each entry fails, one by its
  // sponsor text and the other by its sponsor and its missing host.
  for (const auto& list :
       {std::vector<OoklaServer>{}, std::vector<OoklaServer>{entry("O2", "CZ", "x"), entry("A", "CZ", "")}}) {
    auto [kept, err] = filterOoklaServers(list, "O2 Czechia");
    EXPECT_TRUE(kept.empty());
    ASSERT_TRUE(err);
    // The wording is spelled out here instead of taken from texts, so a change to what the user
    // reads shows up.
    EXPECT_EQ(err.text(), "server Ookla nenalezen");
  }
  EXPECT_EQ(filterOoklaServers({entry("A", "CZ", "")}, "").err.text(), texts::kOoklaNotFound);
}

TEST(OoklaList, Decoding) {
  // Keys the parser has no use for, such as lat or the numeric distance, are skipped. Reading
  // stops at the closing bracket of the array, so the text after it does no harm.
  auto [servers, err] = parseOoklaServers(
      R"([{"url":"http://x/upload.php","lat":"50.0","name":"Brno","country":"Czech Republic","cc":"CZ",)"
      R"("sponsor":"T-Mobile Czechia","id":"4","host":"brno.example:8080","distance":3},)"
      R"({"host":null,"name":"N"}, null] trailing bytes are not read)");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].ID, "4");
  EXPECT_EQ(servers[0].Name, "Brno");
  EXPECT_EQ(servers[0].Sponsor, "T-Mobile Czechia");
  EXPECT_EQ(servers[0].CC, "CZ");
  EXPECT_EQ(servers[0].Host, "brno.example:8080");
  // A null host and a null entry both decode to empty strings and keep their place in the list.
  // Dropping servers without a host is left to filterOoklaServers.
  EXPECT_EQ(servers[1].Host, "");
  EXPECT_EQ(servers[2].Name, "");

  // A value of the wrong type in one entry fails the whole list, and no partly read servers are
  // returned beside the error.
  for (const char* bad :
       {"", "{}", "\"text\"", "[1]", R"([{"host":5}])", R"([{"id":{"a":1}}])", "[{", "<html>"}) {
    auto [none, badErr] = parseOoklaServers(bad);
    EXPECT_TRUE(badErr) << bad;
    EXPECT_TRUE(none.empty()) << bad;
  }
}

TEST(OoklaList, RequestAddress) {
  Settings s;
  s.ooklaListBase = "https://list.test";
  // The search parameter is left out when there is no sponsor, not sent empty.
  EXPECT_EQ(ooklaListURL(s, ""), "https://list.test/api/js/servers?engine=js&https_functional=true&limit=30");
  EXPECT_EQ(ooklaListURL(s, "O2 Czechia"),
            "https://list.test/api/js/servers?engine=js&https_functional=true&limit=30&search=O2+Czechia");
  // An unescaped & or = would start another parameter. The letter ď is two bytes in UTF-8, and
  // each is escaped by itself.
  EXPECT_EQ(
      ooklaListURL(s, "A&B=C/ď"),
      "https://list.test/api/js/servers?engine=js&https_functional=true&limit=30&search=A%26B%3DC%2F%C4%8F");
}

TEST(OoklaChoice, FastestValidEarliestOnTie) {
  // Comparisons with NaN are false, so a plain search for the smallest value could get stuck on a
  // NaN in first place. The last row guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> latencies;
    int chosen;
  } cases[] = {
      {{}, -1},
      {{-1, -1, -1}, -1},
      {{-1, nan, -0.5}, -1},
      {{12, 8, 9}, 1},
      {{8, 12, 8}, 0},  // equal: the nearer one
      {{-1, 0, 0}, 1},  // 0 ms is an answer
      {{nan, 30, -1, 20}, 3},
  };
  // The result is an index into the latencies, or -1 when none is valid. Negative values mean no
  // answer, even -0.5.
  for (const auto& c : cases)
    EXPECT_EQ(fastestOokla(c.latencies), c.chosen) << ::testing::PrintToString(c.latencies);
}

TEST(OoklaChoice, TargetTexts) {
  EXPECT_EQ(ooklaTargetName(entry("O2 Czechia", "CZ", "h", "Praha")), "Ookla – O2 Czechia (Praha)");
}

}  // namespace
}  // namespace torvak
