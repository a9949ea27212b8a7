/*
 * Decodes form and query text and checks a submitted result before it becomes a record. One pair
 * splitter serves both the form map and the single-parameter lookup; it splits on the raw text and
 * decodes afterwards, so an escaped '&' or '=' stays part of its name or value. The checked
 * submission then reads its figures strictly, while its texts are repaired to valid UTF-8 before
 * any cutting, because the cut relies on that.
 */
#include "form.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/utf8.h"

namespace torvak::server {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty pairs are skipped and a pair without '=' has an empty value: "a=1&&b" visits a with "1",
// then b with "". The name arrives decoded and the value raw, so a lookup decodes only the value
// it wants. The visitor returns false to stop early.
template <typename Visit>
void forEachPair(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (!visit(decodeComponent(name), value)) return;
  }
}

// A text as stored: U+FFFD for every byte that is not UTF-8 and for NUL, which PostgreSQL's text cannot
// hold.
std::string storedText(std::string_view text) {
  std::string out = repairedUtf8(text);
  // The search resumes at the replaced position, which now holds the first byte of U+FFFD. Each
  // replacement adds two bytes, so the result can be longer than the input.
  for (auto nul = out.find('\0'); nul != std::string::npos; nul = out.find('\0', nul)) {
    out.replace(nul, 1, "\xEF\xBF\xBD");
  }
  return out;
}

// Cut to at most `limit` bytes at a character boundary of valid UTF-8.
std::string clippedText(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped; while it continues a character, the cut moves back. With
  // a limit of 2048 and a three-byte character starting at 2047, the text ends at 2047 bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

std::string decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // The size test needs both digits to be present, so "%4" at the end of the text is copied as
      // it is.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view text) {
  std::map<std::string, std::string> fields;
  forEachPair(text, [&](std::string name, std::string_view value) {
    fields.try_emplace(std::move(name), decodeComponent(value));
    return true;
  });
  return fields;
}

std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  forEachPair(query, [&](const std::string& key, std::string_view value) {
    if (key != name) return true;
    found = decodeComponent(value);
    return false;
  });
  return found;
}

std::optional<std::uint64_t> queryCount(std::string_view query, std::string_view name) {
  const auto text = queryParam(query, name);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  // The end is checked before the overflow, so twenty nines read as the largest value but twenty
  // nines followed by "x" are refused. An empty value or a sign is an invalid argument.
  if (error == std::errc::invalid_argument || stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

std::optional<double> parseFigure(std::string_view text) {
  // from_chars takes "inf", "nan" and a leading minus; starting with a digit or a dot keeps them out.
  if (text.empty() || text.size() > 64) return std::nullopt;
  if ((text.front() < '0' || text.front() > '9') && text.front() != '.') return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // A number with trailing text, such as "12ms", stops before the end and is refused, as is
  // "1e400", which does not fit a double.
  if (error != std::errc() || stop != end || !std::isfinite(value) || value < 0 || value > kFigureLimit) {
    return std::nullopt;
  }
  return value;
}

Expected<TelemetryRecord> checkSubmission(const std::map<std::string, std::string>& form) {
  TelemetryRecord record;
  const struct {
    const char* name;
    double* value;
  } figures[] = {{"dl", &record.dl}, {"ul", &record.ul}, {"ping", &record.ping}, {"jitter", &record.jitter}};
  for (const auto& figure : figures) {
    const auto it = form.find(figure.name);
    // A missing figure and a malformed one end in the same refusal, and the first bad one in table
    // order is reported.
    const auto value = it == form.end() ? std::nullopt : parseFigure(it->second);
    if (!value) {
      return {{}, Error::make(std::string(figure.name) + " must be a finite number, not negative")};
    }
    *figure.value = *value;
  }
  // "log" is measured although it is not kept, so an oversized one still refuses the submission.
  for (const char* name : {"log", "ispinfo", "extra"}) {
    const auto it = form.find(name);
    if (it != form.end() && it->second.size() > kTextFieldLimit) {
      return {{}, Error::make(std::string(name) + " is too long")};
    }
  }
  if (const auto it = form.find("extra"); it != form.end()) {
    // The limit applies to the text as sent; the repair below may make the stored text longer, and
    // storedSize counts that longer form.
    if (it->second.size() > kExtraLimit) return {{}, Error::make("extra is too long")};
    record.extra = storedText(it->second);
  }
  if (const auto it = form.find("ispinfo"); it != form.end()) {
    record.ispinfo = clippedText(storedText(it->second), kIspinfoStoredLimit);
  }
  return {std::move(record), {}};
}

std::uint64_t storedSize(const TelemetryRecord& record) {
  return kRowOverhead + record.ispinfo.size() + record.extra.size();
}

}  // namespace torvak::server
