/*
 * Chooses an Ookla server and measures against it. RunOokla fetches the server list, times all
 * candidates in parallel, takes the one with the lowest latency, checks which download and upload
 * paths it answers, and hands the resulting profile to measureProfile. A latency of -1 stands for
 * no usable sample on the way from PingOokla to fastestOokla. Failing to list or pick a server
 * ends the run, while a failed path probe only switches the path.
 */
#include "engine/ookla/ookla.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/clock.h"
#include "core/json_input.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/texts.h"
#include "engine/measure/measure.h"
#include "engine/random.h"
#include "engine/request.h"
#include "http/http.h"

namespace torvak {
namespace {

using namespace std::chrono_literals;

constexpr Duration kListLimit = 10s;
// Shared by all four requests to one candidate, not granted to each.
constexpr Duration kPingBudget = 4s;
constexpr Duration kProbeLimit = 5s;
constexpr int kPingRequests = 4;
constexpr size_t kPingReadLimit = 1024;
constexpr size_t kProbeReadLimit = 4096;
constexpr size_t kNearestCount = 10;
// The list is asked for this many entries; a list that sends more is cut there.
constexpr size_t kListCount = 30;
// The list asks for 30 entries (a few KiB); a far larger answer is not a server list.
constexpr size_t kListBodyLimit = 8u << 20;

// The five keys are texts; null counts as empty, as does a missing key.
Error readField(const nlohmann::json& entry, const char* key, size_t index, std::string& out) {
  // Nothing is written for a missing or null key, so out keeps the caller's empty string.
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Error::make("entry " + std::to_string(index) + ": \"" + key + "\" is " + it->type_name() +
                       ", not a string");
  }
  out = it->get<std::string>();
  return {};
}

// Tries one small request and passes on 200 or 206 without a send error. The GET asks for the
// first 1024 bytes by Range, which a server may honour with 206 or ignore with 200; the POST sends
// 1024 '0' characters.
bool probePasses(const http::Client& client, const Context& ctx, const std::string& method,
                 const std::string& url) {
  http::BodyReader body;
  int64_t length = -1;
  if (method == "POST") {
    // The reader outlives this block, so its position is kept on the heap and not as a reference
    // to a local.
    auto sent = std::make_shared<size_t>(0);
    constexpr size_t kBodySize = 1024;
    body = [sent](char* buf, size_t cap) {
      // Gives 0 once all is sent: with a cap of 600 the calls return 600, 424 and 0.
      size_t n = std::min(cap, kBodySize - *sent);
      std::fill_n(buf, n, '0');
      *sent += n;
      return n;
    };
    length = kBodySize;
  }
  auto [req, err] = newRequest(ctx, method, url, std::move(body), length);
  if (err) return false;
  if (method == "GET") req.setHeader("Range", "bytes=0-1023");
  std::string ignored;
  auto [resp, sendErr] = client.fetch(req, ignored, kProbeReadLimit);
  return !sendErr && (resp.status == 200 || resp.status == 206);
}

}  // namespace

const std::map<std::string, std::string>& ooklaSponsors() {
  static const std::map<std::string, std::string> t = {
      {"ookla-o2", "O2 Czechia"}, {"ookla-tmobile", "T-Mobile Czechia"}, {"ookla-vodafone", "Vodafone CZ"}};
  return t;
}

std::string ooklaListURL(const Settings& s, const std::string& sponsor) {
  // The limit in the address matches kListCount and has to change with it.
  std::string url = s.ooklaListBase + "/api/js/servers?engine=js&https_functional=true&limit=30";
  if (!sponsor.empty()) url += "&search=" + http::queryEscape(sponsor);
  return url;
}

