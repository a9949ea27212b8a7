// The paths of a public test server (latency file, test image, upload script and their newer
// equivalents), so that torvak-server can stand in for one of those servers in tests.
#pragma once

#include <optional>

#include "endpoints.h"

namespace torvak::server {

// The answer for one of those paths, or nothing when the request is not for one of them.
std::optional<Reply> ooklaReply(const Request& request);

}  // namespace torvak::server
