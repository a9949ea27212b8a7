#include "pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "core/numtext.h"
#include "core/texts.h"
#include "downloads.h"
#include "form.h"
#include "result_image.h"

namespace torvak::server {
namespace {

// Rendered images kept: a shared result is fetched again and again right after it is shared.
constexpr std::size_t kImageCacheSize = 128;
// The download folder's manifest is small; a larger one is not read.
constexpr std::uintmax_t kManifestLimit = 1u << 20;

constexpr const char* kStyle =
    "body{font-family:'DejaVu Sans',Arial,sans-serif;margin:2em auto;max-width:60em;padding:0 1em;"
    "color:#10233c;background:#f5f7fb}"
    "h1{font-size:1.6em}table{border-collapse:collapse;width:100%;background:#fff}"
    "th,td{padding:.45em .6em;border-bottom:1px solid #dde3ec;text-align:left}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}"
    "nav{margin:1em 0;display:flex;gap:1.5em}section{background:#fff;padding:1em 1.5em;margin:1em 0}";

class ImageCache {
 public:
  std::shared_ptr<const std::string> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void add(const std::string& id, std::shared_ptr<const std::string> png) {
    std::lock_guard lock(mutex_);
    if (index_.count(id)) return;
    order_.emplace_front(id, std::move(png));
    index_[id] = order_.begin();
    if (order_.size() > kImageCacheSize) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const std::string>>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

ImageCache& imageCache() {
  static ImageCache cache;
  return cache;
}

Reply htmlReply(std::string body) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // Nothing on these pages runs a script or loads from elsewhere; stored texts stay text.
  reply.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.body = std::move(body);
  return reply;
}

std::string pageStart(const char* title) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"cs\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  html += escapeHtml(title);
  html += " – ";
  html += escapeHtml(texts::kProduct);
  html += "</title>\n<style>";
  html += kStyle;
  html += "</style>\n</head>\n<body>\n<h1>";
  html += escapeHtml(title);
  html += "</h1>\n";
  return html;
}

constexpr const char* kPageEnd = "</body>\n</html>\n";

std::string decimal(std::uint64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

Reply resultImage(const Request& request, ServerState& state) {
  const auto id = queryParam(request.query(), "id");
  if (!id || !isResultId(*id)) return textReply(404, "no such result\n");
  auto png = imageCache().find(*id);
  if (!png) {
    const auto result = state.results.history().find(*id);
    if (!result) return textReply(404, "no such result\n");
    png = std::make_shared<const std::string>(renderResultImage(*result));
    imageCache().add(*id, png);
  }
  Reply reply;
  reply.headers.emplace_back("Content-Type", "image/png");
  // A stored result never changes: shared copies may keep the picture for a day.
  reply.headers.emplace_back("Cache-Control", "public, max-age=86400");
  reply.body = *png;
  return reply;
}

std::string providerCell(const StoredResult& row) {
  std::string cell = escapeHtml(row.isp);
  if (!row.target.empty()) {
    if (!cell.empty()) cell += " / ";
    cell += escapeHtml(row.target);
  }
  return cell;
}

// "↓ 226,1 · ↑ 8,5 · D", or a dash for a result without latency under load.
std::string loadedCell(const StoredResult& row) {
  if (!std::isfinite(row.loadedDl) || !std::isfinite(row.loadedUl)) return "–";
  std::string cell = "↓ " + czechNumber(row.loadedDl, 1) + " · ↑ " + czechNumber(row.loadedUl, 1);
  if (!row.grade.empty()) cell += " · " + row.grade;
  return escapeHtml(cell);
}

Reply historyPage(const Request& request, ServerState& state) {
  auto& store = state.results.history();
  const std::uint64_t total = store.count();
  const std::uint64_t pages = std::max<std::uint64_t>(1, (total + kHistoryPageSize - 1) / kHistoryPageSize);
  // Missing or malformed: the first page; past the end: the last one.
  std::uint64_t page = queryCount(request.query(), "page").value_or(1);
  page = std::clamp<std::uint64_t>(page, 1, pages);
  const auto rows = store.newest((page - 1) * kHistoryPageSize, kHistoryPageSize);

  std::string html = pageStart(texts::kHistoryTitle);
  if (rows.empty()) {
    html += "<p>";
    html += escapeHtml(texts::kNoResults);
    html += "</p>\n";
  } else {
    html += "<table>\n<thead><tr>";
    for (const char* column :
         {texts::kColumnTime, texts::kColumnDownload, texts::kColumnUpload, texts::kColumnPing,
          texts::kColumnJitter, texts::kColumnLoaded, texts::kColumnProvider, texts::kColumnImage}) {
      html += "<th>";
      html += escapeHtml(column);
      html += "</th>";
    }
    html += "</tr></thead>\n<tbody>\n";
    for (const auto& row : rows) {
      html += "<tr><td>" + escapeHtml(czechDateTime(row.createdMs)) + "</td>";
      html += "<td class=\"n\">" + escapeHtml(czechNumber(row.dl, 2)) + "</td>";
      html += "<td class=\"n\">" + escapeHtml(czechNumber(row.ul, 2)) + "</td>";
      html += "<td class=\"n\">" + escapeHtml(czechNumber(row.ping, 1)) + "</td>";
      html += "<td class=\"n\">" + escapeHtml(czechNumber(row.jitter, 1)) + "</td>";
      html += "<td class=\"n\">" + loadedCell(row) + "</td>";
      html += "<td>" + providerCell(row) + "</td>";
      html += "<td><a href=\"/results/?id=" + escapeHtml(row.id) + "\">" + escapeHtml(texts::kShowImage) +
              "</a></td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
  }
  html += "<nav>";
  if (page > 1)
    html += "<a rel=\"prev\" href=\"/stats?page=" + decimal(page - 1) + "\">" + texts::kNewer + "</a>";
  html += "<span>" + std::string(texts::kPage) + " " + decimal(page) + " " + texts::kOf + " " +
          decimal(pages) + "</span>";
  if (page < pages) {
    html += "<a rel=\"next\" href=\"/stats?page=" + decimal(page + 1) + "\">" + texts::kOlder + "</a>";
  }
  html += "</nav>\n";
  html += kPageEnd;
  return htmlReply(std::move(html));
}

// A release file's place under /download/: every byte but the unreserved ones and '/' percent-encoded.
std::string downloadHref(const std::string& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string href = "/download/";
  for (const char c : file) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      href += c;
    } else {
      href += '%';
      href += kHex[byte >> 4];
      href += kHex[byte & 0x0F];
    }
  }
  return href;
}

std::string textAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The manifest of the download folder, or null when there is none or it cannot be read.
nlohmann::json releaseManifest() {
  const std::string dir = downloadFolder();
  if (dir.empty()) return nullptr;
  const std::filesystem::path file = std::filesystem::path(dir) / "versions.json";
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kManifestLimit) return nullptr;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = nlohmann::json::parse(text, nullptr, false);
  return manifest.is_object() ? manifest : nlohmann::json(nullptr);
}

Reply applicationPage() {
  std::string html = pageStart(texts::kAppTitle);
  const nlohmann::json manifest = releaseManifest();
  std::string sections;
  if (manifest.is_object()) {
    static constexpr const char* kPlatforms[][2] = {
        {"windows", "Windows"}, {"linux", "Linux"}, {"android", "Android"}};
    for (const auto& [key, name] : kPlatforms) {
      const auto it = manifest.find(key);
      if (it == manifest.end() || !it->is_object()) continue;
      const std::string version = textAt(*it, "version");
      const std::string file = textAt(*it, "file");
      if (version.empty() || file.empty()) continue;
      sections += "<section>\n<h2>" + escapeHtml(name) + "</h2>\n<p>" + escapeHtml(texts::kVersion) + " " +
                  escapeHtml(version) + "</p>\n";
      const auto notes = it->find("notes");
      if (notes != it->end() && notes->is_array() && !notes->empty()) {
        sections += "<p>" + escapeHtml(texts::kWhatsNew) + ":</p>\n<ul>\n";
        for (const auto& note : *notes) {
          if (note.is_string()) sections += "<li>" + escapeHtml(note.get<std::string>()) + "</li>\n";
        }
        sections += "</ul>\n";
      }
      sections += "<p><a href=\"" + escapeHtml(downloadHref(file)) + "\">" +
                  escapeHtml(texts::kDownloadFile) + " " + escapeHtml(name) + " " + escapeHtml(version) +
                  "</a></p>\n</section>\n";
    }
  }
  if (sections.empty()) {
    html += "<p>";
    html += escapeHtml(texts::kNoRelease);
    html += "</p>\n";
  } else {
    html += "<p>";
    html += escapeHtml(texts::kAppIntro);
    html += "</p>\n" + sections;
    const std::string updated = textAt(manifest, "updated");
    if (!updated.empty()) html += "<p>" + escapeHtml(texts::kUpdated) + ": " + escapeHtml(updated) + "</p>\n";
  }
  html += kPageEnd;
  return htmlReply(std::move(html));
}

// 01:00 UTC on the last Sunday of a month with 31 days (March and October: the EU's summer time bounds).
std::time_t lastSundayOneUtc(int year, int month) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = 31;
  tm.tm_hour = 1;
  const std::time_t last = timegm(&tm);
  std::tm check{};
  gmtime_r(&last, &check);
  return last - static_cast<std::time_t>(check.tm_wday) * 86400;
}

