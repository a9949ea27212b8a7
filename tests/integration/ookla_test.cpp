// Ookla targets against torvak-server instances on loopback: one plain-HTTP server answers the server
// list (and stands in for the own server), TLS instances play the Ookla servers. The test CA is
// trusted through a private mount namespace, so these tests need root.
#include "engine/ookla/ookla.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "app/app.h"
#include "core/clock.h"
#include "core/texts.h"
#include "engine/init.h"
#include "engine/run.h"
#include "support/fake_shell.h"
#include "support/process.h"
#include "support/profiles.h"
#include "support/server_fixture.h"
#include "support/test_ca.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using test::TestServer;
using Seq = std::vector<std::string>;

// A loopback port that takes connections into its backlog and never answers: a server that times out.
class SilentPort {
 public:
  // Port 0 stays in addr, so the kernel picks a free port and getsockname reads it back. Nothing
  // calls accept, yet the kernel completes the handshake for connections in the backlog, so a
  // client connects, sends its request and then waits in vain. A closed port would refuse at once
  // instead.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Json server(const std::string& host, const std::string& sponsor = "O2 Czechia",
            const std::string& name = "Praha", const std::string& cc = "CZ") {
  return {{"id", "1"}, {"name", name}, {"sponsor", sponsor}, {"cc", cc}, {"host", host}};
}

std::string hostOf(const TestServer& srv) {
  return srv.base().substr(std::string("https://").size());
}

class OoklaTest : public ::testing::Test {
 protected:
  // The two skips come first, since the certificate and the servers are of use only with a trusted
  // CA. GTEST_SKIP and a failed ASSERT both leave SetUp early, and gtest then does not run the
  // test body, so no body meets a null list_.
  void SetUp() override {
    initEngine();
    std::string whyNot;
    if (!ca_.ok()) GTEST_SKIP() << "needs the openssl command";
    if (!test::trustOnly(ca_.caFile(), &whyNot)) GTEST_SKIP() << whyNot;
    // The tests reach their servers by address, so the certificate has to name the address as an
    // IP entry; the client's host check would turn it down otherwise. It says nothing of the port,
    // which lets several servers share the one leaf.
    leaf_ = ca_.issue("loopback", {"IP:127.0.0.1"});
    ASSERT_FALSE(leaf_.certificateFile.empty());
    list_ = std::make_unique<TestServer>();
    settings_ = test::loopbackSettings(list_->base());
  }

  // A TLS torvak-server that answers the Ookla paths.
  std::unique_ptr<TestServer> ooklaServer() {
    return std::make_unique<TestServer>(
        std::vector<std::string>{"--tls-cert", leaf_.certificateFile, "--tls-key", leaf_.keyFile});
  }

  void serveList(const Json& entries) {
    list_->setFaults(Json::array({{{"path", "/api/js/servers"}, {"body", entries.dump()}}}));
  }

