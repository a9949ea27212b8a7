// Latency and throughput phases against torvak-server and its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "core/texts.h"
#include "engine/measure/ping.h"
#include "engine/measure/progress.h"
#include "engine/measure/throughput.h"
#include "engine/random.h"
#include "engine/records.h"
#include "engine/request.h"
#include "support/messages.h"
#include "support/profiles.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using test::beforeCount;
using test::shortProfile;
using test::TestServer;

struct ProgressLog {
  std::vector<Progress> items;
  OnProgress fn() {
    return [this](const Progress& p) { items.push_back(p); };
  }
};

Profile serverProfile(const TestServer& srv) {
  Profile p = shortProfile(internetTemplate());
  p.Base = srv.base();
  return p;
}

class MeasureTest : public ::testing::Test {
 protected:
  TestServer srv;
};

TEST_F(MeasureTest, PingSendsWarmUpPlusSamplesAndReportsEachCountedOne) {
  Profile p = serverProfile(srv);
  p.PingSamples = 12;
  ProgressLog log;
  Expected<PingFigures> r = MeasurePing(Context::background(), log.fn(), p);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_GT(r.value.pingMs, 0);
  ASSERT_EQ(log.items.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(log.items[i].Phase, TestPhase::Ping);
    EXPECT_DOUBLE_EQ(log.items[i].Fraction, (i + 1) / 12.0);
  }
  EXPECT_EQ(log.items.back().PingMs, r.value.pingMs);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 13u);
  std::set<std::string> targets;
  for (auto& q : reqs) {
    EXPECT_TRUE(q["target"].get<std::string>().starts_with("/backend/empty.php?r="));
    EXPECT_EQ(q["headers"]["Cache-Control"], "no-cache, no-store");
    targets.insert(q["target"]);
  }
  EXPECT_EQ(targets.size(), 13u);
}

TEST_F(MeasureTest, PingSkipsAFailedSampleAndCountsErrorStatuses) {
  // Twice: a request that dies on a reused connection is retried once on a fresh one.
  srv.setFaults(nlohmann::json::array(
      {{{"path", "/backend/empty.php"}, {"closeBeforeHead", true}, {"skip", 5}, {"times", 2}},
       {{"path", "/backend/empty.php"}, {"status", 404}}}));
  Profile p = serverProfile(srv);
  p.PingSamples = 12;
  ProgressLog log;
  Expected<PingFigures> r = MeasurePing(Context::background(), log.fn(), p);
  ASSERT_FALSE(r.err) << r.err.text();
  std::vector<double> fractions;
  for (auto& x : log.items) fractions.push_back(x.Fraction * 12);
  ASSERT_EQ(fractions.size(), 11u);
  EXPECT_DOUBLE_EQ(fractions[3], 4);
  EXPECT_DOUBLE_EQ(fractions[4], 6);
}

TEST_F(MeasureTest, PingErrors) {
  Profile p = serverProfile(srv);
  p.PingSamples = 0;  // only the warm-up
  EXPECT_EQ(MeasurePing(Context::background(), {}, p).err.text(), "ping selhal");

  srv.setFaults(nlohmann::json::array({{{"path", "/backend/empty.php"}, {"closeBeforeHead", true}}}));
  p.PingSamples = 3;
  Expected<PingFigures> r = MeasurePing(Context::background(), {}, p);
  EXPECT_TRUE(r.err);
  // The user reads what broke and with which server, not the address with its query; the library's
  // text stays in the cause.
  EXPECT_EQ(r.err.text().find("/backend/empty.php"), std::string::npos) << r.err.text();
  EXPECT_NE(r.err.text().find(std::string(texts::kConnBroken) + " (127.0.0.1:"), std::string::npos)
      << r.err.text();
  Error root = r.err;
  while (root.cause()) root = root.cause();
  EXPECT_EQ(root.text().rfind("GET \"" + srv.base() + "/backend/empty.php?r=", 0), 0u) << root.text();
  EXPECT_EQ(std::pair(r.value.pingMs, r.value.jitterMs), std::pair(0.0, 0.0));
}

