// Link detection for real, inside a network namespace made for the test: veth pairs (one with the
// default route, one holding the address, one down), a tun device with an attached queue, and a bare
// namespace with only loopback. Nothing leaves the namespaces. Needs root and iproute2; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/numtext.h"
#include "core/texts.h"
#include "engine/link/adapter.h"
#include "engine/link/link.h"
#include "support/netns.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;
using test::must;
using test::run;
using test::runIn;

// A process inside the namespace holding a queue of the tun device, so that the device has carrier as a
// VPN client's would; killed and reaped on destruction.
class TunHolder {
 public:
  // The pipe is the handshake: the child writes one byte once it holds the queue, and the
  // constructor blocks until that byte or end of file arrives. On return attached() is therefore
  // final.
  TunHolder(const std::string& netns, const char* device) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      // Only the child changes namespace; the test process stays where it was. Leaving through
      // _exit skips the exit handlers and buffered output inherited from the parent.
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
      // Opened after setns, because a tun descriptor belongs to the network namespace it was
      // opened in.
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      ifreq req{};
      req.ifr_flags = IFF_TUN | IFF_NO_PI;
      // One byte less than the field holds, so the zeroed request keeps its terminator.
      std::strncpy(req.ifr_name, device, IFNAMSIZ - 1);
      if (fd < 0 || ::ioctl(fd, TUNSETIFF, &req) != 0) ::_exit(4);
      if (::write(p[1], "+", 1) != 1) ::_exit(5);
      // The descriptor has to stay open, since the device loses its carrier once its last queue is
      // closed.
      for (;;) ::pause();
    }
    ::close(p[1]);
    char c = 0;
    // If the child exits early, its end of the pipe closes and read returns 0. That works only
    // because the parent has closed its own write end first; otherwise this would block for good.
    // After a failed fork nothing is read.
    attached_ = pid_ > 0 && ::read(p[0], &c, 1) == 1;
    ::close(p[0]);
  }
  ~TunHolder() {
    // Essential after a failed pipe or fork: kill with pid -1 would signal every process that root
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time.
  TunHolder(const TunHolder&) = delete;
  TunHolder& operator=(const TunHolder&) = delete;
  bool attached() const { return attached_; }

 private:
  pid_t pid_ = -1;
  bool attached_ = false;
};

