// The contract between the back end and the page, in one place: the event names, the phase names, the
// page's update notice and the JSON writers of every record. Keys are written in the documented order;
// keys marked "omitted when empty" are left out for "", 0 or null.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/events.h"
#include "engine/records.h"
#include "updater/updater.h"

namespace torvak {

enum class Event { Progress, Info, Target, Done, Failed, Aborted, UpdateDone, UpdateReady, UpdateAvailable };

// "progress", "info", …, "update-available".
const char* eventName(Event e);
// "detect", "select", "ping", "download", "download-done", "upload", "telemetry".
const char* phaseName(TestPhase p);

// The payload of the update events.
struct UpdateInfo {
  std::string Version;
  std::vector<std::string> Notes;
  std::string URL;
  std::string Error;
};
UpdateInfo pageNotice(const updater::Info& notice);

Json toJson(const Progress& p);
Json toJson(const LinkInfo& l);
Json toJson(const IPInfo& i);
Json toJson(const Result& r);
Json toJson(const LoadedLatency& l);
Json toJson(const TargetInfo& t);
Json toJson(const UpdateInfo& u);

// Sends one page event; payload absent for events without data.
using EmitFn = std::function<void(Event e, const std::optional<Json>& payload)>;

// A test's events as page events, in the order they come.
class PageEvents final : public TestEvents {
 public:
  // detail, when given, takes a failure's technical text just before its "failed" event.
  explicit PageEvents(EmitFn emit, std::function<void(const std::string&)> detail = {})
      : emit_(std::move(emit)), detail_(std::move(detail)) {}
  void onProgress(const Progress& p) override { emit_(Event::Progress, toJson(p)); }
  void onInfo(const IPInfo& info) override { emit_(Event::Info, toJson(info)); }
  void onTarget(const TargetInfo& target) override { emit_(Event::Target, toJson(target)); }
  void onDone(const Result& result) override { emit_(Event::Done, toJson(result)); }
  void onFailed(const std::string& message, const std::string& detail) override {
    if (detail_ && !detail.empty()) detail_(detail);
    emit_(Event::Failed, Json(message));
  }
  void onAborted() override { emit_(Event::Aborted, std::nullopt); }

 private:
  EmitFn emit_;
  std::function<void(const std::string&)> detail_;
};

}  // namespace torvak
