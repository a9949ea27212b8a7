// The history: the older table migrated without loss, the bounded queue, clearing old addresses.
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace torvak::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServerStore : public ::testing::Test {
 protected:
  ServerStore() : dir_(fs::temp_directory_path() / ("torvak-store-" + newResultId())) {
    fs::create_directories(dir_);
  }
  ~ServerStore() override { fs::remove_all(dir_); }

  fs::path dir_;
};

std::optional<std::string> stored(ResultStore& store, TelemetryRecord record) {
  std::promise<std::optional<std::string>> done;
  auto future = done.get_future();
  if (!store.submit(std::move(record), [&](std::optional<std::string> id) { done.set_value(id); })) {
    return std::nullopt;
  }
  return future.get();
}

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
  sqlite3_close(db);

  StoreSettings settings;
  settings.dataDir = dir_.string();
  settings.keepAddresses = std::chrono::hours(24 * 365 * 100);  // the rows are from 2024
  for (int opening = 0; opening < 2; ++opening) {               // the second opening finds the new schema
    ResultStore store(settings);
    const auto rows = store.history().dump();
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
    EXPECT_EQ(found->ul, 41.0);
    if (opening == 0) {
      EXPECT_TRUE(stored(store, TelemetryRecord{}));
    }
    EXPECT_EQ(store.history().count(), 3u);
    EXPECT_EQ(store.history().newest(0, 1).at(0).id, store.history().dump().back()["id"].get<std::string>());
  }
}

TEST_F(ServerStore, FullQueueRefusesAndEveryQueuedResultIsAnswered) {
  StoreSettings settings;
  settings.dataDir = dir_.string();
  settings.queueLimit = 2;
  ResultStore store(settings);
  store.pauseWriter(true);
  std::vector<std::promise<std::optional<std::string>>> answers(2);
  for (auto& answer : answers) {
    EXPECT_TRUE(
        store.submit(TelemetryRecord{}, [&](std::optional<std::string> id) { answer.set_value(id); }));
  }
  EXPECT_EQ(store.queued(), 2u);
  EXPECT_FALSE(store.submit(TelemetryRecord{}, [](std::optional<std::string>) { FAIL() << "answered"; }));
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
  EXPECT_EQ(store.history().count(), 3u);
}

TEST_F(ServerStore, OldAddressesAreClearedAndTheRestKept) {
  StoreSettings settings;
  settings.dataDir = dir_.string();
  settings.keepAddresses = 1s;
  ResultStore store(settings);
  TelemetryRecord record;
  record.dl = 5;
  record.remoteIp = "203.0.113.77";
  record.ispinfo = R"({"processedString":"203.0.113.77 - Síť","rawIspInfo":{"ip":"203.0.113.77"}})";
  record.extra = R"({"target":"Praha","publicIp":"203.0.113.77","localIp":"10.1.2.3","mode":"wan"})";
  ASSERT_TRUE(stored(store, record));
  EXPECT_EQ(store.history().dump()[0]["ip"], "203.0.113.77");

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (store.history().dump()[0]["ip"] != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const auto row = store.history().dump()[0];
  EXPECT_EQ(row["ip"], "");
  EXPECT_EQ(row["ispinfo"], "");
  EXPECT_EQ(row["extra"], R"({"target":"Praha","mode":"wan"})");
  EXPECT_EQ(row["isp"], "Síť");
  EXPECT_EQ(row["dl"], "5");
  EXPECT_EQ(row.dump().find("203.0.113.77"), std::string::npos);
}

}  // namespace
}  // namespace torvak::server
