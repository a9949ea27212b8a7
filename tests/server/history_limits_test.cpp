// A stalled PostgreSQL history: every wait of a read has its end, and says so as HistoryBusy.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store_postgres.h"
#include "support/postgres_cluster.h"

namespace torvak::server {
namespace {

using namespace std::chrono_literals;

class ServerHistoryLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVAK_NEED_POSTGRES();
    database_ = torvak::test::newPostgresDatabase();
    session_ = PQconnectdb(database_.c_str());
    ASSERT_EQ(PQstatus(session_), CONNECTION_OK) << PQerrorMessage(session_);
  }
  void TearDown() override { PQfinish(session_); }

  std::string sql(const char* statement) {
    PGresult* result = PQexec(session_, statement);
    const auto status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(session_);
    std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
  }

  // Why a read was refused, or empty when it was answered.
  static std::string busyReason(HistoryBackend& history) {
    try {
      history.count();
    } catch (const HistoryBusy& busy) {
      const std::string reason = busy.what();
      return reason.empty() ? "?" : reason;
    }
    return "";
  }

  std::string database_;
  PGconn* session_ = nullptr;
};

TEST_F(ServerHistoryLimits, LockedTableEndsTheQueryAndBusyReadersEndTheWait) {
  const auto patient = openPostgresHistory(database_, newResultId, {5s, 60000ms, 100ms});
  const auto hasty = openPostgresHistory(database_, newResultId, {5s, 100ms, 100ms});
  sql("BEGIN");
  sql("LOCK TABLE results IN ACCESS EXCLUSIVE MODE");

  EXPECT_NE(busyReason(*hasty), "");

  // Four reads hold every reading connection; the fifth gives up instead of waiting for them.
  std::vector<std::future<std::uint64_t>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return patient->count(); }));
  }
  while (sql("SELECT count(*) FROM pg_locks WHERE NOT granted") != "4") std::this_thread::sleep_for(10ms);
  EXPECT_NE(busyReason(*patient).find("every reader"), std::string::npos);

  sql("COMMIT");
  for (auto& read : held) EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(busyReason(*patient), "");
  EXPECT_EQ(busyReason(*hasty), "");
}

}  // namespace
}  // namespace torvak::server
