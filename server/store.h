#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

struct sqlite3;

namespace torvak::server {

// The fields of one submitted result, as the client sent them.
struct TelemetryRecord {
  std::string dl, ul, ping, jitter, log, ispinfo, extra;
  std::string remoteIp;
};

// Result history in SQLite. Calls may come from any I/O thread; one lock serialises them.
class ResultStore {
 public:
  // An empty path keeps the history in memory for the life of the process.
  explicit ResultStore(const std::string& path);
  ~ResultStore();
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  // Stores the record under a fresh identifier and returns it; throws on a database failure.
  std::string save(const TelemetryRecord& record);

  // Every stored row, oldest first.
  nlohmann::ordered_json all();

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

// 12 characters of [a-z0-9] from the system's cryptographic generator.
std::string newResultId();

}  // namespace torvak::server
