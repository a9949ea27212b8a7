/*
 * Answers the paths of the server's web pages with HTML, or with a PNG for a shared result.
 * pageReply() picks the builder by path; a builder begins its document with pageStart(), appends
 * its content, closes it with kPageEnd and wraps it in htmlReply(). Stored, requested and manifest
 * texts pass through escapeHtml() where they enter the markup. Two process-wide caches, each
 * behind its own mutex, keep rendered pictures and file digests between requests, so the builders
 * may run on several threads. Czech local time is computed here from UTC, without the system's
 * time zone.
 */
#include "pages.h"

#include <openssl/evp.h>
#include <sys/stat.h>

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
#include <vector>

#include "core/numtext.h"
#include "core/text.h"
#include "core/texts.h"
#include "core/utf8.h"
#include "downloads.h"
#include "form.h"
#include "result_image.h"

namespace torvak::server {
namespace {

// Rendered images kept: a shared result is fetched again and again right after it is shared.
constexpr std::size_t kImageCacheSize = 128;
// The download folder's manifest is small; a larger one is not read.
constexpr std::uintmax_t kManifestLimit = 1u << 20;

// One style for every page, in the application's dark palette and fonts. Below 760 px the history's
// rows become cards, so that a phone never scrolls sideways.
constexpr const char* kStyle =
    ":root{--bg:#050b14;--card:#07111d;--line:#16263a;--text:#e8eef6;--muted:#8a9bb0;--dl:#ffd24a;"
    "--ul:#3ddc84;--accent:#39b6ff;--btn:#0c2a45;--err:#ff6b6b}"
    "*{box-sizing:border-box}html{background:var(--bg)}"
    "body{margin:0;min-height:100vh;color:var(--text);font:15px/1.5 'Segoe UI Variable','Segoe UI',"
    "system-ui,sans-serif;background:radial-gradient(1200px 700px at 50% -10%,#0b2036,var(--bg) 60%) "
    "no-repeat var(--bg)}"
    ".card{max-width:80em;margin:14px auto;padding:20px 30px 18px;border:1px solid var(--line);"
    "border-radius:22px;background:rgba(7,17,29,.85)}"
    "header{display:flex;flex-wrap:wrap;align-items:center;gap:14px;padding-bottom:14px;"
    "border-bottom:1px solid var(--line)}"
    ".logo{font-weight:700;font-size:22px;letter-spacing:.45em;color:var(--text);text-decoration:none}"
    "header nav{margin-left:auto;display:flex;flex-wrap:wrap;gap:4px;padding:3px;border:1px solid "
    "var(--line);"
    "border-radius:999px;background:#08182a}"
    "header nav a{color:var(--muted);text-decoration:none;font-size:14px;padding:6px "
    "14px;border-radius:999px}"
    "header nav a[aria-current]{background:var(--btn);color:var(--text)}"
    "a{color:var(--accent)}h1{font-size:24px;font-weight:600;margin:18px 0 10px}"
    "h2{font-size:18px;font-weight:600;margin:0 0 6px}p{margin:8px 0}"
    ".muted{color:var(--muted)}.warn{color:var(--err)}.dl{color:var(--dl)}.ul{color:var(--ul)}"
    "code{font-family:ui-monospace,'Cascadia Mono',Consolas,monospace;font-size:13px;overflow-wrap:anywhere}"
    "table{border-collapse:collapse;width:100%;font-size:14px}"
    "th,td{padding:8px 10px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}"
    "th{color:var(--muted);font-weight:600;font-size:13px}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}td.n,td.d,td code{white-space:nowrap}"
    ".pager{display:flex;flex-wrap:wrap;align-items:center;gap:1.5em;margin:14px 0}"
    "section,.tile{display:block;border:1px solid var(--line);border-radius:16px;padding:14px "
    "18px;margin:14px 0}"
    ".tiles{display:grid;grid-template-columns:repeat(auto-fit,minmax(16em,1fr));gap:14px}"
    ".tile{margin:0;text-decoration:none;color:var(--text)}.tile b{color:var(--accent);font-size:18px}"
    "form.find{display:flex;flex-wrap:wrap;align-items:center;gap:10px;margin:14px 0}"
    "input{min-width:0;flex:0 1 18em;background:#050d18;border:1px solid var(--line);color:var(--text);"
    "border-radius:10px;padding:8px 12px;font:inherit;font-size:14px}"
    "button,a.btn{background:var(--btn);border:1px solid var(--line);color:var(--text);border-radius:10px;"
    "padding:8px 14px;font:inherit;font-size:14px;cursor:pointer;text-decoration:none;display:inline-block}"
    ".shot{display:block;width:100%;max-width:800px;height:auto;border-radius:8px;margin:14px 0}"
    ".figs{display:grid;grid-template-columns:repeat(auto-fit,minmax(11em,1fr));gap:10px;margin:14px 0}"
    ".figs div{border:1px solid var(--line);border-radius:12px;padding:8px 14px}"
    ".figs dt{color:var(--muted);font-size:13px}.figs dd{margin:0;font-size:22px}"
    ".figs small{font-size:14px;color:var(--muted)}.figs .wide{grid-column:span 2}"
    "footer{margin-top:18px;padding-top:12px;text-align:center;font-size:12px;color:#4f6075}"
    "@media(max-width:760px){.card{margin:0;border:0;border-radius:0;padding:14px}"
    "table,tbody,tr,td{display:block}thead{display:none}"
    "tr{border:1px solid var(--line);border-radius:12px;padding:6px 12px;margin:10px 0}"
    "td,td.n,td.d{display:flex;justify-content:space-between;gap:1em;border:0;padding:3px 0;text-align:right;"
    "white-space:normal;overflow-wrap:anywhere}"
    "td::before{content:attr(data-l);color:var(--muted);text-align:left;white-space:nowrap}}";

// Keeps the most recently used pictures: order_ runs from the newest use to the oldest, and index_
// finds an entry's place in it by ID. The two must change together under the mutex. Pictures are
// handed out as shared pointers, so one that is evicted lives on until the replies using it are
// done.
class ImageCache {
 public:
  std::shared_ptr<const std::string> find(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    // Moves the entry to the front without copying it. A list's splice leaves iterators valid, so
    // the one stored in index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void add(const std::string& id, std::shared_ptr<const std::string> png) {
    std::lock_guard lock(mutex_);
    // Two threads can miss the same ID and both render it; the first to arrive here stays. A
    // second list entry under one ID would leave the index wrong when the older one is evicted.
    if (index_.count(id)) return;
    order_.emplace_front(id, std::move(png));
    index_[id] = order_.begin();
    // Each call adds one entry, so dropping one is enough to return to the limit. The index goes
    // first, because its key is read from the entry about to be removed.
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

// The function's static is built at the first call, and the language makes that safe when several
// threads arrive at once.
ImageCache& imageCache() {
  static ImageCache cache;
  return cache;
}

// The policy has to allow what the pages do use: the inline style element from pageStart() and the
// result picture from this same server. Callers may still add headers of their own, such as
// Location or Vary, to the returned reply.
Reply htmlReply(std::string body, int status = 200) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // Nothing on these pages runs a script or loads from elsewhere; stored texts stay text.
  reply.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.body = std::move(body);
  return reply;
}

// Which entry of the pages' navigation a page is.
enum class Section { Home, History, Application, None };

// The document up to the page's heading: the shared style, the logo linking home and the navigation.
// head is added to the document's head as it is (already escaped).
std::string pageStart(const char* title, Section current, const std::string& head = {}) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"cs\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  // The home page's title is the product name itself, so only the other pages put their own title
  // in front: "Historie měření – TORVAK Speedtest".
  if (current != Section::Home) {
    html += escapeHtml(title);
    html += " – ";
  }
  html += escapeHtml(texts::kProduct);
  html += "</title>\n";
  html += head;
  html += "<style>";
  html += kStyle;
  html +=
      "</style>\n</head>\n<body>\n<div class=\"card\">\n<header><a class=\"logo\" href=\"/\">TORVAK</a><nav>";
  // Writes one navigation link. aria-current on the current page's link is also what the style
  // sheet uses to highlight it; with Section::Home or Section::None no link is marked.
  const auto link = [&](const char* href, const char* text, Section section) {
    html += "<a href=\"";
    html += href;
    html += current == section ? "\" aria-current=\"page\">" : "\">";
    html += escapeHtml(text);
    html += "</a>";
  };
  link("/stats", texts::kHistoryTitle, Section::History);
  link("/aplikace.html", texts::kAppTitle, Section::Application);
  html += "</nav></header>\n<main>\n<h1>";
  html += escapeHtml(title);
  html += "</h1>\n";
  return html;
}

// Closes the elements that pageStart() left open, so a page must append it exactly once, after all
// its content.
constexpr const char* kPageEnd = "</main>\n<footer>TORVAK Speedtest</footer>\n</div>\n</body>\n</html>\n";

// The largest 64-bit value has 20 digits, so the conversion always fits the buffer. The digits
// carry no separators and do not depend on a locale, as addresses and attributes need.
std::string decimal(std::uint64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// The lookup by test ID; value is what was asked for, shown again.
std::string findForm(const std::string& value) {
  // The form comes back as /stats?id=..., where historyPage() handles it. The 200 characters leave
  // room for a whole share link, which askedId() reduces to its ID. The value sits inside a quoted
  // attribute, so it must be escaped.
  return "<form class=\"find\" action=\"/stats\" method=\"get\"><label for=\"id\">" +
         escapeHtml(texts::kFindById) + "</label><input id=\"id\" name=\"id\" maxlength=\"200\" value=\"" +
         escapeHtml(value) + "\" autocomplete=\"off\" spellcheck=\"false\"><button>" +
         escapeHtml(texts::kFind) + "</button></form>\n";
}

// A media range's quality for a type: the most specific range that matches decides (exact, type/*,
// */*), as HTTP content negotiation does. No Accept at all is */*.
struct AcceptRange {
  std::string type, subtype;
  double q = 1;
};

// The quality of a q parameter: "0" to "1" with up to three decimals; anything else is not a range.
std::optional<double> parseQuality(std::string_view text) {
  // Five characters are the longest form allowed, as in "0.125"; this is what limits the decimals
  // to three.
  if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  if (text.size() > 1 && text[1] != '.') return std::nullopt;
  double value = text[0] - '0';
  double scale = 0.1;
  // Starts behind the point, and each further digit weighs a tenth of the one before: "0.75" gives
  // 0 + 7 × 0.1 + 5 × 0.01. A lone "1" or "1." skips the loop and stays 1.
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value += (text[i] - '0') * scale;
  }
  // The first digit may be 1 with decimals behind it, so "1.001" gets this far and is refused
  // here.
  return value <= 1 ? std::optional(value) : std::nullopt;
}

// Collects the ranges of all Accept headers into one list, as if they had been a single
// comma-separated header; the limit applies to them together. Malformed items are skipped and do
// not spoil the others.
std::vector<AcceptRange> acceptRanges(const Headers& headers) {
  // A browser sends a dozen ranges; more than this many are not read.
  constexpr std::size_t kMostRanges = 64;
  std::vector<AcceptRange> ranges;
  bool any = false;
  for (const auto& [name, value] : headers) {
    if (!equalFold(name, "Accept")) continue;
    any = true;
    std::string_view rest = value;
    while (!rest.empty() && ranges.size() < kMostRanges) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // The item is cut off before it is checked, so the continue below cannot meet the same item
      // again.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto semicolon = item.find(';');
      const std::string_view media = trimmed(item.substr(0, semicolon));
      const auto slash = media.find('/');
      // Both halves of the range must be present: "html", "/png" and "text/" are dropped.
      if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) continue;
      AcceptRange range{lowerAscii(media.substr(0, slash)), lowerAscii(media.substr(slash + 1))};
      bool valid = true;
      // Walks the parameters behind the type and heeds only q: "text/html;level=1;q=0.8" gives
      // 0.8, and level is passed over. The last q decides, and when it is malformed the whole
      // range is dropped. Without any q the default of 1 stands.
      for (std::string_view params = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
           !params.empty();) {
        const auto next = params.find(';');
        const std::string_view param = trimmed(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          const auto q = parseQuality(param.substr(2));
          valid = q.has_value();
          if (q) range.q = *q;
        }
      }
      if (valid) ranges.push_back(std::move(range));
    }
  }
  // Only a request with no Accept header accepts everything. One that has the header but no usable
  // range leaves the list empty, and quality() then gives 0 for every type.
  if (!any) ranges.push_back({"*", "*", 1});
  return ranges;
}

