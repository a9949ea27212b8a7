/*
 * Decides which server profile a measurement uses and attaches the text that explains the choice.
 * A forced mode skips all checks. Otherwise the checks run from cheapest to dearest: the local
 * address must lie in a home subnet, the server must prove its name by certificate, and an HTTP
 * probe must succeed. The first failure ends the sequence with its own reason.
 */
#include "engine/detect/detect.h"

#include <chrono>

#include "core/scope_exit.h"
#include "core/texts.h"
#include "engine/detect/home_nets.h"
#include "engine/detect/tls_check.h"
#include "engine/random.h"
#include "engine/request.h"
#include "http/http.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

constexpr Duration kLocalIPLimit = 2s;
constexpr Duration kCertCheckLimit = 1500ms;
constexpr Duration kConnectLimit = 1s;
constexpr Duration kProbeLimit = 700ms;

}  // namespace

Profile DetectProfile(const Context& ctx, const std::string& mode, const Settings& s) {
  if (mode == "lan") {
    Profile p = LANProfile(s);
    p.Detect = texts::kManualLan;
    return p;
  }
  if (mode == "wan") {
    Profile p = WANProfile(s);
    p.Detect = texts::kManualWan;
    return p;
  }
  auto [ok, text] = VerifyLAN(ctx, s);
  Profile p = ok ? LANProfile(s) : WANProfile(s);
  p.Detect = std::move(text);
  return p;
}

std::pair<bool, std::string> VerifyLAN(const Context& ctx, const Settings& s) {
  auto lan = http::parseUrl(s.lanBase);
  if (!lan) return {false, texts::kOutsideHome};
  // Away from home nothing goes out: the address check needs no packet.
  if (!inHomeNets(localIPFor(s.lanBase))) return {false, texts::kOutsideHome};

  {
    auto [checkCtx, cancel] = Context::withTimeout(ctx, kCertCheckLimit);
    ScopeExit release{cancel};
    // Connects to the host from lanBase but demands a certificate for ownHost, so a stranger's
    // device at the same private address is turned down.
    Error err = checkServerCertificate(checkCtx, lan->host, s.lanTLSPort, s.ownHost, kConnectLimit);
    // The refusal is tested first because the general error test below would also catch it and
    // report the server as unreachable.
    if (err.is(ErrorKind::TlsVerify)) return {false, texts::kLanNoIdentity};
    if (err) return {false, texts::kLanUnreachable};
  }

  if (!lanReachable(ctx, s)) return {false, texts::kLanNoAnswer};
  return {true, texts::lanVerified(s.ownHost)};
}

bool lanReachable(const Context& ctx, const Settings& s) {
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kProbeLimit);
  ScopeExit release{cancel};
  auto [req, err] = newRequest(probeCtx, "GET", s.lanBase + "/backend/empty.php?r=" + nocache());
  if (err) return false;
  auto transport = newTransport();
  http::Client client(*transport, Duration{0});
  auto [resp, sendErr] = client.drain(req);
  // A body cut short (by the limit, say) is no answer either.
  return !sendErr && !resp.bodyErr && resp.status == 200;
}

std::string localIPFor(const std::string& base) {
  auto u = http::parseUrl(base);
  if (!u) return "";
  return localAddressToward(u->host, u->scheme == "https" ? "443" : "80", kLocalIPLimit);
}

bool inHomeNets(const std::string& address) {
  auto ip = parseIPv4(address);
  // An empty text from localIPFor or an IPv6 address does not parse, and so counts as outside.
  if (!ip) return false;
  for (const auto& net : homeNets())
    if ((*ip & net.mask) == net.addr) return true;
  return false;
}

}  // namespace torvak
