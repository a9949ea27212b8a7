#include "store.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace torvak::server {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS results ("
    " id TEXT PRIMARY KEY, created_at TEXT NOT NULL, ip TEXT NOT NULL,"
    " dl TEXT NOT NULL, ul TEXT NOT NULL, ping TEXT NOT NULL, jitter TEXT NOT NULL,"
    " log TEXT NOT NULL, ispinfo TEXT NOT NULL, extra TEXT NOT NULL)";

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  return Statement(raw);
}

void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index))) : std::string();
}

// UTC, millisecond precision, e.g. 2024-05-01T12:00:00.123Z.
std::string utcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace

std::string newResultId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof kAlphabet - 1;
  // Bytes at or above the largest multiple of 36 are dropped so that every character is equally likely.
  constexpr unsigned kUnbiasedBelow = 256 / kLetters * kLetters;
  std::string id;
  while (id.size() < 12) {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("random generator failed");
    for (unsigned char byte : random) {
      if (byte < kUnbiasedBelow && id.size() < 12) id += kAlphabet[byte % kLetters];
    }
  }
  return id;
}

ResultStore::ResultStore(const std::string& path) {
  const std::string target = path.empty() ? ":memory:" : path;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(target.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + target + ": " + why);
  }
  sqlite3_busy_timeout(db_, 5000);
  char* error = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error ? error : "unknown error";
    sqlite3_free(error);
    sqlite3_close(db_);
    throw std::runtime_error("cannot create results table: " + why);
  }
}

ResultStore::~ResultStore() {
  sqlite3_close(db_);
}

std::string ResultStore::save(const TelemetryRecord& record) {
  std::lock_guard lock(mutex_);
  Statement insert =
      prepare(db_,
              "INSERT INTO results (id, created_at, ip, dl, ul, ping, jitter, log, ispinfo, extra)"
              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // A collision among 36^12 identifiers is unlikely, but the primary key would refuse it: draw again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string id = newResultId();
    sqlite3_reset(insert.get());
    bindText(insert.get(), 1, id);
    bindText(insert.get(), 2, utcTimestamp());
    bindText(insert.get(), 3, record.remoteIp);
    bindText(insert.get(), 4, record.dl);
    bindText(insert.get(), 5, record.ul);
    bindText(insert.get(), 6, record.ping);
    bindText(insert.get(), 7, record.jitter);
    bindText(insert.get(), 8, record.log);
    bindText(insert.get(), 9, record.ispinfo);
    bindText(insert.get(), 10, record.extra);
    const int rc = sqlite3_step(insert.get());
    if (rc == SQLITE_DONE) return id;
    if (sqlite3_extended_errcode(db_) != SQLITE_CONSTRAINT_PRIMARYKEY) {
      throw std::runtime_error(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
    }
  }
  throw std::runtime_error("no free result identifier");
}

nlohmann::ordered_json ResultStore::all() {
  std::lock_guard lock(mutex_);
  Statement select = prepare(db_,
                             "SELECT id, created_at, ip, dl, ul, ping, jitter, log, ispinfo, extra"
                             " FROM results ORDER BY rowid");
  static constexpr const char* kKeys[] = {"id",   "timestamp", "ip",  "dl",      "ul",
                                          "ping", "jitter",    "log", "ispinfo", "extra"};
  auto rows = nlohmann::ordered_json::array();
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    nlohmann::ordered_json row;
    for (int i = 0; i < 10; ++i) row[kKeys[i]] = columnText(select.get(), i);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace torvak::server