double quality(const std::vector<AcceptRange>& ranges, std::string_view type, std::string_view subtype) {
  int best = -1;
  double q = 0;
  for (const auto& range : ranges) {
    int specificity = -1;
    if (range.type == type && range.subtype == subtype) {
      specificity = 2;
    } else if (range.type == type && range.subtype == "*") {
      specificity = 1;
    } else if (range.type == "*" && range.subtype == "*") {
      specificity = 0;
    }
    // Strictly greater: among equally specific ranges the first one counts, and a range that does
    // not match (-1) can never replace anything.
    if (specificity > best) {
      best = specificity;
      q = range.q;
    }
  }
  return q;
}

// A browser navigating to a share link prefers HTML to images; an <img>, a client or anything in doubt
// (*/* alone, equal qualities) gets the picture, which is what the link promised first.
bool wantsPage(const Request& request) {
  if (queryParam(request.query(), "t"))
    return false;  // the application's and our own <img> always ask with t
  const auto ranges = acceptRanges(request.headers);
  return quality(ranges, "text", "html") > quality(ranges, "image", "png");
}

// The origin this page was asked for, for the preview tags that need absolute addresses: https and the
// Host header when it is a plain host name or address with an optional port; empty otherwise.
std::string publicOrigin(const Request& request) {
  constexpr std::size_t kLongestHost = 255;
  for (const auto& [name, value] : request.headers) {
    if (!equalFold(name, "Host")) continue;
    if (value.empty() || value.size() > kLongestHost) return {};
    for (const char c : value) {
      // Brackets and colons are let through for IPv6 literals and ports. A single character
      // outside this set discards the whole value, and resultPage() then leaves out the tags that
      // need an absolute address. Only the first Host header is looked at.
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
      if (!plain) return {};
    }
    return "https://" + lowerAscii(value);
  }
  return {};
}

