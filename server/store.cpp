/*
 * Keeps the server's test results in a history database and creates their public identifiers.
 * Network code hands a record and its completion to ResultStore::submit, which only queues them;
 * one writer thread takes them in batches, stores them through the HistoryBackend, calls the
 * completions and, between batches, clears old client addresses. The queue, the stop flag and the
 * pause flag are shared under one mutex, which is released during database work. For SQLite, one
 * connection does the writing and a pool of read-only ones serves queries. The backend must be
 * open before the writer starts and must outlive it.
 */
#include "store.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "form.h"
#include "history_rows.h"
#include "store_postgres.h"

namespace torvak::server {
namespace {

// Shared by newResultId and isResultId. Changing it would make isResultId refuse the identifiers
// that newResultId has already given out.
constexpr int kIdLength = 12;
// Rows committed in one transaction at most; a larger batch would hold its completions longer.
constexpr std::size_t kBatchLimit = 64;

// seq is SQLite's own row number, given as the largest existing one plus one, so a rolled back
// insert leaves no gap; newest() and count() depend on that. The index covers just the rows whose
// addresses are still kept, so rows leave it as they are cleared and a clearing pass need not look
// at the whole history.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS results ("
    " seq INTEGER PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " created_ms INTEGER NOT NULL,"
    " ip TEXT,"
    " dl REAL, ul REAL, ping REAL, jitter REAL,"
    " log TEXT NOT NULL DEFAULT '', ispinfo TEXT NOT NULL DEFAULT '', extra TEXT NOT NULL DEFAULT '',"
    " isp TEXT NOT NULL DEFAULT '', target TEXT NOT NULL DEFAULT '',"
    " addresses_kept INTEGER NOT NULL DEFAULT 1,"
    " loaded_dl REAL, loaded_ul REAL, grade TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS results_addresses ON results(created_ms) WHERE addresses_kept = 1;";

// The fifteen placeholders are bound by position in insertOne, so a new column needs a change in
// both places. seq and addresses_kept are left out: SQLite numbers the row, and the default of 1
// marks its addresses as still present.
constexpr const char* kInsert =
    "INSERT INTO results (id, created_ms, ip, dl, ul, ping, jitter, log, ispinfo, extra, isp, target,"
    " loaded_dl, loaded_ul, grade) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Compiles one statement and ties its lifetime to the returned owner, which must be gone before
// the connection is closed. SQLite keeps its own copy of the SQL, so callers may pass the c_str()
// of a temporary string.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  return Statement(raw);
}

// Runs one or more statements separated by semicolons and stops at the first that fails. The
// message belongs to SQLite's allocator, so it is copied before being freed and thrown.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error("sqlite: " + why);
  }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the text may disappear before the
// statement is stepped. A view with a null pointer would be bound as NULL, which the NOT NULL
// columns refuse; an empty std::string is bound as ''.
void bindText(sqlite3_stmt* s, int index, std::string_view text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// NaN and the infinities become NULL, the stored form of an unknown figure; columnFigure turns
// NULL back into NaN.
void bindFigure(sqlite3_stmt* s, int index, double value) {
  if (std::isfinite(value)) {
    sqlite3_bind_double(s, index, value);
  } else {
    sqlite3_bind_null(s, index);
  }
}

// NULL reads as an empty string, so an address that was cleared looks the same as one that was
// empty. The text is fetched before its length, because that call may convert the value and so
// change the byte count.
std::string columnText(sqlite3_stmt* s, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, index))) : std::string();
}

// NaN for a figure that is not known (rows from before the figures were checked).
double columnFigure(sqlite3_stmt* s, int index) {
  if (sqlite3_column_type(s, index) == SQLITE_NULL) return std::numeric_limits<double>::quiet_NaN();
  return sqlite3_column_double(s, index);
}

