// The JSON value used across the program: nlohmann's, keeping keys in the order they were written.
#pragma once

#include <nlohmann/json.hpp>

namespace torvak {

using Json = nlohmann::ordered_json;

// Sets the key only when the value is not empty or zero, so that what is not known stays out.
template <class J, class V>
void putIf(J& j, const char* key, const V& v) {
  if (v != V{}) j[key] = v;
}

}  // namespace torvak