// The cache is not locked while the picture is drawn, so a slow rendering does not hold up other
// requests. Two simultaneous first requests may both draw it; each returns its own copy and the
// cache keeps one. Caching by ID alone works because a stored result does not change.
std::shared_ptr<const std::string> resultPng(const StoredResult& result) {
  auto png = imageCache().find(result.id);
  if (!png) {
    png = std::make_shared<const std::string>(renderResultImage(result));
    imageCache().add(result.id, png);
  }
  return png;
}

// "↓ 226,1 · ↑ 8,5", or nothing for a result without latency under load.
std::string loadedText(const StoredResult& row) {
  // Both directions must be present; a result with only one of them is treated as having none.
  if (!std::isfinite(row.loadedDl) || !std::isfinite(row.loadedUl)) return {};
  return "↓ " + czechNumber(row.loadedDl, 1) + " · ↑ " + czechNumber(row.loadedUl, 1);
}

// The separator appears only between two non-empty parts, so a missing provider or server leaves
// no stray " / ".
std::string providerText(const StoredResult& row) {
  std::string text = row.isp;
  if (!row.target.empty()) {
    if (!text.empty()) text += " / ";
    text += row.target;
  }
  return text;
}

// Serves for malformed, missing and unknown IDs alike. The lookup form starts empty here, so what
// was asked for is not repeated.
Reply noSuchResultPage() {
  std::string html = pageStart(texts::kNoSuchResultTitle, Section::None);
  html += "<p>" + escapeHtml(texts::kNoSuchResult) + "</p>\n" + findForm({});
  html += "<p><a href=\"/stats\">" + escapeHtml(texts::kHistoryTitle) + "</a></p>\n";
  html += kPageEnd;
  return htmlReply(std::move(html), 404);
}

