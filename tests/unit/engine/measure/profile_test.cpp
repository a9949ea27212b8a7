/*
 * Checks how a profile joins its base address and path formats into the download, ping and upload
 * addresses, what the three templates hold, and the conventions shared by requests: the
 * cache-busting value, the standard headers, the random upload payload and the home networks. The
 * profiles are built from settings or a host, while the templates carry no address of their own.
 * Everything is compared as plain values and no server is contacted, since newRequest builds or
 * refuses a request without sending it.
 */
#include "engine/measure/profile.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/detect/home_nets.h"
#include "engine/platform.h"
#include "engine/random.h"
#include "engine/request.h"

namespace torvak {
namespace {

Settings lanAt(std::string base) {
  Settings s;
  s.lanBase = std::move(base);
  s.wanBase = "https://own.example";
  return s;
}

TEST(Profile, AddressBuilders) {
  const Profile lan = LANProfile(lanAt("http://192.168.14.20"));
  // "x" is no usable address, so the WAN addresses expected below can only come from wanBase.
  const Profile wan = WANProfile(lanAt("x"));
  const Profile ookla = OoklaProfile("ookla.example:8080");
  struct Case {
    std::string got, want;
  } cases[] = {
      {lan.dlURL(), "http://192.168.14.20/backend/garbage.php?cors=true&ckSize=256&r="},
      {lan.pingURL(), "http://192.168.14.20/backend/empty.php?r="},
      {lan.ulURL(), "http://192.168.14.20/backend/empty.php?cors=true&r="},
      {wan.dlURL(), "https://own.example/backend/garbage.php?cors=true&ckSize=100&r="},
      {wan.ulURL(), "https://own.example/backend/empty.php?cors=true&r="},
      {ookla.pingURL(), "https://ookla.example:8080/speedtest/latency.txt?r="},
      {ookla.dlURL(), "https://ookla.example:8080/speedtest/random4000x4000.jpg?r="},
      {ookla.ulURL(), "https://ookla.example:8080/speedtest/upload.php?r="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  Profile fallback = ookla;
  // The %d takes the chunk size in megabytes and the six literal zeros turn it into bytes: 25
  // becomes 25000000. The normal Ookla path has no %d, so the chunk size does not show in it.
  fallback.DLPathFmt = "/download?size=%d000000&r=";
  EXPECT_EQ(fallback.dlURL(), "https://ookla.example:8080/download?size=25000000&r=");
}

TEST(Profile, Templates) {
  const Profile lan = lanTemplate(), net = internetTemplate(), ookla = ooklaTemplate();
  EXPECT_EQ(std::tuple(lan.Name, lan.LAN, lan.DLStreams, lan.ULStreams, lan.DLChunkMB, lan.ULBodyMB,
                       lan.PingSamples),
            std::tuple("LAN", true, 8, 8, 256, 64, 12));
  EXPECT_EQ(std::tuple(net.Name, net.LAN, net.DLStreams, net.ULStreams, net.DLChunkMB, net.ULBodyMB),
            std::tuple("Internet", false, 8, 6, 100, 16));
  EXPECT_EQ(std::tuple(ookla.Name, ookla.DLChunkMB, ookla.ULBodyMB, ookla.ULStreams),
            std::tuple("Ookla", 25, 4, 8));
  using namespace std::chrono_literals;
  EXPECT_EQ(lan.Duration, 10s);
  EXPECT_EQ(lan.Grace, 1500ms);
  EXPECT_EQ(net.Duration, 12s);
  EXPECT_EQ(net.Grace, 2s);
  for (const Profile& p : {lan, net, ookla}) {
    EXPECT_TRUE(p.Base.empty());
    EXPECT_TRUE(p.Detect.empty());
    EXPECT_FALSE(p.TolerateRejects);
  }
}

TEST(Conventions, NocacheIsShortBase36AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string v = nocache();
    ASSERT_GE(v.size(), 1u);
    // Thirteen base-36 digits can hold any unsigned 64-bit number: 36^12 is below 2^64 and 36^13
    // is above it.
    ASSERT_LE(v.size(), 13u);
    ASSERT_EQ(v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << v;
    seen.insert(v);
  }
  // The set drops duplicates, so one repeated value would leave fewer than 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Conventions, NewRequestSetsStandardHeadersAndRefusesBadInput) {
  auto [req, err] = newRequest(Context::background(), "GET", "http://127.0.0.1:1/x?r=1");
  ASSERT_FALSE(err);
  std::map<std::string, std::string> h;
  // The map merges headers of the same name, which is why the count further down is taken from
  // req.headers: it would reveal one that was set twice.
  for (const auto& x : req.headers) h[x.name] = x.value;
  EXPECT_EQ(h["User-Agent"],
            std::string("TORVAK-Speedtest-") + platformName() + "/1.4.2 (" + platformUA() + ")");
  EXPECT_EQ(h["Accept-Language"], "cs-CZ,cs;q=0.9");
  EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
  EXPECT_EQ(req.headers.size(), 3u);

  // Refused while the request is built: text without a scheme, a scheme other than HTTP, a missing
  // host, a method with a space and an empty method.
  for (auto [method, url] : {std::pair{"GET", "not a url"},
                             {"GET", "ftp://host/x"},
                             {"GET", "http://"},
                             {"BAD METHOD", "http://127.0.0.1/"},
                             {"", "http://127.0.0.1/"}}) {
    EXPECT_TRUE(newRequest(Context::background(), method, url).err) << method << " " << url;
  }
}

TEST(Conventions, RandomPayloadIsFourMiBOfNoise) {
  auto p = randomPayload();
  ASSERT_EQ(p.size(), 4u * 1024 * 1024);
  std::array<size_t, 256> hist{};
  for (uint8_t b : p) ++hist[b];
  // 4 MiB spread over 256 byte values is 16384 of each, and 10 % allows about 1638 either way.
  // Uniform noise strays by only some hundreds, so the check does not fail by chance.
  for (size_t n : hist) EXPECT_NEAR(static_cast<double>(n), p.size() / 256.0, p.size() / 256.0 * 0.1);
}

TEST(Conventions, HomeNetsAndCidr) {
  ASSERT_EQ(homeNets().size(), 5u);
  auto n = parseCIDR("192.168.22.0/24");
  ASSERT_TRUE(n);
  // The entry is looked up by position, so reordering the home networks breaks this line.
  EXPECT_EQ(homeNets()[4].addr, n->addr);
  for (const char* bad :
       {"192.168.1.0", "192.168.1.0/33", "192.168.1/24", "1.2.3.256/8", "a.b.c.d/8", "01.2.3.4/8"})
    EXPECT_FALSE(parseCIDR(bad)) << bad;
}

}  // namespace
}  // namespace torvak