// Reads by position: the select list in kShownColumns must keep the order id, time, download,
// upload, ping, jitter, provider, target, the two loaded latencies and grade.
StoredResult shownRow(sqlite3_stmt* s) {
  StoredResult row;
  row.id = columnText(s, 0);
  row.createdMs = sqlite3_column_int64(s, 1);
  row.dl = columnFigure(s, 2);
  row.ul = columnFigure(s, 3);
  row.ping = columnFigure(s, 4);
  row.jitter = columnFigure(s, 5);
  row.isp = columnText(s, 6);
  row.target = columnText(s, 7);
  row.loadedDl = columnFigure(s, 8);
  row.loadedUl = columnFigure(s, 9);
  row.grade = columnText(s, 10);
  return row;
}

// Figures as the older schema kept them: as sent. What is no valid figure is kept as unknown.
double oldFigure(const std::string& text) {
  const auto value = parseFigure(text);
  return value ? *value : std::numeric_limits<double>::quiet_NaN();
}

// 2024-05-01T12:00:00.123Z, the older schema's time stamps; 0 when unreadable.
std::int64_t oldTimestamp(const std::string& text) {
  // The fields are taken as UTC by timegm, whatever the machine's zone. For
  // 2024-05-01T12:00:00.123Z, strptime stops at ".123Z"; the three characters after the dot give
  // 123, and the result is 1714564800 * 1000 + 123 = 1714564800123.
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return 0;
  std::int64_t millis = 0;
  if (*end == '.') {
    std::from_chars(end + 1, end + std::min<std::size_t>(4, std::strlen(end)), millis);
  }
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

sqlite3* openConnection(const std::string& file, bool readOnly) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's locking inside a connection, so two threads must not
  // use the same one at once. A read-only open does not create the file: the writing connection
  // has to come first.
  const int flags =
      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message and has to be closed;
    // it is null when SQLite had no memory for it, and closing null does nothing.
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open database " + file + ": " + why);
  }
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

