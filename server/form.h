// The result form and query strings: decoding, the figures and the checked submission.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store.h"

namespace torvak::server {

// Decodes one application/x-www-form-urlencoded component: '+' is a space, %XX a byte.
// A malformed escape stays as written.
std::string decodeComponent(std::string_view text);

// name=value pairs joined by '&'; the first occurrence of a name wins.
std::map<std::string, std::string> parseForm(std::string_view text);

// The decoded value of a query parameter, if present.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

// A query parameter that counts something: decimal digits only, else nothing. Every count is capped by
// its caller, so one too large for 64 bits reads as the largest value rather than as malformed.
std::optional<std::uint64_t> queryCount(std::string_view query, std::string_view name);

// A decoded text field of the result form (log, ispinfo, extra) holds at most this many bytes. What the
// application sends is far smaller: an empty log, the address service's answer and a short JSON object.
inline constexpr std::size_t kTextFieldLimit = 64u << 10;
// The largest figure taken: a speed in Mbit/s or a time in ms beyond it is no measurement.
inline constexpr double kFigureLimit = 1e7;

// A figure of the result form: plain decimal (an exponent allowed), finite, not negative, at most
// kFigureLimit. No sign, spaces or hexadecimal.
std::optional<double> parseFigure(std::string_view text);

// The checked result form, or the reason it is refused: the four figures must be present and valid,
// the text fields within their limit, valid UTF-8 and free of NUL.
Expected<TelemetryRecord> checkSubmission(const std::map<std::string, std::string>& form);

}  // namespace torvak::server
