#pragma once

#include <string>

#include "store.h"

namespace torvak::server {

inline constexpr int kImageWidth = 1200;
inline constexpr int kImageHeight = 630;

// One result as a PNG picture for sharing: the four figures with their Czech labels, the time of the
// test in Czech time, the server measured against and the product's name. Throws when cairo fails.
std::string renderResultImage(const StoredResult& result);

}  // namespace torvak::server
