// Tests against the public Ookla network: finding the candidates, timing them all at once, choosing
// the fastest and learning which URL scheme it speaks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/measure/progress.h"
#include "engine/records.h"
#include "engine/settings.h"

namespace torvak {

// Target key to sponsor search text.
const std::map<std::string, std::string>& ooklaSponsors();

// One entry of the server list. Host is used unchanged as the authority of every URL to the server.
struct OoklaServer {
  std::string ID;
  std::string Name;
  std::string Sponsor;
  std::string CC;
  std::string Host;
};

// The list endpoint's address for a sponsor text (empty: the nearest servers).
std::string ooklaListURL(const Settings& s, const std::string& sponsor);
// Decodes the list endpoint's answer: the first JSON value, an array of server objects.
Expected<std::vector<OoklaServer>> parseOoklaServers(const std::string& body);
// Keeps the usable entries for a sponsor text, in list order; an error when none is left.
Expected<std::vector<OoklaServer>> filterOoklaServers(const std::vector<OoklaServer>& all,
                                                      const std::string& sponsor);

// Fetches and filters the candidates for a sponsor text.
Expected<std::vector<OoklaServer>> ListOoklaServers(const Context& ctx, const std::string& sponsor,
                                                    const Settings& s);

// The server's latency in milliseconds (best of three after a warm-up, within 4 s), or -1.
double PingOokla(const Context& ctx, const OoklaServer& server);

struct OoklaChoice {
  OoklaServer server;
  int candidates = 0;
  double latencyMs = 0;
};
// Index of the fastest answering candidate (earliest on a tie), or -1 when none answered.
int fastestOokla(const std::vector<double>& latencies);
// Lists the candidates, times them all at once and chooses the fastest.
Expected<OoklaChoice> PickOoklaServer(const Context& ctx, const std::string& sponsor, const Settings& s);

// Switches the download and upload paths to the newer scheme where the server does not answer the
// older one. Probe failures are never errors.
void probeOokla(const Context& ctx, Profile* p);

// "Ookla – <sponsor> (<name>)", the target name the page and the history show.
std::string ooklaTargetName(const OoklaServer& server);

// Announces the measured server: its display name and host.
using OnTarget = std::function<void(const std::string& name, const std::string& host)>;

// The Ookla path: chooses a server for the sponsor (empty: any), announces it and measures it. adjust,
// when given, shortens the chosen server's profile as RunTest's does the detected one.
Error RunOokla(const Context& ctx, const std::string& sponsor, Result& result, const OnProgress& onProgress,
               const OnTarget& onTarget, const Settings& s, const ProfileAdjust& adjust = {});

}  // namespace torvak
