#include "engine/request.h"

#include <chrono>
#include <string_view>

#include "engine/platform.h"
#include "engine/settings.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

}  // namespace

std::string userAgent() {
  return std::string("TORVAK-Speedtest-") + platformName() + "/" + appVersion + " (" + platformUA() + ")";
}

Expected<http::Request> newRequest(const Context& ctx, const std::string& method, const std::string& url,
                                   http::BodyReader body, int64_t contentLength) {
  if (!validMethod(method))
    return {{}, Error::make("net/http: invalid method " + std::string("\"") + method + "\"")};
  if (auto parts = http::parseUrl(url); !parts || (parts->scheme != "http" && parts->scheme != "https"))
    return {{}, Error::make("parse \"" + url + "\": invalid address")};
  http::Request r;
  r.ctx = ctx;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  r.contentLength = contentLength;
  r.setHeader("User-Agent", userAgent());
  r.setHeader("Accept-Language", "cs-CZ,cs;q=0.9");
  r.setHeader("Cache-Control", "no-cache, no-store");
  return {std::move(r), {}};
}

std::unique_ptr<http::Transport> newTransport(int maxConnsPerHost) {
  http::TransportSettings s;
  s.connectTimeout = 5s;
  s.keepAliveInterval = 30s;
  s.maxIdleConns = 128;
  s.maxIdleConnsPerHost = 64;
  s.maxConnsPerHost = maxConnsPerHost;
  s.idleConnLifetime = 60s;
  s.tlsHandshakeTimeout = 8s;
  s.writeBufferBytes = 512 * 1024;
  s.readBufferBytes = 512 * 1024;
  // Upload bytes count when they are taken from the body, so the data buffered between the body and
  // the wire runs ahead of the link: on a slow line a whole write buffer per stream plus an
  // ever-growing socket buffer overstate the rate. Small steps and a bounded unsent queue keep the
  // count within a few hundred KiB of what really left.
  s.bodyStepBytes = 64 * 1024;
  s.unsentLimitBytes = 128 * 1024;
  return http::makeTransport(s);
}

}  // namespace torvak
