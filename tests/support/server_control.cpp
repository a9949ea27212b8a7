// The control API and the tests' small requests, the same over both fixtures' HTTP clients.
#include <gtest/gtest.h>

#include <string_view>

#include "support/server_fixture.h"

namespace torvak::test {

std::string TestServer::control(const char* method, const std::string& path, const std::string& body) {
  long status = 0;
  // Only POST hands over a body. For GET and DELETE the content type goes unused, since perform
  // sets that header only along with a body.
  const bool withBody = std::string_view(method) == "POST";
  std::string answer =
      perform(method, base_ + path, withBody ? &body : nullptr, "application/json", 10, &status);
  // A request that never completed leaves status 0, so it is reported here too. The failure is
  // non-fatal and the caller still gets the answer.
  if (status != 200) ADD_FAILURE() << method << ' ' << path << " answered " << status << ": " << answer;
  return answer;
}

void TestServer::setFaults(const nlohmann::json& rules) {
  control("POST", "/__test/faults", rules.dump());
}

void TestServer::clearFaults() {
  control("DELETE", "/__test/faults");
}

nlohmann::json TestServer::requests() {
  // With exceptions turned off, an answer that is not JSON becomes a discarded value instead of a
  // throw.
  return nlohmann::json::parse(control("GET", "/__test/requests"), nullptr, false);
}

void TestServer::clearRequests() {
  control("DELETE", "/__test/requests");
}

nlohmann::json TestServer::results() {
  return nlohmann::json::parse(control("GET", "/__test/results"), nullptr, false);
}

std::string httpGet(const std::string& url, long* status) {
  return perform("GET", url, nullptr, "", 30, status);
}

// The body is passed by address, which is enough because perform finishes the transfer before it
// returns.
std::string httpPost(const std::string& url, const std::string& body, const std::string& contentType,
                     long* status) {
  return perform("POST", url, &body, contentType, 30, status);
}

}  // namespace torvak::test