// One malformed entry or field fails the whole list, with its index in the message; other keys are
// ignored.
Expected<std::vector<OoklaServer>> parseOoklaServers(const std::string& body) {
  // Reads the first value only; whatever follows it is not looked at.
  auto [value, parseErr] = parseJsonInput(body, /*whole=*/false);
  if (parseErr) return {{}, parseErr};
  if (!value.is_array())
    return {{}, Error::make(std::string("the answer is ") + value.type_name() + ", not an array")};
  std::vector<OoklaServer> servers;
  servers.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const auto& entry = value[i];
    OoklaServer server;
    // A null entry becomes an empty server, which filterOoklaServers drops for its empty host.
    if (entry.is_null()) {
      servers.push_back(server);
      continue;
    }
    if (!entry.is_object()) {
      return {{}, Error::make("entry " + std::to_string(i) + " is " + entry.type_name() + ", not an object")};
    }
    for (auto [key, field] :
         {std::pair{"id", &server.ID}, std::pair{"name", &server.Name}, std::pair{"sponsor", &server.Sponsor},
          std::pair{"cc", &server.CC}, std::pair{"host", &server.Host}}) {
      if (Error err = readField(entry, key, i, *field)) return {{}, err};
    }
    servers.push_back(std::move(server));
  }
  return {std::move(servers), {}};
}

Expected<std::vector<OoklaServer>> filterOoklaServers(const std::vector<OoklaServer>& all,
                                                      const std::string& sponsor) {
  // Both sides are lowercased, so "Abc" is found inside "ABC Net".
  const std::string wanted = lowerAscii(sponsor);
  std::vector<OoklaServer> kept;
  for (const auto& server : all) {
    if (server.Host.empty()) continue;
    if (!sponsor.empty() &&
        (server.CC != "CZ" || lowerAscii(server.Sponsor).find(wanted) == std::string::npos)) {
      continue;
    }
    kept.push_back(server);
  }
  if (kept.empty()) return {{}, Error::make(texts::kOoklaNotFound)};
  // Cut after filtering, so dropped entries do not use up places: of 30 usable servers the first
  // 10 stay without a sponsor, and all 30 with one. The list's order decides which are cut.
  kept.resize(std::min(kept.size(), sponsor.empty() ? kNearestCount : kListCount));
  return {std::move(kept), {}};
}

Expected<std::vector<OoklaServer>> ListOoklaServers(const Context& ctx, const std::string& sponsor,
                                                    const Settings& s) {
  auto fail = [](const Error& cause) -> Expected<std::vector<OoklaServer>> {
    return {{}, Error::wrap(texts::kOoklaListFailed, cause)};
  };
  auto [req, err] = newRequest(ctx, "GET", ooklaListURL(s, sponsor));
  if (err) return fail(err);
  auto transport = newTransport();
  http::Client client(*transport, kListLimit);
  std::string body;
  auto [resp, sendErr] = client.fetch(req, body, kListBodyLimit);
  // Done ahead of the checks, so that the returns below need no clean-up of their own.
  transport->closeIdleConnections();
  if (sendErr) return fail(sendErr);
  // An error page is named by its status, not by what the JSON reader makes of its text.
  if (resp.status < 200 || resp.status > 299) return fail(Error::make("HTTP " + std::to_string(resp.status)));
  if (resp.bodyErr) return fail(resp.bodyErr);
  auto [servers, parseErr] = parseOoklaServers(body);
  if (parseErr) return fail(parseErr);
  return filterOoklaServers(servers, sponsor);
}

double PingOokla(const Context& ctx, const OoklaServer& server) {
  auto [pingCtx, cancel] = Context::withTimeout(ctx, kPingBudget);
  ScopeExit release{cancel};
  // Candidates never share connections: each is timed over its own.
  auto transport = newTransport();
  http::Client client(*transport, Duration{0});
  // Stays -1 until a request after the first succeeds. A break keeps the best so far, so a
  // candidate that runs out of budget in its third request can still have a figure from the
  // second.
  double best = -1;
  for (int i = 0; i < kPingRequests; ++i) {
    auto [req, err] =
        newRequest(pingCtx, "GET", "https://" + server.Host + "/speedtest/latency.txt?r=" + nocache());
    if (err) break;
    std::string ignored;
    const double start = hiResMs();
    auto [resp, sendErr] = client.fetch(req, ignored, kPingReadLimit);
    const double sample = hiResMs() - start;
    // A request fails when no status line came; a body that breaks off after it still timed the trip.
    if (sendErr) break;
    // The first request opens the connection and is never counted.
    if (i > 0 && resp.status < 400 && (best < 0 || sample < best)) best = sample;
  }
  transport->closeIdleConnections();
  return best;
}

