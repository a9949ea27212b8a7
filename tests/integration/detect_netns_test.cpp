// Automatic detection for real, inside two network namespaces joined by a veth pair: the client side
// runs the detection, the server side holds the LAN address 192.168.14.20 with a TLS server on 443
// (openssl s_server with test certificates) and torvak-server on 80 for the probe. No packet leaves
// the namespaces. Needs root and iproute2; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/texts.h"
#include "engine/detect/detect.h"
#include "engine/init.h"
#include "support/netns.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

namespace fs = std::filesystem;
using test::must;
using test::run;
using test::runIn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The .invalid domain is reserved and never resolves in public DNS; the name is tied to the server
// only through the test certificates.
const std::string kOwnHost = "speedtest.test.invalid";
const std::string kServerIP = "192.168.14.20";

// A file that is missing or still empty gives an empty string, so waitFor can simply poll again.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program running in the background with its output in a file; ended (TERM, then KILL) and reaped
// on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, fs::path log) : log_(std::move(log)) {
    // Emptied here, not in the child: a wait must never see an earlier run's output.
    int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A failed fork leaves pid_ at -1, which waitFor and stop treat as no running program.
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // execvp wants a null-terminated array of pointers. They point into the child's copy of
      // argv, which lasts until the program is replaced; if that fails, the child leaves with 127
      // and runs no test code or destructors.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // The child writes through its own copies at 1 and 2. Those survive the exec, while the
    // descriptor opened with O_CLOEXEC closes there.
    if (out >= 0) ::close(out);
  }
  ~Background() { stop(); }
  // Two copies would signal and reap the same process.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until the output holds needle; false (with the output recorded) when the program ended or
  // 10 s passed first.
  bool waitFor(const std::string& needle) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (slurp(log_).find(needle) != std::string::npos) return true;
      int status = 0;
      // With WNOHANG, waitpid returns the pid only once the program has ended, and reaps it in
      // doing so. pid_ is cleared because the system may give that number to another process,
      // which stop must not signal.
      if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    // Records the failure without leaving the test, so callers still have to act on the false
    // result.
    ADD_FAILURE() << "no \"" << needle << "\" from " << log_ << ": " << slurp(log_);
    return false;
  }

  std::string output() const { return slurp(log_); }

  // Allows 100 waits of 20 ms, about 2 s, for a voluntary exit before SIGKILL. Once the program is
  // reaped pid_ is -1, so a second call, such as the destructor's, does nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// TCP connections this namespace has opened so far.
long activeOpens() {
  // The kernel prints two lines starting with "Tcp:", the column names first and the values
  // second. The file shows the network namespace of the process reading it, so the count is the
  // client's only when read inside that namespace.
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Tcp:")) continue;
    if (header.empty())
      header = line;
    else
      values = line;
  }
  // Walks both lines in step, so the value read beside "ActiveOpens" is the one in its column; the
  // leading "Tcp:" words simply pair with each other.
  std::istringstream h(header), v(values);
  for (std::string name, value; h >> name && v >> value;)
    if (name == "ActiveOpens") return std::stol(value);
  return -1;
}

// The values index the names table in startTLSServer, so both must keep the same order: SelfSigned
// is 3 and selects self.pem and self.key.
enum class Cert { None, Valid, OtherName, SelfSigned, CommonNameOnly };

// Two namespaces, test certificates and torvak-server, made once for the suite.
class Bed {
 public:
  // Null with the reason when this machine cannot host the bed.
  static std::unique_ptr<Bed> make(std::string& whyNot) {
    if (::geteuid() != 0) {
      whyNot = "needs root to create network namespaces";
      return nullptr;
    }
    if (run({"ip", "-V"}) != 0) {
      whyNot = "needs the ip command (iproute2)";
      return nullptr;
    }
    if (run({"openssl", "version"}) != 0) {
      whyNot = "needs the openssl command";
      return nullptr;
    }
    // The constructor is private, so make_unique cannot call it. From here on the destructor
    // undoes a partly built bed whenever an early return drops the pointer.
    auto bed = std::unique_ptr<Bed>(new Bed);
    if (!bed->makeNamespaces(whyNot)) return nullptr;
    if (!bed->makeCertificates() || !bed->startProbeServer()) {
      whyNot = "setting up the test bed failed (see the failures above)";
      return nullptr;
    }
    return bed;
  }

