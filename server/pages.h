// What people look at: the result image, the history page and the application's download page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "endpoints.h"

namespace torvak::server {

// Rows on one page of the history.
inline constexpr std::uint64_t kHistoryPageSize = 50;

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHtml(std::string_view text);

// A figure as Czech writes it, with a decimal comma and a fixed number of decimals, whatever the process
// locale; a dash when it is not known.
std::string czechNumber(double value, int decimals);

// The Czech civil time (CET, CEST in summer by the EU rule) of a Unix time in ms: "1. 5. 2024 14:00".
std::string czechDateTime(std::int64_t unixMs);
// The Czech name of the zone czechDateTime shows for that time: "SEČ" in winter, "SELČ" in summer.
std::string czechZone(std::int64_t unixMs);

// The answer for /results/?id=, /stats or /aplikace.html; nothing for any other path.
std::optional<Reply> pageReply(const Request& request, ServerState& state);

}  // namespace torvak::server