  // Requests a server saw for one path, in order.
  static std::vector<Json> seen(TestServer& srv, const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : srv.requests()) {
      const std::string target = r["target"];
      if (target.substr(0, target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  test::TestCA ca_;
  test::TestCA::Leaf leaf_;
  std::unique_ptr<TestServer> list_;
  Settings settings_;
};

TEST_F(OoklaTest, ListRequestAndItsFailures) {
  // The list server returns both entries whatever was searched for, so the single result below
  // shows that the client filters by sponsor itself.
  serveList(Json::array({server("a.test:1"), server("b.test:1", "Other")}));
  auto [servers, err] = ListOoklaServers(Context::background(), "O2 Czechia", settings_);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Host, "a.test:1");
  auto requests = seen(*list_, "/api/js/servers");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"],
            "/api/js/servers?engine=js&https_functional=true&limit=30&search=O2+Czechia");

  // An error status is named as such, whatever its body; a body that is not a list is an error of the list.
  for (int status : {404, 500}) {
    // With status 200 the same empty list gives kOoklaNotFound, as checked after the loop. The
    // HTTP error text here therefore proves that the status is looked at before the body.
    list_->setFaults(Json::array({{{"path", "/api/js/servers"}, {"status", status}, {"body", "[]"}}}));
    EXPECT_EQ(ListOoklaServers(Context::background(), "", settings_).err.text(),
              std::string(texts::kOoklaListFailed) + ": HTTP " + std::to_string(status));
  }
  list_->setFaults(Json::array({{{"path", "/api/js/servers"}, {"body", "[]"}}}));
  EXPECT_EQ(ListOoklaServers(Context::background(), "", settings_).err.text(), texts::kOoklaNotFound);
  list_->setFaults(Json::array({{{"path", "/api/js/servers"}, {"body", "<html>busy</html>"}}}));
  // The rest of the text is the wording of the underlying error, so just the start is compared.
  // rfind with position 0 matches at the very beginning or nowhere, which makes it a starts-with
  // test.
  auto garbled = ListOoklaServers(Context::background(), "", settings_).err;
  EXPECT_EQ(garbled.text().rfind(std::string(texts::kOoklaListFailed) + ": ", 0), 0u) << garbled.text();

  // A cancelled test stays recognisable through the wrapper.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto canceled = ListOoklaServers(ctx, "", settings_).err;
  EXPECT_EQ(canceled.text().rfind(std::string(texts::kOoklaListFailed) + ": ", 0), 0u) << canceled.text();
  EXPECT_TRUE(canceled.is(ErrorKind::Canceled));

  Settings nowhere = settings_;
  nowhere.ooklaListBase = "http://127.0.0.1:1";
  auto refused = ListOoklaServers(Context::background(), "", nowhere).err;
  EXPECT_EQ(refused.text().rfind(std::string(texts::kOoklaListFailed) + ": ", 0), 0u) << refused.text();
}

TEST_F(OoklaTest, LatencyOfOneServer) {
  auto srv = ooklaServer();
  const OoklaServer target{"1", "Praha", "O2", "CZ", hostOf(*srv)};
  const std::string path = "/speedtest/latency.txt";
  // skip 1 lets the warm-up through and applies the rule from the second request on. A delay sets
  // a floor for the result and no ceiling, hence atLeastMs; it is not looked at when answers is
  // false.
  struct Case {
    const char* what;
    Json faults;
    bool answers;
    double atLeastMs;
  } cases[] = {
      {"plain", Json::array(), true, 0},
      {"slow after the warm-up", Json::array({{{"path", path}, {"skip", 1}, {"delayMs", 60}}}), true, 60},
      {"404 after the warm-up", Json::array({{{"path", path}, {"skip", 1}, {"status", 404}}}), false, 0},
      // The status line counts: a body cut short after it keeps the sample.
      {"body cut after the head", Json::array({{{"path", path}, {"skip", 1}, {"truncateAfter", 0}}}), true,
       0},
      // The third request dies before its head (twice, as the client retries a reused connection once);
      // the second one's sample stays.
      {"third request fails",
       Json::array({{{"path", path}, {"skip", 1}, {"delayMs", 40}, {"times", 1}},
                    {{"path", path}, {"closeBeforeHead", true}, {"times", 2}}}),
       true, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv->setFaults(c.faults);
    srv->clearRequests();
    // A result of -1 means no usable sample. In the last case the second request alone is delayed,
    // by 40 ms, so a result of 40 or more shows that its sample survived the failure that
    // followed.
    const double ms = PingOokla(Context::background(), target);
    if (c.answers) {
      EXPECT_GE(ms, c.atLeastMs);
    } else {
      EXPECT_EQ(ms, -1);
    }
    auto requests = seen(*srv, path);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(test::headerNames(requests[0]),
              (std::set<std::string>{"Host", "User-Agent", "Accept-Language", "Cache-Control"}));
  }
  srv->clearFaults();
  srv->clearRequests();
  ASSERT_GE(PingOokla(Context::background(), target), 0);
  EXPECT_EQ(seen(*srv, path).size(), 4u);
}

TEST_F(OoklaTest, ChoosesTheFastestOfTheNearestTen) {
  auto slow = ooklaServer();
  auto fast = ooklaServer();
  auto broken = ooklaServer();
  slow->setFaults(Json::array({{{"path", "/speedtest/latency.txt"}, {"skip", 1}, {"delayMs", 150}}}));
  fast->setFaults(Json::array({{{"path", "/speedtest/latency.txt"}, {"skip", 1}, {"delayMs", 20}}}));
  broken->setFaults(Json::array({{{"path", "/speedtest/latency.txt"}, {"skip", 1}, {"status", 404}}}));
  // The entry without a host must drop out before the list is cut to ten. Then Slow, Broken, Fast
  // and seven far entries remain, and the broken server sees 8 x 4 = 32 requests; if the empty
  // entry took a place, one far entry less would fit and there would be 28.
  Json list = Json::array({server(hostOf(*slow), "A", "Slow"), server(hostOf(*broken), "B", "Broken"),
                           server("", "C", "No host"), server(hostOf(*fast), "D", "Fast")});
  // 25 usable entries: only the first ten are candidates (the later ones all point at the broken one).
  for (int i = 0; i < 22; ++i) list.push_back(server(hostOf(*broken), "E", "Far " + std::to_string(i)));
  serveList(list);

  auto [choice, err] = PickOoklaServer(Context::background(), "", settings_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(choice.server.Name, "Fast");
  EXPECT_EQ(choice.candidates, 10);
  EXPECT_GE(choice.latencyMs, 20);
  EXPECT_LT(choice.latencyMs, 150);
  // Broken: itself and the seven far entries among the ten, four requests each.
  EXPECT_EQ(seen(*broken, "/speedtest/latency.txt").size(), 8u * 4u);
}

TEST_F(OoklaTest, NoCandidateAnswersWithinOneBudget) {
  // Held by pointer, since a SilentPort owns its descriptor: growing the vector moves pointers,
  // and each socket is closed once. They live until the test ends, so the ports stay open while
  // the candidates are timed.
  std::vector<std::unique_ptr<SilentPort>> silent;
  Json list = Json::array();
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<SilentPort>());
    list.push_back(server(silent.back()->host()));
  }
  serveList(list);
  // Ten candidates one after the other would need about 40 s at 4 s each, so the 20 s limit below
  // separates the two ways clearly and still leaves room for a slow machine.
  const double start = hiResMs();
  auto [choice, err] = PickOoklaServer(Context::background(), "O2 Czechia", settings_);
  const double elapsed = hiResMs() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), texts::kOoklaNoneAnswered);
  EXPECT_EQ(choice.server.Host, "");
  EXPECT_EQ(choice.latencyMs, 0);
  // All at once: one 4 s budget, far from ten of them one after the other.
  EXPECT_LT(elapsed, 20000);
  std::printf("10 silent candidates: choice ended after %.0f ms\n", elapsed);
}

