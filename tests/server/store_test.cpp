// The history: the older table migrated without loss, and over SQLite and PostgreSQL alike the bounded
// queue, clearing old addresses, rows and pages read back as stored, identifiers drawn again; then several
// servers sharing one PostgreSQL database.
#include "store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "store_postgres.h"
#include "support/postgres_cluster.h"

namespace torvak::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own for each test that prepares a SQLite file by hand before the history opens
// it.
class ServerStore : public ::testing::Test {
 protected:
  // The fresh identifier in the name keeps this folder apart from those of other tests and earlier
  // runs.
  ServerStore() : dir_(fs::temp_directory_path() / ("torvak-store-" + newResultId())) {
    fs::create_directories(dir_);
  }
  // Runs after the test body has ended, so stores local to the body have already closed their
  // files.
  ~ServerStore() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// Turns the store's callback into a plain call: submits one record and blocks until the writer has
// answered. Empty means either that the queue refused the record or that the answer carried no
// identifier. Don't call it while the writer is paused, as the wait would not end.
std::optional<std::string> stored(ResultStore& store, TelemetryRecord record) {
  std::promise<std::optional<std::string>> done;
  auto future = done.get_future();
  // A refused record's callback does not run, so waiting for the future after a refusal would
  // hang.
  if (!store.submit(std::move(record), [&](std::optional<std::string> id) { done.set_value(id); })) {
    return std::nullopt;
  }
  return future.get();
}

// The older table kept figures and times as text and had no row number. The first identifier sorts
// after the second, so reading "zzzz" first shows that rows are not put in order of identifier.
TEST_F(ServerStore, OlderTableIsMigratedWithEveryRow) {
  const std::string file = (dir_ / "history.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE results (id TEXT PRIMARY KEY, created_at TEXT NOT NULL,"
                   " ip TEXT NOT NULL, dl TEXT NOT NULL, ul TEXT NOT NULL, ping TEXT NOT NULL,"
                   " jitter TEXT NOT NULL, log TEXT NOT NULL, ispinfo TEXT NOT NULL, extra TEXT NOT NULL);"
                   "INSERT INTO results VALUES ('zzzz00000001', '2024-05-01T12:00:00.123Z', '10.0.0.7',"
                   " '93.12', '41', '12.5', '0.8', 'a', '{}', '{\"target\":\"Praha\",\"isp\":\"Síť\"}');"
                   "INSERT INTO results VALUES ('aaaa00000002', '2024-05-02T08:30:00.000Z', '10.0.0.8',"
                   " 'fast', '', '1', '2', '', '', '');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The test's own connection is closed first, so that the store opens the file with no other
  // user.
  sqlite3_close(db);

  StoreSettings settings;
  settings.dataDir = dir_.string();
  settings.keepAddresses = std::chrono::hours(24 * 365 * 100);  // the rows are from 2024
  for (int opening = 0; opening < 2; ++opening) {               // the second opening finds the new schema
    ResultStore store(settings);
    const auto rows = store.history().dump();
    // The first round sees the two migrated rows; the second also sees the one added at the end of
    // the first, so 2 + 1 = 3.
    ASSERT_EQ(rows.size(), 2u + opening);
    EXPECT_EQ(rows[0]["id"], "zzzz00000001");
    EXPECT_EQ(rows[0]["timestamp"], "2024-05-01T12:00:00.123Z");
    EXPECT_EQ(rows[0]["ip"], "10.0.0.7");
    EXPECT_EQ(rows[0]["dl"], "93.12");
    EXPECT_EQ(rows[0]["log"], "a");
    EXPECT_EQ(rows[0]["target"], "Praha");
    EXPECT_EQ(rows[0]["isp"], "Síť");
    EXPECT_EQ(rows[1]["id"], "aaaa00000002");
    EXPECT_EQ(rows[1]["dl"], "");  // not a figure: kept as unknown
    EXPECT_EQ(rows[1]["ping"], "1");
    const auto found = store.history().find("zzzz00000001");
    ASSERT_TRUE(found);
    // The text '41' of the older table has become a number.
    EXPECT_EQ(found->ul, 41.0);
    // Added in the first round only, so the count below is 3 in both rounds. It also shows that a
    // migrated table takes new rows.
    if (opening == 0) {
      EXPECT_TRUE(stored(store, TelemetryRecord{}));
    }
    EXPECT_EQ(store.history().count(), 3u);
    // Pages run from newest to oldest and the dump from oldest to newest, so the first row of a
    // page is the last of the dump.
    EXPECT_EQ(store.history().newest(0, 1).at(0).id, store.history().dump().back()["id"].get<std::string>());
  }
}

// The table as it was before latency under load was kept, with one row.
constexpr const char* kTableBeforeLoaded =
    "CREATE TABLE results (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, created_ms INTEGER NOT NULL,"
    " ip TEXT, dl REAL, ul REAL, ping REAL, jitter REAL, log TEXT NOT NULL DEFAULT '',"
    " ispinfo TEXT NOT NULL DEFAULT '', extra TEXT NOT NULL DEFAULT '', isp TEXT NOT NULL DEFAULT '',"
    " target TEXT NOT NULL DEFAULT '', addresses_kept INTEGER NOT NULL DEFAULT 1);"
    "INSERT INTO results (seq, id, created_ms, dl) VALUES (1, 'zzzz00000001', 1714564800123, 93.12)";

// Its rows stay and later ones keep latency under load.
void expectLatencyUnderLoadKept(HistoryBackend& history) {
  // Expects a history opened on the earlier table with its single row; the count of 2 at the end
  // depends on that. Both backends go through these same checks.
  const auto old = history.find("zzzz00000001");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->dl, 93.12);
  // The old row has no figure for the added columns, and an unknown figure reads back as NaN, not
  // as zero.
  EXPECT_TRUE(std::isnan(old->loadedDl));
  TelemetryRecord record;
  record.extra = R"({"bloatGrade":"A","loadedDlMs":"30","loadedUlMs":"40"})";
  // insert returns the identifiers in the order of the batch, so the first one belongs to this
  // record.
  const auto found = history.find(history.insert({record}, 1).at(0));
  ASSERT_TRUE(found);
  EXPECT_EQ(std::tuple(found->loadedDl, found->loadedUl, found->grade), std::tuple(30.0, 40.0, "A"));
  EXPECT_EQ(history.count(), 2u);
}

// Builds the earlier table by hand and lets the opening add what it lacks.
TEST_F(ServerStore, TableWithoutLatencyUnderLoadGetsItsColumns) {
  const std::string file = (dir_ / "history.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kTableBeforeLoaded, nullptr, nullptr, nullptr), SQLITE_OK);
  // SQLite keeps this number in the file for the application's own use; a new file has 0. It is
  // part of the state the earlier file is given here.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The temporary history lives until the end of this statement, so the reference stays valid
  // throughout the call.
  expectLatencyUnderLoadKept(*openSqliteHistory(file));
}

// The backends by name, so that test lists show them.
constexpr const char* kSqlite = "Sqlite";
// The test parameter is a std::string, so comparing it with this constant compares the text, not
// the pointers.
constexpr const char* kPostgres = "Postgres";

// An empty history for each test: a new folder for SQLite, a new database for PostgreSQL.
class ServerHistory : public ::testing::TestWithParam<std::string> {
 protected:
  // Fills in either the PostgreSQL connection or the data folder. The rest of the fixture tells
  // the backends apart by which of the two is set.
  void SetUp() override {
    if (GetParam() == kPostgres) {
      TORVAK_NEED_POSTGRES();
      settings_.postgres = torvak::test::newPostgresDatabase();
    } else {
      dir_ = fs::temp_directory_path() / ("torvak-store-" + newResultId());
      fs::create_directories(dir_);
      settings_.dataDir = dir_.string();
    }
  }
  // The folder is empty for PostgreSQL, where there is nothing on disk to remove.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The backend alone, without a store's writer thread.
  std::unique_ptr<HistoryBackend> open(ResultIds ids = newResultId) {
    // The identifier source can be replaced, so that a test decides which identifiers are drawn.
    if (!settings_.postgres.empty()) return openPostgresHistory(settings_.postgres, std::move(ids));
    return openSqliteHistory((dir_ / "history.db").string(), std::move(ids));
  }

  // Tests that need other limits copy these settings and change the copy, which keeps the chosen
  // backend.
  StoreSettings settings_;
  fs::path dir_;
};

// The generator makes the backend's name the end of the test's name; GoogleTest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, ServerHistory, ::testing::Values(kSqlite, kPostgres),
                         [](const auto& info) { return info.param; });

// Keeps the order of the rows, so comparing the result also checks how a page is sorted.
std::vector<std::string> idsOf(const std::vector<StoredResult>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  return ids;
}

// Figures are compared exactly, without a tolerance: a double must come back as the same double.
// NaN stands for an unknown figure and becomes empty text in the dump.
TEST_P(ServerHistory, RowsAndPagesReadBackAsStored) {
  const auto history = open();
  EXPECT_EQ(history->count(), 0u);
  EXPECT_TRUE(history->newest(0, 10).empty());

  TelemetryRecord first;
  first.dl = 93.12;
  first.ul = 0.1;
  first.ping = 5e-324;  // the smallest double: no decimal text in between
  first.jitter = std::numeric_limits<double>::quiet_NaN();
  first.remoteIp = "10.0.0.1";
  first.ispinfo = R"({"processedString":"10.0.0.1 - Síť"})";
  first.extra = R"({"bloatGrade":"D","loadedDlMs":"226.14","loadedUlMs":"8.50","target":"Brno"})";
  TelemetryRecord odd;  // latency under load that does not read as such is left out
  odd.extra = R"({"bloatGrade":"Z","loadedDlMs":"-1","loadedUlMs":"1e400"})";
  // The quote and the statement after it must be kept as plain text; the dump below expects them
  // back unchanged.
  odd.ispinfo = "x'); DROP TABLE results; --";
  // Three rows share one time and the fourth is a millisecond later, so the order within the batch
  // can't come from the time alone.
  auto ids = history->insert({first, odd, TelemetryRecord{}}, 1714564800123);
  ids.push_back(history->insert({TelemetryRecord{}}, 1714564800124).at(0));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
  EXPECT_EQ(history->count(), 4u);

  const auto found = history->find(ids[0]);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->createdMs, 1714564800123);
  EXPECT_EQ(found->dl, 93.12);
  EXPECT_EQ(found->ul, 0.1);
  EXPECT_EQ(found->ping, 5e-324);
  EXPECT_TRUE(std::isnan(found->jitter));
  // The provider is what follows " - " in processedString; the address before it is left out.
  EXPECT_EQ(found->isp, "Síť");
  EXPECT_EQ(found->target, "Brno");
  EXPECT_EQ(std::tuple(found->loadedDl, found->loadedUl, found->grade), std::tuple(226.14, 8.5, "D"));
  const auto unknown = history->find(ids[1]);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(std::isnan(unknown->loadedDl) && std::isnan(unknown->loadedUl));
  EXPECT_EQ(unknown->grade, "");
  for (const std::string unknown : {"zzzzzzzzzzzz", "' OR 1=1 --", ""}) EXPECT_FALSE(history->find(unknown));