Reply resultPage(const Request& request, const StoredResult& result) {
  const std::string when = czechDateTime(result.createdMs) + " " + czechZone(result.createdMs);
  const std::string share = "/results/?id=" + result.id;
  // This text is used twice: in the preview's title, and as the beginning of the summary, which is
  // both the preview's description and the picture's alternative text.
  const std::string speeds = std::string(texts::kDownload) + " " + czechNumber(result.dl, 2) + " " +
                             texts::kMbps + " · " + texts::kUpload + " " + czechNumber(result.ul, 2) + " " +
                             texts::kMbps;
  const std::string summary = speeds + " · " + texts::kPing + " " + czechNumber(result.ping, 1) + " " +
                              texts::kMs + " · " + texts::kJitter + " " + czechNumber(result.jitter, 1) +
                              " " + texts::kMs;

  std::string head;
  // Escapes the content only; the property names are literals from the calls below. The tags
  // gather in head, which pageStart() inserts unchanged.
  const auto meta = [&](const char* property, const std::string& content) {
    head += "<meta property=\"" + std::string(property) + "\" content=\"" + escapeHtml(content) + "\">\n";
  };
  meta("og:type", "website");
  meta("og:site_name", texts::kProduct);
  meta("og:title", std::string(texts::kResultTitle) + ": " + speeds);
  meta("og:description", summary + " · " + when);
  if (const std::string origin = publicOrigin(request); !origin.empty()) {
    meta("og:url", origin + share);
    // The t parameter makes wantsPage() answer no, so this address yields the picture whatever the
    // fetching program accepts. Without it, one that prefers HTML would get this page again.
    meta("og:image", origin + share + "&t=0");
    meta("og:image:type", "image/png");
    meta("og:image:width", decimal(kImageWidth));
    meta("og:image:height", decimal(kImageHeight));
    head += "<meta name=\"twitter:card\" content=\"summary_large_image\">\n";
  }

  std::string html = pageStart(texts::kResultTitle, Section::None, head);
  html += "<p class=\"muted\">" + escapeHtml(texts::kMeasuredAt) + " " + escapeHtml(when) + " · " +
          escapeHtml(texts::kTestId) + " <code>" + escapeHtml(result.id) + "</code></p>\n";
  // The same t parameter as in the preview is needed here. The link's & becomes &amp; through
  // escapeHtml(), as an attribute requires.
  html += "<img class=\"shot\" src=\"" + escapeHtml(share + "&t=0") + "\" width=\"" + decimal(kImageWidth) +
          "\" height=\"" + decimal(kImageHeight) + "\" alt=\"" + escapeHtml(summary) + "\">\n";
  html += "<dl class=\"figs\">\n";
  // Writes one labelled figure with its unit in small type. cls colours the value and may be null
  // for the normal colour; wide lets the box span two columns, for the longer text of the latency
  // under load.
  const auto figure = [&](const char* label, const std::string& value, const char* unit, const char* cls,
                          bool wide = false) {
    html += std::string(wide ? "<div class=\"wide\">" : "<div>") + "<dt>" + escapeHtml(label) + "</dt><dd" +
            (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + escapeHtml(value) + " <small>" +
            escapeHtml(unit) + "</small></dd></div>\n";
  };
  figure(texts::kDownload, czechNumber(result.dl, 2), texts::kMbps, "dl");
  figure(texts::kUpload, czechNumber(result.ul, 2), texts::kMbps, "ul");
  figure(texts::kPing, czechNumber(result.ping, 1), texts::kMs, nullptr);
  figure(texts::kJitter, czechNumber(result.jitter, 1), texts::kMs, nullptr);
  if (const std::string loaded = loadedText(result); !loaded.empty()) {
    // The grade travels in the unit, so it is shown small behind "ms". It appears only together
    // with the latency under load. The string must outlive the call, which is given a pointer into
    // it.
    std::string unit = texts::kMs;
    if (!result.grade.empty()) unit += std::string(" · ") + texts::kGrade + " " + result.grade;
    figure(texts::kLoadedLatency, loaded, unit.c_str(), nullptr, true);
  }
  html += "</dl>\n";
  if (!result.target.empty()) {
    html += "<p>" + escapeHtml(texts::kServer) + ": " + escapeHtml(result.target) + "</p>\n";
  }
  if (!result.isp.empty()) {
    html += "<p>" + escapeHtml(texts::kProvider) + ": " + escapeHtml(result.isp) + "</p>\n";
  }
  html += "<p><a class=\"btn\" href=\"/stats\">" + escapeHtml(texts::kHistoryTitle) + "</a></p>\n";
  html += kPageEnd;
  return htmlReply(std::move(html));
}

// /results/?id=: the picture, or for a browser navigating there the result's page. Both vary by Accept.
Reply sharedResult(const Request& request, ServerState& state) {
  const bool page = wantsPage(request);
  const auto id = queryParam(request.query(), "id");
  // A missing or malformed ID is settled here, and neither the cache nor the history is asked
  // about it.
  const bool wellFormed = id && isResultId(*id);
  Reply reply;
  if (page) {
    const auto result = wellFormed ? state.results.history().find(*id) : std::nullopt;
    reply = result ? resultPage(request, *result) : noSuchResultPage();
  } else {
    // The picture tries the cache first, and a hit needs no access to the history at all. The page
    // above always reads the stored result, because it prints the figures themselves.
    auto png = wellFormed ? imageCache().find(*id) : nullptr;
    if (!png && wellFormed) {
      if (const auto result = state.results.history().find(*id)) png = resultPng(*result);
    }
    if (png) {
      reply.headers.emplace_back("Content-Type", "image/png");
      // A stored result never changes: shared copies may keep the picture for a day.
      reply.headers.emplace_back("Cache-Control", "public, max-age=86400");
      reply.body = *png;
    } else {
      reply = textReply(404, "no such result\n");
    }
  }
  // Set on every outcome, since one address gives either HTML or a picture. Without it a shared
  // cache could hand the stored picture to a browser that asked for the page.
  reply.headers.emplace_back("Vary", "Accept");
  return reply;
}

// What the lookup form sent, as an identifier: surrounding spaces dropped, and a whole share link pasted
// instead of the ID reduced to its id parameter.
std::string askedId(std::string text) {
  // The last "id=" counts, and the value runs up to the next &: "/results/?id=abc&t=0" gives
  // "abc". Without an & the computed length is larger than what is left, and substr() stops at the
  // end of the text. A text without "id=" is kept whole.
  const auto at = text.rfind("id=");
  if (at != std::string::npos) text = decodeComponent(text.substr(at + 3, text.find('&', at) - at - 3));
  // trimmed() returns a view into text, so text has to stay alive until the lower-case copy is
  // made.
  const std::string_view inner = trimmed(text);
  return lowerAscii(inner);
}

Reply historyPage(const Request& request, ServerState& state) {
  auto& store = state.results.history();
  // The lookup: a known ID goes to its page, any other is said to be unknown above the history.
  std::string notice;
  std::string asked;
  if (auto raw = queryParam(request.query(), "id")) {
    asked = askedId(*raw);
    if (!asked.empty()) {
      if (isResultId(asked) && store.find(asked)) {
        // Redirecting puts the result's own address into the browser. The ID can go into the
        // header as it is because isResultId() has accepted it. The new request passes through
        // sharedResult(), which chooses between page and picture once more.
        Reply reply = htmlReply({}, 303);
        reply.headers.emplace_back("Location", "/results/?id=" + asked);
        return reply;
      }
      // Shown again only when it is short text; anything else is no ID worth repeating.
      constexpr std::size_t kShownLength = 64;
      notice = "<p class=\"warn\" role=\"alert\">" + escapeHtml(texts::kNoSuchResult);
      // The length is counted in bytes. Invalid UTF-8 is left out here because the page declares
      // itself as UTF-8.
      if (asked.size() <= kShownLength && isValidUtf8(asked))
        notice += " <code>" + escapeHtml(asked) + "</code>";
      notice += "</p>\n";
    }
  }
  const std::uint64_t total = store.count();
  // Rounds up: with a page size of 50, for instance, 101 results give (101 + 49) / 50 = 3 pages.
  // An empty history still counts as one page, which keeps the lower bound of the clamp below from
  // exceeding the upper one.
  const std::uint64_t pages = std::max<std::uint64_t>(1, (total + kHistoryPageSize - 1) / kHistoryPageSize);
  // Missing or malformed: the first page; past the end: the last one.
  std::uint64_t page = queryCount(request.query(), "page").value_or(1);
  // Must come before the offset is computed: page 0 would make page - 1 wrap around to a huge
  // unsigned number.
  page = std::clamp<std::uint64_t>(page, 1, pages);
  const auto rows = store.newest((page - 1) * kHistoryPageSize, kHistoryPageSize);

  std::string html = pageStart(texts::kHistoryTitle, Section::History);
  html += findForm(notice.empty() ? std::string() : asked);
  html += notice;
  if (rows.empty()) {
    html += "<p>";
    html += escapeHtml(texts::kNoResults);
    html += "</p>\n";
  } else {
    // The order is shared with the cells below, which take their labels by position from 0 to 7.
    // Moving or adding a column here means changing the row code as well.
    static constexpr const char* kColumns[] = {
        texts::kColumnTime, texts::kTestId,       texts::kColumnDownload, texts::kColumnUpload,
        texts::kColumnPing, texts::kColumnJitter, texts::kColumnLoaded,   texts::kColumnProvider};
    html += "<table>\n<thead><tr>";
    for (const char* column : kColumns) html += "<th>" + escapeHtml(column) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    // Each cell carries its column's name: a phone shows the rows as cards, labelled.
    std::string labels[std::size(kColumns)];
    for (std::size_t i = 0; i < std::size(kColumns); ++i)
      labels[i] = " data-l=\"" + escapeHtml(kColumns[i]) + "\"";
    for (const auto& row : rows) {
      std::string loaded = loadedText(row);
      // The grade belongs to the latency under load, so a row without that latency shows only a
      // dash, even if it has a grade.
      if (loaded.empty()) {
        loaded = "–";
      } else if (!row.grade.empty()) {
        loaded += " · " + row.grade;
      }
      html += "<tr><td class=\"d\"" + labels[0] + ">" + escapeHtml(czechDateTime(row.createdMs)) + "</td>";
      html += "<td" + labels[1] + "><a href=\"/results/?id=" + escapeHtml(row.id) + "\"><code>" +
              escapeHtml(row.id) + "</code></a></td>";
      html += "<td class=\"n\"" + labels[2] + ">" + escapeHtml(czechNumber(row.dl, 2)) + "</td>";
      html += "<td class=\"n\"" + labels[3] + ">" + escapeHtml(czechNumber(row.ul, 2)) + "</td>";
      html += "<td class=\"n\"" + labels[4] + ">" + escapeHtml(czechNumber(row.ping, 1)) + "</td>";
      html += "<td class=\"n\"" + labels[5] + ">" + escapeHtml(czechNumber(row.jitter, 1)) + "</td>";
      html += "<td class=\"n\"" + labels[6] + ">" + escapeHtml(loaded) + "</td>";
      html += "<td" + labels[7] + ">" + escapeHtml(providerText(row)) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
  }
  html += "<nav class=\"pager\">";
  // Page 1 is the newest, so "newer" leads to the lower number. Because page was clamped, both
  // links can only point to pages that exist, and a single page gets neither.
  if (page > 1)
    html += "<a rel=\"prev\" href=\"/stats?page=" + decimal(page - 1) + "\">" + texts::kNewer + "</a>";
  html += "<span>" + std::string(texts::kPage) + " " + decimal(page) + " " + texts::kOf + " " +
          decimal(pages) + "</span>";
  if (page < pages) {
    html += "<a rel=\"next\" href=\"/stats?page=" + decimal(page + 1) + "\">" + texts::kOlder + "</a>";
  }
  html += "</nav>\n";
  html += kPageEnd;
  // A failed lookup still shows the history, but its status says that the requested ID was not
  // found.
  return htmlReply(std::move(html), notice.empty() ? 200 : 404);
}

// The tiles' links must match the paths that pageReply() serves, as must those in pageStart().
Reply homePage() {
  std::string html = pageStart(texts::kProduct, Section::Home);
  html += "<p>" + escapeHtml(texts::kHomeIntro) + "</p>\n<div class=\"tiles\">\n";
  html += "<a class=\"tile\" href=\"/stats\"><b>" + escapeHtml(texts::kHistoryTitle) + "</b><br>" +
          escapeHtml(texts::kHistoryBlurb) + "</a>\n";
  html += "<a class=\"tile\" href=\"/aplikace.html\"><b>" + escapeHtml(texts::kAppTitle) + "</b><br>" +
          escapeHtml(texts::kAppBlurb) + "</a>\n</div>\n";
  html += findForm({});
  html += kPageEnd;
  return htmlReply(std::move(html));
}

// A release file's place under /download/: every byte but the unreserved ones and '/' percent-encoded.
std::string downloadHref(const std::string& file) {
  // Works on bytes, not characters: a space becomes %20, and "š", which is C5 A1 in UTF-8, becomes
  // %C5%A1. The slash is kept so that a file in a subfolder keeps its path.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string href = "/download/";
  for (const char c : file) {
    // A plain char may be signed, and a byte above 7F would then be negative and index outside
    // kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      href += c;
    } else {
      href += '%';
      // The high half comes first: for the byte C5 the shift gives 12, which is "C", and the mask
      // gives 5.
      href += kHex[byte >> 4];
      href += kHex[byte & 0x0F];
    }
  }
  return href;
}

// A key that is absent and one holding a number, list or other type both read as empty, so callers
// need a single check for emptiness.
std::string textAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The manifest of the download folder, or null when there is none or it cannot be read.
nlohmann::json releaseManifest() {
  // Runs on every visit of the application page, so a changed manifest shows without a restart.
  // The folder being unset, the file missing or too large, and broken JSON all end as null, never
  // as an exception from the parser.
  const std::string dir = downloadFolder();
  if (dir.empty()) return nullptr;
  const std::filesystem::path file = std::filesystem::path(dir) / "versions.json";
  std::error_code ec;
  // The variant with an error code does not throw for a missing file, which is an ordinary state
  // here. The size is checked before anything is read into memory.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kManifestLimit) return nullptr;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, a syntax error gives a discarded value. That is not an object
  // either, so the next line turns it into null along with valid JSON of another kind.
  auto manifest = nlohmann::json::parse(text, nullptr, false);
  return manifest.is_object() ? manifest : nlohmann::json(nullptr);
}

// A release file as the page describes it.
struct ReleaseFile {
  std::uint64_t size = 0;
  std::int64_t modifiedMs = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// 64 hexadecimal digits in lower case, or empty when the text is no SHA-256 digest.
std::string digestText(const std::string& text) {
  // Upper-case digests are accepted and normalised, so the page always shows them in one form.
  if (text.size() != 64) return {};
  std::string out = lowerAscii(text);
  for (const char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return out;
}

// Reads the file in 64 KiB pieces, so a large release never lies in memory as a whole. Any failure
// gives an empty string, and the smart pointer frees the digest context on every way out.
std::string hashFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(64u << 10);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and fails the stream, yet its bytes still count: 100
    // KiB are hashed as 64 and then 36. When the size is an exact multiple, one more read brings
    // nothing and is skipped.
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return {};
  }
  // The loop ends both at the end of the file and on a read error. Only bad() tells them apart,
  // and without it the digest of a partly read file would be returned as the whole file's.
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) appendHex(out, digest[i]);
  return out;
}

