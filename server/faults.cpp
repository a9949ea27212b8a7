/*
 * Turns a JSON array into fault rules and hands them out to requests. Parsing is all or nothing:
 * the first bad member of a rule ends the whole parse with a reason. The parsed list replaces the
 * active one in a single step, and a request then claims at most one rule from it. The counts of
 * skips and remaining uses live inside the stored rules, so the table's mutex guards the counting
 * as well as the list.
 */
#include "faults.h"

#include <strings.h>

namespace torvak::server {
namespace {

// Takes integers only, so 2.0 is refused. The unsigned case comes first because a value above the
// int64 maximum would not survive being read as signed.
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

// Two digits make one byte, high half first: "4a" gives 4 << 4 | 10, which is 74. An odd length or
// a character that is no hex digit refuses the whole text; an empty text is valid and gives no
// bytes.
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

Expected<FaultRule> parseRule(const nlohmann::json& item) {
  FaultRule rule;
  if (!item.is_object()) {
    return {{}, Error::make("a rule must be an object")};
  }
  for (const auto& entry : item.items()) {
    // References of their own: Clang before 16 cannot capture a structured binding in a lambda.
    const std::string& key = entry.key();
    const nlohmann::json& value = entry.value();
    // Written by needCount, so it holds the member's value only after needCount has returned no
    // error.
    std::uint64_t count = 0;
    const auto needCount = [&]() {
      return readCount(value, count) ? Error{}
                                     : Error::make("\"" + key + "\" must be a non-negative integer");
    };
    const auto needText = [&]() {
      return value.is_string() ? Error{} : Error::make("\"" + key + "\" must be a string");
    };
    if (key == "path") {
      if (auto err = needText()) return {{}, err};
      rule.path = value.get<std::string>();
    } else if (key == "method") {
      if (auto err = needText()) return {{}, err};
      rule.method = value.get<std::string>();
    } else if (key == "status") {
      if (auto err = needCount()) return {{}, err};
      // Checked on the 64-bit count, so that the narrowing to int below cannot change the value.
      if (count < 100 || count > 999) {
        return {{}, Error::make("\"status\" must be between 100 and 999")};
      }
      rule.status = static_cast<int>(count);
    } else if (key == "body") {
      if (auto err = needText()) return {{}, err};
      rule.body = value.get<std::string>();
    } else if (key == "bodyHex") {
      // Raw bytes that a JSON string cannot carry (invalid UTF-8, say).
      if (auto err = needText()) return {{}, err};
      auto bytes = fromHex(value.get<std::string>());
      if (!bytes) {
        return {{}, Error::make("\"bodyHex\" must be pairs of hexadecimal digits")};
      }
      // Members are visited in key order, so if a rule has both "body" and "bodyHex", these bytes
      // replace the text.
      rule.body = std::move(*bytes);
    } else if (key == "bodyBytes") {
      if (auto err = needCount()) return {{}, err};
      rule.bodyBytes = count;
    } else if (key == "delayMs") {
      if (auto err = needCount()) return {{}, err};
      rule.delayMs = count;
    } else if (key == "resetAfter") {
      if (auto err = needCount()) return {{}, err};
      rule.resetAfter = count;
    } else if (key == "truncateAfter") {
      if (auto err = needCount()) return {{}, err};
      rule.truncateAfter = count;
    } else if (key == "closeBeforeHead") {
      if (!value.is_boolean()) {
        return {{}, Error::make("\"closeBeforeHead\" must be true or false")};
      }
      rule.closeBeforeHead = value.get<bool>();
    } else if (key == "skip") {
      if (auto err = needCount()) return {{}, err};
      rule.skip = count;
    } else if (key == "times") {
      if (auto err = needCount()) return {{}, err};
      rule.times = count;
    } else {
      return {{}, Error::make("unknown member \"" + key + "\"")};
    }
  }
  if (rule.path.empty()) {
    return {{}, Error::make("a rule needs a \"path\"")};
  }
  return {std::move(rule), {}};
}

}  // namespace

Expected<std::vector<FaultRule>> parseFaultRules(const nlohmann::json& rules) {
  if (!rules.is_array()) return {{}, Error::make("expected a JSON array of rules")};
  std::vector<FaultRule> parsed;
  for (const auto& item : rules) {
    auto [rule, err] = parseRule(item);
    if (err) return {{}, err};
    parsed.push_back(std::move(rule));
  }
  return {std::move(parsed), {}};
}

// The counts come with the new rules, so setting the same rules again starts their skips and uses
// afresh.
void FaultTable::replace(std::vector<FaultRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

// With skip 1 and times 2, the first matching request passes untouched, the next two get the rule,
// and the fourth falls through to later rules in the list.
std::optional<FaultRule> FaultTable::claim(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    if (rule.path != path) continue;
    // The sizes are compared first because strncasecmp looks at method.size() characters only and
    // would accept a longer rule method that merely starts the same.
    if (!rule.method.empty() && (rule.method.size() != method.size() ||
                                 strncasecmp(rule.method.c_str(), method.data(), method.size()) != 0)) {
      continue;
    }
    if (rule.times && *rule.times == 0) continue;
    // A skipped request ends the search here, so a later rule for the same path does not see it.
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
