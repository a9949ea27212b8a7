#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvak::server {

// What the test-mode log keeps of one request.
struct LoggedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::uint64_t bodyBytes = 0;
  std::optional<std::string> body;  // only small bodies
  int status = 0;                   // 0: the connection was closed without an answer
};

// Requests seen in test mode, newest last; the oldest are dropped beyond kCapacity.
class RequestLog {
 public:
  static constexpr std::size_t kCapacity = 10000;

  void add(LoggedRequest entry);
  void clear();
  nlohmann::ordered_json toJson();

 private:
  std::mutex mutex_;
  std::deque<LoggedRequest> entries_;
};

}  // namespace torvak::server