TEST_F(OoklaTest, ProbesSwitchEachDirectionOnItsOwn) {
  auto srv = ooklaServer();
  const std::string image = "/speedtest/random4000x4000.jpg";
  const std::string script = "/speedtest/upload.php";
  struct Case {
    const char* what;
    Json faults;
    bool newDownload;
    bool newUpload;
  } cases[] = {
      {"206 for the range, upload accepted", Json::array(), false, false},
      {"200 without the range", Json::array({{{"path", image}, {"status", 200}, {"bodyBytes", 300000}}}),
       false, false},
      {"image missing", Json::array({{{"path", image}, {"status", 404}}}), true, false},
      {"POST refused", Json::array({{{"path", script}, {"method", "POST"}, {"status", 405}}}), false, true},
      {"neither", Json::array({{{"path", image}, {"status", 404}}, {{"path", script}, {"status", 404}}}),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv->setFaults(c.faults);
    srv->clearRequests();
    // A new profile for each case, because probeOokla rewrites it in place and a switched
    // direction would carry over into the next case.
    Profile p = OoklaProfile(hostOf(*srv));
    probeOokla(Context::background(), &p);
    // With the image missing, the download moves to /download on the same host while the upload
    // keeps its script; a 200 without the range is as good as a 206. The latency path is the same
    // in all five cases.
    EXPECT_EQ(p.dlURL(), srv->base() + (c.newDownload ? "/download?size=25000000&r=" : image + "?r="));
    EXPECT_EQ(p.ulURL(), srv->base() + (c.newUpload ? "/upload?r=" : script + "?r="));
    EXPECT_EQ(p.pingURL(), srv->base() + "/speedtest/latency.txt?r=");

    // Only the engine's own headers: no Content-Type of the HTTP library's for the POST body.
    const std::set<std::string> engine = {"Host", "User-Agent", "Accept-Language", "Cache-Control"};
    auto gets = seen(*srv, image);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["method"], "GET");
    EXPECT_EQ(gets[0]["headers"].value("Range", ""), "bytes=0-1023");
    auto withRange = engine;
    withRange.insert("Range");
    EXPECT_EQ(test::headerNames(gets[0]), withRange) << gets[0]["headers"].dump();
    auto posts = seen(*srv, script);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"], std::string(1024, '0'));
    auto withLength = engine;
    withLength.insert("Content-Length");
    EXPECT_EQ(test::headerNames(posts[0]), withLength) << posts[0]["headers"].dump();
  }
}

