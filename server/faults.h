// Fault injection for the tests: rules that delay, replace, cut or drop chosen answers.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace torvak::server {

// One deliberate misbehaviour, set by tests through the control API.
struct FaultRule {
  std::string path;
  std::string method;  // empty: any method
  std::optional<int> status;
  std::optional<std::string> body;
  std::optional<std::uint64_t> bodyBytes;
  std::uint64_t delayMs = 0;
  std::optional<std::uint64_t> resetAfter;
  std::optional<std::uint64_t> truncateAfter;
  bool closeBeforeHead = false;
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> times;  // empty: unlimited

  // The rule decides the answer itself, so the endpoint does not run.
  bool replacesAnswer() const { return status || body || bodyBytes || closeBeforeHead; }
};

// Parses the control API's array of rules. Unknown members and wrong types are refused with a reason,
// so a typo in a test fails loudly instead of silently doing nothing.
Expected<std::vector<FaultRule>> parseFaultRules(const nlohmann::json& rules);

// The active rules. Shared by all connections.
class FaultTable {
 public:
  void replace(std::vector<FaultRule> rules);

  // The first rule matching this request that still has uses claims it: while its skip count lasts
  // the request passes untouched (nullopt), afterwards the rule applies and one use is spent.
  std::optional<FaultRule> claim(std::string_view method, std::string_view path);

 private:
  std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

}  // namespace torvak::server
