// The pure parts of result submission: what is sent and how the answer is read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "engine/measure/profile.h"
#include "engine/records.h"

namespace torvak {

// The form body: seven fields sorted by name, each name and value query-escaped.
std::string telemetryForm(const Result& r, const Profile& profile, const IPInfo& info);
// Compact JSON with <, > and & written as \u escapes, as the history pages expect it.
std::string compactJson(const nlohmann::json& j);
// The text in double quotes with Go-style escapes (%q), so an odd answer stays readable in an error.
std::string quoteText(std::string_view s);
// White space trimmed at both ends, Unicode spaces included.
std::string_view trimSpace(std::string_view s);
// The result identifier from the server's answer ("id <identifier>" with status 200), or the error
// that quotes what came back.
Expected<std::string> telemetryID(int status, std::string_view body);

}  // namespace torvak