// Members are destroyed in reverse order of declaration and before those of the base class, so app
// goes first, while the shell it was given and the list server still exist.
class OoklaRunTest : public OoklaTest {
 protected:
  test::FakeShell shell;
  std::unique_ptr<App> app;

  void start(const std::string& target) {
    app = std::make_unique<App>(shell, settings_, [](const Profile& p) { return test::shortProfile(p); });
    app->startup(Context::background());
    ASSERT_TRUE(app->StartTest("wan", target));
  }
};

TEST_F(OoklaRunTest, SponsorTargetIsMeasuredAndSubmitted) {
  auto srv = ooklaServer();
  // Neither the test image nor the upload script: both directions use the newer paths.
  srv->setFaults(Json::array({{{"path", "/speedtest/random4000x4000.jpg"}, {"status", 404}},
                              {{"path", "/speedtest/upload.php"}, {"status", 404}}}));
  // The entry without a host is passed over, which leaves one candidate. Its sponsor has more text
  // than the search, so a match cannot mean equality.
  serveList(Json::array({server("", "O2 Czechia"), server(hostOf(*srv), "O2 Czechia a.s.", "Praha")}));
  start("ookla-o2");
  ASSERT_EQ(shell.waitForEnd(), "done");
  EXPECT_EQ(shell.sequence(),
            (Seq{"progress:detect", "info", "progress:select", "target", "progress:ping", "progress:download",
                 "progress:download-done", "progress:upload", "progress:telemetry", "done"}));
  auto events = shell.events();
  const Json& target = *events[3].payload;
  EXPECT_EQ(target["target"], "ookla-o2");
  EXPECT_EQ(target["name"], "Ookla – O2 Czechia a.s. (Praha)");
  // The measured latency differs from run to run. The expected text is therefore built with
  // latency 0 and cut after its last opening bracket, and the payload must start with what
  // remains.
  const std::string detail = texts::ooklaFastest(hostOf(*srv), 1, 0);
  const std::string beforeLatency = detail.substr(0, detail.rfind('(') + 1);
  EXPECT_EQ(target["host"].get<std::string>().rfind(beforeLatency, 0), 0u) << target;

  const Json& done = *events.back().payload;
  EXPECT_EQ(done["target"], "Ookla – O2 Czechia a.s. (Praha)");
  EXPECT_EQ(done["targetHost"], hostOf(*srv));
  // Mode and server still describe the detected own server, which also stores the result.
  EXPECT_EQ(done["mode"], "Internet");
  EXPECT_EQ(done["server"], list_->base());
  EXPECT_EQ(done["telemetry"], "ok");
  EXPECT_GT(done["dlMbps"].get<double>(), 0);
  EXPECT_GT(done["ulMbps"].get<double>(), 0);
  EXPECT_EQ(list_->results().size(), 1u);
  EXPECT_FALSE(seen(*srv, "/download").empty());
  EXPECT_FALSE(seen(*srv, "/upload").empty());
  EXPECT_EQ(seen(*list_, "/api/js/servers")[0]["target"],
            "/api/js/servers?engine=js&https_functional=true&limit=30&search=O2+Czechia");
}

