// Reading JSON that comes from outside (server answers, manifests, files): one depth limit for all of
// it, so a hostile answer of nested brackets is refused at once instead of being built up in memory.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace torvak {

// Deeper than any answer or file of ours needs.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses the first JSON value of text; with whole, anything but white space after it is an error too.
// Never throws. The error says what was wrong ("json: nesting deeper than 64 levels", or the parser's
// message without its bracketed code).
// For nlohmann::json and nlohmann::ordered_json (which keeps the keys in the order they came).
template <class J = nlohmann::json>
Expected<J> parseJsonInput(std::string_view text, bool whole = true);

}  // namespace torvak
