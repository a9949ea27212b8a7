// torvak-server with its history in PostgreSQL: two servers on one database, as behind a load balancer,
// and a start-up that keeps the connection string's password to itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/postgres_cluster.h"
#include "support/process.h"
#include "support/server_fixture.h"

namespace torvak::test {
namespace {

TEST(ServerPostgres, ResultSubmittedToOneServerIsShownByAnother) {
  TORVAK_NEED_POSTGRES();
  const std::string database = newPostgresDatabase();
  TestServer first({"--postgres", database});
  // The second takes the connection string from the environment, as a service unit may give it.
  setenv("TORVAK_POSTGRES", database.c_str(), 1);
  TestServer second;
  unsetenv("TORVAK_POSTGRES");

  long status = 0;
  const std::string answer =
      httpPost(first.base() + "/results/telemetry",
               "dl=93.12&ul=41.5&ping=12.5&jitter=0.8&extra=%7B%22isp%22%3A%22S%C3%AD%C5%A5%22%7D",
               "application/x-www-form-urlencoded", &status);
  ASSERT_EQ(status, 200) << answer;
  const std::string id = answer.substr(3);

  const std::string image = httpGet(second.base() + "/results/?id=" + id, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::string stats = httpGet(second.base() + "/stats", &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(stats.find("/results/?id=" + id), std::string::npos);
  EXPECT_NE(stats.find("Síť"), std::string::npos);
  EXPECT_NE(stats.find("93,12"), std::string::npos);
  ASSERT_EQ(second.results().size(), 1u);
}

TEST(ServerPostgres, StartUpRefusesTwoHistoriesAndNeverShowsThePassword) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"--postgres", "host=/nonexistent", "--data", "/nonexistent"}, 2, "either in PostgreSQL"},
      {{"--postgres", "host=/nonexistent", "--db", "/nonexistent/h.db"}, 2, "either in PostgreSQL"},
      // Cannot connect: the warning, then libpq's reason.
      {{"--postgres", "host=/nonexistent user=torvak password=secret-words"}, 1, "passfile"},
      {{"--postgres", "postgresql://torvak:secret-words@%2Fnonexistent/history"}, 1, "passfile"},
      // libpq would quote the piece it cannot read.
      {{"--postgres", "host=/nonexistent password=secret words"}, 1, "malformed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TORVAK_SERVER_PATH, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = runProcess(argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args[1];
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("words"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace torvak::test
