#include "store_postgres.h"

#include <endian.h>
#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "history_rows.h"

namespace torvak::server {
namespace {

// Readers beyond this wait for one of them rather than open more sessions on a shared database.
constexpr std::size_t kReaderLimit = 4;
// Rows whose addresses are cleared in one transaction.
constexpr int kClearingSlice = 1000;

// Type identifiers of the bound parameters (pg_type.h).
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;

// The advisory locks take two keys: 0x7472766b ("trvk") for this program, then what is locked. Creating
// the schema is one, so that servers starting together do not both create the table; writing rows is the
// other, so that they are numbered in the order they commit (see insert).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(1953658475, 1)";
constexpr const char* kTable =
    "CREATE TABLE results ("
    " seq BIGINT PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " created_ms BIGINT NOT NULL,"
    " ip TEXT,"
    " dl DOUBLE PRECISION, ul DOUBLE PRECISION, ping DOUBLE PRECISION, jitter DOUBLE PRECISION,"
    " log TEXT NOT NULL DEFAULT '', ispinfo TEXT NOT NULL DEFAULT '', extra TEXT NOT NULL DEFAULT '',"
    " isp TEXT NOT NULL DEFAULT '', target TEXT NOT NULL DEFAULT '',"
    " addresses_kept BIGINT NOT NULL DEFAULT 1,"
    " loaded_dl DOUBLE PRECISION, loaded_ul DOUBLE PRECISION, grade TEXT NOT NULL DEFAULT '')";
// Tables made before latency under load was kept get its columns.
constexpr const char* kLoadedColumns =
    "ALTER TABLE results ADD COLUMN loaded_dl DOUBLE PRECISION, ADD COLUMN loaded_ul DOUBLE PRECISION,"
    " ADD COLUMN grade TEXT NOT NULL DEFAULT ''";
constexpr const char* kIndex =
    "CREATE INDEX results_addresses ON results(created_ms) WHERE addresses_kept = 1";
constexpr const char* kWriteLock = "SELECT pg_advisory_xact_lock(1953658475, 2)";

// A drawn identifier that is taken inserts nothing and returns no row: the caller draws again.
constexpr const char* kPostgresInsert =
    "INSERT INTO results (seq, id, created_ms, ip, dl, ul, ping, jitter, log, ispinfo, extra, isp, target,"
    " loaded_dl, loaded_ul, grade)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)"
    " ON CONFLICT (id) DO NOTHING RETURNING seq";
constexpr const char* kLastSeq = "SELECT coalesce(max(seq), 0) FROM results";

struct ConnectionDeleter {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionDeleter>;

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

std::string lastError(PGconn* connection) {
  std::string text = PQerrorMessage(connection);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A statement that failed, with its SQLSTATE (empty when the connection broke).
class QueryFailed : public std::runtime_error {
 public:
  QueryFailed(const std::string& text, std::string state)
      : std::runtime_error(text), state_(std::move(state)) {}
  const std::string& state() const { return state_; }

 private:
  std::string state_;
};

// query_canceled: statement_timeout ran out (or an operator cancelled the query).
constexpr std::string_view kCanceled = "57014";

[[noreturn]] void fail(PGconn* connection, const PGresult* result, const std::string& what) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  throw QueryFailed("PostgreSQL " + what + ": " + lastError(connection), state ? state : "");
}

// Each session gets the statement time limit; after a reset too, which starts a new session.
void limitSession(PGconn* connection, const PostgresLimits& limits) {
  const std::string set = "SET statement_timeout = " + std::to_string(limits.statement.count());
  Result result(PQexec(connection, set.c_str()));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(connection, result.get(), "setting time limits");
}

Connection connect(const std::string& conninfo, const PostgresLimits& limits) {
  // The connection string stands in for dbname (libpq expands it); the name shows in pg_stat_activity.
  // connect_timeout comes first, so that one in the connection string wins.
  const std::string connectTimeout = std::to_string(limits.connect.count());
  const char* const keywords[] = {"connect_timeout", "dbname", "fallback_application_name", nullptr};
  const char* const values[] = {connectTimeout.c_str(), conninfo.c_str(), "torvak-server", nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (!connection) throw std::runtime_error("PostgreSQL: out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to PostgreSQL: " + lastError(connection.get()));
  }
  // Notices ("relation already exists, skipping") are no news for the server's log.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  limitSession(connection.get(), limits);
  return connection;
}

// Bound parameters: numbers in binary (no text formatting, so no locale), texts with their length.
class Params {
 public:
  Params& text(std::string_view value) { return add(kTextOid, std::string(value)); }
  Params& int64(std::int64_t value) {
    const std::uint64_t big = htobe64(static_cast<std::uint64_t>(value));
    return add(kInt8Oid, std::string(reinterpret_cast<const char*>(&big), sizeof big));
  }
  // An unknown figure is NULL, as in SQLite.
  Params& figure(double value) {
    if (!std::isfinite(value)) return add(kFloat8Oid, std::nullopt);
    const std::uint64_t big = htobe64(std::bit_cast<std::uint64_t>(value));
    return add(kFloat8Oid, std::string(reinterpret_cast<const char*>(&big), sizeof big));
  }

