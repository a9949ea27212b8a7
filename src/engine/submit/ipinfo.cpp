#include "engine/submit/ipinfo.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/json_input.h"
#include "core/text.h"
#include "engine/detect/detect.h"
#include "engine/link/link.h"
#include "engine/random.h"
#include "engine/request.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

constexpr size_t kAnswerLimit = 65536;

struct AddressRecord {
  std::string ip;
  std::string city;
  std::string region;
  std::string country;
  std::string loc;
  std::string org;
};

struct OwnAnswer {
  std::string processedString;
  AddressRecord isp;
};

// Stores a string member into out. Null is taken as "not given" rather than as a wrong kind, so a
// server that writes null for an unknown place does not lose the whole answer.
bool takeText(const Json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  return v.is_null();
}

// Member names match case-insensitively; with several matches the last in the document wins (Json
// keeps document order). False when some member has the wrong kind; the others are still filled.
bool fillAddress(const Json& obj, AddressRecord& rec) {
  const std::pair<std::string_view, std::string*> fields[] = {
      {"ip", &rec.ip},           {"city", &rec.city}, {"region", &rec.region},
      {"country", &rec.country}, {"loc", &rec.loc},   {"org", &rec.org},
  };
  bool ok = true;
  for (const auto& [key, value] : obj.items())
    for (const auto& [name, out] : fields)
      if (equalFold(key, name) && !takeText(value, *out)) ok = false;
  return ok;
}

// Anything unreadable (malformed, too deeply nested) is discarded.
Json parseLenient(const std::string& body) {
  auto [j, err] = parseJsonInput<Json>(body);
  return err ? Json(Json::value_t::discarded) : std::move(j);
}

// The own server's answer counts only when every value it gives has the right kind.
std::optional<OwnAnswer> parseOwnAnswer(const std::string& body) {
  Json j = parseLenient(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  OwnAnswer a;
  bool ok = true;
  for (const auto& [key, value] : j.items()) {
    if (equalFold(key, "processedString")) {
      ok = takeText(value, a.processedString) && ok;
    } else if (equalFold(key, "rawIspInfo")) {
      if (value.is_object())
        ok = fillAddress(value, a.isp) && ok;
      else if (!value.is_null())
        ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return a;
}

// The public service's answer is used as far as it goes: one odd value does not spoil the rest.
AddressRecord parsePublicAnswer(const std::string& body) {
  AddressRecord rec;
  Json j = parseLenient(body);
  if (!j.is_discarded() && j.is_object()) fillAddress(j, rec);
  return rec;
}

void takeAddress(IPInfo& info, const AddressRecord& rec) {
  info.PublicIP = rec.ip;
  info.ISP = rec.org;
  info.City = rec.city;
  info.Region = rec.region;
  info.Country = rec.country;
  info.Loc = rec.loc;
}

// The body whatever the status; nullopt when no answer arrived at all.
std::optional<std::string> fetchAnswer(const http::Client& client, const Expected<http::Request>& built) {
  if (built.err) return std::nullopt;
  std::string body;
  auto [resp, err] = client.fetch(built.value, body, kAnswerLimit);
  if (err) return std::nullopt;
  return body;
}

}  // namespace

IPInfo FetchIPInfo(const Context& ctx, const Profile& profile, const Settings& s) {
  IPInfo info;
  info.Mode = profile.Name;
  info.Server = profile.Base;
  info.LocalIP = localIPFor(profile.Base);
  info.Detect = profile.Detect;

  auto transport = newTransport();
  http::Client client(*transport, 6s);

  std::optional<std::string> ownBody;
  std::optional<std::string> publicBody;
  {
    std::jthread own([&] {
      ownBody = fetchAnswer(
          client,
          newRequest(ctx, "GET", profile.Base + "/backend/getIP.php?isp=true&distance=km&r=" + nocache()));
    });
    std::jthread pub([&] {
      auto built = newRequest(ctx, "GET", s.ipInfoBase + "/json");
      built.value.setHeader("Accept", "application/json");
      publicBody = fetchAnswer(client, built);
    });
  }

  if (ownBody) {
    info.rawGetIP = *ownBody;
    if (auto own = parseOwnAnswer(*ownBody)) {
      info.ProcessedString = own->processedString;
      if (!own->isp.ip.empty()) takeAddress(info, own->isp);
    }
  }
  if (info.PublicIP.empty() && publicBody) {
    // All six from one source: a provider from one service beside a city from the other would mislead.
    AddressRecord pub = parsePublicAnswer(*publicBody);
    if (!pub.ip.empty()) takeAddress(info, pub);
  }

  if (info.ProcessedString.empty()) info.ProcessedString = info.LocalIP;
  info.Link = DetectLink(info.LocalIP);
  return info;
}

}  // namespace torvak
