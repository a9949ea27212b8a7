// torvak-server against clients that try to take it off the air, and against operators' mistakes that
// used to: each case sends what such a client sends, raw, and reads what comes back.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/server_fixture.h"
#include "support/test_ca.h"

namespace torvak::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A plain TCP connection from a chosen loopback address.
class Raw {
 public:
  explicit Raw(int port, const char* from = "127.0.0.1") : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Raw() { close(fd_); }
  // The descriptor is closed in the destructor, so a copy would close it a second time, by when
  // the number may belong to another connection.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // False once the peer closed or reset the connection.
  bool send(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      // The kernel may take just part of the data, hence the loop from `sent`. MSG_NOSIGNAL turns
      // a write to a closed connection into an error return; without it SIGPIPE would end the test
      // process.
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // What arrived until the peer closed, or nullopt when it had not after `wait`.
  std::optional<std::string> untilClosed(std::chrono::milliseconds wait) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The time left is worked out afresh in each round, so a peer that trickles bytes cannot
      // stretch the wait beyond the one deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[16384];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // 0 is an orderly close and a negative value an error such as a reset. Both count as closed,
      // so the optional may be set and hold an empty string; callers that ask about the closing
      // test has_value(), not the text.
      if (n <= 0) return data;
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The answer's head, once it is all there.
  std::string head(std::chrono::milliseconds wait = 5s) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Reads are not cut at the blank line, so the result may carry the start of the body too. On a
    // time-out or a close it is what came so far, perhaps nothing.
    while (data.find("\r\n\r\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  int fd_;
};

// Each line in `headers` has to bring its own CRLF, since just the blank line's CRLF is added
// here. No body is added either: callers append one, or leave out the one they promised.
std::string post(const std::string& path, const std::string& headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
}

TEST(ServerHostile, RequestsAreAnsweredAsHttp11Demands) {
  TestServer server;
  // The rows with too large a Content-Length send no body at all, so their 413 has to come from
  // the head alone. Chunk sizes are hexadecimal: 0x50000000 is 1342177280 bytes, above the
  // 1073741824 of 1 GiB, and is refused after two bytes of data. 262145 is 256 * 1024 + 1, one
  // byte over.
  const struct {
    const char* name;
    std::string bytes;
    const char* status;
  } cases[] = {
      {"no Host", "GET /backend/empty.php HTTP/1.1\r\n\r\n", "400"},
      {"two Host", "GET /backend/empty.php HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"HTTP/1.0 without Host", "GET /backend/empty.php HTTP/1.0\r\n\r\n", "200"},
      {"absolute form", "GET http://elsewhere.test/backend/empty.php HTTP/1.1\r\nHost: t\r\n\r\n", "200"},
      {"absolute form with query", "GET HTTP://t/backend/garbage.php?ckSize=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       "200"},
      {"malformed chunk",
       post("/backend/empty.php", "Transfer-Encoding: chunked\r\n") + "5\r\nabcde\r\nzz\r\n", "400"},
      {"upload over 1 GiB", post("/backend/empty.php", "Content-Length: 1000000000000\r\n"), "413"},
      {"chunk over 1 GiB", post("/backend/empty.php", "Transfer-Encoding: chunked\r\n") + "50000000\r\nab",
       "413"},
      {"form over 256 KiB", post("/results/telemetry", "Content-Length: 262145\r\n"), "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(server.port());
    client.send(c.bytes);
    EXPECT_THAT(client.head(), StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
  }
  // The malformed body is in the log with its answer.
  bool logged = false;
  for (const auto& entry : server.requests()) {
    logged = logged || (entry["target"] == "/backend/empty.php" && entry["status"] == 400);
  }
  EXPECT_TRUE(logged) << server.requests().dump();
}

TEST(ServerHostile, BodyThatKeepsTheRateButNeverEndsIsCut) {
  // The rate asked for is as low as 1 byte per window, which the client below meets, so
  // --body-timeout is left as the limit that has to end the request.
  TestServer server({"--body-window", "10000", "--body-min-bytes", "1", "--body-timeout", "500"});
  Raw client(server.port());
  client.send(post("/backend/empty.php", "Content-Length: 100000000\r\n"));
  bool closed = false;
  // Each round sends 100 bytes and waits up to 50 ms, so 4 s make about 80 rounds and 8000 bytes
  // of the 100000000 announced. The body cannot be complete by then, and a close cannot be the
  // normal end of a finished request.
  for (const auto end = std::chrono::steady_clock::now() + 4s;
       !closed && std::chrono::steady_clock::now() < end;) {
    closed = !client.send(std::string(100, 'u')) || client.untilClosed(50ms).has_value();
  }
  EXPECT_TRUE(closed);
}

TEST(ServerHostile, FormsHeldAtOnceHaveABudget) {
  TestServer server({"--form-budget", "65536"});
  const std::string form = "dl=1&ul=1&ping=1&jitter=1&log=&ispinfo=&extra=";
  Raw holder(server.port());
  // The head announces 65536 bytes, the whole budget, and 4 of them follow, so the share stays
  // taken while the server waits for the rest.
  holder.send(post("/results/telemetry", "Content-Length: 65536\r\n") + "dl=1");
  std::this_thread::sleep_for(100ms);  // the holder's head is read and its share taken
  {
    Raw second(server.port(), "127.0.0.2");
    // The 46 bytes of this form are announced and not sent: the 503 has to come on the head alone.
    // The other source address keeps per-address limits out of the result.
    second.send(post("/results/telemetry", "Content-Length: " + std::to_string(form.size()) + "\r\n"));
    EXPECT_THAT(second.head(), StartsWith("HTTP/1.1 503 "));
  }
  // With the 4 bytes of "dl=1" this makes up the 65536 announced. The form need not be accepted;
  // the one answer ruled out is 503, because the holder had its share already.
  holder.send(std::string(65536 - 4, 'x'));
  EXPECT_THAT(holder.head(), Not(StartsWith("HTTP/1.1 503 ")));
  long status = 0;
  httpPost(server.base() + "/results/telemetry", form, "application/x-www-form-urlencoded", &status);
  EXPECT_NE(status, 503) << "the budget was not given back";
}

TEST(ServerHostile, FewBusyAddressesLeaveRoomForOthers) {
  // Crowded from 6 of 8: one address holding 2 or more gets no more, a fresh one still does.
  TestServer server({"--max-connections", "8", "--crowded-per-address", "2"});
  // Reading each answer before opening the next connection makes sure that the server has counted
  // this one. The vector keeps all six open until the test ends.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Raw>(server.port(), "127.0.0.3"));
    held.back()->send("GET /backend/empty.php HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_THAT(held.back()->head(), StartsWith("HTTP/1.1 200 "));
  }
  const struct {
    const char* from;
    const char* status;
  } cases[] = {{"127.0.0.3", "503"}, {"127.0.0.4", "200"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Raw client(server.port(), c.from);
    client.send("GET /backend/empty.php HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_THAT(client.head(), StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
  }
}

TEST(ServerHostile, SoftDescriptorLimitIsRaisedToTheHardOne) {
  // A child process inherits its resource limits, so the test lowers its own soft limit, starts
  // the server and then puts its own back.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // With a hard limit of 256 or less, the soft limit set below would not lie under it and a raise
  // could not be seen.
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit is already low";
  rlimit low = before;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<TestServer> server;
  // The exception is held back so that the limit is restored on this path too; a failed start then
  // shows as a null pointer.
  try {
    server = std::make_unique<TestServer>();
  } catch (...) {
  }
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(server);
  rlimit seen{};
  // A null new limit makes prlimit just read the limits of the other process.
  ASSERT_EQ(prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, before.rlim_max);
}

// The first line the child prints, or empty when it ended or `wait` passed.
std::string firstLine(int fd, std::chrono::milliseconds wait) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
    char chunk[256];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    line.append(chunk, static_cast<std::size_t>(n));
  }
  // One read can bring more than a line, so text may follow the newline; the caller looks at the
  // beginning alone.
  return line;
}

TEST(ServerLifecycle, HangupWhileStartingIsHarmless) {
  // The data folder appears while main() sets up, well before the server serves: a SIGHUP then used to
  // end the process.
  const auto folder = std::filesystem::temp_directory_path() / ("torvak-hup-" + std::to_string(getpid()));
  // A folder left behind under the same process id would end the wait below before the server had
  // created anything.
  std::filesystem::remove_all(folder);
  int out[2];
  int in[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(in), 0);
  const std::string data = (folder / "d").string();
  std::vector<std::string> args{TORVAK_SERVER_PATH, "--listen", "127.0.0.1:0",    "--exit-on-stdin-close",
                                "--data",           data,       "--no-access-log"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // The child must not keep the parent's ends, above all in[1]: holding the write end of its own
  // stdin, it would not see that stdin close.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // If the parent kept out[1], the pipe would stay open after the child's death and firstLine
  // would wait out its full time instead of seeing the end.
  close(out[1]);
  close(in[0]);
  // There is no sleep in this loop, so the signal goes out as soon as the folder is there, while
  // the server is still setting up.
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       !std::filesystem::exists(data) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::yield();
  }
  kill(pid, SIGHUP);
  EXPECT_THAT(firstLine(out[0], 20s), StartsWith("http://"));
  kill(pid, SIGHUP);  // and once serving
  std::this_thread::sleep_for(100ms);
  // With WNOHANG, 0 means that the child is still running; its process id would mean that it has
  // ended.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "ended by SIGHUP";
  close(in[1]);  // the lifeline: the server stops
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
  std::filesystem::remove_all(folder);
}

// The subject of the certificate a TLS handshake showed, or empty when the handshake failed.
std::string servedSubject(const std::string& url) {
  std::string subject;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // libcurl collects certificate details just when asked to; without this option the result would
  // be empty after a good handshake too.
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_certinfo* info = nullptr;
  if (curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK &&
      info && info->num_of_certs > 0) {
    // Entry 0 is the server's own certificate, each item a "name:value" text. The list belongs to
    // the handle, so the subject is copied before the cleanup.
    for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
      if (std::string(item->data).rfind("Subject:", 0) == 0) subject = item->data;
    }
  }
  curl_easy_cleanup(curl);
  return subject;
}

TEST(ServerTls, KeyOfAnotherCertificateIsRefused) {
  TestCA ca;
  if (!ca.ok()) GTEST_SKIP() << "no openssl command to make certificates";
  const auto first = ca.issue("first", {"IP:127.0.0.1"});
  ASSERT_FALSE(first.keyFile.empty());
  // The certificates are EC: an RSA key goes into another slot and loads without complaint.
  const std::string rsaKey = ca.path("rsa.key");
  ASSERT_EQ(runProcess({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", rsaKey},
                       {}, std::chrono::seconds(60))
                .exitCode,
            0);
  {
    SCOPED_TRACE("at start");
    const auto run = runProcess({TORVAK_SERVER_PATH, "--listen", "127.0.0.1:0", "--tls-cert",
                                 first.certificateFile, "--tls-key", rsaKey},
                                {}, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_THAT(run.err, HasSubstr("does not match the certificate"));
  }
  {
    SCOPED_TRACE("on SIGHUP");
    const std::string key = ca.path("served.key");
    // The server gets a copy, so that the key under its path can be swapped while first.keyFile
    // stays whole.
    std::filesystem::copy_file(first.keyFile, key);
    TestServer server({"--tls-cert", first.certificateFile, "--tls-key", key});
    const std::string url = server.base() + "/backend/empty.php";
    // Proves that the matching pair is being served; otherwise the last check would say nothing
    // about the reload.
    ASSERT_THAT(servedSubject(url), HasSubstr("first"));
    std::filesystem::copy_file(rsaKey, key, std::filesystem::copy_options::overwrite_existing);
    server.signal(SIGHUP);
    // A refused reload changes nothing that could be polled for, hence a fixed wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(servedSubject(url), HasSubstr("first")) << "the mismatched pair was taken";
  }
}

}  // namespace
}  // namespace torvak::test
