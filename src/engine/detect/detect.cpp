#include "engine/detect/detect.h"

#include <chrono>

#include "engine/detect/home_nets.h"
#include "engine/detect/tls_check.h"
#include "engine/random.h"
#include "engine/request.h"
#include "http/http.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

constexpr const char* kManualLAN = "LAN zvolen ručně";
constexpr const char* kManualWAN = "Internet zvolen ručně";
constexpr const char* kOutside = "Mimo domácí síť (nebo přes VPN) → měří se přes internet";
constexpr const char* kNoIdentity = "Server v LAN neprokázal identitu (certifikát) → přes internet";
constexpr const char* kUnreachable = "Server v LAN nedostupný → měří se přes internet";
constexpr const char* kNoAnswer = "Server v LAN neodpovídá → měří se přes internet";

constexpr Duration kLocalIPLimit = 2s;
constexpr Duration kCertCheckLimit = 1500ms;
constexpr Duration kConnectLimit = 1s;
constexpr Duration kProbeLimit = 700ms;

}  // namespace

Profile DetectProfile(const Context& ctx, const std::string& mode, const Settings& s) {
  if (mode == "lan") {
    Profile p = LANProfile(s);
    p.Detect = kManualLAN;
    return p;
  }
  if (mode == "wan") {
    Profile p = WANProfile(s);
    p.Detect = kManualWAN;
    return p;
  }
  auto [ok, text] = VerifyLAN(ctx, s);
  Profile p = ok ? LANProfile(s) : WANProfile(s);
  p.Detect = std::move(text);
  return p;
}

std::pair<bool, std::string> VerifyLAN(const Context& ctx, const Settings& s) {
  http::UrlParts lan;
  if (!http::parseUrl(s.lanBase, lan)) return {false, kOutside};
  // Away from home nothing goes out: the address check needs no packet.
  if (!inHomeNets(localIPFor(s.lanBase))) return {false, kOutside};

  {
    auto [checkCtx, cancel] = Context::withTimeout(ctx, kCertCheckLimit);
    CancelOnExit release{cancel};
    Error err = checkServerCertificate(checkCtx, lan.host, s.lanTLSPort, s.ownHost, kConnectLimit);
    if (err.is(ErrorKind::TlsVerify)) return {false, kNoIdentity};
    if (err) return {false, kUnreachable};
  }

  if (!lanReachable(ctx, s)) return {false, kNoAnswer};
  return {true, "Domácí síť ověřena (certifikát " + s.ownHost + ")"};
}

bool lanReachable(const Context& ctx, const Settings& s) {
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kProbeLimit);
  CancelOnExit release{cancel};
  auto [req, err] = newRequest(probeCtx, "GET", s.lanBase + "/backend/empty.php?r=" + nocache());
  if (err) return false;
  auto transport = newTransport();
  http::Client client(*transport, Duration{0});
  auto [resp, sendErr] = client.drain(req);
  // A body cut short (by the limit, say) is no answer either.
  return !sendErr && !resp.bodyErr && resp.status == 200;
}

std::string localIPFor(const std::string& base) {
  http::UrlParts u;
  if (!http::parseUrl(base, u)) return "";
  return localAddressToward(u.host, u.scheme == "https" ? "443" : "80", kLocalIPLimit);
}

bool inHomeNets(const std::string& address) {
  uint32_t ip = 0;
  if (!parseIPv4(address, ip)) return false;
  for (const auto& net : homeNets())
    if ((ip & net.mask) == net.addr) return true;
  return false;
}

}  // namespace torvak
