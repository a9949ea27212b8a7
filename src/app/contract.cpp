/*
 * Looks up event and phase names by enumeration value and builds a JSON object for each record,
 * key by key. Nested records go through their own overloads, as the link inside IPInfo and the
 * loaded latencies inside Result do. Keys assigned unconditionally are there even when their value
 * is empty, so the page need only allow for the absence of those behind putIf or an if. An updater
 * notice passes through pageNotice first, which keeps the updater's type out of the JSON writers.
 */
#include "app/contract.h"

#include <iterator>

namespace torvak {

// In the order of the enumerations.
constexpr const char* kEventNames[] = {"progress",    "info",         "target",
                                       "done",        "failed",       "aborted",
                                       "update-done", "update-ready", "update-available"};
constexpr const char* kPhaseNames[] = {"detect",        "select", "ping",     "download",
                                       "download-done", "upload", "telemetry"};
// UpdateAvailable has the value 8, so the table must hold 9 names. Only the count is checked: the
// order must be kept by hand, and a value added after UpdateAvailable needs this line changed as
// well.
static_assert(std::size(kEventNames) == static_cast<size_t>(Event::UpdateAvailable) + 1);
static_assert(std::size(kPhaseNames) == static_cast<size_t>(TestPhase::Telemetry) + 1);

const char* eventName(Event e) {
  // The index is not checked, so the argument must be one of the declared values.
  return kEventNames[static_cast<size_t>(e)];
}

const char* phaseName(TestPhase p) {
  return kPhaseNames[static_cast<size_t>(p)];
}

UpdateInfo pageNotice(const updater::Info& notice) {
  // Filled by position: URL and Error are both strings, so swapping them would still compile.
  return UpdateInfo{notice.Version, notice.Notes, notice.URL, notice.Error};
}

Json toJson(const Progress& p) {
  Json j = Json::object();
  j["phase"] = phaseName(p.Phase);
  j["mbps"] = p.Mbps;
  j["pingMs"] = p.PingMs;
  j["jitterMs"] = p.JitterMs;
  j["fraction"] = p.Fraction;
  return j;
}

Json toJson(const LinkInfo& l) {
  Json j = Json::object();
  j["type"] = l.Type;
  putIf(j, "name", l.Name);
  j["summary"] = l.Summary;
  putIf(j, "rxMbps", l.RxMbps);
  putIf(j, "txMbps", l.TxMbps);
  putIf(j, "standard", l.Standard);
  putIf(j, "band", l.Band);
  putIf(j, "channel", l.Channel);
  putIf(j, "signal", l.Signal);
  putIf(j, "signalUnit", l.SignalUnit);
  putIf(j, "note", l.Note);
  return j;
}

Json toJson(const IPInfo& i) {
  Json j = Json::object();
  j["mode"] = i.Mode;
  j["server"] = i.Server;
  j["localIp"] = i.LocalIP;
  j["processedString"] = i.ProcessedString;
  j["publicIp"] = i.PublicIP;
  j["isp"] = i.ISP;
  j["city"] = i.City;
  j["region"] = i.Region;
  j["country"] = i.Country;
  j["loc"] = i.Loc;
  j["detect"] = i.Detect;
  // An unset link leaves the key out; it is not written as null.
  if (i.Link) j["link"] = toJson(*i.Link);
  return j;
}

Json toJson(const Result& r) {
  Json j = Json::object();
  j["mode"] = r.Mode;
  j["server"] = r.Server;
  j["pingMs"] = r.PingMs;
  j["jitterMs"] = r.JitterMs;
  j["dlMbps"] = r.DLMbps;
  j["ulMbps"] = r.ULMbps;
  j["testId"] = r.TestID;
  j["shareUrl"] = r.ShareURL;
  j["imageUrl"] = r.ImageURL;
  j["telemetry"] = r.Telemetry;
  j["finishedAt"] = r.FinishedAt;
  j["target"] = r.Target;
  j["targetHost"] = r.TargetHost;
  putIf(j, "linkWarning", r.LinkWarning);
  // Without samples the group is left out, so the page does not take its zeros for measured
  // latencies.
  if (r.LoadedDL.Samples > 0) j["loadedDl"] = toJson(r.LoadedDL);
  if (r.LoadedUL.Samples > 0) j["loadedUl"] = toJson(r.LoadedUL);
  putIf(j, "bloatGrade", r.BloatGrade);
  return j;
}

Json toJson(const LoadedLatency& l) {
  Json j = Json::object();
  j["medianMs"] = l.MedianMs;
  j["p90Ms"] = l.P90Ms;
  j["increaseMs"] = l.IncreaseMs;
  j["rpm"] = l.RPM;
  j["samples"] = l.Samples;
  return j;
}

Json toJson(const TargetInfo& t) {
  Json j = Json::object();
  j["target"] = t.Target;
  j["name"] = t.Name;
  j["host"] = t.Host;
  return j;
}

Json toJson(const UpdateInfo& u) {
  Json j = Json::object();
  j["version"] = u.Version;
  if (!u.Notes.empty()) j["notes"] = u.Notes;
  putIf(j, "url", u.URL);
  putIf(j, "error", u.Error);
  return j;
}

}  // namespace torvak
