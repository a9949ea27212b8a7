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

}  // namespace

std::string perform(const char* method, const std::string& url, const std::string* body,
                    const std::string& contentType, long timeoutSeconds, long* status) {
  auto transport = newTransport();
  http::Client client(*transport, std::chrono::seconds(timeoutSeconds));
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

}  // namespace torvak::test
