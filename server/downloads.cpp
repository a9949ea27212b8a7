#include "downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/text.h"

namespace torvak::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "/download/";

fs::path& folder() {
  static fs::path dir;
  return dir;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a broken escape or an encoded NUL.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The file for the part after /download/, or empty when it would leave the folder or is no regular
// file. Segments starting with a dot (dot segments and hidden files) are refused outright, and links are
// followed only to places inside the folder and never to a hidden name.
fs::path resolve(std::string_view rest) {
  std::string name;
  if (folder().empty() || !unescape(rest, name) || name.empty()) return {};
  fs::path rel;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part.front() == '.' || part.find('\\') != std::string::npos) return {};
    rel /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(folder() / rel, ec);
  if (ec || !fs::is_regular_file(real, ec)) return {};
  const auto [end, inside] = std::mismatch(folder().begin(), folder().end(), real.begin(), real.end());
  if (end != folder().end()) return {};
  for (auto it = inside; it != real.end(); ++it) {
    if (!it->empty() && it->native().front() == '.') return {};
  }
  return real;
}

// A decimal number; saturates instead of wrapping, so a huge position is still past any end.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ByteRange parseRange(std::string_view header, std::uint64_t size) {
  using Kind = ByteRange::Kind;
  header = trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() <= kUnit.size() || !equalFold(header.substr(0, kUnit.size()), kUnit)) return {};
  const std::string_view bounds = trimmed(header.substr(kUnit.size()));
  // Several ranges may be answered with the whole file; one part is all a resuming download needs.
  if (bounds.find(',') != std::string_view::npos) return {};
  const auto dash = bounds.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = bounds.substr(0, dash);
  const std::string_view to = bounds.substr(dash + 1);
  if (from.empty()) {  // the last n bytes
    const auto suffix = decimal(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {Kind::Unsatisfiable};
    const std::uint64_t length = std::min(*suffix, size);
    return {Kind::Part, size - length, length};
  }
  const auto first = decimal(from);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const auto asked = decimal(to);
    if (!asked || *asked < *first) return {};
    last = std::min(last, *asked);
  }
  if (*first >= size) return {Kind::Unsatisfiable};
  return {Kind::Part, *first, last - *first + 1};
}

FileBody::~FileBody() {
  if (fd_ >= 0) close(fd_);
}

void setDownloadFolder(const std::string& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(real, ec)) throw std::runtime_error("--downloads " + dir + ": not a folder");
  folder() = real;
}

std::string downloadFolder() {
  return folder().string();
}

bool isDownloadPath(std::string_view path) {
  return path.substr(0, kPrefix.size()) == kPrefix;
}

Reply serveDownload(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Reply reply = textReply(405, "method not allowed\n");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  const fs::path file = resolve(request.path().substr(kPrefix.size()));
  if (file.empty()) return textReply(404, "not found\n");
  // Only opened and measured here; the transport reads it in pieces, away from the network threads.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors is passing; anything else needs a look at the folder.
    if (errno == EMFILE || errno == ENFILE) {
      Reply busy = textReply(503, "too busy to open the file\n");
      busy.headers.emplace_back("Retry-After", "1");
      return busy;
    }
    return textReply(500, "cannot open the file\n");
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return textReply(500, "cannot read the file\n");
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Range applies to GET only. If-Range is not evaluated (no validators are sent): with it the whole
  // file goes out, which is always right.
  ByteRange range;
  std::size_t ranges = 0;
  bool conditional = false;
  for (const auto& [name, value] : request.headers) {
    if (equalFold(name, "Range")) {
      ++ranges;
      range = parseRange(value, size);
    }
    conditional = conditional || equalFold(name, "If-Range");
  }
  if (request.method != "GET" || ranges != 1 || conditional) range = {};
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    close(fd);
    Reply refused = textReply(416, "range not satisfiable\n");
    refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    refused.headers.emplace_back("Accept-Ranges", "bytes");
    return refused;
  }
  Reply reply;
  const bool json = file.extension() == ".json";
  reply.headers.emplace_back("Content-Type", json ? "application/json" : "application/octet-stream");
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  if (range.kind == ByteRange::Kind::Part) {
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(size));
    reply.file = std::make_shared<FileBody>(fd, range.length, range.first);
  } else {
    reply.file = std::make_shared<FileBody>(fd, size);
  }
  return reply;
}

}  // namespace torvak::server
