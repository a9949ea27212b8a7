#pragma once

#include <signal.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace torvak::test {

// A torvak-server process on a free loopback port, stopped and reaped when this object goes away.
// Failing to start throws, which fails the running test. Control calls report failures with ADD_FAILURE.
class TestServer {
 public:
  // --listen 127.0.0.1:0 --test-mode, then extraArgs, e.g. {"--db", path} or {"--threads", "1"}.
  explicit TestServer(std::vector<std::string> extraArgs = {});
  // Any listen address (e.g. "[::1]:0"); testMode false leaves the /__test control API off.
  TestServer(const std::string& listen, std::vector<std::string> extraArgs, bool testMode);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string base() const { return base_; }  // e.g. "http://127.0.0.1:43127"
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Fault rules as the control API takes them: a JSON array, replacing all earlier rules.
  void setFaults(const nlohmann::json& rules);
  void clearFaults();
  nlohmann::json requests();  // requests seen since start or clearRequests(), oldest first
  void clearRequests();
  nlohmann::json results();  // stored telemetry rows

  // Sends `signal` and returns at once, e.g. SIGHUP.
  void signal(int signal);

  // Sends `signal` (0: only closes the server's stdin), then SIGKILL after 2 s; returns the wait status.
  // Later calls return the same status.
  int stop(int signal = SIGTERM);

 private:
  std::string control(const char* method, const std::string& path, const std::string& body = {});

  pid_t pid_ = -1;
  int lifeline_ = -1;  // write end of the server's stdin
  int waitStatus_ = 0;
  std::string base_;
  int port_ = 0;
};

// The header names of a logged request, as they arrived.
inline std::set<std::string> headerNames(const nlohmann::json& loggedRequest) {
  std::set<std::string> names;
  for (const auto& [name, value] : loggedRequest["headers"].items()) names.insert(name);
  return names;
}

// One request of the fixture's HTTP client (libcurl; WinHTTP in the Windows test programs): the body,
// and the status, 0 when the request did not complete.
std::string perform(const char* method, const std::string& url, const std::string* body,
                    const std::string& contentType, long timeoutSeconds, long* status);

// Small requests for tests: no proxy, 30 s time-out. On a transport failure the status is 0.
std::string httpGet(const std::string& url, long* status = nullptr);
std::string httpPost(const std::string& url, const std::string& body, const std::string& contentType,
                     long* status = nullptr);

}  // namespace torvak::test