  ~Bed() {
    probeServer_.reset();  // nothing may keep a namespace alive
    // Deleting the namespaces also removes the veth pair inside them, so the links need no step of
    // their own.
    for (const auto& ns : namespaces_) run({"ip", "netns", "del", ns});
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Namespace names are shared by the whole machine; the process id keeps two test runs at the
  // same time from colliding.
  const std::string client = "tvk-c-" + std::to_string(::getpid());
  const std::string server = "tvk-s-" + std::to_string(::getpid());
  const fs::path& dir() const { return dir_; }

  // Gives the client this one address; outside the server's subnet it reaches 192.168.14.0/24 by a
  // device route, so the system still picks this address toward the LAN server.
  bool setClientAddress(const std::string& address) {
    // All cases share one bed, so the address and routes of the previous case are flushed before
    // the new address is added.
    bool ok = must({"ip", "-n", client, "addr", "flush", "dev", "v0"}) &&
              must({"ip", "-n", client, "route", "flush", "dev", "v0"}) &&
              must({"ip", "-n", client, "addr", "add", address + "/24", "dev", "v0"});
    if (ok && !address.starts_with("192.168.14."))
      ok = must({"ip", "-n", client, "route", "add", "192.168.14.0/24", "dev", "v0"});
    return ok;
  }

  // Needs a cert other than None, which has no files. The caller owns the server, and destroying
  // it frees port 443 for the next case. Null means it did not report "ACCEPT" in time, with the
  // failure already recorded.
  std::unique_ptr<Background> startTLSServer(Cert cert) {
    static const char* names[] = {"", "valid", "other", "self", "cn-only"};
    const std::string name = names[static_cast<int>(cert)];
    // ip netns exec replaces itself with the given command, so the pid held by Background is that
    // of openssl and the stop signals reach it directly.
    auto s = std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "openssl", "s_server", "-accept", "443",
                                 "-cert", (dir_ / (name + ".pem")).string(), "-key",
                                 (dir_ / (name + ".key")).string(), "-www"},
        dir_ / ("s_server-" + name + ".log"));
    if (!s->waitFor("ACCEPT")) return nullptr;
    return s;
  }

  // Replaces the probe server's fault rules; true when it took them.
  bool setFaults(const std::string& rulesJSON) {
    // Sent from the server's own namespace, so it works whatever address the client has at the
    // moment. The status code comes back as text, because that is what runIn returns here.
    auto status = runIn(server, [&] {
      long code = 0;
      test::httpPost("http://" + kServerIP + "/__test/faults", rulesJSON, "application/json", &code);
      return std::to_string(code);
    });
    EXPECT_TRUE(status && *status == "200")
        << "fault rules " << rulesJSON << ": " << status.value_or("no answer");
    return status && *status == "200";
  }

 private:
  Bed() = default;

  bool makeNamespaces(std::string& whyNot) {
    for (const auto& ns : {client, server}) {
      std::string out;
      if (run({"ip", "netns", "add", ns}, &out) != 0) {
        whyNot = "cannot create network namespaces: " + out;
        return false;
      }
      // Noted only after the namespace was created, so the destructor deletes just what this bed
      // made, even when the second one fails.
      namespaces_.push_back(ns);
    }
    // The order matters: v1 must be up before routes through it are accepted. The loopback links
    // are needed as well, since a namespace reaches its own addresses over lo, as setFaults does
    // with 192.168.14.20.
    return must({"ip", "-n", client, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns",
                 server}) &&
           must({"ip", "-n", client, "link", "set", "lo", "up"}) &&
           must({"ip", "-n", server, "link", "set", "lo", "up"}) &&
           must({"ip", "-n", server, "addr", "add", kServerIP + "/24", "dev", "v1"}) &&
           must({"ip", "-n", server, "link", "set", "v1", "up"}) &&
           must({"ip", "-n", client, "link", "set", "v0", "up"}) &&
           // Answers to clients outside the server's own subnet.
           must({"ip", "-n", server, "route", "add", "192.168.15.0/24", "dev", "v1"}) &&
           must({"ip", "-n", server, "route", "add", "192.168.22.0/24", "dev", "v1"});
  }

  bool makeCertificates() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    // dir_ is set right after it, so the destructor removes the folder even if a later step fails.
    char tmpl[] = "/tmp/tvk-detect-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    auto path = [&](const std::string& f) { return (dir_ / f).string(); };
    // Each certificate gets a new P-256 key, left unencrypted by -nodes so that neither signing
    // nor s_server stops to ask for a passphrase.
    auto newKey = [&](const std::string& name) {
      return std::vector<std::string>{"-newkey", "ec",      "-pkeyopt",         "ec_paramgen_curve:P-256",
                                      "-nodes",  "-keyout", path(name + ".key")};
    };
    auto cmd = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    // Signed by the test CA for the given name; with inSubjectOnly the name is only the Common Name.
    auto leaf = [&](const std::string& name, const std::string& host, bool inSubjectOnly = false) {
      // The stream is a temporary that closes at the end of this statement, so the extension file
      // is complete before openssl reads it below.
      std::ofstream(path(name + ".ext"))
          << (inSubjectOnly ? "basicConstraints=CA:FALSE" : "subjectAltName=DNS:" + host) << "\n";
      return must(cmd(cmd({"openssl", "req"}, newKey(name)),
                      {"-out", path(name + ".csr"), "-subj", "/CN=" + host})) &&
             must({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
                   path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path(name + ".ext"), "-out",
                   path(name + ".pem")});
    };
    // The && chain runs left to right and the CA must come first, because each leaf is signed with
    // ca.pem and ca.key. The self-signed certificate carries the right name in subjectAltName, so
    // only its missing link to the test CA sets it apart from the valid one.
    return must(cmd(
               cmd({"openssl", "req", "-x509"}, newKey("ca")),
               {"-out", path("ca.pem"), "-days", "2", "-subj", "/CN=TORVAK detection test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) &&
           leaf("valid", kOwnHost) && leaf("other", "other.test.invalid") &&
           leaf("cn-only", kOwnHost, true) &&
           must(cmd(cmd({"openssl", "req", "-x509"}, newKey("self")),
                    {"-out", path("self.pem"), "-days", "2", "-subj", "/CN=" + kOwnHost, "-addext",
                     "subjectAltName=DNS:" + kOwnHost}));
  }

  bool startProbeServer() {
    probeServer_ = std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, TORVAK_SERVER_PATH, "--listen",
                                 kServerIP + ":80", "--test-mode", "--test-mode-any-address"},
        dir_ / "torvak-server.log");
    return probeServer_->waitFor("http://");
  }

  std::vector<std::string> namespaces_;
  fs::path dir_;
  std::unique_ptr<Background> probeServer_;
};

