/*
 * Runs FetchIPInfo against a loopback test server that plays both sources: the own server's
 * /backend/getIP.php and the public service's /json. Each test sets the faults that shape those
 * two answers, or leaves the default ones, then makes a fetch and inspects the returned IPInfo.
 * The six address fields are flattened into one Six, so a single comparison shows which source
 * filled them and that the two were not mixed. The processed text and the raw own answer are
 * checked apart from them, since they can survive when the own fields are rejected.
 */
#include "engine/submit/ipinfo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "engine/measure/profile.h"
#include "engine/request.h"
#include "support/profiles.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

using nlohmann::json;

// A record the public service answers with in these tests, so each field shows where it came from.
const json kPublic = {{"ip", "198.51.100.7"}, {"org", "Veřejný ISP"}, {"city", "Praha"},
                      {"region", "Praha"},    {"country", "CZ"},      {"loc", "50.08,14.43"}};

struct Six {
  std::string ip, isp, city, region, country, loc;
};
// Has to mirror kPublic value for value; "org" there is what arrives as isp here.
const Six kFromPublic{"198.51.100.7", "Veřejný ISP", "Praha", "Praha", "CZ", "50.08,14.43"};
// What the test server's own endpoint yields by default, with the place fields empty.
const Six kFromOwn{"127.0.0.1", "localhost access", "", "", "", ""};
const Six kNone{};

Six sixOf(const IPInfo& i) {
  return {i.PublicIP, i.ISP, i.City, i.Region, i.Country, i.Loc};
}
// EXPECT_EQ finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Six.
bool operator==(const Six& a, const Six& b) {
  return a.ip == b.ip && a.isp == b.isp && a.city == b.city && a.region == b.region &&
         a.country == b.country && a.loc == b.loc;
}
// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest looks for this name
void PrintTo(const Six& s, std::ostream* os) {
  *os << "{" << s.ip << "|" << s.isp << "|" << s.city << "|" << s.region << "|" << s.country << "|" << s.loc
      << "}";
}

// Takes the fields by value and adds the path to that copy: rule("/json", {{"body", "x"}}) gives
// {"body":"x","path":"/json"}.
json rule(const char* path, json fields) {
  fields["path"] = path;
  return fields;
}

// A loopback port nobody listens on: bound once to learn a free number, then released.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which asks the kernel to pick a free one.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Overwrites the address with the bound one, the only way to learn which port was picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class FetchIPInfoTest : public testing::Test {
 protected:
  // Only the own server's base is replaced; the settings keep pointing at srv, so the public
  // service still answers when base leads nowhere.
  IPInfo fetch(const std::string& base) {
    Profile p = test::shortProfile(WANProfile(settings));
    p.Base = base;
    p.Detect = "auto";
    return FetchIPInfo(Context::background(), p, settings);
  }
  IPInfo fetch() { return fetch(srv.base()); }

  // Must be declared before settings, whose initializer already asks the running server for its
  // base.
  test::TestServer srv;
  Settings settings = test::loopbackSettings(srv.base());
};

TEST_F(FetchIPInfoTest, OwnServerWithAddressWins) {
  // The public record differs from the own one in every field, so a value taken from the wrong
  // source would show.
  srv.setFaults(json::array({rule("/json", {{"body", kPublic.dump()}})}));
  IPInfo info = fetch();
  EXPECT_EQ(info.Server, srv.base());
  EXPECT_EQ(info.Mode, WANProfile(settings).Name);
  EXPECT_EQ(info.Detect, "auto");
  EXPECT_EQ(info.LocalIP, "127.0.0.1");
  EXPECT_EQ(info.ProcessedString, "127.0.0.1 - localhost access");
  EXPECT_EQ(sixOf(info), kFromOwn);
  // With exceptions turned off, unparsable text gives a discarded value, which the next check
  // reports together with the raw text.
  json raw = json::parse(info.rawGetIP, nullptr, false);
  ASSERT_TRUE(raw.is_object()) << info.rawGetIP;
  EXPECT_EQ(raw["processedString"], "127.0.0.1 - localhost access");
}

