// What one test reports, in order, on the test's task. The app turns these into page events.
#pragma once

#include <string>

#include "engine/records.h"

namespace torvak {

class TestEvents {
 public:
  virtual ~TestEvents() = default;
  virtual void onProgress(const Progress& p) = 0;
  // Once, after detection and connection information.
  virtual void onInfo(const IPInfo& info) = 0;
  // Once, before measuring; not sent when an Ookla run fails before a server is chosen.
  virtual void onTarget(const TargetInfo& target) = 0;
  // Exactly one of the three ends every test.
  virtual void onDone(const Result& result) = 0;
  // detail: the technical text behind the message (the library's wording), empty when it adds nothing.
  virtual void onFailed(const std::string& message, const std::string& detail) = 0;
  virtual void onAborted() = 0;
};

}  // namespace torvak