class SqliteHistory final : public HistoryBackend {
 public:
  // The writing connection is opened in the initialiser list, and a constructor that throws gets
  // no destructor call, so the catch block closes it by hand.
  SqliteHistory(std::string file, ResultIds newId)
      : file_(std::move(file)), newId_(std::move(newId)), writer_(openConnection(file_, false)) {
    try {
      // The journal mode cannot be changed inside a transaction, so this comes before migrate()
      // begins one. With WAL, synchronous=NORMAL skips the sync at each commit: a power cut may
      // lose the latest results but does not corrupt the file.
      exec(writer_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
      migrate();
    } catch (...) {
      sqlite3_close(writer_);
      throw;
    }
  }

  // Closes the connections that lie idle in the pool, so no query may still be running: a Reader
  // alive at this point would hand its connection back to a destroyed object.
  ~SqliteHistory() override {
    for (sqlite3* reader : idleReaders_) sqlite3_close(reader);
    sqlite3_close(writer_);
  }

  SqliteHistory(const SqliteHistory&) = delete;
  SqliteHistory& operator=(const SqliteHistory&) = delete;

  // Stores the whole batch or nothing, and returns the identifiers in the order of the records,
  // which the caller relies on to match completions. BEGIN IMMEDIATE takes the write lock up
  // front, so waiting for another writer happens here and not halfway through the rows.
  std::vector<std::string> insert(const std::vector<TelemetryRecord>& records, std::int64_t now) override {
    exec(writer_, "BEGIN IMMEDIATE");
    try {
      Statement statement = prepare(writer_, kInsert);
      std::vector<std::string> ids;
      ids.reserve(records.size());
      for (const auto& record : records) {
        ids.push_back(insertOne(statement.get(), now, record.remoteIp, record.dl, record.ul, record.ping,
                                record.jitter, {}, record.ispinfo, record.extra,
                                resultLabels(record.ispinfo, record.extra)));
      }
      exec(writer_, "COMMIT");
      return ids;
    } catch (...) {
      // Called directly and with its outcome ignored, so that a failing rollback cannot replace
      // the exception on its way out. The statement has already been finalised by leaving the try
      // block.
      sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Setting addresses_kept to 0 takes the row out of the condition and of the partial index, so
  // later passes do not rewrite it. A row created exactly at beforeMs is kept. The single UPDATE
  // is a transaction of its own, and the result is the number of rows it changed.
  std::uint64_t clearAddresses(std::int64_t beforeMs) override {
    // The address also stands in the client's own fields: its public and local address and the place
    // looked up from it in "extra", and the address service's whole answer in "ispinfo" (the provider is
    // kept in its own column).
    Statement statement =
        prepare(writer_,
                "UPDATE results SET ip = NULL, addresses_kept = 0, ispinfo = '',"
                " extra = CASE WHEN json_valid(extra) AND json_type(extra) = 'object'"
                "   THEN json_remove(extra, '$.publicIp', '$.localIp', '$.city', '$.region', '$.loc')"
                "   ELSE '' END"
                " WHERE addresses_kept = 1 AND created_ms < ?");
    sqlite3_bind_int64(statement.get(), 1, beforeMs);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
      throw std::runtime_error(std::string("sqlite clearing addresses: ") + sqlite3_errmsg(writer_));
    }
    return static_cast<std::uint64_t>(sqlite3_changes64(writer_));
  }

  std::optional<StoredResult> find(std::string_view id) override {
    // Declared before the statement on purpose: destruction runs in reverse, so the statement is
    // finalised before its connection returns to the pool, where another thread may take it at
    // once. The other queries keep the same order.
    Reader reader(*this);
    Statement statement =
        prepare(reader.db, (std::string("SELECT ") + kShownColumns + " FROM results WHERE id = ?").c_str());
    bindText(statement.get(), 1, id);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return shownRow(statement.get());
  }

  // Returns a page, newest first. With 100 rows, offset 20 and limit 10, the condition is seq <=
  // 80 and the page holds rows 80 down to 71. An offset beyond the history gives an empty page,
  // and a page has at most 1000 rows.
  std::vector<StoredResult> newest(std::uint64_t offset, std::uint64_t limit) override {
    Reader reader(*this);
    // Rows are numbered from 1 without gaps, so a page starts at a known number: no row before it is read.
    Statement statement = prepare(reader.db, (std::string("SELECT ") + kShownColumns +
                                              " FROM results WHERE seq <= (SELECT coalesce(max(seq), 0)"
                                              " FROM results) - ? ORDER BY seq DESC LIMIT ?")
                                                 .c_str());
    sqlite3_bind_int64(statement.get(), 2, static_cast<sqlite3_int64>(std::min<std::uint64_t>(limit, 1000)));
    // Capped before the cast: a larger unsigned offset would turn negative, raise the bound above
    // the largest seq and return the newest rows instead of an empty page.
    sqlite3_bind_int64(statement.get(), 1,
                       static_cast<sqlite3_int64>(std::min<std::uint64_t>(
                           offset, static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max()))));
    std::vector<StoredResult> rows;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) rows.push_back(shownRow(statement.get()));
    return rows;
  }

