// The test mode's control API under /__test/.
#pragma once

#include "endpoints.h"

namespace torvak::server {

// The /__test control API: fault rules, the request log and the stored results.
Reply handleTestControl(const Request& request, ServerState& state);

}  // namespace torvak::server