TEST_F(MeasureTest, PingStopsWhileARequestIsInFlight) {
  srv.setFaults(nlohmann::json::array({{{"path", "/backend/empty.php"}, {"delayMs", 3000}}}));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::jthread stopper([stop = cancel] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  Expected<PingFigures> r = MeasurePing(ctx, {}, serverProfile(srv));
  EXPECT_TRUE(r.err.is(ErrorKind::Canceled)) << r.err.text();
}

TEST_F(MeasureTest, DownloadAndUploadMeasureAndReportProgress) {
  for (bool upload : {false, true}) {
    ProgressLog log;
    Profile p = serverProfile(srv);
    Expected<double> t = upload ? MeasureUpload(Context::background(), log.fn(), p)
                                : MeasureDownload(Context::background(), log.fn(), p);
    ASSERT_FALSE(t.err) << t.err.text();
    EXPECT_GT(t.value, 10);
    ASSERT_GE(log.items.size(), 3u);
    double last = 0;
    for (auto& x : log.items) {
      EXPECT_EQ(x.Phase, upload ? TestPhase::Upload : TestPhase::Download);
      EXPECT_LE(x.Fraction, 1.0);
      EXPECT_GE(x.Fraction, last);
      last = x.Fraction;
    }
  }
  // Every upload body is the advertised size and read to its end by the server.
  for (auto& q : srv.requests()) {
    if (q["method"] == "POST" && q["status"] == 200) {
      EXPECT_EQ(q["bodyBytes"], 2 * 1048576);
    }
  }
}

TEST_F(MeasureTest, DownloadWithoutAWindowKeepsTheGraceAverage) {
  Profile p = serverProfile(srv);
  p.Grace = p.Duration;  // the window never starts
  Expected<double> t = MeasureDownload(Context::background(), {}, p);
  ASSERT_FALSE(t.err) << t.err.text();
  EXPECT_GT(t.value, 0);
}

struct FaultCase {
  const char* name;
  bool upload;
  nlohmann::json rules;
  std::string wantPrefix;  // empty: a rate is expected
};

TEST_F(MeasureTest, Verdicts) {
  using J = nlohmann::json;
  const std::vector<FaultCase> cases = {
      {"206 is a rejection", false, J::array({{{"path", "/backend/garbage.php"}, {"status", 206}}}),
       texts::serverRejected("download", 206) + " ("},
      {"one 503 among good answers", false,
       J::array({{{"path", "/backend/garbage.php"}, {"status", 503}, {"skip", 2}, {"times", 1}}}),
       texts::unreliable(texts::serverRejected("download", 503), 1)},
      {"rate limited", false, J::array({{{"path", "/backend/garbage.php"}, {"status", 429}}}),
       beforeCount(texts::rateLimitedTimes(0))},
      {"connections refused", false,
       J::array({{{"path", "/backend/garbage.php"}, {"closeBeforeHead", true}}}),
       beforeCount(texts::repeatedErrors(0, ""))},
      {"upload rejected", true,
       J::array({{{"path", "/backend/empty.php"}, {"method", "POST"}, {"status", 500}}}),
       texts::serverRejected("upload", 500) + " ("},
      {"upload rate limited", true,
       J::array({{{"path", "/backend/empty.php"}, {"method", "POST"}, {"status", 429}}}),
       beforeCount(texts::rateLimitedTimes(0))},
  };
  for (const auto& c : cases) {
    srv.setFaults(c.rules);
    Profile p = serverProfile(srv);
    Expected<double> t = c.upload ? MeasureUpload(Context::background(), {}, p)
                                  : MeasureDownload(Context::background(), {}, p);
    if (c.wantPrefix.empty()) {
      EXPECT_FALSE(t.err) << c.name << ": " << t.err.text();
      EXPECT_GT(t.value, 0) << c.name;
    } else {
      EXPECT_TRUE(t.err.text().starts_with(c.wantPrefix)) << c.name << ": " << t.err.text();
      EXPECT_EQ(t.value, 0) << c.name;
    }
  }
}

#ifndef _WIN32  // the server is killed outright, which the Windows test harness cannot do
// A server that dies during a phase ends it as soon as every stream fails to reach it, not when the
// phase's time is up; the verdict is the one for repeated errors.
TEST(MeasureServerGone, PhaseEndsSoonAfterTheServerDies) {
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "download");
    TestServer doomed;
    Profile p = serverProfile(doomed);
    p.Duration = 30s;
    std::jthread killer([&doomed] {
      std::this_thread::sleep_for(1s);
      doomed.stop(SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    Expected<double> t =
        upload ? MeasureUpload(Context::background(), {}, p) : MeasureDownload(Context::background(), {}, p);
    // Far below the phase's 30 s: the end came from the server's death, not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(t.err.text().starts_with(beforeCount(texts::repeatedErrors(0, "")))) << t.err.text();
    EXPECT_NE(t.err.text().find(texts::kConnRefused), std::string::npos) << t.err.text();
  }
}
#endif

// A reset in the middle of a body keeps the bytes that arrived before it.
TEST_F(MeasureTest, ResetMidBodyKeepsWhatArrived) {
  srv.setFaults(nlohmann::json::array({{{"path", "/backend/garbage.php"}, {"resetAfter", 300000}}}));
  Expected<double> t = MeasureDownload(Context::background(), {}, serverProfile(srv));
  EXPECT_FALSE(t.err) << t.err.text();
  EXPECT_GT(t.value, 0);
}

TEST_F(MeasureTest, ZeroStreamsMoveNothing) {
  Profile p = serverProfile(srv);
  p.DLStreams = 0;
  p.Duration = 300ms;
  EXPECT_EQ(MeasureDownload(Context::background(), {}, p).err.text(), texts::kNoData);
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(MeasureTest, StopDuringAPhaseIsACancellationEvenAfterARejection) {
  srv.setFaults(nlohmann::json::array({{{"path", "/backend/garbage.php"}, {"status", 503}, {"times", 1}}}));
  for (bool upload : {false, true}) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    Profile p = serverProfile(srv);
    p.Duration = 30s;
    std::jthread stopper([stop = cancel] {
      std::this_thread::sleep_for(700ms);
      stop();
    });
    Expected<double> t = upload ? MeasureUpload(ctx, {}, p) : MeasureDownload(ctx, {}, p);
    EXPECT_TRUE(t.err.is(ErrorKind::Canceled)) << t.err.text();
    EXPECT_EQ(t.value, 0);
  }
}

// Probes beside the streams: the empty endpoint's GETs held back by the server show up as the loaded
// round trip; one that outlasts the probe time-out counts at the time-out; warm-up probes do not count.
TEST_F(MeasureTest, LoadedLatencyProbesRunBesideTheStreams) {
  const struct {
    std::uint64_t delayMs;
    std::chrono::milliseconds duration, grace;
    double lowest, highest;
  } cases[] = {
      // The server holds the answer from when it has read the request: no probe can read less.
      {150, 2000ms, 500ms, 150, 2999},
      {5000, 3500ms, 0ms, 3000, 3000},
  };
  for (const auto& c : cases) {
    for (bool upload : {false, true}) {
      SCOPED_TRACE(std::to_string(c.delayMs) + (upload ? " upload" : " download"));
      srv.setFaults(nlohmann::json::array(
          {{{"path", "/backend/empty.php"}, {"method", "GET"}, {"delayMs", c.delayMs}}}));
      Profile p = serverProfile(srv);
      p.Duration = c.duration;
      p.Grace = c.grace;
      std::vector<double> loaded;
      Expected<double> t = upload ? MeasureUpload(Context::background(), {}, p, &loaded)
                                  : MeasureDownload(Context::background(), {}, p, &loaded);
      ASSERT_FALSE(t.err) << t.err.text();
      ASSERT_FALSE(loaded.empty());
      for (double rtt : loaded) {
        EXPECT_GE(rtt, c.lowest);
        EXPECT_LE(rtt, c.highest);
      }
      if (c.delayMs == 5000) {
        EXPECT_EQ(loaded.size(), 1u) << "the next probe was cut off by the phase end";
      }
      std::set<std::string> probes;
      for (auto& q : srv.requests()) {
        if (q["method"] == "GET" && q["target"].get<std::string>().starts_with("/backend/empty.php?r=")) {
          probes.insert(q["target"]);
        }
      }
      // (A probe still held by the server at the end is not in its log yet.)
      if (c.grace > 0ms) {
        EXPECT_GT(probes.size(), loaded.size()) << "the warm-up's probes are not counted";
      }
      srv.clearRequests();
    }
  }
}

// Upload bytes count as they are taken from the body: the transport must take them in small steps,
// not a whole 512 KiB write buffer at once, or a slow upload is overstated.
TEST_F(MeasureTest, TheTransportTakesAnUploadBodyInSmallSteps) {
  auto transport = newTransport();
  http::Client client(*transport, 10s);
  const int64_t size = 4 << 20;
  int64_t given = 0;
  size_t largest = 0;
  auto [req, err] = newRequest(
      Context::background(), "POST", srv.base() + "/backend/empty.php?r=step",
      [&](char* buf, size_t cap) {
        largest = std::max(largest, cap);
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), size - given));
        std::fill_n(buf, n, 'x');
        given += static_cast<int64_t>(n);
        return n;
      },
      size);
  ASSERT_FALSE(err) << err.text();
  auto [resp, sendErr] = client.drain(req);
  ASSERT_FALSE(sendErr) << sendErr.text();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(given, size);
  EXPECT_LE(largest, 64u * 1024);
}

// A connection's set-up is what a loaded probe takes off its time: counted on a new connection, nothing on
// one that is reused (where the time until the request has gone out is part of the round trip).
TEST_F(MeasureTest, SetUpIsCountedOnlyOnANewConnection) {
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP does not say whether a connection was reused: no set-up is taken off";
#endif
  auto transport = newTransport();
  http::Client client(*transport, 10s);
  Duration setups[2];
  for (Duration& setup : setups) {
    auto [req, err] = newRequest(Context::background(), "GET", srv.base() + "/backend/empty.php" + nocache());
    ASSERT_FALSE(err) << err.text();
    auto [resp, sendErr] = client.drain(req);
    ASSERT_FALSE(sendErr) << sendErr.text();
    setup = resp.setup;
  }
  EXPECT_GT(setups[0], Duration::zero());
  EXPECT_EQ(setups[1], Duration::zero());
}

}  // namespace
}  // namespace torvak
