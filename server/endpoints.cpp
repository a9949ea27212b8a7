/*
 * Answers HTTP requests: handleRequest picks a handler by path and method and gets back a Reply
 * that is either complete or carries a deferred function, which passes the answer to a sink later.
 * Stored results and pages take the deferred way, so the slow work happens off the calling thread.
 * Both ways go through addStandardHeaders. The functions for the client address and the body rules
 * decide from their arguments alone and touch no server state, and faultReply builds an answer
 * from a rule without running any handler.
 */
#include "endpoints.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>

#include "address.h"
#include "core/text.h"
#include "downloads.h"
#include "form.h"
#include "ookla_paths.h"
#include "pages.h"
#include "test_control.h"

namespace torvak::server {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kDefaultChunks = 4;
constexpr std::uint64_t kMaxChunks = 1024;

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr cuts the count to the text's length, so a text shorter than the prefix just compares
  // unequal.
  return text.substr(0, prefix.size()) == prefix;
}

Reply jsonReply(const nlohmann::ordered_json& value) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = value.dump();
  return reply;
}

Reply notFound() {
  return textReply(404, "not found\n");
}

// Missing, malformed or non-positive sizes fall back to the default; large ones are capped.
std::uint64_t chunkCount(std::string_view query) {
  const auto count = queryCount(query, "ckSize");
  if (!count || *count == 0) return kDefaultChunks;
  return std::min(*count, kMaxChunks);
}

Reply garbage(const Request& request) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/octet-stream");
  // Only the amount is set and body stays empty. With the cap of 1024 chunks of 1 MiB, one request
  // gets at most 1 GiB.
  reply.payloadBytes = chunkCount(request.query()) * kMiB;
  return reply;
}

Reply getIP(const Request& request) {
  const std::string description = describeAddress(request.remoteIp);
  nlohmann::ordered_json raw;
  raw["ip"] = request.remoteIp;
  // Places are not looked up, but their keys still go out, as empty strings; ordered_json keeps
  // the order in which they are set.
  for (const char* key : {"hostname", "city", "region", "country", "loc"}) raw[key] = "";
  raw["org"] = description;
  raw["postal"] = "";
  raw["timezone"] = "";
  nlohmann::ordered_json answer;
  answer["processedString"] = request.remoteIp + " - " + description;
  answer["rawIspInfo"] = std::move(raw);
  return jsonReply(answer);
}

Reply publicInfo(const Request& request) {
  nlohmann::ordered_json answer;
  answer["ip"] = request.remoteIp;
  for (const char* key : {"city", "region", "country", "loc"}) answer[key] = "";
  answer["org"] = describeAddress(request.remoteIp);
  return jsonReply(answer);
}

// The result is queued for the writer thread and answered once it is committed; a full queue is
// answered at once, so no connection ever waits for the database.
Reply telemetry(const Request& request, ServerState& state) {
  auto [record, err] = checkSubmission(parseForm(request.body));
  if (err) return textReply(400, err.text() + "\n");
  record.remoteIp = request.remoteIp;
  // The limit per address is asked before the daily budget, so a malformed form or a refused
  // address spends none of it.
  if (!state.submissions.admit(request.remoteIp)) {
    Reply refused = textReply(429, "too many results from this address, try again later\n");
    refused.headers.emplace_back("Retry-After", "10");
    return refused;
  }
  // The application shows a refusal's text beside the result, which it keeps: a full day is no error.
  if (const auto wait = state.budget.spend(storedSize(record))) {
    Reply full = textReply(503, "the server stores no more results today, try again later\n");
    full.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    return full;
  }
  Reply reply;
  // record is moved out when this runs, so it may be called only once. state is held by reference
  // and must outlive the call.
  reply.deferred = [&state, record = std::move(record)](ReplySink sink) mutable {
    // sink is copied into the callback, not moved, because the refusal below still needs it when
    // the queue is full.
    const bool queued = state.results.submit(std::move(record), [sink](std::optional<std::string> id) {
      sink(id ? textReply(200, "id " + *id) : textReply(500, "cannot store the result\n"));
    });
    if (!queued) {
      Reply busy = textReply(503, "too many results at once, try again\n");
      busy.headers.emplace_back("Retry-After", "5");
      sink(std::move(busy));
    }
  };
  return reply;
}

