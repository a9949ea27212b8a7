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

// A decoded text field of the result form (log, ispinfo, extra) holds at most this many bytes as sent:
// the application cuts the address service's answer that it forwards at 64 KiB.
inline constexpr std::size_t kTextFieldLimit = 64u << 10;
// What is stored of the forwarded address answer ("ispinfo"). The own server's answer is a few hundred
// bytes; anything longer is some proxy's page, kept cut rather than losing the result.
inline constexpr std::size_t kIspinfoStoredLimit = 2048;
// "extra" is the application's own JSON of short texts (version, mode, provider, place, addresses,
// measured server): well under 1 KiB even with a long host name; longer is no client's and refused.
inline constexpr std::size_t kExtraLimit = 2048;
// What a stored row costs beyond its texts (figures, identifier, address, labels, index entries).
inline constexpr std::size_t kRowOverhead = 256;
// The largest figure taken: a speed in Mbit/s or a time in ms beyond it is no measurement.
inline constexpr double kFigureLimit = 1e7;

// A figure of the result form: plain decimal (an exponent allowed), finite, not negative, at most
// kFigureLimit. No sign, spaces or hexadecimal.
std::optional<double> parseFigure(std::string_view text);

// The checked result form, or the reason it is refused: the four figures must be present and valid and
// the text fields within their limits. Texts are kept with every byte that is not UTF-8 (a cut character,
// another encoding) and every NUL as U+FFFD; "ispinfo" is cut to kIspinfoStoredLimit; "log" (always
// empty from the application, never shown) is not kept.
Expected<TelemetryRecord> checkSubmission(const std::map<std::string, std::string>& form);

// The bytes a record takes in the history, as the store budget counts them.
std::uint64_t storedSize(const TelemetryRecord& record);

}  // namespace torvak::server
