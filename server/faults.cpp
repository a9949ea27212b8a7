#include "faults.h"

#include <strings.h>

namespace torvak::server {
namespace {

bool readCount(const nlohmann::json& value, std::uint64_t& out) {
  if (!value.is_number_integer()) return false;
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  const auto signedValue = value.get<std::int64_t>();
  if (signedValue < 0) return false;
  out = static_cast<std::uint64_t>(signedValue);
  return true;
}

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool parseRule(const nlohmann::json& item, FaultRule& rule, std::string& error) {
  if (!item.is_object()) {
    error = "a rule must be an object";
    return false;
  }
  for (const auto& [key, value] : item.items()) {
    std::uint64_t count = 0;
    const auto needCount = [&]() {
      if (readCount(value, count)) return true;
      error = "\"" + key + "\" must be a non-negative integer";
      return false;
    };
    const auto needText = [&]() {
      if (value.is_string()) return true;
      error = "\"" + key + "\" must be a string";
      return false;
    };
    if (key == "path") {
      if (!needText()) return false;
      rule.path = value.get<std::string>();
    } else if (key == "method") {
      if (!needText()) return false;
      rule.method = value.get<std::string>();
    } else if (key == "status") {
      if (!needCount()) return false;
      if (count < 100 || count > 999) {
        error = "\"status\" must be between 100 and 999";
        return false;
      }
      rule.status = static_cast<int>(count);
    } else if (key == "body") {
      if (!needText()) return false;
      rule.body = value.get<std::string>();
    } else if (key == "bodyHex") {
      // Raw bytes that a JSON string cannot carry (invalid UTF-8, say).
      if (!needText()) return false;
      auto bytes = fromHex(value.get<std::string>());
      if (!bytes) {
        error = "\"bodyHex\" must be pairs of hexadecimal digits";
        return false;
      }
      rule.body = std::move(*bytes);
    } else if (key == "bodyBytes") {
      if (!needCount()) return false;
      rule.bodyBytes = count;
    } else if (key == "delayMs") {
      if (!needCount()) return false;
      rule.delayMs = count;
    } else if (key == "resetAfter") {
      if (!needCount()) return false;
      rule.resetAfter = count;
    } else if (key == "truncateAfter") {
      if (!needCount()) return false;
      rule.truncateAfter = count;
    } else if (key == "closeBeforeHead") {
      if (!value.is_boolean()) {
        error = "\"closeBeforeHead\" must be true or false";
        return false;
      }
      rule.closeBeforeHead = value.get<bool>();
    } else if (key == "skip") {
      if (!needCount()) return false;
      rule.skip = count;
    } else if (key == "times") {
      if (!needCount()) return false;
      rule.times = count;
    } else {
      error = "unknown member \"" + key + "\"";
      return false;
    }
  }
  if (rule.path.empty()) {
    error = "a rule needs a \"path\"";
    return false;
  }
  return true;
}

}  // namespace

std::vector<FaultRule> parseFaultRules(const nlohmann::json& rules, std::string& error) {
  error.clear();
  if (!rules.is_array()) {
    error = "expected a JSON array of rules";
    return {};
  }
  std::vector<FaultRule> parsed;
  for (const auto& item : rules) {
    FaultRule rule;
    if (!parseRule(item, rule, error)) return {};
    parsed.push_back(std::move(rule));
  }
  return parsed;
}

void FaultTable::replace(std::vector<FaultRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

std::optional<FaultRule> FaultTable::claim(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    if (rule.path != path) continue;
    if (!rule.method.empty() && (rule.method.size() != method.size() ||
                                 strncasecmp(rule.method.c_str(), method.data(), method.size()) != 0)) {
      continue;
    }
    if (rule.times && *rule.times == 0) continue;
    if (rule.skip > 0) {
      --rule.skip;
      return std::nullopt;
    }
    if (rule.times) --*rule.times;
    return rule;
  }
  return std::nullopt;
}

}  // namespace torvak::server