TEST_F(OoklaRunTest, SelectionFailureAndAbort) {
  serveList(Json::array({server("x.test:1", "Other")}));
  start("ookla-vodafone");
  ASSERT_EQ(shell.waitForEnd(), "failed");
  EXPECT_EQ(shell.sequence(), (Seq{"progress:detect", "info", "progress:select", "failed"}));
  EXPECT_EQ(*shell.events().back().payload, "server Ookla nenalezen");

  // Stopped while the candidates are timed: an abort, not the selection's error.
  SilentPort silent;
  serveList(Json::array({server(silent.host())}));
  // A shell and an App of their own keep the first run's events out of this sequence. Both are
  // destroyed before silent, so its port stays open for as long as the App exists.
  test::FakeShell second;
  App other(second, settings_);
  other.startup(Context::background());
  ASSERT_TRUE(other.StartTest("wan", "ookla"));
  ASSERT_TRUE(second.waitFor("progress", "select"));
  // The pause lets the run get from the select event to the silent candidate. It has to stay well
  // below the 4 s budget, after which the run would fail instead of being aborted.
  std::this_thread::sleep_for(200ms);
  other.AbortTest();
  ASSERT_EQ(second.waitForEnd(), "aborted");
  EXPECT_EQ(second.sequence(), (Seq{"progress:detect", "info", "progress:select", "aborted"}));
}

TEST_F(OoklaTest, CliJsonEventsOfAnOoklaTest) {
  if (std::getenv("TORVAK_SHORT_ONLY")) GTEST_SKIP() << "full-length run covered by the normal build";
  auto srv = ooklaServer();
  serveList(Json::array({server(hostOf(*srv), "Test sponsor", "Loopback")}));
  const std::string base = list_->base();
  // Each base points at the one list server, and the process inherits this one's mount namespace,
  // so it trusts the test CA as well.
  auto r = test::runProcess({TORVAK_CLI_PATH, "--wan-base", base, "--lan-base", base, "--ipinfo-base", base,
                             "--ookla-list-base", base, "--download-base", base + "/download/",
                             "--lan-tls-port", "1", "--mode", "wan", "--target", "ookla", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Seq names;
  for (const auto& line : r.lines) {
    auto j = Json::parse(line);
    std::string n = j["event"];
    if (n == "progress") n += ":" + j["payload"]["phase"].get<std::string>();
    // A phase can report progress many times, so equal neighbours count once: ping, download,
    // download becomes ping, download. A phase that came back later would still show up as a
    // second entry.
    if (names.empty() || names.back() != n) names.push_back(n);
    if (j["event"] == "target") {
      EXPECT_EQ(j["payload"]["name"], "Ookla – Test sponsor (Loopback)");
    }
    // The checks inside the loop say nothing if their event is missing; the sequence compared at
    // the end makes sure that target and done did arrive.
    if (j["event"] == "done") {
      EXPECT_EQ(j["payload"]["targetHost"], hostOf(*srv));
    }
  }
  EXPECT_EQ(names,
            (Seq{"progress:detect", "info", "progress:select", "target", "progress:ping", "progress:download",
                 "progress:download-done", "progress:upload", "progress:telemetry", "done"}));
}

}  // namespace
}  // namespace torvak