// A page, or "not found" for any other path; a history that cannot be read now is a passing 503.
Reply makePage(const Request& request, ServerState& state) {
  try {
    auto page = pageReply(request, state);
    return page ? std::move(*page) : notFound();
  } catch (const HistoryBusy& busy) {
    std::cerr << "torvak-server: " << request.path() << ": " << std::string(busy.what()) << '\n';
    Reply reply = textReply(503, "the history is busy, try again\n");
    reply.headers.emplace_back("Retry-After", "5");
    return reply;
  } catch (...) {
    // Anything else pageReply throws ends here, so it does not escape into the pool's job.
    return textReply(500, "cannot show this now\n");
  }
}

// Pages are drawn and queried on the page pool: a speed-test request on the same I/O thread never waits
// behind an image or a slow database. Every path no endpoint above took goes there, so that any page is
// covered; a 404 costs the pool next to nothing. A full queue is answered at once.
Reply pageLater(const Request& request, ServerState& state) {
  // Without a running pool the page is made on the calling thread and the Reply comes back
  // complete.
  if (!state.pages.started()) return makePage(request, state);
  Reply reply;
  // The request is copied into the deferred function and again into the job, as the caller's may
  // be gone by the time the pool gets to it.
  reply.deferred = [&state, request](ReplySink sink) {
    const bool queued = state.pages.post([&state, request, sink] { sink(makePage(request, state)); });
    if (!queued) {
      Reply busy = textReply(503, "too many page requests at once, try again\n");
      busy.headers.emplace_back("Retry-After", "2");
      sink(std::move(busy));
    }
  };
  return reply;
}

bool isTelemetryPath(std::string_view path) {
  return path == "/results/telemetry" || path == "/results/telemetry.php";
}

// The content type of the endpoint's normal answer, kept when a fault replaces only the body.
std::string_view normalContentType(std::string_view path) {
  if (path == "/backend/garbage.php") return "application/octet-stream";
  if (path == "/backend/getIP.php" || path == "/json") return "application/json";
  return "text/plain; charset=utf-8";
}

}  // namespace

Reply textReply(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

std::string_view Request::path() const {
  const std::string_view view = target;
  // Without a '?' find gives npos and substr takes the whole target. The first '?' splits:
  // "/a?b=1?c" has the path "/a" and the query "b=1?c".
  return view.substr(0, view.find('?'));
}

std::string_view Request::query() const {
  const std::string_view view = target;
  const auto mark = view.find('?');
  return mark == std::string_view::npos ? std::string_view{} : view.substr(mark + 1);
}

bool isControlPath(std::string_view path) {
  return startsWith(path, "/__test/");
}

bool isNumericAddress(std::string_view text) {
  // INET6_ADDRSTRLEN includes the terminating null, so text of that length is already too long for
  // an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string s(text);
  unsigned char raw[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), raw) == 1 || inet_pton(AF_INET6, s.c_str(), raw) == 1;
}

// X-Forwarded-For counts only when the peer is a trusted proxy, since any client can send that
// header; for other peers the answer is peer as given.
std::string clientAddress(const std::string& peer, const Headers& headers,
                          const std::vector<std::string>& trustedProxies) {
  // Addresses are compared as addresses: one written "0:0:0:0:0:0:0:1" or IPv4-mapped is still the proxy.
  const auto normalPeer = normalAddress(peer);
  // A peer that is not numeric has to be turned away first: its nullopt would compare equal to
  // that of an unreadable entry in trustedProxies.
  if (!normalPeer ||
      std::none_of(trustedProxies.begin(), trustedProxies.end(),
                   [&](const std::string& proxy) { return normalAddress(proxy) == normalPeer; })) {
    return peer;
  }
  // Several X-Forwarded-For lines form one list; the proxy's own entry is the last one.
  std::string_view last;
  for (const auto& [name, value] : headers) {
    if (!equalFold(name, "X-Forwarded-For")) continue;
    std::string_view list = value;
    // Keeps what follows the last comma, so "a, b" leaves " b"; a later header line replaces the
    // result of an earlier one.
    if (const auto comma = list.rfind(','); comma != std::string_view::npos) list.remove_prefix(comma + 1);
    last = list;
  }
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  // A missing header, an empty last entry or one that is not a plain numeric address falls back to
  // the proxy's own address.
  return normalAddress(last).value_or(peer);
}

BodyPolicy bodyPolicy(std::string_view path, bool testMode) {
  if (testMode && isControlPath(path)) return {kControlLimit, true};
  if (isTelemetryPath(path)) return {kFormLimit, true};
  // mustFit is false here, so a body over the limit does not turn the request into a 413 in
  // handleRequest; uploads for a speed test depend on that.
  return {testMode ? kLoggedBodyLimit : 0, false};
}

