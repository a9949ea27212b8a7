/*
 * Derives the labels shown for a result from the client's JSON texts, and formats stored rows for
 * the control API. Bad input is not an error here: JSON that does not parse, a missing key or a
 * value of the wrong type turns into an empty text or NaN. Both JSON texts are read through one
 * lookup that tolerates this, so the labels need no error path.
 */
#include "history_rows.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <string_view>

#include "form.h"

namespace torvak::server {
namespace {

// Shown texts taken from the client's JSON are cut to this many bytes.
constexpr std::size_t kLabelLimit = 200;

// The text at key if it is a string; else empty.
std::string stringAt(const nlohmann::json& object, const char* key) {
  // JSON that failed to parse is a discarded value, which is no object either, so it ends here
  // too.
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Cuts at a character boundary.
std::string clipped(std::string text) {
  if (text.size() <= kLabelLimit) return text;
  std::size_t end = kLabelLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string figureText(double value) {
  if (std::isnan(value)) return "";
  char text[32];
  // Without a precision, to_chars writes the shortest text that reads back to the same double, at
  // most 24 characters, so the buffer suffices.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A round trip in ms as the application writes it; NaN for anything else.
double loadedFigure(const nlohmann::json& extra, const char* key) {
  constexpr double kLongest = 3.6e6;  // an hour
  // The figure must be a JSON string: "12.5" is read, but a bare 12.5 gives NaN. The hour is
  // stricter than parseFigure's own limit, so "5e6" passes there and is dropped here.
  const auto value = parseFigure(stringAt(extra, key));
  return value && *value <= kLongest ? *value : std::numeric_limits<double>::quiet_NaN();
}

std::string knownGrade(const std::string& text) {
  for (const std::string_view grade : {"A+", "A", "B", "C", "D", "F"}) {
    if (text == grade) return text;
  }
  return "";
}

}  // namespace

ResultLabels resultLabels(const std::string& ispinfo, const std::string& extra) {
  const auto extraJson = nlohmann::json::parse(extra, nullptr, false);
  std::string isp = stringAt(extraJson, "isp");
  const std::string target = stringAt(extraJson, "target");
  if (isp.empty()) {
    const auto info = nlohmann::json::parse(ispinfo, nullptr, false);
    // The contains check has to come first, since reading a missing key of a const object is
    // undefined.
    if (info.is_object() && info.contains("rawIspInfo")) isp = stringAt(info["rawIspInfo"], "org");
    if (isp.empty()) {
      // "<address> - <provider>": only the part after the address.
      const std::string processed = stringAt(info, "processedString");
      const auto dash = processed.find(" - ");
      // The first " - " is the split, so a provider name containing another one stays whole.
      // Without a separator the provider stays empty and the address is not shown in its place.
      if (dash != std::string::npos) isp = processed.substr(dash + 3);
    }
  }
  return {clipped(isp), clipped(target), loadedFigure(extraJson, "loadedDlMs"),
          loadedFigure(extraJson, "loadedUlMs"), knownGrade(stringAt(extraJson, "bloatGrade"))};
}

std::string isoTimestamp(std::int64_t createdMs) {
  const std::time_t seconds = static_cast<std::time_t>(createdMs / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = text;
  // strftime has no milliseconds, so the three digits are written by hand: 1714564800123 leaves
  // 123, and a remainder of 7 becomes "007".
  const auto millis = static_cast<int>(createdMs % 1000);
  out += '.';
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += 'Z';
  return out;
}

// An ordered object keeps the members in the order they are set here.
nlohmann::ordered_json dumpedRow(const HistoryRow& row) {
  nlohmann::ordered_json out;
  out["id"] = row.id;
  out["timestamp"] = isoTimestamp(row.createdMs);
  out["ip"] = row.ip;
  out["dl"] = figureText(row.dl);
  out["ul"] = figureText(row.ul);
  out["ping"] = figureText(row.ping);
  out["jitter"] = figureText(row.jitter);
  out["log"] = row.log;
  out["ispinfo"] = row.ispinfo;
  out["extra"] = row.extra;
  out["isp"] = row.isp;
  out["target"] = row.target;
  return out;
}

}  // namespace torvak::server