  // Results come back in binary as well.
  Result run(PGconn* connection, const char* sql, const char* what) const {
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    for (const auto& value : values_) {
      pointers.push_back(value ? value->data() : nullptr);
      lengths.push_back(value ? static_cast<int>(value->size()) : 0);
    }
    const std::vector<int> formats(values_.size(), 1);
    Result result(PQexecParams(connection, sql, static_cast<int>(values_.size()), types_.data(),
                               pointers.data(), lengths.data(), formats.data(), 1));
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(connection, result.get(), what);
    return result;
  }

 private:
  Params& add(Oid type, std::optional<std::string> value) {
    types_.push_back(type);
    values_.push_back(std::move(value));
    return *this;
  }

  std::vector<Oid> types_;
  std::vector<std::optional<std::string>> values_;
};

void exec(PGconn* connection, const char* sql, const char* what) {
  Result result(PQexec(connection, sql));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) fail(connection, result.get(), what);
}

std::string textAt(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return "";
  return std::string(PQgetvalue(result, row, column),
                     static_cast<std::size_t>(PQgetlength(result, row, column)));
}

std::uint64_t wordAt(const PGresult* result, int row, int column) {
  if (PQgetlength(result, row, column) != 8) {
    throw std::runtime_error("PostgreSQL: a column of an unexpected type");
  }
  std::uint64_t big = 0;
  std::memcpy(&big, PQgetvalue(result, row, column), sizeof big);
  return be64toh(big);
}

std::int64_t int64At(const PGresult* result, int row, int column) {
  return static_cast<std::int64_t>(wordAt(result, row, column));
}

// NaN for NULL: a figure that is not known.
double figureAt(const PGresult* result, int row, int column) {
  if (PQgetisnull(result, row, column)) return std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<double>(wordAt(result, row, column));
}

StoredResult shownRow(const PGresult* r, int row) {
  return {textAt(r, row, 0),   int64At(r, row, 1),  figureAt(r, row, 2), figureAt(r, row, 3),
          figureAt(r, row, 4), figureAt(r, row, 5), textAt(r, row, 6),   textAt(r, row, 7),
          figureAt(r, row, 8), figureAt(r, row, 9), textAt(r, row, 10)};
}

// "extra" without the client's addresses and the place looked up from them, as SQLite's json_remove
// leaves it; what is no JSON object goes.
std::string withoutAddresses(const std::string& extra) {
  auto json = nlohmann::ordered_json::parse(extra, nullptr, false);
  if (!json.is_object()) return "";
  json.erase("publicIp");
  json.erase("localIp");
  for (const char* place : {"city", "region", "loc"}) json.erase(place);
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class PostgresHistory final : public HistoryBackend {
 public:
  PostgresHistory(std::string conninfo, ResultIds newId, PostgresLimits limits)
      : conninfo_(std::move(conninfo)),
        newId_(std::move(newId)),
        limits_(limits),
        writer_(connect(conninfo_, limits_)) {
    createSchema();
  }

  std::vector<std::string> insert(const std::vector<TelemetryRecord>& records, std::int64_t now) override {
    PGconn* c = writer();
    exec(c, "BEGIN", "insert");
    try {
      // Pages and the count read row numbers as SQLite keeps them: from 1, without gaps, in commit order.
      // A sequence would leave gaps (rolled-back batches) and let one server's rows commit before another's
      // lower numbers, so each batch numbers its rows after the last committed one, under a lock that
      // other servers' batches wait for until this one commits.
      exec(c, kWriteLock, "insert");
      std::int64_t seq = int64At(Params().run(c, kLastSeq, "insert").get(), 0, 0);
      std::vector<std::string> ids;
      ids.reserve(records.size());
      for (const auto& record : records) ids.push_back(insertOne(c, ++seq, record, now));
      exec(c, "COMMIT", "commit");
      return ids;
    } catch (...) {
      Result ignored(PQexec(c, "ROLLBACK"));
      throw;
    }
  }

  std::uint64_t clearAddresses(std::int64_t beforeMs) override {
    // The address also stands in the client's own fields: its public and local address and the place
    // looked up from it in "extra", and the address service's whole answer in "ispinfo" (the provider is
    // kept in its own column). Rows
    // another server is clearing at the same time are left to it.
    PGconn* c = writer();
    std::uint64_t cleared = 0;
    for (;;) {
      exec(c, "BEGIN", "clearing addresses");
      try {
        const Result rows =
            Params()
                .int64(beforeMs)
                .int64(kClearingSlice)
                .run(c,
                     "SELECT seq, extra FROM results WHERE addresses_kept = 1 AND created_ms < $1"
                     " LIMIT $2 FOR UPDATE SKIP LOCKED",
                     "clearing addresses");
        const int found = PQntuples(rows.get());
        for (int row = 0; row < found; ++row) {
          Params()
              .int64(int64At(rows.get(), row, 0))
              .text(withoutAddresses(textAt(rows.get(), row, 1)))
              .run(c,
                   "UPDATE results SET ip = NULL, addresses_kept = 0, ispinfo = '', extra = $2"
                   " WHERE seq = $1",
                   "clearing addresses");
        }
        exec(c, "COMMIT", "clearing addresses");
        cleared += static_cast<std::uint64_t>(found);
        if (found < kClearingSlice) return cleared;
      } catch (...) {
        Result ignored(PQexec(c, "ROLLBACK"));
        throw;
      }
    }
  }

  std::optional<StoredResult> find(std::string_view id) override {
    return read([&](PGconn* c) -> std::optional<StoredResult> {
      const Result rows = Params().text(id).run(
          c, (std::string("SELECT ") + kShownColumns + " FROM results WHERE id = $1").c_str(), "find");
      if (PQntuples(rows.get()) == 0) return std::nullopt;
      return shownRow(rows.get(), 0);
    });
  }

  std::vector<StoredResult> newest(std::uint64_t offset, std::uint64_t limit) override {
    const auto skipped = static_cast<std::int64_t>(std::min<std::uint64_t>(
        offset, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    const auto taken = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 1000));
    return read([&](PGconn* c) {
      // Rows are numbered from 1 without gaps, so a page starts at a known number: no row before it is read.
      const Result rows = Params().int64(skipped).int64(taken).run(
          c,
          (std::string("SELECT ") + kShownColumns +
           " FROM results WHERE seq <= (SELECT coalesce(max(seq), 0) FROM results) - $1"
           " ORDER BY seq DESC LIMIT $2")
              .c_str(),
          "newest");
      std::vector<StoredResult> out;
      for (int row = 0; row < PQntuples(rows.get()); ++row) out.push_back(shownRow(rows.get(), row));
      return out;
    });
  }

  std::uint64_t count() override {
    // The largest number counts the rows without a scan: they are numbered without gaps, never deleted.
    return read([](PGconn* c) {
      return static_cast<std::uint64_t>(int64At(Params().run(c, kLastSeq, "count").get(), 0, 0));
    });
  }

  nlohmann::ordered_json dump() override {
    return read([](PGconn* c) {
      const Result rows = Params().run(
          c, (std::string("SELECT ") + kAllColumns + " FROM results ORDER BY seq").c_str(), "dump");
      auto out = nlohmann::ordered_json::array();
      for (int row = 0; row < PQntuples(rows.get()); ++row) {
        const PGresult* r = rows.get();
        out.push_back(
            dumpedRow({textAt(r, row, 0), int64At(r, row, 1), textAt(r, row, 2), figureAt(r, row, 3),
                       figureAt(r, row, 4), figureAt(r, row, 5), figureAt(r, row, 6), textAt(r, row, 7),
                       textAt(r, row, 8), textAt(r, row, 9), textAt(r, row, 10), textAt(r, row, 11)}));
      }
      return out;
    });
  }

 private:
  // Only what is missing is created: a table an administrator made needs no right to create one.
  void createSchema() {
    PGconn* c = writer_.get();
    exec(c, "BEGIN", "creating the schema");
    exec(c, kSchemaLock, "creating the schema");
    const Result found(
        PQexec(c,
               "SELECT to_regclass('results') IS NOT NULL, to_regclass('results_addresses') IS NOT NULL,"
               " EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()"
               " AND table_name = 'results' AND column_name = 'grade')"));
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) {
      throw std::runtime_error("PostgreSQL creating the schema: " + lastError(c));
    }
    if (*PQgetvalue(found.get(), 0, 0) != 't') exec(c, kTable, "creating the table");
    if (*PQgetvalue(found.get(), 0, 1) != 't') exec(c, kIndex, "creating the index");
    if (*PQgetvalue(found.get(), 0, 0) == 't' && *PQgetvalue(found.get(), 0, 2) != 't') {
      exec(c, kLoadedColumns, "adding the columns of latency under load");
    }
    exec(c, "COMMIT", "creating the schema");
  }

  // The writer's connection, opened again when the server dropped it. A batch whose connection broke is
  // not sent again here: its commit may have gone through. The store retries its rows one by one.
  PGconn* writer() {
    if (PQstatus(writer_.get()) != CONNECTION_OK) {
      PQreset(writer_.get());
      if (PQstatus(writer_.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to PostgreSQL again: " + lastError(writer_.get()));
      }
      limitSession(writer_.get(), limits_);
    }
    return writer_.get();
  }

  std::string insertOne(PGconn* c, std::int64_t seq, const TelemetryRecord& record, std::int64_t now) {
    const ResultLabels labels = resultLabels(record.ispinfo, record.extra);
    // A collision among 36^12 identifiers is unlikely, but the unique key would refuse it: draw again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string id = newId_();
      const Result inserted = Params()
                                  .int64(seq)
                                  .text(id)
                                  .int64(now)
                                  .text(record.remoteIp)
                                  .figure(record.dl)
                                  .figure(record.ul)
                                  .figure(record.ping)
                                  .figure(record.jitter)
                                  .text("")
                                  .text(record.ispinfo)
                                  .text(record.extra)
                                  .text(labels.isp)
                                  .text(labels.target)
                                  .figure(labels.loadedDl)
                                  .figure(labels.loadedUl)
                                  .text(labels.grade)
                                  .run(c, kPostgresInsert, "insert");
      if (PQntuples(inserted.get()) == 1) return id;
    }
    throw std::runtime_error("no free result identifier");
  }

  // A reader's connection for one query, back to the idle ones afterwards unless it broke.
  class Lease {
   public:
    explicit Lease(PostgresHistory& owner) : owner_(owner) {
      std::unique_lock lock(owner_.readersMutex_);
      const bool got = owner_.readerFree_.wait_for(lock, owner_.limits_.readerWait, [&] {
        return !owner_.idleReaders_.empty() || owner_.readers_ < kReaderLimit;
      });
      if (!got) throw HistoryBusy("every reader of the history is busy");
      if (!owner_.idleReaders_.empty()) {
        connection_ = std::move(owner_.idleReaders_.back());
        owner_.idleReaders_.pop_back();
        return;
      }
      ++owner_.readers_;
      lock.unlock();
      try {
        connection_ = connect(owner_.conninfo_, owner_.limits_);
      } catch (...) {
        release();
        throw;
      }
    }
    ~Lease() {
      if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK &&
          PQtransactionStatus(connection_.get()) == PQTRANS_IDLE) {
        {
          std::lock_guard lock(owner_.readersMutex_);
          owner_.idleReaders_.push_back(std::move(connection_));
        }
        owner_.readerFree_.notify_one();
      } else {
        release();
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    PGconn* get() const { return connection_.get(); }

    // A fresh session in place of one the server ended.
    void reconnect() {
      connection_.reset();
      connection_ = connect(owner_.conninfo_, owner_.limits_);
    }

   private:
    void release() {
      connection_.reset();
      {
        std::lock_guard lock(owner_.readersMutex_);
        --owner_.readers_;
      }
      owner_.readerFree_.notify_one();
    }

    PostgresHistory& owner_;
    Connection connection_;
  };

  // Runs a query on a reader's connection; once more on a new one when the server had ended the session
  // (a restart, a fail-over, an idle time-out). Reads change nothing, so running one twice is harmless.
  template <typename Query>
  std::invoke_result_t<Query, PGconn*> read(Query query) {
    Lease lease(*this);
    try {
      return query(lease.get());
    } catch (const QueryFailed& failed) {
      if (failed.state() == kCanceled) throw HistoryBusy(failed.what());
      if (PQstatus(lease.get()) == CONNECTION_OK) throw;
    } catch (const std::exception&) {
      if (PQstatus(lease.get()) == CONNECTION_OK) throw;
    }
    lease.reconnect();
    return query(lease.get());
  }

  const std::string conninfo_;
  const ResultIds newId_;
  const PostgresLimits limits_;
  Connection writer_;
  std::mutex readersMutex_;
  std::condition_variable readerFree_;
  std::vector<Connection> idleReaders_;
  std::size_t readers_ = 0;  // open reader connections, idle or lent
};

}  // namespace

std::optional<bool> conninfoHasPassword(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return std::nullopt;
  }
  bool found = false;
  for (const PQconninfoOption* option = options; option->keyword; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val) found = true;
  }
  PQconninfoFree(options);
  return found;
}

std::unique_ptr<HistoryBackend> openPostgresHistory(const std::string& conninfo, ResultIds newId,
                                                    PostgresLimits limits) {
  // libpq's complaint about a malformed string quotes pieces of it, which may be a password's.
  if (!conninfoHasPassword(conninfo)) {
    throw std::runtime_error(
        "the PostgreSQL connection string is malformed (not shown: it may hold a password)");
  }
  return std::make_unique<PostgresHistory>(conninfo, std::move(newId), limits);
}

}  // namespace torvak::server
