// torvak-server against what would take it off the air: a history that stalls must never hold up the
// speed test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/postgres_cluster.h"
#include "support/server_fixture.h"

namespace torvak::test {
namespace {

// A session of its own that holds the results table locked until it goes away.
class TableLock {
 public:
  explicit TableLock(const std::string& database)
      : connection_(PQconnectdb(database.c_str())), watch_(PQconnectdb(database.c_str())) {
    if (PQstatus(connection_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(connection_));
    run("BEGIN");
    run("LOCK TABLE results IN ACCESS EXCLUSIVE MODE");
  }
  ~TableLock() {
    PQfinish(connection_);
    PQfinish(watch_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

  // How many other sessions wait for a lock.
  int waiting() {
    // Asked outside the lock's transaction, which would see one snapshot of the activity throughout.
    PGresult* result = PQexec(watch_, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
    const int count = PQresultStatus(result) == PGRES_TUPLES_OK ? std::stoi(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    return count;
  }

  void release() { run("ROLLBACK"); }

 private:
  void run(const char* sql) {
    PGresult* result = PQexec(connection_, sql);
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!done) throw std::runtime_error(PQerrorMessage(connection_));
  }

  PGconn* connection_;
  PGconn* watch_;
};

TEST(ServerGuard, LockedHistorySlowsOnlyThePages) {
  TORVAK_NEED_POSTGRES();
  const std::string database = newPostgresDatabase();
  // One I/O thread: a page drawn on it would hold every other request.
  TestServer patient({"--postgres", database, "--threads", "1", "--page-threads", "1",
                      "--postgres-statement-timeout", "20000"});
  TestServer hasty({"--postgres", database, "--postgres-statement-timeout", "200"});
  std::future<long> stats;  // outlives the lock, so that a failure below never waits for the page
  TableLock lock(database);

  stats = std::async(std::launch::async, [&] {
    long status = 0;
    perform("GET", patient.base() + "/stats", nullptr, "", 30, &status);
    return status;
  });
  for (int i = 0; i < 500 && lock.waiting() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(lock.waiting(), 1) << "the page's query never reached the lock";

  long status = 0;
  perform("GET", patient.base() + "/backend/empty.php", nullptr, "", 5, &status);
  EXPECT_EQ(status, 200) << "the speed test waited behind a page";

  // Past the statement's time limit the page says so, and the server stays whole.
  const std::string busy = perform("GET", hasty.base() + "/stats", nullptr, "", 10, &status);
  EXPECT_EQ(status, 503) << busy;
  perform("GET", hasty.base() + "/backend/empty.php", nullptr, "", 5, &status);
  EXPECT_EQ(status, 200);

  lock.release();
  EXPECT_EQ(stats.get(), 200);
}

// One request written as is on a fresh connection; everything the server sends until it closes.
std::string exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char piece[4096];
    for (ssize_t got; (got = recv(fd, piece, sizeof piece, 0)) > 0;) answer.append(piece, got);
  }
  close(fd);
  return answer;
}

// The transport sends the part from its offset, so an interrupted download resumes where it stopped.
TEST(ServerGuard, ReleaseDownloadResumesFromARange) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "torvak-range-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(fs::path(pattern) / "app.deb", std::ios::binary) << content;
  TestServer server({"--downloads", pattern});

  const std::string answer = exchange(server.port(),
                                      "GET /download/app.deb HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Range: bytes=70000-\r\nConnection: close\r\n\r\n");
  const auto split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << answer.substr(0, 200);
  const std::string head = answer.substr(0, split);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 206") << head;
  EXPECT_NE(head.find("Content-Range: bytes 70000-199999/200000"), std::string::npos) << head;
  EXPECT_TRUE(answer.substr(split + 4) == content.substr(70000)) << "the part is not the file's";
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace torvak::test
