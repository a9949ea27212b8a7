#include "test_control.h"

namespace torvak::server {
namespace {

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
    // POST pause or resume holds or releases the history's writer; GET tells how many results wait.
    if (method == "POST" && (request.body == "pause" || request.body == "resume")) {
      state.results.pauseWriter(request.body == "pause");
      return textReply(200, request.body + "\n");
    }
    if (method == "GET") return json({{"queued", state.results.queued()}});
  }
  return textReply(404, "not found\n");
}

}  // namespace

Reply handleTestControl(const Request& request, ServerState& state) {
  try {
    return control(request, state);
  } catch (const HistoryBusy& busy) {
    return textReply(503, busy.reason + "\n");
  }
}

}  // namespace torvak::server