  const auto rows = history->dump();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"], ids[0]);
  // 1714564800123 ms is 1714564800 s and 123 ms, and the milliseconds must survive in the text.
  EXPECT_EQ(rows[0]["timestamp"], "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(rows[0]["ip"], "10.0.0.1");
  EXPECT_EQ(rows[0]["dl"], "93.12");
  EXPECT_EQ(rows[0]["ping"], "5e-324");
  EXPECT_EQ(rows[0]["jitter"], "");
  EXPECT_EQ(rows[0]["log"], "");
  EXPECT_EQ(rows[1]["ispinfo"], odd.ispinfo);
  EXPECT_EQ(rows[3]["id"], ids[3]);

  const struct {
    // The offset is unsigned, while the databases' 64-bit integers are signed. The largest value
    // must therefore give an empty page, not an error or a page from the start.
    std::uint64_t offset, limit;
    std::vector<std::string> ids;
  } pages[] = {
      {0, 2, {ids[3], ids[2]}},
      {1, 2, {ids[2], ids[1]}},
      {3, 10, {ids[0]}},
      {4, 10, {}},
      {std::numeric_limits<std::uint64_t>::max(), 1, {}},
      {0, 0, {}},
  };
  for (const auto& page : pages) {
    EXPECT_EQ(idsOf(history->newest(page.offset, page.limit)), page.ids) << page.offset << "+" << page.limit;
  }
}

TEST_P(ServerHistory, TakenIdentifierIsDrawnAgainAndAFailedBatchStoresNothing) {
  const std::string a(12, 'a'), b(12, 'b'), c(12, 'c'), d(12, 'd');
  // The first batch takes a, finds a taken and takes b. The second takes c and then meets a five
  // times; it must give up there, because a sixth draw would give the free d and the batch would
  // succeed. The third batch then takes d.
  std::vector<std::string> draws = {a, a, b, c, a, a, a, a, a, d};
  std::size_t drawn = 0;
  // Running past the list throws std::out_of_range, which is not a runtime_error, so it can't pass
  // for the refusal expected below.
  const auto history = open([&] { return draws.at(drawn++); });
  EXPECT_EQ(history->insert({TelemetryRecord{}, TelemetryRecord{}}, 1), (std::vector<std::string>{a, b}));
  // c is free, then the second row finds only taken identifiers: the batch is refused whole.
  EXPECT_THROW(history->insert({TelemetryRecord{}, TelemetryRecord{}}, 2), std::runtime_error);
  // c was free and its row came first in the batch, so finding it would mean that half a batch was
  // kept.
  EXPECT_FALSE(history->find(c));
  EXPECT_EQ(history->count(), 2u);
  // The numbering goes on without a gap where the refused batch was.
  EXPECT_EQ(history->insert({TelemetryRecord{}}, 3), std::vector<std::string>{d});
  EXPECT_EQ(history->count(), 3u);
  EXPECT_EQ(idsOf(history->newest(0, 10)), (std::vector<std::string>{d, b, a}));
}

TEST_P(ServerHistory, FullQueueRefusesAndEveryQueuedResultIsAnswered) {
  StoreSettings settings = settings_;
  settings.queueLimit = 2;
  ResultStore store(settings);
  // With the writer held, nothing leaves the queue, so two records fill it whatever the timing.
  store.pauseWriter(true);
  // Made at full size beforehand: the callbacks hold references to these promises, which must not
  // move.
  std::vector<std::promise<std::optional<std::string>>> answers(2);
  for (auto& answer : answers) {
    EXPECT_TRUE(
        store.submit(TelemetryRecord{}, [&](std::optional<std::string> id) { answer.set_value(id); }));
  }
  EXPECT_EQ(store.queued(), 2u);
  // A refusal is told by the return value alone; the callback fails the test if it is ever run.
  EXPECT_FALSE(store.submit(TelemetryRecord{}, [](std::optional<std::string>) { FAIL() << "answered"; }));
  // Must come before the futures are read, since a paused writer would leave them waiting.
  store.pauseWriter(false);
  for (auto& answer : answers) EXPECT_TRUE(answer.get_future().get());
  EXPECT_EQ(store.history().count(), 2u);

  // Stopping commits what still waits, paused or not, and refuses what comes after.
  store.pauseWriter(true);
  std::promise<std::optional<std::string>> last;
  ASSERT_TRUE(store.submit(TelemetryRecord{}, [&](std::optional<std::string> id) { last.set_value(id); }));
  store.stop();
  EXPECT_TRUE(last.get_future().get());
  EXPECT_FALSE(store.submit(TelemetryRecord{}, [](std::optional<std::string>) {}));
  // Two results from the first part and the one committed by stopping; the history can still be
  // read after the stop.
  EXPECT_EQ(store.history().count(), 3u);
}

TEST_P(ServerHistory, OldAddressesAreClearedAndTheRestKept) {
  StoreSettings settings = settings_;
  // The store clears addresses by itself, so the test sets a short age and then watches the row.
  settings.keepAddresses = 1s;
  ResultStore store(settings);
  TelemetryRecord record;
  record.dl = 5;
  record.remoteIp = "203.0.113.77";
  record.ispinfo = R"({"processedString":"203.0.113.77 - Síť","rawIspInfo":{"ip":"203.0.113.77"}})";
  record.extra = R"({"target":"Praha","publicIp":"203.0.113.77","localIp":"10.1.2.3","mode":"wan"})";
  ASSERT_TRUE(stored(store, record));
  EXPECT_EQ(store.history().dump()[0]["ip"], "203.0.113.77");

  // The limit only bounds a failing run. The loop ends as soon as the address is gone, and the
  // checks after it report a timeout.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (store.history().dump()[0]["ip"] != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto row = store.history().dump()[0];
  EXPECT_EQ(row["ip"], "");
  EXPECT_EQ(row["ispinfo"], "");
  // Only the two address fields are gone; the others keep their order.
  EXPECT_EQ(row["extra"], R"({"target":"Praha","mode":"wan"})");
  // The provider survives although ispinfo was emptied, because it is kept in a field of its own.
  EXPECT_EQ(row["isp"], "Síť");
  EXPECT_EQ(row["dl"], "5");
  // Searches the whole row as text, so an address left in a field not checked above is found too.
  EXPECT_EQ(row.dump().find("203.0.113.77"), std::string::npos);
}

// Servers that share one PostgreSQL database, and the sessions under them.
class ServerPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVAK_NEED_POSTGRES();
    settings_.postgres = torvak::test::newPostgresDatabase();
    // libpq returns a connection object even when connecting fails, so success shows only in the
    // status, and the object must be released either way.
    session_ = PQconnectdb(settings_.postgres.c_str());
    ASSERT_EQ(PQstatus(session_), CONNECTION_OK) << PQerrorMessage(session_);
  }
  // PQfinish accepts null, which is what it gets if the setup ended before connecting.
  void TearDown() override { PQfinish(session_); }

  // A statement on the test's own session, beside the servers'; the first value of its answer.
  std::string sql(const char* statement) {
    PGresult* result = PQexec(session_, statement);
    const auto status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(session_);
    // Copied into a string before PQclear, which frees the memory PQgetvalue points into.
    std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
  }

  StoreSettings settings_;
  PGconn* session_ = nullptr;
};

