// The JSON value used across the program: nlohmann's, keeping keys in the order they were written.
#pragma once

#include <nlohmann/json.hpp>

namespace torvak {

using Json = nlohmann::ordered_json;

}  // namespace torvak