// One row of the table: the network and server set up for the client, then the profile, text and
// connection activity expected from detection.
struct Case {
  const char* name;
  const char* clientAddress;
  Cert cert;
  const char* faults;   // fault rules for the probe, or null
  const char* lanHost;  // host of lanBase
  bool cancelled;       // detection starts with a cancelled context
  bool wantLAN;
  std::string wantText;
  bool wantsConnection;  // whether detection may open a TCP connection at all
};

// These must stay below kOwnHost and above kCases: objects in one file are initialised from top to
// bottom, and kCases copies the strings into wantText.
const std::string kVerified = texts::lanVerified(kOwnHost);
const std::string kOutside = texts::kOutsideHome;
const std::string kNoIdentity = texts::kLanNoIdentity;
const std::string kUnreachable = texts::kLanUnreachable;
const std::string kNoAnswer = texts::kLanNoAnswer;

const Case kCases[] = {
    {"VerifiedLAN", "192.168.14.5", Cert::Valid, nullptr, "192.168.14.20", false, true, kVerified, true},
    {"FifthHomeSubnetIsChecked", "192.168.22.40", Cert::Valid, nullptr, "192.168.14.20", false, true,
     kVerified, true},
    {"OutsideHomeSubnetsSendsNothing", "192.168.15.7", Cert::Valid, nullptr, "192.168.14.20", false, false,
     kOutside, false},
    {"CertificateForAnotherName", "192.168.14.5", Cert::OtherName, nullptr, "192.168.14.20", false, false,
     kNoIdentity, true},
    {"NameOnlyInCommonName", "192.168.14.5", Cert::CommonNameOnly, nullptr, "192.168.14.20", false, false,
     kNoIdentity, true},
    {"SelfSignedCertificate", "192.168.14.5", Cert::SelfSigned, nullptr, "192.168.14.20", false, false,
     kNoIdentity, true},
    {"NothingOnTLSPort", "192.168.14.5", Cert::None, nullptr, "192.168.14.20", false, false, kUnreachable,
     true},
    {"NoHostAtLANAddress", "192.168.14.5", Cert::None, nullptr, "192.168.14.21", false, false, kUnreachable,
     true},
    {"CancelledContext", "192.168.14.5", Cert::Valid, nullptr, "192.168.14.20", true, false, kUnreachable,
     false},
    {"ProbeNotFound", "192.168.14.5", Cert::Valid, R"([{"path":"/backend/empty.php","status":404}])",
     "192.168.14.20", false, false, kNoAnswer, true},
    {"ProbeTooSlow", "192.168.14.5", Cert::Valid, R"([{"path":"/backend/empty.php","delayMs":1000}])",
     "192.168.14.20", false, false, kNoAnswer, true},
};