void appendNumber(std::string& out, int value, int width) {
  char text[16];
  const auto result = std::to_chars(text, text + sizeof text, value);
  for (auto digits = result.ptr - text; digits < width; ++digits) out += '0';
  out.append(text, result.ptr);
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string czechNumber(double value, int decimals) {
  // A figure wider than 64 characters fits no table cell; it is shown as unknown.
  constexpr std::size_t kWidest = 64;
  if (!std::isfinite(value)) return "–";
  std::string out = fixedText(value, decimals);
  if (out.size() > kWidest) return "–";
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  return out;
}

std::string czechDateTime(std::int64_t unixMs) {
  const std::time_t utc = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&utc, &tm);
  const int year = tm.tm_year + 1900;
  const bool summer = utc >= lastSundayOneUtc(year, 2) && utc < lastSundayOneUtc(year, 9);
  const std::time_t local = utc + (summer ? 7200 : 3600);
  gmtime_r(&local, &tm);
  std::string out;
  appendNumber(out, tm.tm_mday, 1);
  out += ". ";
  appendNumber(out, tm.tm_mon + 1, 1);
  out += ". ";
  appendNumber(out, tm.tm_year + 1900, 4);
  out += ' ';
  appendNumber(out, tm.tm_hour, 2);
  out += ':';
  appendNumber(out, tm.tm_min, 2);
  return out;
}

std::optional<Reply> pageReply(const Request& request, ServerState& state) {
  const std::string_view path = request.path();
  const bool read = request.method == "GET" || request.method == "HEAD";
  if (path != "/results/" && path != "/results" && path != "/stats" && path != "/aplikace.html") {
    return std::nullopt;
  }
  if (!read) {
    Reply reply = textReply(405, "method not allowed\n");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  try {
    if (path == "/stats") return historyPage(request, state);
    if (path == "/aplikace.html") return applicationPage();
    return resultImage(request, state);
  } catch (const std::exception& e) {
    std::cerr << "torvak-server: " << path << ": " << e.what() << '\n';
    return textReply(500, "cannot show this now\n");
  }
}

}  // namespace torvak::server