  std::uint64_t count() override {
    Reader reader(*this);
    // seq counts up from 1 and rows are never deleted, so the largest one counts them without a scan.
    Statement statement = prepare(reader.db, "SELECT coalesce(max(seq), 0) FROM results");
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
    return static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 0));
  }

  // Builds the whole history in memory, oldest first. One statement reads it, so it sees the
  // database as it was when the reading began, even while the writer commits.
  nlohmann::ordered_json dump() override {
    Reader reader(*this);
    Statement statement =
        prepare(reader.db, (std::string("SELECT ") + kAllColumns + " FROM results ORDER BY seq").c_str());
    auto rows = nlohmann::ordered_json::array();
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      sqlite3_stmt* s = statement.get();
      rows.push_back(
          dumpedRow({columnText(s, 0), sqlite3_column_int64(s, 1), columnText(s, 2), columnFigure(s, 3),
                     columnFigure(s, 4), columnFigure(s, 5), columnFigure(s, 6), columnText(s, 7),
                     columnText(s, 8), columnText(s, 9), columnText(s, 10), columnText(s, 11)}));
    }
    return rows;
  }

 private:
  // A read-only connection borrowed for one query; readers in WAL mode never wait for the writer.
  struct Reader {
    // Takes an idle connection or, with none left, opens a new one outside the lock so that others
    // need not wait for the file. The pool therefore grows to the largest number of simultaneous
    // queries and does not shrink. If opening throws, the destructor does not run and nothing is
    // put back.
    explicit Reader(SqliteHistory& owner) : history(owner) {
      {
        std::lock_guard lock(history.readersMutex_);
        if (!history.idleReaders_.empty()) {
          db = history.idleReaders_.back();
          history.idleReaders_.pop_back();
        }
      }
      if (!db) db = openConnection(history.file_, true);
    }
    ~Reader() {
      std::lock_guard lock(history.readersMutex_);
      history.idleReaders_.push_back(db);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    SqliteHistory& history;
    sqlite3* db = nullptr;
  };

  // Binds and runs one insert and returns the identifier used. An empty givenId means that one is
  // drawn, with up to five attempts; a given one is tried once, since another draw would change
  // the identifier of an existing result.
  std::string insertOne(sqlite3_stmt* s, std::int64_t created, const std::string& ip, double dl, double ul,
                        double ping, double jitter, const std::string& log, const std::string& ispinfo,
                        const std::string& extra, const ResultLabels& labels,
                        const std::string& givenId = {}) {
    // A collision among 36^12 identifiers is unlikely, but the unique key would refuse it: draw again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string id = givenId.empty() ? newId_() : givenId;
      // The statement is reused for further rows and attempts, and SQLite refuses new bindings
      // until it has been reset.
      sqlite3_reset(s);
      bindText(s, 1, id);
      sqlite3_bind_int64(s, 2, created);
      bindText(s, 3, ip);
      bindFigure(s, 4, dl);
      bindFigure(s, 5, ul);
      bindFigure(s, 6, ping);
      bindFigure(s, 7, jitter);
      bindText(s, 8, log);
      bindText(s, 9, ispinfo);
      bindText(s, 10, extra);
      bindText(s, 11, labels.isp);
      bindText(s, 12, labels.target);
      bindFigure(s, 13, labels.loadedDl);
      bindFigure(s, 14, labels.loadedUl);
      bindText(s, 15, labels.grade);
      if (sqlite3_step(s) == SQLITE_DONE) return id;
      // Drawing again helps only against a duplicate id; any other error would just repeat. A
      // refused row undoes that one statement and leaves the surrounding transaction open, so the
      // retry can go on inside it.
      if (!givenId.empty() || sqlite3_extended_errcode(writer_) != SQLITE_CONSTRAINT_UNIQUE) {
        throw std::runtime_error(std::string("sqlite insert: ") + sqlite3_errmsg(writer_));
      }
    }
    throw std::runtime_error("no free result identifier");
  }

  bool hasColumn(const char* table, const char* column) {
    Statement statement = prepare(writer_, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
    bindText(statement.get(), 1, table);
    bindText(statement.get(), 2, column);
    return sqlite3_step(statement.get()) == SQLITE_ROW && sqlite3_column_int(statement.get(), 0) > 0;
  }

  // The first schema kept every field as text and had no sequence column; its rows are copied over,
  // oldest first, with their identifiers, times and addresses.
  void migrate() {
    // Runs at every start and recognises the schema by its columns, not by user_version. A new
    // file gets the full table; one with id but no seq is renamed, copied and dropped; one with
    // seq but no grade gains three columns; a current one stays as it is. SQLite can roll back
    // schema changes too, so a failure leaves the old table untouched.
    exec(writer_, "BEGIN IMMEDIATE");
    try {
      const bool older = hasColumn("results", "id") && !hasColumn("results", "seq");
      if (older) exec(writer_, "ALTER TABLE results RENAME TO results_before");
      exec(writer_, kSchema);
      // The second schema had no columns for latency under load; its rows keep them unknown.
      if (!hasColumn("results", "grade")) {
        exec(writer_,
             "ALTER TABLE results ADD COLUMN loaded_dl REAL; ALTER TABLE results ADD COLUMN loaded_ul REAL;"
             " ALTER TABLE results ADD COLUMN grade TEXT NOT NULL DEFAULT ''");
      }
      if (older) {
        Statement select = prepare(writer_,
                                   "SELECT id, created_at, ip, dl, ul, ping, jitter, log, ispinfo, extra"
                                   " FROM results_before ORDER BY rowid");
        Statement insert = prepare(writer_, kInsert);
        while (sqlite3_step(select.get()) == SQLITE_ROW) {
          sqlite3_stmt* s = select.get();
          const std::string ispinfo = columnText(s, 8);
          const std::string extra = columnText(s, 9);
          // Copied rows start with addresses_kept at 1, so the first clearing pass treats them by
          // their original time.
          insertOne(insert.get(), oldTimestamp(columnText(s, 1)), columnText(s, 2),
                    oldFigure(columnText(s, 3)), oldFigure(columnText(s, 4)), oldFigure(columnText(s, 5)),
                    oldFigure(columnText(s, 6)), columnText(s, 7), ispinfo, extra,
                    resultLabels(ispinfo, extra), columnText(s, 0));
        }
        exec(writer_, "DROP TABLE results_before");
      }
      exec(writer_, "PRAGMA user_version = 3");
      exec(writer_, "COMMIT");
    } catch (...) {
      sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // Must stay above writer_: members are initialised in the order of declaration, and opening the
  // writer uses this path.
  const std::string file_;
  const ResultIds newId_;
  sqlite3* writer_ = nullptr;
  std::mutex readersMutex_;
  std::vector<sqlite3*> idleReaders_;
};

// How often the writer looks for addresses to clear: a quarter of the retention, within limits.
std::chrono::milliseconds clearingInterval(std::chrono::seconds keep) {
  // A retention of 60 seconds gives a pass every 15 seconds; one hour would give 15 minutes and is
  // cut to 10. The lower limit keeps a retention of zero from making the writer spin.
  const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(keep) / 4;
  return std::clamp<std::chrono::milliseconds>(quarter, std::chrono::milliseconds(100),
                                               std::chrono::minutes(10));
}

// Creates the database file readable by its owner only, or takes group and other rights from one that an
// older version made. SQLite gives its -wal and -shm files the rights of the database file.
void keepPrivate(const std::string& file) {
  // Must run before SQLite opens the file: closing any descriptor of a file drops the locks that
  // the process holds on it. The mode 0600 applies only when the file is created here.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open database " + file + ": " + std::strerror(errno));
  struct stat st {};
  // An existing file with mode 0644 becomes 0600, because the mask 07700 removes the rights of
  // group and others. Anything but a regular file keeps its mode.
  const bool ok = fstat(fd, &st) == 0 &&
                  (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 07700) == 0);
  // Saved because close() may overwrite errno before the message is made.
  const int saved = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot make database " + file + " private: " + std::strerror(saved));
  // These files may be left from an earlier run and then keep their old rights, so they are
  // narrowed separately.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = file + suffix;
    if (::stat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(companion.c_str(), st.st_mode & 07700);
    }
  }
}

}  // namespace

