// What the history keeps of a client: its data folder is the server user's alone, and clearing old
// addresses also clears the place looked up from them, in SQLite and PostgreSQL alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "store.h"
#include "store_postgres.h"
#include "support/postgres_cluster.h"

namespace torvak::server {
namespace {

namespace fs = std::filesystem;

class ServerPrivacy : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "Postgres") {
      TORVAK_NEED_POSTGRES();
      history_ = openPostgresHistory(torvak::test::newPostgresDatabase());
    } else {
      dir_ = fs::temp_directory_path() / ("torvak-privacy-" + newResultId());
      fs::create_directories(dir_);
      history_ = openSqliteHistory((dir_ / "history.db").string());
    }
  }
  void TearDown() override {
    history_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<HistoryBackend> history_;
};

INSTANTIATE_TEST_SUITE_P(Backends, ServerPrivacy, ::testing::Values("Sqlite", "Postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(ServerPrivacy, ClearingAddressesClearsThePlaceToo) {
  TelemetryRecord record;
  record.remoteIp = "203.0.113.77";
  record.ispinfo = R"({"processedString":"203.0.113.77 - Síť","rawIspInfo":{"city":"Brno"}})";
  record.extra =
      R"({"city":"Brno","client":"c","country":"CZ","isp":"Síť","loc":"49.19,16.61","localIp":"10.1.2.3",)"
      R"("mode":"Internet","publicIp":"203.0.113.77","region":"Jihomoravský kraj","target":"Praha"})";
  history_->insert({record}, 1000);
  history_->insert({record}, 5000);
  EXPECT_EQ(history_->clearAddresses(2000), 1u);

  const auto rows = history_->dump();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["extra"],
            R"({"client":"c","country":"CZ","isp":"Síť","mode":"Internet","target":"Praha"})");
  EXPECT_EQ(rows[0]["ispinfo"], "");
  EXPECT_EQ(rows[0]["ip"], "");
  EXPECT_EQ(rows[1]["extra"], record.extra) << "a newer row keeps everything";
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whatever the umask, the data folder it creates and the database with its -wal and -shm files are the
// owner's alone; a database an older version left readable is made private.
TEST(ServerPrivacyFiles, DataFolderAndDatabaseAreTheOwnersAlone) {
  const fs::path root = fs::temp_directory_path() / ("torvak-privacy-" + newResultId());
  fs::create_directories(root);
  const mode_t saved = ::umask(022);
  const struct {
    const char* name;
    bool readableBefore;  // a history.db with mode 0644 is there already
  } cases[] = {{"new folder", false}, {"older readable file", true}};
  for (const auto& c : cases) {
    const fs::path data = root / c.name;
    if (c.readableBefore) {
      fs::create_directories(data);
      std::ofstream(data / "history.db").close();
      fs::permissions(data / "history.db", static_cast<fs::perms>(0644));
    }
    {
      StoreSettings settings;
      settings.dataDir = data.string();
      ResultStore store(settings);
      std::promise<std::optional<std::string>> done;
      TelemetryRecord record;
      record.remoteIp = "203.0.113.77";
      ASSERT_TRUE(store.submit(record, [&](std::optional<std::string> id) { done.set_value(id); }));
      ASSERT_TRUE(done.get_future().get());
      if (!c.readableBefore) {
        EXPECT_EQ(modeOf(data), 0700u) << c.name;
      }
      for (const char* file : {"history.db", "history.db-wal", "history.db-shm"}) {
        ASSERT_TRUE(fs::exists(data / file)) << c.name << " " << file;
        EXPECT_EQ(modeOf(data / file), 0600u) << c.name << " " << file;
      }
    }
  }
  ::umask(saved);
  fs::remove_all(root);
}

}  // namespace
}  // namespace torvak::server
