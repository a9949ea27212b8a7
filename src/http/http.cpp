// Backend-independent parts of the HTTP seam.
#include "http/http.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "core/texts.h"

namespace torvak::http {

void Request::setHeader(const std::string& name, const std::string& value) {
  // Every header of that name goes first, whatever its case, so one value is left and it moves to
  // the end of the list.
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.name, name); });
  headers.push_back({name, value});
}

Expected<Response> Client::fetch(const Request& req, std::string& out, size_t limit) const {
  out.clear();
  return send(req, nullptr, [&](const char* d, size_t n) {
    // Out holds at most limit bytes, so the subtraction cannot wrap. With limit 4096 and 4000
    // bytes held, a piece of 200 adds 96, and the false below stops the transfer.
    size_t take = std::min(n, limit - out.size());
    out.append(d, take);
    return out.size() < limit;
  });
}

Expected<Response> Client::drain(const Request& req) const {
  // With no piece refused, the body is read to its end, which lets the connection serve the next
  // request.
  return send(req, nullptr, [](const char*, size_t) { return true; });
}

namespace {

// ASCII classes only: a URL is the same text whatever the process locale says.
bool asciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool asciiDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool asciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
  UrlParts out;
  auto sep = url.find("://");
  // An address without a scheme is refused, be it "host/x" or "://host".
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  out.scheme = url.substr(0, sep);
  for (char c : out.scheme)
    if (!asciiAlnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // What stands before the last @ is user information and is dropped: "user@host:8080" leaves
  // "host:8080".
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  out.port.clear();
  // An address in brackets has colons of its own, so the port is looked for only after the closing
  // one: "[::1]:8080" gives host "::1" and port "8080".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      out.port = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string::npos) {
      out.host = authority.substr(0, colon);
      out.port = authority.substr(colon + 1);
    } else {
      out.host = authority;
    }
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host)
    if (asciiSpace(static_cast<unsigned char>(c))) return std::nullopt;
  // An empty port passes, so "host:" reads like an address with no port.
  for (char c : out.port)
    if (!asciiDigit(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

std::string queryEscape(const std::string& s) {
  std::string out;
  // An escaped byte takes three characters, so this room is enough for the worst case. The loop
  // goes byte by byte: a UTF-8 letter of two bytes becomes two escapes.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (asciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      appendHex(out, c, true);
    }
  }
  return out;
}

namespace {

ErrorKind kindOf(Breakage what) {
  switch (what) {
    case Breakage::Refused:
    case Breakage::NameNotFound:
      return ErrorKind::Unreachable;
    case Breakage::TimedOut:
      return ErrorKind::Timeout;
    case Breakage::CertificateRefused:
      return ErrorKind::TlsVerify;
    // Interrupted and Other have no kind of their own.
    default:
      return ErrorKind::Generic;
  }
}

}  // namespace

Error transportError(Breakage what, const std::string& url, const std::string& libraryText,
                     const std::string& where) {
  const Error technical = Error::make(where + ": " + libraryText, kindOf(what));
  std::string server = url;
  if (auto parts = parseUrl(url)) {
    // parseUrl took the brackets off an IPv6 host; they go back on so that the port stays apart
    // from it: "[::1]:8080".
    server = parts->host.find(':') == std::string::npos ? parts->host : "[" + parts->host + "]";
    if (!parts->port.empty()) server += ":" + parts->port;
  }
  const char* text = nullptr;
  switch (what) {
    case Breakage::Refused:
      text = texts::kConnRefused;
      break;
    case Breakage::TimedOut:
      text = texts::kConnTimedOut;
      break;
    case Breakage::NameNotFound:
      text = texts::kNameNotFound;
      break;
    case Breakage::CertificateRefused:
      text = texts::kCertRefused;
      break;
    case Breakage::Interrupted:
      text = texts::kConnBroken;
      break;
    case Breakage::Other:
      break;
  }
  return Error::wrapText((text ? std::string(text) : libraryText) + " (" + server + ")", technical);
}

}  // namespace torvak::http
