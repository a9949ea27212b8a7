#include "test_control.h"

#include <arpa/inet.h>

#include <optional>
#include <string_view>
#include <vector>

#include "address.h"
#include "core/text.h"

namespace torvak::server {
namespace {

// The values of every header line with this name.
std::vector<std::string_view> headerValues(const Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : request.headers) {
    if (equalFold(key, name)) values.push_back(value);
  }
  return values;
}

bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// localhost, 127.0.0.0/8 or [::1], each with or without a port.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
    const auto address = normalAddress(host.substr(1, close - 1));
    return address && (*address == "::1" || address->starts_with("127."));
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (equalFold(name, "localhost")) return true;
  unsigned char v4[4];
  return inet_pton(AF_INET, std::string(name).c_str(), v4) == 1 && v4[0] == 127;
}

bool isJson(const Request& request) {
  const auto types = headerValues(request, "Content-Type");
  if (types.size() != 1) return false;
  std::string_view type = types.front();
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return equalFold(type, "application/json");
}

// A web page on this machine must not steer the control API: a rebound name brings a foreign Host, a
// page's request an Origin, and a form can post text/plain but never application/json without asking
// first (which nothing here answers). Nothing when the request may go on.
std::optional<Reply> refusedControl(const Request& request, const ServerState& state) {
  const auto hosts = headerValues(request, "Host");
  if (!state.controlFromAnyHost && (hosts.size() != 1 || !isLoopbackHost(hosts.front()))) {
    return textReply(403, "the control API answers only to a loopback Host\n");
  }
  if (!headerValues(request, "Origin").empty()) {
    return textReply(403, "the control API answers no web page (Origin)\n");
  }
  if ((request.method == "POST" || request.bodyBytes > 0) && !isJson(request)) {
    return textReply(415, "the control API takes only application/json bodies\n");
  }
  return std::nullopt;
}

Reply json(const nlohmann::ordered_json& value) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "application/json");
  // Logged bodies are arbitrary bytes: invalid UTF-8 is replaced rather than failing the dump.
  reply.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return reply;
}

Reply setFaults(const Request& request, ServerState& state) {
  const auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  if (parsed.is_discarded()) return textReply(400, "fault rules are not valid JSON\n");
  auto [rules, err] = parseFaultRules(parsed);
  if (err) return textReply(400, err.text() + "\n");
  const auto count = rules.size();
  state.faults.replace(std::move(rules));
  return textReply(200, std::to_string(count) + " rules\n");
}

Reply control(const Request& request, ServerState& state) {
  const std::string_view path = request.path();
  const std::string_view method = request.method;
  if (path == "/__test/faults") {
    if (method == "POST") return setFaults(request, state);
    if (method == "DELETE") {
      state.faults.replace({});
      return textReply(200, "0 rules\n");
    }
  } else if (path == "/__test/requests") {
    if (method == "GET") return json(state.requests.toJson());
    if (method == "DELETE") {
      state.requests.clear();
      return textReply(200, "cleared\n");
    }
  } else if (path == "/__test/results" && method == "GET") {
    return json(state.results.history().dump());
  } else if (path == "/__test/writer") {
    // POST "pause" or "resume" (JSON strings) holds or releases the history's writer; GET tells how
    // many results wait.
    if (method == "POST" && (request.body == R"("pause")" || request.body == R"("resume")")) {
      const bool pause = request.body == R"("pause")";
      state.results.pauseWriter(pause);
      return textReply(200, pause ? "pause\n" : "resume\n");
    }
    if (method == "GET") return json({{"queued", state.results.queued()}});
  }
  return textReply(404, "not found\n");
}

}  // namespace

Reply handleTestControl(const Request& request, ServerState& state) {
  if (auto refused = refusedControl(request, state)) return std::move(*refused);
  try {
    return control(request, state);
  } catch (const HistoryBusy& busy) {
    return textReply(503, std::string(busy.what()) + "\n");
  }
}

}  // namespace torvak::server
