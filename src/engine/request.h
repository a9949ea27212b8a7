// How every engine request is made: the request builder with the engine's standard headers and the
// transport with the fixed settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "http/http.h"

namespace torvak {

// "TORVAK-Speedtest-<platform>/<version> (<platform details>)".
std::string userAgent();

// Builds a request bound to ctx with the engine's three standard headers. A malformed address or
// method gives an error and no request.
Expected<http::Request> newRequest(const Context& ctx, const std::string& method, const std::string& url,
                                   http::BodyReader body = {}, int64_t contentLength = -1);

// A fresh transport with the engine's fixed settings; maxConnsPerHost 0 leaves connections unlimited.
std::unique_ptr<http::Transport> newTransport(int maxConnsPerHost = 0);

}  // namespace torvak