// NOLINTNEXTLINE(readability-identifier-naming): GoogleTest looks for this name
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Building the bed is slow, so the suite shares one, and each case sets its own client address,
// TLS server and faults.
class DetectNetns : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { bed_ = Bed::make(whyNot_); }
  // Deletes the namespaces and the temporary folder while the suite is ending, not during static
  // destruction.
  static void TearDownTestSuite() { bed_.reset(); }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the body may use bed_ without checking
    // it.
    if (!bed_) GTEST_SKIP() << "network namespaces unavailable: " << whyNot_;
  }

  static std::unique_ptr<Bed> bed_;
  static std::string whyNot_;
};

std::unique_ptr<Bed> DetectNetns::bed_;
std::string DetectNetns::whyNot_;

TEST_P(DetectNetns, AutomaticDetection) {
  const Case& c = GetParam();
  Bed& bed = *bed_;
  ASSERT_TRUE(bed.setClientAddress(c.clientAddress));
  std::unique_ptr<Background> tls;
  if (c.cert != Cert::None) {
    tls = bed.startTLSServer(c.cert);
    ASSERT_TRUE(tls);
  }
  if (c.faults) {
    ASSERT_TRUE(bed.setFaults(c.faults));
  }

  Settings s;
  s.lanBase = std::string("http://") + c.lanHost;
  s.lanTLSPort = "443";
  s.ownHost = kOwnHost;
  s.wanBase = "http://192.168.14.99";  // never contacted
  const std::string bundle = (bed.dir() / "ca.pem").string();
  auto got = runIn(bed.client, [&] {
    // Only the test CA is trusted, through the variable OpenSSL's default verify paths honour.
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // Comes after the variable is set, so that trust settings loaded from here on see the test CA.
    initEngine();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    if (c.cancelled) cancel();
    // The counter belongs to the namespace and keeps growing over the cases, so only the
    // difference around the call tells what this detection opened.
    long before = activeOpens();
    Profile p = DetectProfile(ctx, "auto", s);
    long opened = activeOpens() - before;
    return std::string(p.LAN ? "LAN" : "Internet") + "\n" + p.Base + "\n" + std::to_string(opened) + "\n" +
           p.Detect;
  });
  // The probe server lives on for the next case, so its rules are cleared before the assertion
  // below can leave the test.
  if (c.faults) bed.setFaults("[]");
  ASSERT_TRUE(got) << "detection in the client namespace did not finish";

  std::istringstream lines(*got);
  std::string name, base, opened, text;
  std::getline(lines, name);
  std::getline(lines, base);
  std::getline(lines, opened);
  std::getline(lines, text);
  EXPECT_EQ(text, c.wantText);
  EXPECT_EQ(name, c.wantLAN ? "LAN" : "Internet");
  EXPECT_EQ(base, c.wantLAN ? s.lanBase : s.wanBase);
  // Detection may connect for the certificate and again for the probe, so the exact number is left
  // open and only zero or more than zero is checked.
  if (c.wantsConnection) {
    EXPECT_GT(std::stol(opened), 0) << "the certificate check never connected";
  } else {
    EXPECT_EQ(opened, "0") << "a TCP connection was opened";
  }
  // The server's log is added only when a check has already failed, to show its side of the
  // handshake.
  if (tls && HasFailure()) ADD_FAILURE() << "TLS server output: " << tls->output();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DetectNetns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Becomes part of the test's name, so the names in kCases must be
                           // unique and made of letters and digits only.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace torvak
