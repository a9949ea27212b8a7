/*
 * Supplies the pieces that engine operations share: requests with common headers, transports with
 * fixed settings, random values and IPv4 subnet parsing. Costly or fixed values live in
 * function-local statics, built on first use; the start-up call touches them early so that no
 * later operation pays for it. The random generator is one shared object, and its users take a
 * mutex around each draw.
 */
#include "engine/conventions.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

#include "engine/settings.h"

namespace torvak {

using namespace std::chrono_literals;

namespace {

// Guards the generator's state. Hold it while drawing a number, since a draw changes that state;
// building the generator needs no lock, because a local static is initialized by one thread only.
std::mutex rngMu;
std::mt19937_64& rng() {
  static std::mt19937_64 g = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return g;
}

IPv4Net mustCIDR(const char* text) {
  IPv4Net n;
  if (!parseCIDR(text, n)) std::abort();  // the list is fixed; a typo must not ship
  return n;
}

// Accepts visible ASCII without the listed separators. Spaces, control characters and line breaks
// are refused, so a method cannot break up the request line.
bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

}  // namespace

void initEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    initClock();
    homeNets();
    randomPayload();
    ooklaSponsors();
    rng();
  });
}

std::string userAgent() {
  return std::string("TORVAK-Speedtest-") + platformName() + "/" + appVersion + " (" + platformUA() + ")";
}

std::pair<http::Request, Error> newRequest(const Context& ctx, const std::string& method,
                                           const std::string& url, http::BodyReader body,
                                           int64_t contentLength) {
  http::UrlParts parts;
  // Both checks come before the request is filled in, so on an error the caller gets an empty
  // request and body is never moved into it.
  if (!validMethod(method))
    return {{}, Error::make("net/http: invalid method " + std::string("\"") + method + "\"")};
  if (!http::parseUrl(url, parts) || (parts.scheme != "http" && parts.scheme != "https"))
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

std::string nocache() {
  uint64_t v;
  {
    std::lock_guard lk(rngMu);
    // The shift drops the lowest bit and leaves 63 bits, so the value also fits a signed 64-bit
    // integer.
    v = rng()() >> 1;
  }
  return base36(v);
}

std::string base36(uint64_t v) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Digits come out lowest first and are put in front. 71 gives "z" (71 % 36 = 35), then "1", so
  // "1z". Testing at the end of the loop lets 0 give "0" rather than an empty string.
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

uint64_t randBelow(uint64_t n) {
  // The distribution includes both ends, hence n - 1. With n = 0 that would wrap to the largest
  // 64-bit value, so callers must pass at least 1.
  std::uniform_int_distribution<uint64_t> d(0, n - 1);
  std::lock_guard lk(rngMu);
  return d(rng());
}

std::span<const uint8_t> randomPayload() {
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> p(4 * 1024 * 1024);
    cryptoRandom(p.data(), p.size());
    return p;
  }();
  // The span points into the static vector, so it stays usable after the return and nobody has to
  // free it.
  return payload;
}

bool parseIPv4(const std::string& text, uint32_t& out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    while (j < text.size() && j - i < 3 && text[j] >= '0' && text[j] <= '9') ++j;
    // Refuses an empty part and a leading zero such as "014", which some parsers read as octal.
    // With at most three digits taken, stoi cannot overflow.
    if (j == i || (j - i > 1 && text[i] == '0')) return false;
    int octet = std::stoi(text.substr(i, j - i));
    if (octet > 255) return false;
    v = v << 8 | static_cast<uint32_t>(octet);
    ++parts;
    if (parts < 4) {
      if (j >= text.size() || text[j] != '.') return false;
      ++j;
    }
    i = j;
  }
  if (i != text.size()) return false;
  out = v;
  return true;
}

bool parseCIDR(const std::string& text, IPv4Net& out) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  uint32_t a = 0;
  if (!parseIPv4(text.substr(0, slash), a)) return false;
  std::string bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int n = std::stoi(bits);
  if (n > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For /24 the shift is 8 and
  // the mask 0xFFFFFF00.
  out.mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  out.addr = a & out.mask;
  return true;
}

const std::vector<IPv4Net>& homeNets() {
  static const std::vector<IPv4Net> nets = {mustCIDR("192.168.14.0/24"), mustCIDR("192.168.16.0/24"),
                                            mustCIDR("192.168.17.0/24"), mustCIDR("192.168.19.0/24"),
                                            mustCIDR("192.168.22.0/24")};
  return nets;
}

const std::map<std::string, std::string>& ooklaSponsors() {
  static const std::map<std::string, std::string> t = {
      {"ookla-o2", "O2 Czechia"}, {"ookla-tmobile", "T-Mobile Czechia"}, {"ookla-vodafone", "Vodafone CZ"}};
  return t;
}

}  // namespace torvak
