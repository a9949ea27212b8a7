/*
 * Answers a few fixed test-server paths with replies that mostly carry a byte count instead of
 * content. ooklaReply matches path and method; image asks parseRange which part of the file is
 * wanted, sized takes its length from the query, and both build their answer with payload. Nothing
 * is remembered between requests, and a request that matches no pair of path and method yields
 * nullopt instead of an error reply.
 */
#include "ookla_paths.h"

#include <cctype>
#include <charconv>

#include "core/text.h"
#include "form.h"

namespace torvak::server {
namespace {

// The test image is a fixed file; a client may ask for a part of it.
constexpr std::uint64_t kImageBytes = 30u << 20;
constexpr std::uint64_t kMaxDownload = 1u << 30;

// Records the length without making the bytes, so a 30 MiB answer takes no buffer here. The status
// stays at Reply's default, which image changes to 206 for a part.
Reply payload(std::uint64_t bytes, const char* contentType) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", contentType);
  reply.payloadBytes = bytes;
  return reply;
}

// The whole text must be one decimal number that fits 64 bits: the check on stop refuses "12x",
// and from_chars takes neither a sign for an unsigned value nor leading spaces.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::string_view header(const Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (equalFold(key, name)) return value;
  return {};
}

// Both ends are inclusive, so the length is last - first + 1: 0 to 99 is 100 bytes.
struct Range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Anything else (several ranges, other units) is
// ignored and the whole file is sent, which HTTP allows.
std::optional<Range> parseRange(std::string_view value, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return std::nullopt;
  const auto from = value.substr(0, dash);
  const auto to = value.substr(dash + 1);
  if (from.empty()) {
    const auto suffix = number(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // For a size of 31457280, "bytes=-500" gives 31456780 to 31457279. The min keeps a suffix
    // longer than the file from wrapping below zero; it then means the whole file.
    return Range{size - std::min(*suffix, size), size - 1};
  }
  const auto first = number(from);
  if (!first) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!to.empty()) {
    const auto parsed = number(to);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = std::min(*parsed, size - 1);
  }
  // Checked after the end was parsed, so a reversed range such as "bytes=40000000-5" is ignored as
  // malformed, while a well-formed one starting past the end becomes 416.
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return Range{*first, last};
}

Reply image(const Request& request) {
  bool unsatisfiable = false;
  const auto range = parseRange(header(request, "Range"), kImageBytes, unsatisfiable);
  if (unsatisfiable) {
    Reply reply = textReply(416, "range not satisfiable\n");
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(kImageBytes));
    return reply;
  }
  if (!range) return payload(kImageBytes, "image/jpeg");
  Reply reply = payload(range->last - range->first + 1, "image/jpeg");
  reply.status = 206;
  reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                  std::to_string(range->last) + "/" +
                                                  std::to_string(kImageBytes));
  return reply;
}

Reply sized(const Request& request) {
  const auto bytes = queryCount(request.query(), "size");
  if (!bytes) return textReply(400, "size missing or not a number\n");
  if (*bytes == 0) return textReply(200, "");
  // A larger size is cut to kMaxDownload, not refused.
  return payload(std::min(*bytes, kMaxDownload), "application/octet-stream");
}

}  // namespace

std::optional<Reply> ooklaReply(const Request& request) {
  const std::string_view path = request.path();
  const std::string_view method = request.method;
  const bool get = method == "GET" || method == "HEAD";
  if (path == "/speedtest/latency.txt" && get) return textReply(200, "test=test\n");
  if (path == "/speedtest/random4000x4000.jpg" && get) return image(request);
  if (path == "/download" && get) return sized(request);
  if ((path == "/speedtest/upload.php" || path == "/upload") && method == "POST") {
    return textReply(200, "size=" + std::to_string(request.bodyBytes) + "\n");
  }
  return std::nullopt;
}

}  // namespace torvak::server
