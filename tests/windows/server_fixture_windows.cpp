// TestServer for the Windows test programs under Wine: the torvak-server is a native Linux process that
// tests/windows/with_native_server.sh starts beside each test program and names in the environment
// (TORVAK_TEST_SERVER, its base address; TORVAK_TEST_DOWNLOADS, the folder it serves under /download/).
// Control calls go through the program's own HTTP layer, so through WinHTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "engine/request.h"
#include "http/http.h"
#include "support/server_fixture.h"

namespace torvak::test {
namespace {

using namespace std::chrono_literals;

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value)
    throw std::runtime_error(std::string(name) +
                             " is not set: run the test through ctest (tests/windows/with_native_server.sh)");
  return value;
}

// Returns the body; status 0 when the request did not complete.
std::string perform(const char* method, const std::string& url, const std::string* body,
                    const std::string& contentType, long* status) {
  auto transport = newTransport();
  http::Client client(*transport, 30s);
  http::Request req;
  req.ctx = Context::background();
  req.method = method;
  req.url = url;
  size_t sent = 0;
  if (body) {
    req.body = [body, &sent](char* buf, size_t cap) {
      const size_t n = std::min(cap, body->size() - sent);
      body->copy(buf, n, sent);
      sent += n;
      return n;
    };
    req.contentLength = static_cast<int64_t>(body->size());
    req.setHeader("Content-Type", contentType);
  }
  std::string answer;
  auto [response, err] = client.fetch(req, answer, std::string::npos);
  if (status) *status = err ? 0 : response.status;
  return answer;
}

}  // namespace

TestServer::TestServer(std::vector<std::string> extraArgs)
    : TestServer("127.0.0.1:0", std::move(extraArgs), true) {}

TestServer::TestServer(const std::string& listen, std::vector<std::string> extraArgs, bool testMode) {
  if (listen != "127.0.0.1:0" || !testMode)
    throw std::invalid_argument("the native server listens on 127.0.0.1 in test mode only");
  base_ = fromEnvironment("TORVAK_TEST_SERVER");
  port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
  // The one option a test may ask for: its release folder becomes what the server serves.
  if (!extraArgs.empty()) {
    if (extraArgs.size() != 2 || extraArgs[0] != "--downloads")
      throw std::invalid_argument("the native server takes no option from a Windows test but --downloads");
    std::filesystem::copy(
        extraArgs[1], fromEnvironment("TORVAK_TEST_DOWNLOADS"),
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  // The server lives as long as the test program; a test starts from a server without rules or log.
  clearFaults();
  clearRequests();
}

TestServer::~TestServer() = default;

void TestServer::signal(int) {
  ADD_FAILURE() << "the native server takes no signal from a Windows test";
}

int TestServer::stop(int) {
  ADD_FAILURE() << "the native server is stopped by the script that started it";
  return 0;
}

std::string TestServer::control(const char* method, const std::string& path, const std::string& body) {
  long status = 0;
  const bool withBody = std::string_view(method) == "POST";
  std::string answer = perform(method, base_ + path, withBody ? &body : nullptr, "application/json", &status);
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
  return nlohmann::json::parse(control("GET", "/__test/requests"), nullptr, false);
}

void TestServer::clearRequests() {
  control("DELETE", "/__test/requests");
}

nlohmann::json TestServer::results() {
  return nlohmann::json::parse(control("GET", "/__test/results"), nullptr, false);
}

std::string httpGet(const std::string& url, long* status) {
  return perform("GET", url, nullptr, "", status);
}

std::string httpPost(const std::string& url, const std::string& body, const std::string& contentType,
                     long* status) {
  return perform("POST", url, &body, contentType, status);
}

}  // namespace torvak::test