// The namespaces of the suite, deleted on destruction whatever happened.
class LinkBed {
 public:
  // Returns a complete bed, or null with whyNot filled in. Every early return drops the partly
  // built bed, whose destructor removes what was already made.
  static std::unique_ptr<LinkBed> make(std::string& whyNot) {
    if (::geteuid() != 0) {
      whyNot = "needs root to create network namespaces";
      return nullptr;
    }
    if (run({"ip", "-V"}) != 0) {
      whyNot = "needs the ip command (iproute2)";
      return nullptr;
    }
    // The constructor is private, so make_unique could not call it.
    auto bed = std::unique_ptr<LinkBed>(new LinkBed);
    for (const auto& ns : {bed->links, bed->bare}) {
      std::string out;
      if (run({"ip", "netns", "add", ns}, &out) != 0) {
        whyNot = "cannot create network namespaces: " + out;
        return nullptr;
      }
      // Noted only after the add succeeded, so the destructor deletes just the namespaces this bed
      // created.
      bed->namespaces_.push_back(ns);
    }
    // Prefixes the command with the namespace: {"link", "set", "lo", "up"} runs as "ip -n
    // tvk-link-<pid> link set lo up".
    auto in = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"ip", "-n", bed->links});
      return must(args);
    };
    // Raises only the peer b. The end named a is raised by a separate step, which x0 never gets,
    // and that is how the pair that is down comes about.
    auto veth = [&](const std::string& a, const std::string& b) {
      return in({"link", "add", a, "type", "veth", "peer", "name", b}) && in({"link", "set", b, "up"});
    };
    // Creation order is the system's order: the address holder comes before the gateway adapter.
    bool ok = in({"link", "set", "lo", "up"}) && must({"ip", "-n", bed->bare, "link", "set", "lo", "up"}) &&
              veth("v0", "v1") && in({"addr", "add", "10.78.0.2/24", "dev", "v0"}) &&
              in({"addr", "add", "fd78::2/64", "dev", "v0", "nodad"}) && in({"link", "set", "v0", "up"}) &&
              veth("g0", "g1") && in({"addr", "add", "10.77.0.2/24", "dev", "g0"}) &&
              in({"link", "set", "g0", "up"}) &&
              in({"route", "add", "default", "via", "10.77.0.1", "dev", "g0"}) && veth("x0", "x1") &&
              in({"addr", "add", "10.79.0.2/24", "dev", "x0"}) &&
              in({"tuntap", "add", "dev", "t0", "mode", "tun"}) &&
              in({"addr", "add", "10.80.0.2/24", "dev", "t0"}) && in({"link", "set", "t0", "up"});
    if (ok) {
      // Comes after the chain above because the holder attaches to the existing t0, which has no
      // carrier until then.
      bed->tun_ = std::make_unique<TunHolder>(bed->links, "t0");
      ok =
          bed->tun_->attached() && bed->waitUntilUp("v0") && bed->waitUntilUp("g0") && bed->waitUntilUp("t0");
    }
    if (!ok) {
      whyNot = "setting up the namespace failed (see the failures above)";
      return nullptr;
    }
    return bed;
  }

  ~LinkBed() {
    // Left to member destruction, the holder would go only after the loop below, with its process
    // still inside the namespace.
    tun_.reset();  // nothing may keep a namespace alive
    for (const auto& ns : namespaces_) run({"ip", "netns", "del", ns});
  }

  // The process id keeps test runs going on at the same time from sharing names.
  const std::string links = "tvk-link-" + std::to_string(::getpid());
  const std::string bare = "tvk-link0-" + std::to_string(::getpid());

 private:
  LinkBed() = default;

  // The kernel reports a new carrier a little later; false when it never does.
  bool waitUntilUp(const std::string& device) {
    std::string out;
    // Tries every 20 ms for up to 10 s; the pause sits in the loop's step, so a device that is
    // already up costs no wait.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      // Looks for the operational state, not the UP flag in angle brackets, which appears as soon
      // as the device is enabled, with or without carrier.
      if (run({"ip", "-n", links, "-o", "link", "show", device}, &out) == 0 &&
          out.find("state UP") != std::string::npos)
        return true;
    }
    ADD_FAILURE() << device << " never came up: " << out;
    return false;
  }

  std::vector<std::string> namespaces_;
  std::unique_ptr<TunHolder> tun_;
};

// One bed serves the whole suite, as building it is slow and the tests only read from it. When it
// could not be built, SetUp skips each test, so the bodies may use bed_ unchecked.
class LinkNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bed_ = LinkBed::make(whyNot_); }
  static void TearDownTestSuite() { bed_.reset(); }
  void SetUp() override {
    if (!bed_) GTEST_SKIP() << "network namespaces unavailable: " << whyNot_;
  }
  static std::unique_ptr<LinkBed> bed_;
  static std::string whyNot_;
};

std::unique_ptr<LinkBed> LinkNetns::bed_;
std::string LinkNetns::whyNot_;

// Flattens a link into one string, the form in which the callbacks below hand their result out of
// the namespace.
std::string describe(const std::shared_ptr<LinkInfo>& l) {
  if (!l) return "null";
  std::ostringstream s;
  s << l->Name << " | " << l->Type << " | " << l->Summary << " | " << l->RxMbps << "/" << l->TxMbps << " | "
    << l->Note;
  return s.str();
}