bool takesBody(std::string_view method, std::string_view path, bool testMode) {
  // Control paths take a body with any method, but only in test mode; everything below needs POST.
  if (testMode && isControlPath(path)) return true;
  if (method != "POST") return false;
  return path == "/backend/empty.php" || isTelemetryPath(path) || path == "/speedtest/upload.php" ||
         path == "/upload";
}

void addStandardHeaders(Reply& reply, std::string_view path) {
  // A handler's own Cache-Control stays and no second one is added. The name is compared exactly,
  // so handlers must spell it with these capitals.
  const bool cached = std::any_of(reply.headers.begin(), reply.headers.end(),
                                  [](const auto& header) { return header.first == "Cache-Control"; });
  if (!cached) reply.headers.emplace_back("Cache-Control", "no-store");
  if (startsWith(path, "/backend/")) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
}

Reply tooLarge(std::string_view path) {
  Reply reply = textReply(413, "request body too large\n");
  // The rest of the body may still be arriving, and on a connection kept open it could be read as
  // the next request.
  reply.close = true;
  addStandardHeaders(reply, path);
  return reply;
}

Reply handleRequest(const Request& request, ServerState& state) {
  const std::string_view path = request.path();
  const std::string_view method = request.method;
  if (request.bodyOverflow && bodyPolicy(path, state.testMode).mustFit) return tooLarge(path);

  Reply reply;
  // The order of the branches matters. A known path with another method matches none of its own
  // branches and falls through to ooklaReply and then to the page handler.
  if (path == "/backend/empty.php" && (method == "GET" || method == "POST")) {
    reply = Reply{};
  } else if (path == "/backend/garbage.php" && method == "GET") {
    reply = garbage(request);
  } else if (path == "/backend/getIP.php" && method == "GET") {
    reply = getIP(request);
  } else if (path == "/json" && method == "GET") {
    reply = publicInfo(request);
  } else if (isTelemetryPath(path) && method == "POST") {
    reply = telemetry(request, state);
  } else if (isDownloadPath(path)) {
    // Taken with any method, because serveDownload answers the wrong ones itself with a 405.
    reply = serveDownload(request);
  } else if (state.testMode && isControlPath(path)) {
    reply = handleTestControl(request, state);
  } else if (auto ookla = ooklaReply(request)) {
    reply = std::move(*ookla);
  } else {
    reply = pageLater(request, state);
  }
  if (reply.deferred) {
    // The headers added at the end reach only the outer Reply, so the late answer gets its own
    // here. where is a string of its own because path is a view into the request, which may be
    // gone by then.
    reply.deferred = [inner = std::move(reply.deferred), where = std::string(path)](ReplySink sink) {
      inner([sink = std::move(sink), where](Reply late) {
        addStandardHeaders(late, where);
        sink(std::move(late));
      });
    };
  }
  addStandardHeaders(reply, path);
  return reply;
}

Reply faultReply(const FaultRule& rule, std::string_view path) {
  Reply reply;
  reply.status = rule.status.value_or(200);
  // body wins over bodyBytes, which asks for that many 'x'. A status alone gets a short text, and
  // a rule with none of the three gives an empty 200.
  if (rule.body || rule.bodyBytes) {
    reply.headers.emplace_back("Content-Type", std::string(normalContentType(path)));
    reply.body = rule.body ? *rule.body : std::string(*rule.bodyBytes, 'x');
  } else if (rule.status) {
    reply = textReply(*rule.status, "injected status " + std::to_string(*rule.status) + "\n");
  }
  // These statuses never carry a body; one would be read as the start of the next answer.
  if (reply.status == 204 || reply.status == 304) reply.body.clear();
  addStandardHeaders(reply, path);
  return reply;
}

std::string describeAddress(std::string_view ip) {
  const std::string text(ip);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    if (v4[0] == 127) return "localhost access";
    if (v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168)) {
      return "private IPv4 access";
    }
    return "unknown ISP";
  }
  unsigned char v6[16];
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Comparing the bytes catches every spelling of ::1. Other IPv6 addresses, and text that is no
  // address, end as "unknown ISP".
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1 && std::memcmp(v6, kLoopback6, sizeof v6) == 0) {
    return "localhost access";
  }
  return "unknown ISP";
}

}  // namespace torvak::server