TEST_F(ServerPostgres, ResultsOfOneServerAreFoundCountedAndListedByTheOther) {
  ResultStore first(settings_);
  ResultStore second(settings_);
  TelemetryRecord record;
  record.dl = 5;
  record.extra = R"({"target":"Praha"})";
  const auto id = stored(first, record);
  ASSERT_TRUE(id);
  const auto found = second.history().find(*id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dl, 5.0);
  EXPECT_EQ(found->target, "Praha");
  EXPECT_EQ(second.history().count(), 1u);
  EXPECT_EQ(idsOf(second.history().newest(0, 10)), std::vector<std::string>{*id});

  // Both write at once: every row is counted and listed once, numbered in one sequence without gaps.
  constexpr int kEach = 30;
  std::set<std::string> ids{*id};
  std::mutex idsMutex;
  // Runs on two threads at once. The lock covers only the shared set and not the storing, so that
  // the two servers' writes can overlap.
  const auto submitAll = [&](ResultStore& store) {
    for (int i = 0; i < kEach; ++i) {
      const auto next = stored(store, TelemetryRecord{});
      std::lock_guard lock(idsMutex);
      if (next) ids.insert(*next);
    }
  };
  std::thread other([&] { submitAll(second); });
  submitAll(first);
  other.join();
  // The first result and 30 from each server make 61. A refused result or a repeated identifier
  // would make the set smaller.
  ASSERT_EQ(ids.size(), 1u + 2 * kEach);
  for (ResultStore* store : {&first, &second}) {
    EXPECT_EQ(store->history().count(), ids.size());
    const auto listed = idsOf(store->history().newest(0, 1000));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
    // Skipping 60 of 61 rows leaves only the oldest, the one stored before both servers wrote.
    EXPECT_EQ(idsOf(store->history().newest(ids.size() - 1, 10)), std::vector<std::string>{*id});
  }
}

