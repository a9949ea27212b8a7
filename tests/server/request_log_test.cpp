// The access log: what one line says, that nothing a client sends can break a line, and that a reader
// who goes away never stops the server.
#include "request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "http_server.h"

namespace torvak::server {
namespace {

using std::chrono::microseconds;

std::chrono::system_clock::time_point at(long long millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

TEST(ServerAccessLog, OneLinePerRequest) {
  const struct {
    std::string client, method, target;
    int status;
    std::uint64_t bytes;
    long long micros;
    std::string line;
  } cases[] = {
      {"127.0.0.1", "GET", "/backend/empty.php?r=0.5", 200, 0, 1234,
       "2026-01-31T12:00:00.123Z 127.0.0.1 GET /backend/empty.php?r=0.5 200 0 1.2\n"},
      {"::1", "POST", "/results/telemetry", 413, 23, 25000000,
       "2026-01-31T12:00:00.123Z ::1 POST /results/telemetry 413 23 25000.0\n"},
      // Spaces, line ends, controls and non-ASCII bytes are escaped; '%' too, so escapes stay readable.
      {"127.0.0.1", "GET", "/a b\r\n2026 fake 200\x01\xC3\xA9%", 404, 10, 0,
       "2026-01-31T12:00:00.123Z 127.0.0.1 GET /a%20b%0D%0A2026%20fake%20200%01%C3%A9%25 404 10 0.0\n"},
      // A long query is cut after 64 bytes; the path stays whole.
      {"127.0.0.1", "GET", "/x?" + std::string(100, 'q'), 200, 1, 0,
       "2026-01-31T12:00:00.123Z 127.0.0.1 GET /x?" + std::string(64, 'q') + "... 200 1 0.0\n"},
      {"", "GET", "/", 400, 0, 0, "2026-01-31T12:00:00.123Z - GET / 400 0 0.0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accessLine(at(1769860800123), c.client, c.method, c.target, c.status, c.bytes,
                         microseconds(c.micros)),
              c.line);
  }
}

TEST(ServerAccessLog, WritesEveryLineAndSurvivesAVanishedReader) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server does
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    AccessLog log(ends[1]);
    for (int i = 0; i < 3; ++i) log.add("line " + std::to_string(i) + "\n");
  }  // the end writes what waits
  std::string got(64, '\0');
  const ssize_t n = read(ends[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, "line 0\nline 1\nline 2\n");

  close(ends[0]);
  {
    AccessLog log(ends[1]);  // every write fails with EPIPE
    for (int i = 0; i < 100000; ++i) log.add("more\n");
  }
  close(ends[1]);
}

TEST(ServerAccessLog, ReaderThatTakesNothingDoesNotHoldUpTheEnd) {
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  {
    AccessLog log(ends[1]);
    // Far more than a pipe holds, so the writer blocks; adding never does, and the end gives up.
    const std::string line = std::string(100, 'x').append("\n");
    for (int i = 0; i < 20000; ++i) log.add(line);
  }
  // Frees the stuck writer (EPIPE). The write end stays open: the writer may still be using it.
  close(ends[0]);
}

TEST(ServerListenAddress, TestModeOnlyOnLoopback) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},      {"::ffff:127.0.0.1", true},
      {"localhost", true},        {"0.0.0.0", false},    {"::", false},      {"192.168.1.10", false},
      {"::ffff:10.0.0.1", false}, {"128.0.0.1", false},  {"fe80::1", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackOnly(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace torvak::server
