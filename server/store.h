// The result history: the queue to its single writer thread, and the SQLite database behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace torvak::server {

// One submitted result after the form was checked. The form's "log" is not kept: the column stays
// for older rows and new ones leave it empty.
struct TelemetryRecord {
  double dl = 0, ul = 0, ping = 0, jitter = 0;
  std::string ispinfo, extra;
  std::string remoteIp;
};

// A stored result as the pages show it: no client address.
struct StoredResult {
  std::string id;
  std::int64_t createdMs = 0;  // Unix time of the submission, milliseconds
  double dl = 0, ul = 0, ping = 0, jitter = 0;
  std::string isp;     // the provider the client reported, without its address
  std::string target;  // the server measured against, when the client named it
  // Latency under load, when the client reported it: the two medians (NaN: not known) and the grade.
  double loadedDl = std::numeric_limits<double>::quiet_NaN();
  double loadedUl = std::numeric_limits<double>::quiet_NaN();
  std::string grade;
};

// The queries the history needs from a database. Writes come only from the store's writer thread;
// reads come from any thread and must never wait for a write.
class HistoryBackend {
 public:
  virtual ~HistoryBackend() = default;

  // Stores the records in one transaction, each under a fresh identifier, and returns the identifiers in
  // the same order. Throws on failure; then none of them is stored.
  virtual std::vector<std::string> insert(const std::vector<TelemetryRecord>& records,
                                          std::int64_t nowMs) = 0;
  // Removes the client addresses of results submitted before the cutoff; returns how many rows changed.
  virtual std::uint64_t clearAddresses(std::int64_t beforeMs) = 0;

  virtual std::optional<StoredResult> find(std::string_view id) = 0;
  // Newest first, skipping the first `offset`.
  virtual std::vector<StoredResult> newest(std::uint64_t offset, std::uint64_t limit) = 0;
  virtual std::uint64_t count() = 0;
  // Every row with every field, oldest first (the test control API).
  virtual nlohmann::ordered_json dump() = 0;
};

// A read of the history that cannot be made now: every reader is busy past its time limit, or the
// database ran out of time for the query. Pages answer it 503 ("try again"), not 500.
struct HistoryBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// 12 characters of [a-z0-9] from the system's cryptographic generator.
std::string newResultId();

// A result identifier as newResultId makes them; anything else is no result.
bool isResultId(std::string_view text);

// Where a backend draws its identifiers from: newResultId, or a fixed list in tests of collisions.
using ResultIds = std::function<std::string()>;

// The SQLite history in `file` (created with its schema; an older table is migrated in place), in WAL
// mode, with one connection for the writer and read-only connections for the readers.
std::unique_ptr<HistoryBackend> openSqliteHistory(const std::string& file, ResultIds newId = newResultId);

// How long PostgreSQL may keep the server waiting: opening a connection (libpq's connect_timeout, unless
// the connection string sets its own), one statement (statement_timeout), and a read for a reading
// connection when all are lent.
struct PostgresLimits {
  std::chrono::seconds connect{5};
  std::chrono::milliseconds statement{5000};
  std::chrono::milliseconds readerWait{5000};
};

struct StoreSettings {
  // The folder of the history database; empty keeps it in a temporary folder removed at exit.
  std::string dataDir;
  // A database file given directly (the older --db option); wins over dataDir.
  std::string dbFile;
  // A libpq connection string: the history in that PostgreSQL database instead of SQLite.
  std::string postgres;
  // A queued result holds up to 3 × 64 KiB of text: 256 of them stay under 50 MiB.
  std::size_t queueLimit = 256;
  std::chrono::seconds keepAddresses = std::chrono::hours(24 * 30);
  PostgresLimits postgresLimits;
};

// The history and its single writer thread. Submissions wait in a bounded queue; the writer commits
// them in batches and then calls each one's completion (on the writer thread).
class ResultStore {
 public:
  // The identifier, or nothing when the row could not be stored.
  using Completion = std::function<void(std::optional<std::string> id)>;

  explicit ResultStore(StoreSettings settings);
  ~ResultStore();
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  // Queues the record; false (and the completion is dropped) when the queue is full.
  bool submit(TelemetryRecord record, Completion done);

  // Commits what is queued, answers every completion and ends the writer thread. Later submissions are
  // refused. Idempotent.
  void stop();

  // Holds the writer before its next batch, so tests can fill the queue.
  void pauseWriter(bool paused);
  std::size_t queued();

  HistoryBackend& history() { return *backend_; }

 private:
  struct Pending {
    TelemetryRecord record;
    Completion done;
  };

  void startWriter();
  void writerLoop();
  void clearOldAddresses();

  StoreSettings settings_;
  std::string tempDir_;
  std::unique_ptr<HistoryBackend> backend_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool stopping_ = false;
  bool paused_ = false;
  std::chrono::steady_clock::time_point nextClearing_;
  std::thread writer_;
};

}  // namespace torvak::server
