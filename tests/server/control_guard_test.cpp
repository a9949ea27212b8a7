// The test mode's control API answers the machine's own tools only, never a web page on it.
#include <gtest/gtest.h>

#include <string>

#include "endpoints.h"
#include "test_control.h"

namespace torvak::server {
namespace {

// A wrong caller gets 403 and a wrong body type 415. All cases share one state, so what a request
// changes stays for the rows after it; the accepted pause of the writer is therefore followed by a
// resume.
TEST(ServerControlGuard, OnlyLoopbackHostNoOriginAndJsonBodies) {
  ServerState state(StoreSettings{}, true);
  const std::string json = "application/json";
  // Host may name any 127.x.x.x address, localhost in any case, or a bracketed ::1, each with or
  // without a numeric port. The whole value has to match, so a loopback name as a mere prefix
  // fails, and so does the short form 127.1. Two Host headers are refused even when the first is
  // loopback. The media type is compared whole as well: json5 fails, while a parameter after the
  // semicolon is accepted. A DELETE without a body needs no Content-Type.
  const struct {
    std::string method, path;
    Headers headers;
    std::string body;
    int want;
  } cases[] = {
      {"GET", "/__test/requests", {{"Host", "127.0.0.1:8080"}}, "", 200},
      {"GET", "/__test/requests", {{"host", "127.0.0.9"}}, "", 200},
      {"GET", "/__test/requests", {{"Host", "LocalHost:1"}}, "", 200},
      {"GET", "/__test/requests", {{"Host", "[::1]:8080"}}, "", 200},
      {"GET", "/__test/requests", {{"Host", "[::1]"}}, "", 200},
      // A rebound name, another address, or a Host that is not one clear loopback one.
      {"GET", "/__test/requests", {{"Host", "attacker.example"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "attacker.example:8080"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "127.0.0.1.attacker.example"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "localhost.attacker.example"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "10.0.0.1:8080"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "[::2]:8080"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "[::1]x"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "127.0.0.1:80x"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", "127.1"}}, "", 403},
      {"GET", "/__test/requests", {{"Host", ""}}, "", 403},
      {"GET", "/__test/requests", {}, "", 403},
      {"GET", "/__test/requests", {{"Host", "127.0.0.1"}, {"Host", "attacker.example"}}, "", 403},
      // Any Origin is a web page's request.
      {"GET", "/__test/requests", {{"Host", "127.0.0.1"}, {"Origin", "http://attacker.example"}}, "", 403},
      {"DELETE", "/__test/faults", {{"Host", "127.0.0.1"}, {"Origin", "null"}}, "", 403},
      // Bodies only as JSON, which a form cannot send.
      {"POST", "/__test/faults", {{"Host", "127.0.0.1"}, {"Content-Type", "text/plain"}}, "[]", 415},
      {"POST", "/__test/faults", {{"Host", "127.0.0.1"}}, "[]", 415},
      {"POST", "/__test/faults", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json5"}}, "[]", 415},
      {"POST", "/__test/faults", {{"Host", "127.0.0.1"}, {"Content-Type", json}}, "[]", 200},
      {"POST",
       "/__test/faults",
       {{"Host", "127.0.0.1"}, {"content-type", json + "; charset=utf-8"}},
       "[]",
       200},
      {"POST", "/__test/writer", {{"Host", "127.0.0.1"}, {"Content-Type", "text/plain"}}, "pause", 415},
      {"POST", "/__test/writer", {{"Host", "127.0.0.1"}, {"Content-Type", json}}, R"("pause")", 200},
      {"POST", "/__test/writer", {{"Host", "127.0.0.1"}, {"Content-Type", json}}, R"("resume")", 200},
      {"DELETE", "/__test/faults", {{"Host", "127.0.0.1"}}, "", 200},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.path;
    request.headers = c.headers;
    request.body = c.body;
    // No transport fills in the request here, so the byte count has to be set along with the body.
    request.bodyBytes = c.body.size();
    // Only labels a failure. The case without headers needs its own branch, because front() must
    // not be called on an empty list; in the other rows Host comes first.
    const std::string host = c.headers.empty() ? "" : c.headers.front().second;
    EXPECT_EQ(handleRequest(request, state).status, c.want) << c.method << ' ' << c.path << " Host " << host;
  }
}

}  // namespace
}  // namespace torvak::server