TEST_F(FetchIPInfoTest, ChoosesOneSourceForAllSixFields) {
  const std::string html = "<html><body>Chyba 500</body></html>";
  // The address here is usable, but the numeric city makes the whole answer count for nothing: the
  // six fields come from the public service and even "vlastní" gives way to the local address.
  // Only the raw text is kept.
  const std::string wrongKind = R"({"processedString":"vlastní","rawIspInfo":{"ip":"203.0.113.9","city":7}})";
  struct Case {
    const char* name;
    json faults;
    Six want;
    std::string processed;  // "" stands for the local address
    std::string raw;        // "-" : whatever the server answered by default
  } cases[] = {
      {"own gives text but no address",
       {rule("/backend/getIP.php", {{"body", R"({"processedString":"jen text","rawIspInfo":{}})"}}),
        rule("/json", {{"body", kPublic.dump()}})},
       kFromPublic,
       "jen text",
       R"({"processedString":"jen text","rawIspInfo":{}})"},
      {"own closes before answering",
       {rule("/backend/getIP.php", {{"closeBeforeHead", true}}), rule("/json", {{"body", kPublic.dump()}})},
       kFromPublic,
       "",
       ""},
      {"own answers an error page",
       {rule("/backend/getIP.php", {{"status", 500}, {"body", html}}),
        rule("/json", {{"body", kPublic.dump()}})},
       kFromPublic,
       "",
       html},
      {"own value of the wrong kind spoils the whole answer",
       {rule("/backend/getIP.php", {{"body", wrongKind}}), rule("/json", {{"body", kPublic.dump()}})},
       kFromPublic,
       "",
       wrongKind},
      {"own names match in any case, null counts as missing",
       {rule(
           "/backend/getIP.php",
           {{"body",
             R"({"ProcessedString":null,"RAWISPINFO":{"IP":"203.0.113.5","Org":"Velký ISP","city":null}})"}})},
       {"203.0.113.5", "Velký ISP", "", "", "", ""},
       "",
       "-"},
      {"public value of the wrong kind leaves the others",
       {rule("/backend/getIP.php", {{"status", 500}, {"body", "x"}}),
        rule("/json", {{"body", R"({"ip":"198.51.100.7","city":1,"COUNTRY":"CZ","org":"Veřejný ISP"})"}})},
       {"198.51.100.7", "Veřejný ISP", "", "", "CZ", ""},
       "",
       "x"},
      {"public without address is not used",
       {rule("/backend/getIP.php", {{"status", 500}, {"body", "x"}}),
        rule("/json", {{"body", R"({"ip":"","city":"Praha"})"}})},
       kNone,
       "",
       "x"},
      {"both fail",
       {rule("/backend/getIP.php", {{"closeBeforeHead", true}}), rule("/json", {{"body", "{\"ip\":"}})},
       kNone,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.setFaults(c.faults);
    IPInfo info = fetch();
    EXPECT_EQ(sixOf(info), c.want);
    EXPECT_EQ(info.ProcessedString, c.processed.empty() ? info.LocalIP : c.processed);
    if (c.raw != "-") {
      EXPECT_EQ(info.rawGetIP, c.raw);
    }
  }
}

TEST_F(FetchIPInfoTest, UnreachableOwnServerFallsBackToPublic) {
  srv.setFaults(json::array({rule("/json", {{"body", kPublic.dump()}})}));
  // The connection is refused, so there is neither processed text nor raw answer from the own
  // server.
  IPInfo info = fetch("http://127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(sixOf(info), kFromPublic);
  EXPECT_EQ(info.ProcessedString, info.LocalIP);
  EXPECT_EQ(info.rawGetIP, "");
}

TEST_F(FetchIPInfoTest, OversizedOwnAnswerIsCut) {
  // Of the 70000 bytes only the first 65536 (64 KiB) are kept; the remaining 4464 are dropped.
  srv.setFaults(json::array({rule("/backend/getIP.php", {{"bodyBytes", 70000}})}));
  IPInfo info = fetch();
  EXPECT_EQ(info.rawGetIP, std::string(65536, 'x'));
  EXPECT_EQ(sixOf(info), kFromOwn);  // the public service's default answer
}

TEST_F(FetchIPInfoTest, CancelledContextStillFillsWhatIsLocal) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the call, so whatever is filled in below cannot depend on a server's answer.
  cancel();
  Profile p = test::shortProfile(WANProfile(settings));
  p.Base = srv.base();
  IPInfo info = FetchIPInfo(ctx, p, settings);
  EXPECT_EQ(info.Mode, p.Name);
  EXPECT_EQ(info.Server, srv.base());
  EXPECT_FALSE(info.LocalIP.empty());
  EXPECT_EQ(info.ProcessedString, info.LocalIP);
  EXPECT_EQ(sixOf(info), kNone);
  EXPECT_EQ(info.rawGetIP, "");
}

TEST_F(FetchIPInfoTest, RequestsCarryStandardHeaders) {
  fetch();
  json seen = srv.requests();
  // Both sources are asked even though the own server's default answer has an address and would be
  // enough.
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  for (const auto& r : seen) {
    SCOPED_TRACE(r.dump());
    const std::string target = r["target"];
    // Lookups through value() turn a missing header into "", which fails the comparison instead of
    // throwing.
    const json& h = r["headers"];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(h.value("User-Agent", ""), userAgent());
    EXPECT_EQ(h.value("Accept-Language", ""), "cs-CZ,cs;q=0.9");
    EXPECT_EQ(h.value("Cache-Control", ""), "no-cache, no-store");
    if (target == "/json") {
      EXPECT_EQ(h.value("Accept", ""), "application/json");
    } else {
      const std::string prefix = "/backend/getIP.php?isp=true&distance=km&r=";
      ASSERT_EQ(target.substr(0, prefix.size()), prefix);
      // Something must follow "r=", so an empty value there fails.
      EXPECT_GT(target.size(), prefix.size());
    }
  }
}

}  // namespace
}  // namespace torvak
