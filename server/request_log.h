// The test mode's request log and the access log on standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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

// One access-log line: "2026-01-31T12:00:00.123Z 127.0.0.1 GET /path 200 1048576 12.5\n". The query is cut
// to a few bytes and every byte that could break the line (controls, spaces, non-ASCII) is %-escaped.
std::string accessLine(std::chrono::system_clock::time_point when, std::string_view client,
                       std::string_view method, std::string_view target, int status, std::uint64_t bytes,
                       std::chrono::microseconds duration);

// The access log: lines handed over by the network threads, written by a thread of its own with one
// write each, so a slow or stuck reader of the file never holds up a request. Beyond kBacklog waiting
// lines new ones are dropped; a descriptor that fails (a reader that went away) ends the log.
class AccessLog {
 public:
  static constexpr std::size_t kBacklog = 16384;
  static constexpr std::size_t kQueryBytes = 64;
  // How long the end waits for waiting lines; a reader that takes none must not hold up the exit.
  static constexpr std::chrono::milliseconds kFlushWait{1000};

  explicit AccessLog(int fd);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void add(std::string line);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // shared with the writer, which may outlive this object when stuck
};

}  // namespace torvak::server