// Digests of release files by name, size and modification time: a release is hashed once, not per visit.
class DigestCache {
 public:
  std::string digest(const std::filesystem::path& file, std::uint64_t size, std::int64_t modified) {
    // A replaced file changes its size or modification time and so gets a new key; its old entry
    // is simply never asked for again.
    const std::string key = file.string() + '\n' + decimal(size) + '\n' + std::to_string(modified);
    {
      std::lock_guard lock(mutex_);
      if (const auto it = digests_.find(key); it != digests_.end()) return it->second;
    }
    // Hashing happens outside the lock, so a large file does not block visitors whose digests are
    // already known. If two threads hash the same file, emplace() keeps the first result, and both
    // are equal for an unchanged file.
    std::string digest = hashFile(file);
    // A failure is not remembered, so the next visit tries again.
    if (digest.empty()) return digest;
    std::lock_guard lock(mutex_);
    // A folder holds a few releases; replaced ones are forgotten when the table fills.
    constexpr std::size_t kMostDigests = 32;
    if (digests_.size() >= kMostDigests) digests_.clear();
    digests_.emplace(key, digest);
    return digest;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> digests_;
};

DigestCache& digestCache() {
  static DigestCache cache;
  return cache;
}

// The file a manifest entry names, inside the download folder only; nothing when it is not there.
std::optional<ReleaseFile> releaseFile(const std::string& name, const nlohmann::json& entry) {
  namespace fs = std::filesystem;
  const std::string dir = downloadFolder();
  // Joining a folder with an absolute path would discard the folder, so a leading slash is
  // refused. A backslash is refused anywhere in the name.
  if (dir.empty() || name.empty() || name.front() == '/' || name.find('\\') != std::string::npos)
    return std::nullopt;
  std::error_code ec;
  const fs::path folder(dir);
  // Resolves symbolic links and ".." before the containment check below, which therefore judges
  // where the file really is. It also fails when the file does not exist.
  const fs::path file = fs::canonical(folder / name, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // Compares whole path components: a folder "dl" does not match a neighbour "dl-old", as a
  // comparison of plain strings would. All of the folder's components must match and at least one
  // must remain for the file. Only the file's path is resolved here, so downloadFolder() must
  // return its path in resolved form, without a trailing slash.
  const auto [end, inside] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (end != folder.end() || inside == file.end()) return std::nullopt;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  ReleaseFile release;
  release.size = static_cast<std::uint64_t>(info.st_size);
  // Joins seconds and nanoseconds into milliseconds: 1 s and 500 000 000 ns give 1000 + 500 =
  // 1500. The value feeds both the release date on the page and the digest cache's key.
  release.modifiedMs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
  // The manifest's digest is the one the application checks; it stands when its size is the file's.
  const auto size = entry.find("size");
  const std::string listed = digestText(textAt(entry, "sha256"));
  // The type is checked before the number is read, so a size that is text or negative counts as a
  // mismatch. Then, as with a missing or malformed digest, the file itself is hashed.
  if (!listed.empty() && size != entry.end() && size->is_number_unsigned() &&
      size->get<std::uint64_t>() == release.size) {
    release.sha256 = listed;
  } else {
    release.sha256 = digestCache().digest(file, release.size, release.modifiedMs);
  }
  return release;
}

// "18 B", "48,2 MB (48 213 504 B)": decimal units, and the exact count for anything larger than bytes.
std::string czechSize(std::uint64_t bytes) {
  if (bytes < 1000) return decimal(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // For 48 213 504 bytes the value begins as 48 213.504 kB and one division makes it 48.213504 MB.
  // The second condition stops at TB, so larger files are given in thousands of TB.
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  std::string exact = decimal(bytes);
  // Inserts from the right, so the positions still to come are not shifted: "48213504" is split at
  // 5 and then at 2. The no-break spaces keep the number on one line.
  for (auto at = exact.size(); at > 3;) {
    at -= 3;
    exact.insert(at, "\u00a0");
  }
  return czechNumber(value, 1) + "\u00a0" + kUnits[unit] + " (" + exact + "\u00a0B)";
}

// The date part of czechDateTime: "1. 5. 2024".
std::string czechDate(std::int64_t unixMs) {
  std::string text = czechDateTime(unixMs);
  // The date contains spaces too, so it must be cut at the last one, which stands before the time.
  return text.substr(0, text.rfind(' '));
}

// The manifest's "updated" stamp in Czech form when it begins with an ISO date, else as written.
std::string updatedText(const std::string& stamp) {
  int year = 0, month = 0, day = 0;
  // The length is tested first, since the positions below would otherwise lie outside the text.
  // Each conversion must stop exactly at the end of its field, so "2024-5x-01" is left as written,
  // while "2024-05-01T10:00" becomes "1. 5. 2024".
  if (stamp.size() >= 10 && stamp[4] == '-' && stamp[7] == '-' &&
      std::from_chars(stamp.data(), stamp.data() + 4, year).ptr == stamp.data() + 4 &&
      std::from_chars(stamp.data() + 5, stamp.data() + 7, month).ptr == stamp.data() + 7 &&
      std::from_chars(stamp.data() + 8, stamp.data() + 10, day).ptr == stamp.data() + 10 && month >= 1 &&
      month <= 12 && day >= 1 && day <= 31) {
    return std::to_string(day) + ". " + std::to_string(month) + ". " + std::to_string(year);
  }
  return stamp;
}

Reply applicationPage() {
  std::string html = pageStart(texts::kAppTitle, Section::Application);
  const nlohmann::json manifest = releaseManifest();
  std::string sections;
  if (manifest.is_object()) {
    // Fixes which manifest keys are read, the order of the sections and the names shown. A
    // platform that is no object, or lacks its version or file name, is left out without affecting
    // the others.
    static constexpr const char* kPlatforms[][2] = {
        {"windows", "Windows"}, {"linux", "Linux"}, {"android", "Android"}};
    for (const auto& [key, name] : kPlatforms) {
      const auto it = manifest.find(key);
      if (it == manifest.end() || !it->is_object()) continue;
      const std::string version = textAt(*it, "version");
      const std::string file = textAt(*it, "file");
      if (version.empty() || file.empty()) continue;
      // May be empty when the file is not found in the folder. The section and its link then still
      // appear, but without the release date, size and digest.
      const auto release = releaseFile(file, *it);
      sections += "<section>\n<h2>" + escapeHtml(name) + "</h2>\n<p>" + escapeHtml(texts::kVersion) + " " +
                  escapeHtml(version);
      if (release)
        sections += " · " + escapeHtml(texts::kReleased) + " " + escapeHtml(czechDate(release->modifiedMs));
      sections += "</p>\n";
      const auto notes = it->find("notes");
      if (notes != it->end() && notes->is_array() && !notes->empty()) {
        sections += "<p>" + escapeHtml(texts::kWhatsNew) + ":</p>\n<ul>\n";
        for (const auto& note : *notes) {
          if (note.is_string()) sections += "<li>" + escapeHtml(note.get<std::string>()) + "</li>\n";
        }
        sections += "</ul>\n";
      }
      sections += "<p><a class=\"btn\" href=\"" + escapeHtml(downloadHref(file)) + "\">" +
                  escapeHtml(texts::kDownloadFile) + " " + escapeHtml(name) + " " + escapeHtml(version) +
                  "</a></p>\n";
      if (release) {
        sections += "<p class=\"muted\">" + escapeHtml(texts::kFileSize) + ": " +
                    escapeHtml(czechSize(release->size)) + "<br>SHA-256: <code>" +
                    escapeHtml(release->sha256) + "</code></p>\n";
      }
      sections += "</section>\n";
    }
  }
  // Also covers a manifest that exists but has no usable platform; its "updated" stamp is then not
  // shown.
  if (sections.empty()) {
    html += "<p>";
    html += escapeHtml(texts::kNoRelease);
    html += "</p>\n";
  } else {
    html += "<p>" + escapeHtml(texts::kAppIntro) + "</p>\n<p class=\"muted\">" +
            escapeHtml(texts::kHowToInstall) + "</p>\n" + sections;
    const std::string updated = textAt(manifest, "updated");
    if (!updated.empty()) {
      html += "<p class=\"muted\">" + escapeHtml(texts::kUpdated) + ": " + escapeHtml(updatedText(updated)) +
              "</p>\n";
    }
  }
  html += kPageEnd;
  return htmlReply(std::move(html));
}

// 01:00 UTC on the last Sunday of a month with 31 days (March and October: the EU's summer time bounds).
std::time_t lastSundayOneUtc(int year, int month) {
  // The month counts from 0, as in std::tm: 2 is March and 9 is October. timegm() reads the fields
  // as UTC, whereas mktime() would apply the machine's own time zone.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = 31;
  tm.tm_hour = 1;
  const std::time_t last = timegm(&tm);
  std::tm check{};
  gmtime_r(&last, &check);
  // tm_wday is 0 on Sunday, so it is the number of days to go back. 31 October 2024 was a Thursday
  // (4), which gives the 27th; 31 March 2024 was itself a Sunday and stays. UTC days all have
  // 86400 seconds here, so the hour is kept.
  return last - static_cast<std::time_t>(check.tm_wday) * 86400;
}

bool czechSummerTime(std::time_t utc) {
  std::tm tm{};
  gmtime_r(&utc, &tm);
  const int year = tm.tm_year + 1900;
  // The start belongs to summer time and the end no longer does. Both bounds are UTC instants, so
  // the repeated local hour in October causes no ambiguity.
  return utc >= lastSundayOneUtc(year, 2) && utc < lastSundayOneUtc(year, 9);
}

void appendNumber(std::string& out, int value, int width) {
  char text[16];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // width is a minimum: 7 with width 2 becomes "07", while a longer number is written in full.
  for (auto digits = result.ptr - text; digits < width; ++digits) out += '0';
  out.append(text, result.ptr);
}

}  // namespace

// Both kinds of quotes are replaced, so the result fits into element text and into quoted
// attributes alike. Each text must be escaped exactly once: a second pass would turn "&lt;" into
// "&amp;lt;" and show the entity to the reader. Bytes of multi-byte UTF-8 characters pass
// unchanged.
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
  // NaN and infinity, which stand for figures that are not there, are shown as a dash.
  if (!std::isfinite(value)) return "–";
  std::string out = fixedText(value, decimals);
  if (out.size() > kWidest) return "–";
  // Czech writes the decimal comma: "226.1" becomes "226,1".
  for (char& c : out) {
    if (c == '.') c = ',';
  }
  return out;
}

std::string czechDateTime(std::int64_t unixMs) {
  const std::time_t utc = static_cast<std::time_t>(unixMs / 1000);
  // Shifts the time by the zone's offset and lets gmtime_r() split it, so the result does not
  // depend on the machine's own zone. The date moves along: 23:30 UTC on 30 April 2024 is in
  // summer time, two hours ahead, and gives "1. 5. 2024 01:30".
  const std::time_t local = utc + (czechSummerTime(utc) ? 7200 : 3600);
  std::tm tm{};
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

std::string czechZone(std::int64_t unixMs) {
  // Uses the same test as czechDateTime(), so the label always fits the clock time. In the October
  // hour that occurs twice it is the only difference: 00:30 UTC is 02:30 SELČ and 01:30 UTC is
  // 02:30 SEČ.
  return czechSummerTime(static_cast<std::time_t>(unixMs / 1000)) ? "SELČ" : "SEČ";
}

std::optional<Reply> pageReply(const Request& request, ServerState& state) {
  const std::string_view path = request.path();
  const bool read = request.method == "GET" || request.method == "HEAD";
  // Comes before the method check, so a path that is not a page goes back to the caller with any
  // method instead of getting 405. A path added here needs its own line in the dispatch below,
  // where everything left over is treated as a shared result.
  if (path != "/" && path != "/results/" && path != "/results" && path != "/stats" &&
      path != "/aplikace.html") {
    return std::nullopt;
  }
  if (!read) {
    Reply reply = textReply(405, "method not allowed\n");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  try {
    if (path == "/") return homePage();
    if (path == "/stats") return historyPage(request, state);
    if (path == "/aplikace.html") return applicationPage();
    return sharedResult(request, state);
  } catch (const HistoryBusy&) {
    // This handler stands before the general one, which could otherwise turn a busy history into a
    // 500.
    throw;  // a passing state, answered 503 by the caller
  } catch (const std::exception& e) {
    // The cause goes to the server's log only; the client gets a general sentence.
    std::cerr << "torvak-server: " << path << ": " << e.what() << '\n';
    return textReply(500, "cannot show this now\n");
  }
}

}  // namespace torvak::server