std::unique_ptr<HistoryBackend> openSqliteHistory(const std::string& file, ResultIds newId) {
  return std::make_unique<SqliteHistory>(file, std::move(newId));
}

std::string newResultId() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof kAlphabet - 1;
  // Bytes at or above the largest multiple of 36 are dropped so that every character is equally likely.
  constexpr unsigned kUnbiasedBelow = 256 / kLetters * kLetters;
  std::string id;
  while (id.size() < kIdLength) {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("random generator failed");
    for (unsigned char byte : random) {
      if (byte < kUnbiasedBelow && id.size() < kIdLength) id += kAlphabet[byte % kLetters];
    }
  }
  return id;
}

bool isResultId(std::string_view text) {
  return text.size() == kIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// Chooses the storage in this order: PostgreSQL when configured, the given database file,
// history.db in the data folder, and last a temporary folder that is deleted with the store. The
// writer starts at the very end because its thread uses backend_ at once.
ResultStore::ResultStore(StoreSettings settings) : settings_(std::move(settings)) {
  namespace fs = std::filesystem;
  if (!settings_.postgres.empty()) {
    backend_ = openPostgresHistory(settings_.postgres, newResultId, settings_.postgresLimits);
    startWriter();
    return;
  }
  std::string file = settings_.dbFile;
  if (file.empty() && !settings_.dataDir.empty()) {
    // The history holds client addresses: the folder is the server user's alone whatever the umask.
    if (fs::create_directories(settings_.dataDir)) {
      // Done only when the folder was created just now; one that already existed keeps the rights
      // its owner gave it.
      fs::permissions(settings_.dataDir, fs::perms::owner_all, fs::perm_options::replace);
    }
    file = (fs::path(settings_.dataDir) / "history.db").string();
  }
  if (file.empty()) {
    std::string pattern = (fs::temp_directory_path() / "torvak-server-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    tempDir_ = pattern;
    file = tempDir_ + "/history.db";
  }
  try {
    keepPrivate(file);
    backend_ = openSqliteHistory(file);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the temporary folder is
    // removed here.
    if (!tempDir_.empty()) fs::remove_all(tempDir_);
    throw;
  }
  startWriter();
}

void ResultStore::startWriter() {
  // Set to the present before the thread starts, so the first turn of the loop clears addresses
  // that expired while the server was down.
  nextClearing_ = std::chrono::steady_clock::now();
  writer_ = std::thread([this] { writerLoop(); });
}

ResultStore::~ResultStore() {
  // The order matters: the writer is joined while the backend still exists, the backend then
  // closes its files, and only then is their folder removed. The error code keeps the removal from
  // throwing out of a destructor.
  stop();
  backend_.reset();
  if (!tempDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tempDir_, ignored);
  }
}

// On false the record is dropped and done is not called, so the caller must answer by itself. The
// limit counts waiting records, not the batch being stored. An accepted record's completion runs
// on the writer thread, so a slow one delays the results behind it.
bool ResultStore::submit(TelemetryRecord record, Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= settings_.queueLimit) return false;
    queue_.push_back({std::move(record), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

// Returns after the queue has been drained, and may be called again, as the destructor does. A
// completion must not call it: the writer would be joining itself.
void ResultStore::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

// Holds back the next batch but not one already taken. Submissions are still accepted up to the
// queue limit, and address clearing goes on.
void ResultStore::pauseWriter(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  wake_.notify_one();
}

std::size_t ResultStore::queued() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ResultStore::clearOldAddresses() {
  // An exception leaving the writer thread would end the process, so a failure is logged and the
  // next pass tries again.
  try {
    backend_->clearAddresses(
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(settings_.keepAddresses).count());
  } catch (const std::exception& e) {
    std::cerr << "torvak-server: clearing old client addresses failed: " << e.what() << '\n';
  }
}

void ResultStore::writerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping drains the queue even when paused: every submission is answered.
    wake_.wait_until(lock, nextClearing_, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
    // Checked before the queue, so a steady stream of results cannot put clearing off. The next
    // time is counted from the end of the pass, so a slow one is not followed by another at once.
    if (std::chrono::steady_clock::now() >= nextClearing_) {
      lock.unlock();
      clearOldAddresses();
      lock.lock();
      nextClearing_ = std::chrono::steady_clock::now() + clearingInterval(settings_.keepAddresses);
    }
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    // The wait also ends when clearing is due, so a paused writer can arrive here with results
    // queued; they stay there.
    if (paused_ && !stopping_) continue;

    std::vector<Pending> batch;
    // With 150 results waiting, successive turns take 64, 64 and 22.
    while (!queue_.empty() && batch.size() < kBatchLimit) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    std::vector<TelemetryRecord> records;
    records.reserve(batch.size());
    for (auto& pending : batch) records.push_back(std::move(pending.record));
    // Taken once, so the results of a batch share one creation time, also when they are stored
    // singly.
    const auto now = nowMs();
    try {
      const auto ids = backend_->insert(records, now);
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(ids[i]);
    } catch (const std::exception& e) {
      // One row that cannot be stored must not take the others with it: each on its own.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
          batch[i].done(backend_->insert({records[i]}, now).front());
        } catch (const std::exception& single) {
          std::cerr << "torvak-server: storing a result failed: " << single.what() << '\n';
          batch[i].done(std::nullopt);
        }
      }
    }
    lock.lock();
  }
}

}  // namespace torvak::server