TEST_F(ServerPostgres, ServersStartingTogetherCreateTheSchemaOnce) {
  // A few rounds on new databases: one round would show a race only now and then.
  constexpr int kRounds = 3;
  constexpr int kOpeners = 6;
  for (int round = 0; round < kRounds; ++round) {
    // The first round uses the fixture's own database, because the index check at the end runs on
    // a session connected to that one.
    const std::string conninfo = round == 0 ? settings_.postgres : torvak::test::newPostgresDatabase();
    std::promise<void> go;
    // Holds the openers back until the threads have been started, so that their openings fall as
    // close together as possible.
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<std::unique_ptr<HistoryBackend>>> openers;
    for (int i = 0; i < kOpeners; ++i) {
      // With std::launch::async each opener gets its own thread; a deferred one would run only at
      // get(), after the others.
      openers.push_back(std::async(std::launch::async, [&] {
        started.wait();
        return openPostgresHistory(conninfo);
      }));
    }
    go.set_value();
    std::vector<std::unique_ptr<HistoryBackend>> histories;
    for (auto& opener : openers) histories.push_back(opener.get());  // rethrows a failed opening
    // Written through one history and counted through another, which shows that they ended up with
    // the same table.
    histories.front()->insert({TelemetryRecord{}}, 1);
    EXPECT_EQ(histories.back()->count(), 1u);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'results_addresses'"), "1");
}

TEST_F(ServerPostgres, TableMadeBeforehandNeedsNoRightToCreate) {
  // Opened only to create the table; the history is closed again at the end of this line.
  openPostgresHistory(settings_.postgres);
  // As an administrator would set it up: a role that may use the table and create nothing.
  const std::string role = "writer_" + sql("SELECT current_database()");
  // Roles belong to the whole PostgreSQL cluster, not to one database, so the database's name is
  // made part of the role's to keep it unique.
  sql(("CREATE ROLE " + role + " LOGIN").c_str());
  sql(("GRANT SELECT, INSERT, UPDATE ON results TO " + role).c_str());
  const auto history = openPostgresHistory(settings_.postgres + " user=" + role);
  const auto ids = history->insert({TelemetryRecord{}}, 1);
  EXPECT_TRUE(history->find(ids.at(0)));
  // The row was made at 1, before the limit of 2, and is counted although it had no address.
  // Clearing is an update, which the role was granted.
  EXPECT_EQ(history->clearAddresses(2), 1u);
}

TEST_F(ServerPostgres, TableWithoutLatencyUnderLoadGetsItsColumns) {
  // PQexec takes several statements in one string, so the table and its row are made in a single
  // call.
  sql("CREATE TABLE results (seq BIGINT PRIMARY KEY, id TEXT NOT NULL UNIQUE, created_ms BIGINT NOT NULL,"
      " ip TEXT, dl DOUBLE PRECISION, ul DOUBLE PRECISION, ping DOUBLE PRECISION, jitter DOUBLE PRECISION, "
      "log TEXT NOT NULL DEFAULT '',"
      " ispinfo TEXT NOT NULL DEFAULT '', extra TEXT NOT NULL DEFAULT '', isp TEXT NOT NULL DEFAULT '',"
      " target TEXT NOT NULL DEFAULT '', addresses_kept BIGINT NOT NULL DEFAULT 1);"
      "INSERT INTO results (seq, id, created_ms, dl) VALUES (1, 'zzzz00000001', 1714564800123, 93.12)");
  expectLatencyUnderLoadKept(*openPostgresHistory(settings_.postgres));
}

TEST_F(ServerPostgres, ReadsDoNotWaitForAWrite) {
  const auto history = openPostgresHistory(settings_.postgres);
  const auto first = history->insert({TelemetryRecord{}}, 1).at(0);
  // Another session holds the table against writers (readers may still pass) until it commits.
  sql("BEGIN");
  // This mode conflicts with the lock an INSERT takes but not with that of a plain SELECT. It
  // lasts until the transaction ends, hence the BEGIN before it.
  sql("LOCK TABLE results IN EXCLUSIVE MODE");
  // On a thread of its own, because the insert can't return before the COMMIT below.
  auto write = std::async(std::launch::async, [&] { return history->insert({TelemetryRecord{}}, 2); });
  while (sql("SELECT count(*) FROM pg_locks WHERE NOT granted") == "0") std::this_thread::sleep_for(10ms);

  // Also on its own thread, so that a blocked read shows as a timeout instead of hanging the test.
  // The reads expect one row, as the second is not committed yet.
  auto reads = std::async(std::launch::async, [&] {
    EXPECT_EQ(history->count(), 1u);
    EXPECT_TRUE(history->find(first));
    EXPECT_EQ(history->newest(0, 10).size(), 1u);
    EXPECT_EQ(history->dump().size(), 1u);
  });
  // Not a measure of speed: a read that waited for the write would wait for ever.
  EXPECT_EQ(reads.wait_for(60s), std::future_status::ready);
  // Releases the table, so the write can finish, and so could a read that had been stuck.
  sql("COMMIT");
  reads.wait();
  EXPECT_EQ(write.get().size(), 1u);
  EXPECT_EQ(history->count(), 2u);
}

TEST_F(ServerPostgres, SessionsTheDatabaseEndedAreReplaced) {
  ResultStore store(settings_);
  ASSERT_TRUE(stored(store, TelemetryRecord{}));
  EXPECT_EQ(store.history().count(), 1u);  // a reader's session is open now, beside the writer's

  // As a restart or an administrator would: every other session of this database is ended.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // pg_terminate_backend only signals a session, which ends a little later. Going on at once might
  // still find the old sessions alive and test nothing.
  while (sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
             " AND pid <> pg_backend_pid()") != "0") {
    std::this_thread::sleep_for(10ms);
  }
  // The reader's session is gone, so this read must open a new one and still give the right
  // answer; the next line asks the same of the writer.
  EXPECT_EQ(store.history().count(), 1u);
  EXPECT_TRUE(stored(store, TelemetryRecord{}));
  EXPECT_EQ(store.history().count(), 2u);
}

}  // namespace
}  // namespace torvak::server
