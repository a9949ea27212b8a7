// Detection away from home, on loopback only: the address checks, the manual modes, and the certificate
// check's failures that need no certificate. The outcomes inside a home subnet are covered by the
// network-namespace test.
#include "engine/detect/detect.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/texts.h"
#include "engine/detect/tls_check.h"
#include "support/loopback.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

const std::string kOutside = texts::kOutsideHome;

using Listener = test::LoopbackListener;
using test::hasIPv6Loopback;

TEST(Detect, InHomeNets) {
  struct Case {
    const char* address;
    bool home;
  } cases[] = {
      {"192.168.14.20", true},
      {"192.168.14.0", true},
      {"192.168.14.255", true},
      {"192.168.16.1", true},
      {"192.168.17.1", true},
      {"192.168.19.254", true},
      {"192.168.22.40", true},
      {"192.168.15.7", false},
      {"192.168.13.255", false},
      {"192.168.18.1", false},
      {"192.168.23.0", false},
      {"10.0.0.1", false},
      {"", false},
      {"192.168.14", false},
      {"192.168.14.20 ", false},
      {"192.168.014.20", false},
      {"local", false},
      {"::1", false},
      {"::ffff:192.168.14.20", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inHomeNets(c.address), c.home) << c.address;
}

TEST(Detect, LocalIPFor) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://127.0.0.1:1", "127.0.0.1"},
      {"https://127.0.0.1/path?q=1", "127.0.0.1"},
      {"", ""},
      {"127.0.0.1", ""},
      {"http://", ""},
      {"http://:80", ""},
      {"http://127.0.0.1:x", ""},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(localIPFor(c.base), c.want) << c.base;

  // A name goes through the bounded lookup (answered from the hosts file).
  std::string named = localIPFor("http://localhost");
  EXPECT_TRUE(named == "127.0.0.1" || named == "::1") << named;

  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(localIPFor("http://[::1]:8080"), "::1");
  EXPECT_EQ(localIPFor("http://[::ffff:127.0.0.1]"), "127.0.0.1");
}

// Manual modes never look; automatic detection away from home sends nothing either. The LAN and
// certificate-check addresses point at a listener that counts any connection.
TEST(Detect, DecidesWithoutConnecting) {
  Listener lan;
  Settings s;
  s.lanBase = "http://127.0.0.1:" + lan.port();
  s.wanBase = "http://127.0.0.1:9";
  s.lanTLSPort = lan.port();
  s.ownHost = "speedtest.test.invalid";
  auto [cancelled, cancel] = Context::withCancel(Context::background());
  cancel();

  struct Case {
    std::string mode;
    Context ctx;
    bool lan;
    std::string detect;
  } cases[] = {
      {"lan", Context::background(), true, texts::kManualLan},
      {"wan", Context::background(), false, texts::kManualWan},
      {"lan", cancelled, true, texts::kManualLan},
      {"wan", cancelled, false, texts::kManualWan},
      {"LAN", Context::background(), false, kOutside},
      {"Wan", Context::background(), false, kOutside},
      {"auto", Context::background(), false, kOutside},
      {"", cancelled, false, kOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode \"" + c.mode + "\"");
    Profile p = DetectProfile(c.ctx, c.mode, s);
    EXPECT_EQ(p.LAN, c.lan);
    EXPECT_EQ(p.Name, c.lan ? "LAN" : "Internet");
    EXPECT_EQ(p.Base, c.lan ? s.lanBase : s.wanBase);
    EXPECT_EQ(p.Detect, c.detect);
  }
  EXPECT_EQ(VerifyLAN(Context::background(), s), std::pair(false, kOutside));
  Settings malformed = s;
  malformed.lanBase = "192.168.14.20";
  EXPECT_EQ(VerifyLAN(Context::background(), malformed), std::pair(false, kOutside));
  // The probe's own context check comes before any connection.
  EXPECT_FALSE(lanReachable(cancelled, s));

  EXPECT_FALSE(lan.acceptPending().valid()) << "something connected to the LAN address";
}

// Failures of the certificate check that are not a refused certificate must never read as one.
TEST(TlsCheck, FailuresOtherThanRefusalAreNotRefusals) {
  const std::string name = "speedtest.test.invalid";

  auto [cancelled, cancel] = Context::withCancel(Context::background());
  cancel();
  Listener untouched;
  Error err = checkServerCertificate(cancelled, "127.0.0.1", untouched.port(), name, 1s);
  EXPECT_TRUE(err.is(ErrorKind::Canceled)) << err.text();
  EXPECT_FALSE(untouched.acceptPending().valid()) << "a cancelled check connected";

  std::string closedPort;
  {
    Listener gone;
    closedPort = gone.port();
  }
  err = checkServerCertificate(Context::background(), "127.0.0.1", closedPort, name, 1s);
  EXPECT_TRUE(err && !err.is(ErrorKind::TlsVerify)) << err.text();

  // A peer that speaks plain HTTP instead of TLS.
  Listener plain;
  std::thread peer([&] {
    test::Connection c;
    for (int i = 0; i < 500 && !c.valid(); ++i) {
      c = plain.acceptPending();
      if (!c.valid()) std::this_thread::sleep_for(10ms);
    }
    if (c.valid()) c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  auto [bounded, release] = Context::withTimeout(Context::background(), 10s);
  err = checkServerCertificate(bounded, "127.0.0.1", plain.port(), name, 1s);
  peer.join();
  EXPECT_TRUE(err && !err.is(ErrorKind::TlsVerify) && !err.is(ErrorKind::DeadlineExceeded)) << err.text();
  release();
}

// A server that accepts and then says nothing: only the cancellation can end the handshake before
// the 10 s outer limit, and the error says which of the two did.
TEST(TlsCheck, CancellationEndsAStalledHandshake) {
  Listener silent;
  auto [outer, releaseOuter] = Context::withTimeout(Context::background(), 10s);
  auto [ctx, cancel] = Context::withCancel(outer);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  Error err = checkServerCertificate(ctx, "127.0.0.1", silent.port(), "speedtest.test.invalid", 5s);
  canceller.join();
  EXPECT_TRUE(err.is(ErrorKind::Canceled)) << err.text();
  EXPECT_FALSE(err.is(ErrorKind::DeadlineExceeded)) << err.text();
  EXPECT_TRUE(silent.acceptPending().valid())
      << "the check never connected, so the handshake wait was not exercised";
  releaseOuter();
}

}  // namespace
}  // namespace torvak