// Gives the index of the smallest usable latency, or -1 if there is none; a tie goes to the
// earlier entry. {-1, 12, 9, 9} gives 2.
int fastestOokla(const std::vector<double>& latencies) {
  int best = -1;
  for (size_t i = 0; i < latencies.size(); ++i) {
    const double ms = latencies[i];
    // NaN compares false with everything, so once taken as best it could not be beaten.
    if (std::isnan(ms) || ms < 0) continue;
    if (best < 0 || ms < latencies[static_cast<size_t>(best)]) best = static_cast<int>(i);
  }
  return best;
}

Expected<OoklaChoice> PickOoklaServer(const Context& ctx, const std::string& sponsor, const Settings& s) {
  auto listed = ListOoklaServers(ctx, sponsor, s);
  if (listed.err) return {{}, listed.err};
  // A name of its own: Clang before 16 cannot capture a structured binding in a lambda.
  const std::vector<OoklaServer>& candidates = listed.value;
  // Sized in advance so that each task writes its own element without a lock; the inner scope
  // joins the tasks before the values are read.
  std::vector<double> latencies(candidates.size(), -1);
  {
    // Every candidate at once: the choice takes one candidate's budget, not the sum of them.
    std::vector<std::jthread> tasks;
    tasks.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      tasks.emplace_back([&, i] { latencies[i] = PingOokla(ctx, candidates[i]); });
    }
  }
  const int best = fastestOokla(latencies);
  if (best < 0) return {{}, Error::make(texts::kOoklaNoneAnswered)};
  const auto chosen = static_cast<size_t>(best);
  return {{candidates[chosen], static_cast<int>(candidates.size()), latencies[chosen]}, {}};
}

// Keeps a path that answers and otherwise falls back to a second form, which is not probed itself.
// p must not be null.
void probeOokla(const Context& ctx, Profile* p) {
  auto transport = newTransport();
  http::Client client(*transport, kProbeLimit);
  if (!probePasses(client, ctx, "GET", p->dlURL() + nocache())) p->DLPathFmt = "/download?size=%d000000&r=";
  if (!probePasses(client, ctx, "POST", p->ulURL() + nocache())) p->ULPath = "/upload?r=";
  transport->closeIdleConnections();
}

std::string ooklaTargetName(const OoklaServer& server) {
  return "Ookla – " + server.Sponsor + " (" + server.Name + ")";
}

Error RunOokla(const Context& ctx, const std::string& sponsor, Result& result, const OnProgress& onProgress,
               const OnTarget& onTarget, const Settings& s, const ProfileAdjust& adjust) {
  if (onProgress) onProgress(Progress{TestPhase::Select, 0, 0, 0, 0});
  auto [choice, err] = PickOoklaServer(ctx, sponsor, s);
  if (err) return err;
  const OoklaServer& server = choice.server;
  // Target and host are stored before measuring, so a run that fails later still names its server.
  result.Target = ooklaTargetName(server);
  result.TargetHost = server.Host;
  if (onTarget)
    onTarget(result.Target, texts::ooklaFastest(server.Host, choice.candidates, choice.latencyMs));

  Profile profile = OoklaProfile(server.Host);
  // Adjusted before the probe, so that the probe tests the addresses the measurement will use.
  if (adjust) profile = adjust(profile);
  probeOokla(ctx, &profile);
  return measureProfile(ctx, result, onProgress, profile);
}

}  // namespace torvak