TEST_F(LinkNetns, AdapterListOfTheNamespace) {
  auto got = runIn(bed_->links, [] {
    std::ostringstream s;
    for (const auto& e : systemAdapters()) {
      s << e.a.name << " type=" << e.a.ifType << " up=" << e.up << " gw=" << e.hasGateway << " rx=" << e.a.rx
        << " tx=" << e.a.tx << " desc=" << e.a.desc << " addrs=";
      for (const auto& a : e.addrs) {
        // Matches fe80::/10: the second byte's top two bits must be 10, so 0x80 to 0xbf pass and
        // 0xc0 does not. IPv4-mapped addresses start with zero bytes and are kept.
        if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) continue;  // link-local: assigned as the kernel likes
        char text[INET6_ADDRSTRLEN];
        s << ::inet_ntop(AF_INET6, a.data(), text, sizeof text) << ",";
      }
      s << "\n";
    }
    return s.str();
  });
  ASSERT_TRUE(got) << "detection in the namespace did not finish";
  // Order counts as well as content: each veth peer is listed before the end it was created with.
  // x1 was enabled but has up=0, because a veth end has no carrier while its partner x0 is down.
  // Only g0, which carries the default route, has gw=1.
  const std::string want =
      "lo type=24 up=1 gw=0 rx=0 tx=0 desc=virtual addrs=::ffff:127.0.0.1,::1,\n"
      "v1 type=6 up=1 gw=0 rx=10000000000 tx=10000000000 desc=virtual veth addrs=\n"
      "v0 type=6 up=1 gw=0 rx=10000000000 tx=10000000000 desc=virtual veth addrs=::ffff:10.78.0.2,fd78::2,\n"
      "g1 type=6 up=1 gw=0 rx=10000000000 tx=10000000000 desc=virtual veth addrs=\n"
      "g0 type=6 up=1 gw=1 rx=10000000000 tx=10000000000 desc=virtual veth addrs=::ffff:10.77.0.2,\n"
      "x1 type=6 up=0 gw=0 rx=10000000000 tx=10000000000 desc=virtual veth addrs=\n"
      "x0 type=6 up=0 gw=0 rx=0 tx=0 desc=virtual veth addrs=::ffff:10.79.0.2,\n"
      "t0 type=131 up=1 gw=0 rx=10000000000 tx=10000000000 desc=virtual tun addrs=::ffff:10.80.0.2,\n";
  EXPECT_EQ(*got, want);
}

TEST_F(LinkNetns, DetectsTheAdapterHoldingTheAddress) {
  // The rates are 0/0 although the adapter list gives these devices 10 Gbit/s: a virtual adapter's
  // nominal speed is not passed on as the link's.
  const std::string virtualRow = std::string(" | ethernet | Ethernet · ") + texts::kVirtualAdapter +
                                 " | 0/0 | " + texts::virtualAdapterNote("virtual veth");
  const std::string veth = "v0" + virtualRow;
  const std::string gateway = "g0" + virtualRow;
  struct Case {
    const char* local;
    std::string want;
  } cases[] = {
      {"10.78.0.2", veth},         // the second adapter holds it
      {"fd78::2", veth},           //
      {"::ffff:10.78.0.2", veth},  // IPv4-mapped text
      {"10.80.0.2", "t0 | vpn | VPN · t0 | 0/0 | virtual tun"},
      {"10.79.0.2", gateway},  // holder is down: the adapter with the default route
      {"127.0.0.1", gateway},  // loopback is never chosen
      {"", gateway},           // no address
      {"10.99.0.1", gateway},  // nobody holds it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto got = runIn(bed_->links, [&] { return describe(DetectLink(c.local)); });
    ASSERT_TRUE(got) << "detection in the namespace did not finish";
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(LinkNetns, NoLinkWithoutAdapterOrGateway) {
  // No address, one held by loopback, and one that exists only in the other namespace: with no
  // default route to fall back on, all three must give no link.
  for (const char* local : {"", "127.0.0.1", "10.78.0.2"}) {
    SCOPED_TRACE(local);
    auto got = runIn(bed_->bare, [&] { return describe(DetectLink(local)); });
    ASSERT_TRUE(got) << "detection in the namespace did not finish";
    EXPECT_EQ(*got, "null");
  }
}

TEST_F(LinkNetns, WifiDetailsOfOtherAdaptersChangeNothing) {
  // Without nl80211, or for an interface that is not wireless, the link keeps what it had.
  for (const char* name : {"v0", "t0", "no-such-if", ""}) {
    SCOPED_TRACE(name);
    // Starts from a link with known values, so any field the query overwrites shows up in the
    // joined text.
    auto got = runIn(bed_->links, [&] {
      LinkInfo l;
      l.Type = "wifi";
      l.RxMbps = 100;
      l.Standard = "Wi-Fi 5";
      l.Band = "5 GHz";
      l.Channel = 36;
      wlanDetails(name, l);
      // Signal and Note were not set above, so they have to come out as 0 and empty.
      return l.Standard + "|" + l.Band + "|" + std::to_string(l.Channel) + "|" + fixedText(l.RxMbps, 6) +
             "|" + std::to_string(l.Signal) + "|" + l.Note;
    });
    ASSERT_TRUE(got) << "the Wi-Fi query in the namespace did not finish";
    EXPECT_EQ(*got, "Wi-Fi 5|5 GHz|36|100.000000|0|");
  }
}

}  // namespace
}  // namespace torvak
