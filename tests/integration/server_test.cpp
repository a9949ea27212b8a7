// torvak-server seen from outside: libcurl for ordinary clients, raw sockets for misbehaving ones.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"
#include "support/test_ca.h"

namespace torvak::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1u << 20;

// What Client::run sends. Without a body no body options are set, while an empty string is still a
// body, of length 0. timeoutMs covers the whole transfer, from connecting to the last byte, and
// not a single wait.
struct Call {
  Call(std::string m = "GET", std::optional<std::string> b = std::nullopt, std::vector<std::string> h = {},
       long timeout = 30000)
      : method(std::move(m)), body(std::move(b)), headers(std::move(h)), timeoutMs(timeout) {}

  std::string method;
  std::optional<std::string> body;
  std::vector<std::string> headers;
  long timeoutMs;
};

// The outcome of one transfer, filled in on failure too: status stays 0 when no response head
// came, and body keeps what arrived before a cut, which the fault tests measure. newConnections is
// libcurl's count of connections opened for this transfer; 0 means that an earlier one was reused.
struct Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;  // raw response head lines
  std::string body;
  long newConnections = 0;
};

// libcurl aborts the transfer when a write callback returns anything but the number of bytes it
// was given, so the full count goes back. `target` is the std::string set as WRITEDATA or
// HEADERDATA and has to outlive the transfer.
size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One easy handle: consecutive calls may reuse its connection, as the engine's clients do.
class Client {
 public:
  Client() {
    // A function-local static is initialised once, even when several threads create clients at the
    // same moment, so the global set-up runs a single time here and before this handle is made.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(ready);
    curl_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Transfer run(const std::string& url, const Call& call = {}) {
    Transfer t;
    // The reset clears what the former call set, such as its body and its header list, but keeps
    // live connections. That is what lets the next call reuse one.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, call.timeoutMs);
    // Far beyond the overall time-out: a server that never says "100 Continue" makes the upload fail.
    curl_easy_setopt(curl_, CURLOPT_EXPECT_100_TIMEOUT_MS, 600000L);
    // This replaces just the method word of the request line. Whether a body goes out depends on
    // POSTFIELDS below, so a GET can carry one too.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t.head);
    if (call.body) {
      // libcurl keeps this pointer and copies nothing, so call.body has to live until the transfer
      // ends. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, call.body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    }
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    // libcurl does not copy the list, so it is freed after the transfer. The handle still holds
    // the old pointer then, until the reset at the start of the next run drops it.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    t.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &t.newConnections);
    curl_slist_free_all(headers);
    return t;
  }

 private:
  CURL* curl_ = nullptr;
};

// Each call makes its own handle, so it opens a connection of its own, closes it on return and can
// run in any thread beside others. Tests of connection reuse hold a Client instead.
Transfer fetch(const std::string& url, const Call& call = {}) {
  return Client().run(url, call);
}

// A plain TCP connection for clients that misbehave in ways libcurl will not.
class RawConnection {
 public:
  // The connect can succeed while the connection still waits in the kernel's listen queue. A test
  // that needs the server to have accepted it has to read an answer first.
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawConnection() { close(fd_); }
  // The destructor closes the descriptor; a copy would close it twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      // A failed ASSERT returns from this function and not from the test, which goes on with the
      // failure recorded. Where the server may rightly close in the middle of the data, trySend is
      // the one to use.
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
  }

  // Whatever arrives until `stop` says enough, the peer closes or `wait` passes.
  template <typename Stop>
  std::string receive(std::chrono::milliseconds wait, Stop stop) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // `stop` is shown all the text so far, and is asked before the first read too. Time-out, close
    // and error end the loop alike, so a caller who must tell a close from silence needs
    // receiveUntilClosed.
    while (!stop(data)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[16384];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
  }

  // False once the peer closed or reset the connection.
  bool trySend(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // What arrived until the peer closed (or reset) the connection, or nothing when it still had not after
  // `wait`. Counts what it read in *bytes instead of keeping it when bytes is given.
  std::optional<std::string> receiveUntilClosed(std::chrono::milliseconds wait,
                                                std::uint64_t* bytes = nullptr) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      // The deadline is for the whole call. A server that keeps sending past it gives nullopt just
      // as a silent one does.
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return data;
      // Counting lets the stalled-reader test drain a large remainder without holding it in
      // memory. The returned string is empty then, and has_value() is what tells of the close.
      if (bytes) {
        *bytes += static_cast<std::uint64_t>(n);
      } else {
        data.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // This stop never accepts, so the call ends at the close or after `wait`, whichever is first. A
  // check for silence costs the full time; one that expects a close can give a long `wait` and
  // still be quick.
  std::string receiveFor(std::chrono::milliseconds wait) {
    return receive(wait, [](const std::string&) { return false; });
  }
  // The text may run on into the body, as a chunk read is not cut at the blank line.
  std::string receiveHead() {
    return receive(10s, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  }

 private:
  int fd_;
};

std::string headerValue(const std::string& head, const std::string& name) {
  // The name has to stand at the start of the text or after a line's end, so "Type" does not match
  // within "Content-Type", and case does not matter. `name` goes into the pattern as it is, so it
  // must not hold characters special to a regex. A missing header and an empty one both give an
  // empty string.
  const std::regex pattern("(^|\r\n)" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch match;
  return std::regex_search(head, match, pattern) ? match[2].str() : std::string();
}

// The log lists requests oldest first, so this is the latest one; ask before sending another. An
// empty log gives a null value.
nlohmann::json lastRequest(TestServer& server) {
  const auto log = server.requests();
  return log.empty() ? nlohmann::json() : log.back();
}

// With a single I/O thread, one request that blocked it would hold up all others, so blocking
// cannot hide behind a spare thread. The returned server is built directly in the caller's
// variable, without a copy or a move.
TestServer singleThreaded() {
  return TestServer({"--threads", "1"});
}

// ---------------------------------------------------------------------------------------------------------
// Endpoints

TEST(ServerEndpoints, EmptyAnswersGetAndDrainsLargeUploads) {
  TestServer server;
  const auto get = fetch(server.base() + "/backend/empty.php?r=0.42");
  EXPECT_EQ(get.code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(headerValue(get.head, "Cache-Control"), "no-store");
  EXPECT_EQ(headerValue(get.head, "Access-Control-Allow-Origin"), "*");

  // With the Expect header libcurl holds the body back for "100 Continue", and run() lets it wait
  // 600 s for that against 30 s for the whole call. So the 200 below shows that the server did
  // send the interim answer.
  const std::string upload(20 * kMiB, 'u');
  const auto post =
      fetch(server.base() + "/backend/empty.php?cors=true&r=1",
            Call("POST", upload, {"Content-Type: application/octet-stream", "Expect: 100-continue"}));
  EXPECT_EQ(post.code, CURLE_OK) << curl_easy_strerror(post.code);
  EXPECT_EQ(post.status, 200);
  const auto entry = lastRequest(server);
  EXPECT_EQ(entry["headers"]["Expect"], "100-continue");
  // 20 * 1048576 = 20971520 bytes: the server has to count the upload to its end, although it
  // keeps none of it in the log.
  EXPECT_EQ(entry["bodyBytes"], 20 * kMiB);
  EXPECT_FALSE(entry.contains("body")) << "large bodies stay out of the log";
}

TEST(ServerEndpoints, UploadIsAnsweredOnlyAfterItsLastByte) {
  TestServer server;
  RawConnection client(server.port());
  // 150000 of the 200000 announced bytes go out, so an answer within the next 300 ms would be an
  // early one. The remaining 50000 complete the body and have to bring it.
  client.send("POST /backend/empty.php HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n" +
              std::string(150000, 'a'));
  EXPECT_EQ(client.receiveFor(300ms), "") << "answered before the body ended";
  client.send(std::string(50000, 'b'));
  EXPECT_THAT(client.receiveHead(), StartsWith("HTTP/1.1 200 "));
}

TEST(ServerEndpoints, GarbageSizeFollowsCkSize) {
  TestServer server;
  // ckSize counts MiB. A value that is missing, zero, negative or not a whole number falls back to
  // 4, and one above 1024 is held at 1024: for 99999 the expected length is 1024 * 1048576 =
  // 1073741824.
  const struct {
    std::string query;
    std::uint64_t bytes;
  } cases[] = {
      {"ckSize=1", 1 * kMiB},
      {"cors=true&ckSize=3&r=0.5", 3 * kMiB},
      {"", 4 * kMiB},
      {"ckSize=abc", 4 * kMiB},
      {"ckSize=-2", 4 * kMiB},
      {"ckSize=0", 4 * kMiB},
      {"ckSize=2.5", 4 * kMiB},
      {"ckSize=1024", 1024 * kMiB},
      {"ckSize=99999", 1024 * kMiB},
  };
  for (const auto& c : cases) {
    // Only the head: the sizes up to 1 GiB are read from Content-Length.
    RawConnection client(server.port());
    client.send("GET /backend/garbage.php?" + c.query + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string head = client.receiveHead();
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200 ")) << c.query;
    EXPECT_EQ(headerValue(head, "Content-Length"), std::to_string(c.bytes)) << c.query;
    EXPECT_EQ(headerValue(head, "Content-Type"), "application/octet-stream") << c.query;
  }
}

TEST(ServerEndpoints, GarbageBodiesAreExactAndRandom) {
  TestServer server;
  for (const char* size : {"1", "5"}) {
    const auto t = fetch(server.base() + "/backend/garbage.php?ckSize=" + size);
    ASSERT_EQ(t.code, CURLE_OK);
    ASSERT_EQ(t.body.size(), std::stoul(size) * kMiB);
    // Random bytes use every value; text, zeros or a short repeated pattern would not.
    std::set<unsigned char> seen(t.body.begin(), t.body.begin() + 65536);
    // Among 65536 random bytes each of the 256 values is expected 256 times. The chance that one
    // is missing is around 256 * e^-256, so this does not fail by bad luck.
    EXPECT_EQ(seen.size(), 256u);
    // Two neighbouring 4 KiB blocks have to differ, which catches one block sent over and over
    // even if it uses every value.
    EXPECT_NE(t.body.substr(0, 4096), t.body.substr(4096, 4096));
  }
}

TEST(ServerEndpoints, AddressInfoDescribesTheCaller) {
  const struct {
    std::string listen, connectHost, ip;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
      {"[::1]:0", "[::1]", "::1"},
      {"[::]:0", "127.0.0.1", "127.0.0.1"},  // IPv4-mapped on a dual-stack listener
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    TestServer server(c.listen, {}, false);  // the test mode is for loopback listeners only
    // The URL is built from connectHost, since the listening address may be a wildcard such as
    // [::]. An IPv6 host needs its brackets here, while the expected `ip` has none.
    const std::string base = "http://" + c.connectHost + ":" + std::to_string(server.port());

    const auto getIP = fetch(base + "/backend/getIP.php?isp=true&distance=km&r=1");
    EXPECT_EQ(headerValue(getIP.head, "Content-Type"), "application/json");
    const auto own = nlohmann::json::parse(getIP.body);
    EXPECT_EQ(own["processedString"], c.ip + " - localhost access");
    // JSON objects compare by keys and values and not by order, so a missing or an additional
    // field fails the check as well.
    const nlohmann::json raw = {{"ip", c.ip},
                                {"hostname", ""},
                                {"city", ""},
                                {"region", ""},
                                {"country", ""},
                                {"loc", ""},
                                {"org", "localhost access"},
                                {"postal", ""},
                                {"timezone", ""}};
    EXPECT_EQ(own["rawIspInfo"], raw);

    const auto pub = nlohmann::json::parse(fetch(base + "/json").body);
    const nlohmann::json expected = {{"ip", c.ip},    {"city", ""}, {"region", ""},
                                     {"country", ""}, {"loc", ""},  {"org", "localhost access"}};
    EXPECT_EQ(pub, expected);
  }
}

TEST(ServerEndpoints, UnknownPathsAndMethodsAre404) {
  TestServer server;
  // A known path with the wrong method gets 404 and not 405, as with POST on /backend/garbage.php.
  // "garbage.phpx" shows that a path has to match whole and not by its beginning.
  const struct {
    std::string method, target;
  } cases[] = {
      {"GET", "/index.html"},         {"GET", "/backend/garbage.phpx"}, {"POST", "/backend/garbage.php"},
      {"POST", "/backend/getIP.php"}, {"GET", "/results/telemetry"},    {"PUT", "/backend/empty.php"},
  };
  for (const auto& c : cases) {
    const auto t = fetch(server.base() + c.target, Call(c.method, std::string()));
    EXPECT_EQ(t.status, 404) << c.method << ' ' << c.target;
    EXPECT_EQ(headerValue(t.head, "Cache-Control"), "no-store");
  }
}

// ---------------------------------------------------------------------------------------------------------
// Result history

const std::string kForm =
    "dl=93.12&extra=%7B%22server%22%3A%22LAN%22%7D&ispinfo=%7B%22processedString%22%3A%22x%22%7D"
    "&jitter=0.8&log=a+b%26c%3Dd+%C3%A9&ping=12.5&ul=41";

TEST(ServerTelemetry, StoresTheDecodedFormUnderAFreshId) {
  TestServer server;
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto t = fetch(server.base() + "/results/telemetry",
                         Call("POST", kForm, {"Content-Type: application/x-www-form-urlencoded"}));
    EXPECT_EQ(t.status, 200);
    EXPECT_THAT(headerValue(t.head, "Content-Type"), StartsWith("text/plain"));
    ASSERT_TRUE(std::regex_match(t.body, std::regex("id [a-z0-9]{12}"))) << t.body;
    // Cuts off "id " and keeps the twelve characters. A set drops duplicates, so three entries at
    // the end mean three different ids.
    ids.insert(t.body.substr(3));
  }
  EXPECT_EQ(ids.size(), 3u);

  const auto rows = server.results();
  ASSERT_EQ(rows.size(), 3u);
  // The same form was sent three times, so any row will do for the values, and its id is looked up
  // among the three. Nothing here rests on the order of the rows.
  const auto& row = rows[0];
  EXPECT_TRUE(ids.count(row["id"].get<std::string>()));
  EXPECT_EQ(row["dl"], "93.12");
  EXPECT_EQ(row["ul"], "41");
  EXPECT_EQ(row["ping"], "12.5");
  EXPECT_EQ(row["jitter"], "0.8");
  EXPECT_EQ(row["log"], "") << "the form's log is never kept";
  // Percent-encoding is undone before storing: %7B and %22 become the brace and the quote, and the
  // JSON text inside is kept as text.
  EXPECT_EQ(row["ispinfo"], R"({"processedString":"x"})");
  EXPECT_EQ(row["extra"], R"({"server":"LAN"})");
  EXPECT_EQ(row["ip"], "127.0.0.1");
  EXPECT_FALSE(row["timestamp"].get<std::string>().empty());
}

TEST(ServerTelemetry, RefusesOversizedAndInvalidFormsAndStoresNothing) {
  TestServer server;
  // Two limits meet here. A log of 65 KiB fits within the 256 KiB allowed for the whole form and
  // is refused as a field, with 400; 257 KiB and 2 MiB exceed the whole form's limit and give 413.
  // The extra field is refused with 400 at 3 KiB already.
  const struct {
    std::string form;
    long status;
  } cases[] = {
      {"dl=" + std::string(2 * kMiB, '1'), 413},
      {"dl=5&bogus=1", 400},  // the other figures are missing
      {"dl=-1&ul=1&ping=1&jitter=1", 400},
      {"dl=nan&ul=1&ping=1&jitter=1", 400},
      {"dl=1&ul=1&ping=1&jitter=1&extra=" + std::string(3 * 1024, 'x'), 400},
      {"dl=1&ul=1&ping=1&jitter=1&log=" + std::string(65 * 1024, 'x'), 400},
      {"dl=1&ul=1&ping=1&jitter=1&log=" + std::string(257 * 1024, 'x'), 413},  // over the whole form's limit
  };
  for (const auto& c : cases) {
    long status = 0;
    httpPost(server.base() + "/results/telemetry", c.form, "application/x-www-form-urlencoded", &status);
    EXPECT_EQ(status, c.status) << c.form.substr(0, 60);
  }
  // None of the seven refused forms may leave a row, not even the ones whose first fields were
  // good.
  EXPECT_TRUE(server.results().empty());
}

TEST(ServerTelemetry, DataFolderOutlivesTheProcess) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/torvak-server-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string data = std::string(folder) + "/data";
  std::string id;
  {
    // The inner scope ends this server before the second one opens the same folder, so the row can
    // come from the disk alone.
    TestServer first({"--data", data});
    long status = 0;
    id = httpPost(first.base() + "/results/telemetry", kForm, "application/x-www-form-urlencoded", &status);
    ASSERT_EQ(status, 200);
  }
  EXPECT_TRUE(std::filesystem::exists(data + "/history.db"));
  TestServer second({"--data", data});
  const auto rows = second.results();
  ASSERT_EQ(rows.size(), 1u);
  // `id` holds the whole answer with its leading "id ", which is put in front of the stored id to
  // compare.
  EXPECT_EQ("id " + rows[0]["id"].get<std::string>(), id);
  EXPECT_EQ(rows[0]["dl"], "93.12");
  std::filesystem::remove_all(folder);
}

TEST(ServerTelemetry, FullQueueIsAnswered503AndQueuedResultsLater) {
  // One I/O thread: a connection that held it while its result waited would stall every other one.
  TestServer server({"--queue-size", "1", "--threads", "1"});
  const std::string url = server.base() + "/results/telemetry";
  // With the writer paused, the first result stays in the queue of size 1 and fills it, so the
  // next one finds no place.
  httpPost(server.base() + "/__test/writer", R"("pause")", "application/json");
  long firstStatus = 0;
  std::string firstBody;
  // This call returns once its result is stored, which cannot happen before the resume, so it
  // needs a thread of its own.
  std::thread first(
      [&] { firstBody = httpPost(url, kForm, "application/x-www-form-urlencoded", &firstStatus); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Without waiting for queued to be 1, the second form could arrive first and take the only
  // place. The deadline keeps the loop from running on when that does not come about.
  while (nlohmann::json::parse(httpGet(server.base() + "/__test/writer"))["queued"] != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto refused = fetch(url, Call("POST", kForm, {"Content-Type: application/x-www-form-urlencoded"}));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(headerValue(refused.head, "Retry-After"), "5");
  // The network threads are not held by the waiting result: other requests are answered meanwhile.
  EXPECT_EQ(fetch(server.base() + "/backend/empty.php").status, 200);
  // The resume has to come before the join: the first request is answered by the writer's work,
  // and joining earlier would wait for it in vain.
  httpPost(server.base() + "/__test/writer", R"("resume")", "application/json");
  first.join();
  EXPECT_EQ(firstStatus, 200);
  EXPECT_TRUE(std::regex_match(firstBody, std::regex("id [a-z0-9]{12}"))) << firstBody;
  // One row: the first result was stored late and the refused one not at all.
  EXPECT_EQ(server.results().size(), 1u);
}

// One address that floods submissions gets its burst stored and then 429s; nothing more is stored.
TEST(ServerTelemetry, FloodFromOneAddressIsCut) {
  TestServer server({"--submission-burst", "3"});
  const std::string url = server.base() + "/results/telemetry";
  std::vector<long> statuses;
  // The six calls follow one another without a pause, because the expected list leaves no room for
  // allowance given back on the way: three are stored and three are cut.
  for (int i = 0; i < 6; ++i) {
    long status = 0;
    httpPost(url, kForm, "application/x-www-form-urlencoded", &status);
    statuses.push_back(status);
  }
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 200, 429, 429, 429}));
  EXPECT_EQ(server.results().size(), 3u);
}

TEST(ServerTelemetry, AddressesAreClearedAfterTheirRetention) {
  TestServer server({"--keep-addresses-seconds", "1"});
  long status = 0;
  httpPost(server.base() + "/results/telemetry",
           "dl=1&ul=2&ping=3&jitter=4&extra=%7B%22publicIp%22%3A%22203.0.113.9%22%2C%22isp%22%3A%22S%C3%AD%"
           "C5%A5%22%7D",
           "application/x-www-form-urlencoded", &status);
  ASSERT_EQ(status, 200);
  // This has to run within the one second of retention, so nothing slow may come between the
  // submission and this read.
  EXPECT_EQ(server.results()[0]["ip"], "127.0.0.1");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The server clears addresses in its own time, so the test polls every 100 ms for up to 20 s.
  while (server.results()[0]["ip"] != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  const auto row = server.results()[0];
  EXPECT_EQ(row["ip"], "");
  // The public address has to go from inside `extra` as well, while the provider beside it and the
  // measured figures stay.
  EXPECT_EQ(row["extra"], R"({"isp":"Síť"})");
  EXPECT_EQ(row["dl"], "1");
}

// ---------------------------------------------------------------------------------------------------------
// Pages

std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& png) {
  // Reads a 32-bit big-endian number. A PNG begins with an 8-byte signature, followed by the
  // length and the type of its IHDR chunk at 4 bytes each, so the width is at 16 and the height at
  // 20.
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    // The cast keeps bytes from 0x80 up from being sign-extended. The height 420 is 00 00 01 A4: 1
    // << 8 | 0xA4 = 256 + 164 = 420, whereas A4 as a signed char would be -92 and fill the upper
    // bits.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  // Below 24 bytes the height field is incomplete; 0 by 0 is returned and nothing is read past the
  // end.
  return png.size() < 24 ? std::make_pair(0u, 0u) : std::make_pair(word(16), word(20));
}

TEST(ServerPages, SharedResultImageAndHistory) {
  TestServer server;
  // What the application sends: the target and the provider in "extra", the address service's answer.
  const std::string form =
      "dl=93.12&ul=41.50&ping=12.50&jitter=0.80&log="
      "&ispinfo=%7B%22processedString%22%3A%22127.0.0.1+-+S%C3%AD%C5%A5%22%7D"
      "&extra=%7B%22target%22%3A%22Brno+%3Cb%3Ecentrum%3C%2Fb%3E%22%2C%22publicIp%22%3A%22127.0.0.1%22%7D";
  long status = 0;
  const std::string answer =
      httpPost(server.base() + "/results/telemetry.php", form, "application/x-www-form-urlencoded", &status);
  ASSERT_EQ(status, 200);
  const std::string id = answer.substr(3);

  const auto image = fetch(server.base() + "/results/?id=" + id);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(headerValue(image.head, "Content-Type"), "image/png");
  EXPECT_THAT(headerValue(image.head, "Cache-Control"), HasSubstr("max-age"));
  EXPECT_EQ(image.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(pngSize(image.body), std::make_pair(800u, 420u));
  // An unknown id, one that decodes to a single quote and a missing one all give the same 404.
  for (const std::string target : {"/results/?id=zzzzzzzzzzzz", "/results/?id=%27", "/results/"}) {
    EXPECT_EQ(fetch(server.base() + target).status, 404) << target;
  }

  const auto stats = fetch(server.base() + "/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(headerValue(stats.head, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(stats.body, HasSubstr("<html lang=\"cs\">"));
  // The target was submitted with a <b> element in it and has to appear as text, so its angle
  // brackets come back as entities.
  EXPECT_THAT(stats.body, HasSubstr("Brno &lt;b&gt;centrum&lt;/b&gt;"));
  EXPECT_THAT(stats.body, HasSubstr("Síť"));
  // The page is in Czech, which writes a decimal comma: 93.12 in the form is 93,12 here.
  EXPECT_THAT(stats.body, HasSubstr("93,12"));
  EXPECT_THAT(stats.body, HasSubstr("/results/?id=" + id));
  // The address was submitted twice, in the address service's answer and as publicIp, and is also
  // the caller's own. The page may show the provider from that answer but not the address.
  EXPECT_EQ(stats.body.find("127.0.0.1"), std::string::npos);

  const auto download = fetch(server.base() + "/aplikace.html");
  EXPECT_EQ(download.status, 200);
  EXPECT_THAT(download.body, HasSubstr("Žádné vydání aplikace zatím není k dispozici."));
}

// ---------------------------------------------------------------------------------------------------------
// Fault injection

TEST(ServerFaults, EachRuleMisbehavesAsDescribed) {
  const struct {
    // `code` is how libcurl names the fault: GOT_NOTHING for a close before the head, PARTIAL_FILE
    // for a body shorter than its Content-Length, RECV_ERROR for a reset. `body` is compared whole
    // and `maxBodyBytes` is an upper bound; nullopt in either leaves that check out.
    const char* name;
    nlohmann::json rule;
    std::string method, target;
    CURLcode code;
    long status;  // -1: not checked
    std::optional<std::string> body;
    std::optional<std::size_t> maxBodyBytes;
  } cases[] = {
      // clang-format off
      {"status", {{"path", "/backend/garbage.php"}, {"status", 429}},
       "GET", "/backend/garbage.php?ckSize=1", CURLE_OK, 429, std::nullopt, 100},
      {"body", {{"path", "/backend/getIP.php"}, {"body", "{broken"}},
       "GET", "/backend/getIP.php", CURLE_OK, 200, "{broken", std::nullopt},
      {"status and body", {{"path", "/backend/getIP.php"}, {"status", 500}, {"body", "<html>oops</html>"}},
       "GET", "/backend/getIP.php", CURLE_OK, 500, "<html>oops</html>", std::nullopt},
      {"oversized body", {{"path", "/json"}, {"bodyBytes", 70000}},
       "GET", "/json", CURLE_OK, 200, std::string(70000, 'x'), std::nullopt},
      {"close before head", {{"path", "/backend/empty.php"}, {"closeBeforeHead", true}},
       "GET", "/backend/empty.php", CURLE_GOT_NOTHING, -1, std::nullopt, 0},
      {"truncated body", {{"path", "/backend/garbage.php"}, {"truncateAfter", 1000}},
       "GET", "/backend/garbage.php?ckSize=1", CURLE_PARTIAL_FILE, 200, std::nullopt, 1000},
      {"reset", {{"path", "/backend/garbage.php"}, {"resetAfter", 1000}},
       "GET", "/backend/garbage.php?ckSize=1", CURLE_RECV_ERROR, 200, std::nullopt, 1000},
      {"method must match", {{"path", "/backend/empty.php"}, {"method", "POST"}, {"status", 503}},
       "GET", "/backend/empty.php", CURLE_OK, 200, "", std::nullopt},
      {"upload answered after its body", {{"path", "/backend/empty.php"}, {"method", "post"}, {"status", 503}},
       "POST", "/backend/empty.php", CURLE_OK, 503, std::nullopt, std::nullopt},
      {"delay beyond the client's patience", {{"path", "/backend/empty.php"}, {"delayMs", 5000}},
       "GET", "/backend/empty.php", CURLE_OPERATION_TIMEDOUT, -1, std::nullopt, 0},
      // clang-format on
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setFaults(nlohmann::json::array({c.rule}));
    Call call(c.method);
    if (c.method == "POST") call.body = std::string(3 * kMiB, 'p');
    // 300 ms against a delay of 5000 ms: libcurl gives up first, and the row does not cost the
    // full delay.
    if (c.code == CURLE_OPERATION_TIMEDOUT) call.timeoutMs = 300;
    const auto t = fetch(server.base() + c.target, call);
    EXPECT_EQ(t.code, c.code) << curl_easy_strerror(t.code);
    if (c.status >= 0) {
      EXPECT_EQ(t.status, c.status);
    }
    if (c.body) {
      EXPECT_EQ(t.body, *c.body);
    }
    if (c.maxBodyBytes) {
      // A bound and not an exact size, since a reset can discard bytes that were sent but not read
      // yet.
      EXPECT_LE(t.body.size(), *c.maxBodyBytes);
    }
    if (c.method == "POST") {
      // The full 3145728 bytes show that the faulty answer waited for the end of the upload. That
      // this row gets its 503 also shows that a rule's method matches whatever its case, as it
      // says "post".
      EXPECT_EQ(lastRequest(server)["bodyBytes"], 3 * kMiB);
    }
  }
  // A truncated body is exactly the promised prefix.
  server.setFaults(nlohmann::json::array({{{"path", "/backend/garbage.php"}, {"truncateAfter", 1000}}}));
  EXPECT_EQ(fetch(server.base() + "/backend/garbage.php?ckSize=1").body.size(), 1000u);
}

TEST(ServerFaults, SkipTimesAndRuleOrder) {
  TestServer server;
  server.setFaults(nlohmann::json::array({
      {{"path", "/backend/empty.php"}, {"status", 503}, {"skip", 1}, {"times", 2}},
      {{"path", "/backend/empty.php"}, {"status", 502}, {"times", 1}},
  }));
  std::vector<long> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(fetch(server.base() + "/backend/empty.php").status);
  // Request 1 falls to the first rule, which lets it pass because of its skip, and the second rule
  // is not tried for it: 200. Requests 2 and 3 use up the first rule's two times with 503. Request
  // 4 moves on to the second rule and gets its single 502, and request 5 finds no rule left.
  EXPECT_EQ(seen, (std::vector<long>{200, 503, 503, 502, 200}));

  server.setFaults(nlohmann::json::array({{{"path", "/backend/empty.php"}, {"status", 500}}}));
  EXPECT_EQ(fetch(server.base() + "/backend/empty.php").status, 500);
  server.clearFaults();
  EXPECT_EQ(fetch(server.base() + "/backend/empty.php").status, 200);
}

TEST(ServerFaults, FaultedTelemetryIsNotStored) {
  TestServer server;
  server.setFaults(
      nlohmann::json::array({{{"path", "/results/telemetry"}, {"status", 503}, {"body", "busy"}}}));
  long status = 0;
  EXPECT_EQ(
      httpPost(server.base() + "/results/telemetry", kForm, "application/x-www-form-urlencoded", &status),
      "busy");
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(server.results().empty());
  // The form stands in the log, so the server did read it, and the faulty answer alone kept it out
  // of the history.
  EXPECT_EQ(lastRequest(server)["body"], kForm);
}

TEST(ServerFaults, InvalidRulesAreRefused) {
  TestServer server;
  // In turn: text that is not JSON, an object in place of a list, a rule without a path, an
  // unknown key and a negative count. Refusing unknown keys matters to the tests themselves: a
  // misspelt "delay" for "delayMs" would otherwise leave a test running without its fault.
  for (const std::string rules : {R"(not json)", R"({"path":"/json"})", R"([{"status":500}])",
                                  R"([{"path":"/json","delay":100}])", R"([{"path":"/json","times":-1}])"}) {
    long status = 0;
    httpPost(server.base() + "/__test/faults", rules, "application/json", &status);
    EXPECT_EQ(status, 400) << rules;
  }
}

TEST(ServerFaults, DelayedAnswerDoesNotHoldUpOthers) {
  TestServer server = singleThreaded();
  server.setFaults(nlohmann::json::array({{{"path", "/backend/getIP.php"}, {"delayMs", 3000}}}));
  // Atomic because the test reads it while the other thread may be writing it. `delayed` needs no
  // such care, as it is read after the join. Both are declared before the jthread, whose
  // destructor joins, so they outlive it.
  std::atomic<bool> delayedDone = false;
  Transfer delayed;
  std::jthread slow([&] {
    delayed = fetch(server.base() + "/backend/getIP.php");
    delayedDone = true;
  });
  // The log entry is written when the delay starts.
  while (server.requests().empty()) std::this_thread::sleep_for(10ms);
  const auto quick = fetch(server.base() + "/backend/empty.php", Call("GET", std::nullopt, {}, 10000));
  EXPECT_EQ(quick.status, 200);
  // The quick request has 10 s, longer than the 3 s delay, so a server that blocked would still
  // answer it with 200. It is this flag that shows the difference.
  EXPECT_FALSE(delayedDone) << "the quick request waited for the delayed one";
  slow.join();
  EXPECT_EQ(delayed.status, 200);
  EXPECT_THAT(delayed.body, HasSubstr("processedString"));
}

// ---------------------------------------------------------------------------------------------------------
// Transport

TEST(ServerTransport, StalledClientsDoNotBlockOthers) {
  // Three clients stall in different places: inside a header name, after 3 bytes of a 1 MiB body,
  // and by not reading a 1 GiB answer, which fills the socket buffers until the server can write
  // no more. They stay open for the rest of the test, while one I/O thread has to serve the
  // others.
  TestServer server = singleThreaded();
  RawConnection halfHead(server.port());
  halfHead.send("GET /backend/empty.php HTTP/1.1\r\nHost: t\r\nUser-Ag");
  RawConnection halfBody(server.port());
  halfBody.send("POST /backend/empty.php HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\nabc");
  RawConnection nonReader(server.port());
  nonReader.send("GET /backend/garbage.php?ckSize=1024 HTTP/1.1\r\nHost: t\r\n\r\n");

  const auto ping = fetch(server.base() + "/backend/empty.php", Call("GET", std::nullopt, {}, 10000));
  EXPECT_EQ(ping.code, CURLE_OK);
  const auto download =
      fetch(server.base() + "/backend/garbage.php?ckSize=8", Call("GET", std::nullopt, {}, 20000));
  EXPECT_EQ(download.code, CURLE_OK);
  EXPECT_EQ(download.body.size(), 8 * kMiB);
}

TEST(ServerTransport, KeepAliveConnectionIsReused) {
  TestServer server;
  Client client;
  const std::string base = server.base();
  // The elements of a braced list are evaluated in order, so the four calls run one after another
  // on the same handle.
  const Transfer transfers[] = {
      client.run(base + "/backend/empty.php?r=1"),
      client.run(base + "/backend/garbage.php?ckSize=2"),
      client.run(base + "/backend/empty.php?r=2", Call("POST", std::string(3 * kMiB, 'k'))),
      client.run(base + "/backend/getIP.php"),
  };
  EXPECT_EQ(transfers[0].newConnections, 1);
  // A connection is reusable just when both sides agree on where each message ended. Had the
  // server misjudged the 2 MiB answer or left part of the 3 MiB upload unread, the next request
  // would fail or open a new connection.
  for (std::size_t i = 1; i < std::size(transfers); ++i) {
    EXPECT_EQ(transfers[i].code, CURLE_OK) << i;
    EXPECT_EQ(transfers[i].status, 200) << i;
    EXPECT_EQ(transfers[i].newConnections, 0) << "request " << i << " opened a new connection";
  }
  EXPECT_EQ(transfers[1].body.size(), 2 * kMiB);
}

TEST(ServerTransport, Http10ClientIsAnsweredAndClosed) {
  TestServer server;
  RawConnection client(server.port());
  client.send("GET /json HTTP/1.0\r\n\r\n");
  const std::string answer = client.receiveFor(10s);  // ends when the server closes
  // The status line names the server's own version, 1.1, to a 1.0 client too, and the missing Host
  // header is no error in HTTP/1.0.
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"ip\":\"127.0.0.1\""));
}

TEST(ServerTransport, MalformedRequestsNeverTakeItDown) {
  TestServer server;
  const struct {
    std::string bytes;
    bool answers400;
  } cases[] = {
      {"\x01\x02\x03 nonsense\r\n\r\n", true},
      {"GET /backend/empty.php HTTP/1.1\r\nContent-Length: nope\r\n\r\n", true},
      {"GET /backend/empty.php HTTP/1.1\r\nX-Big: " + std::string(40000, 'h') + "\r\n\r\n", true},
      {"POST /backend/empty.php HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"POST /results/telemetry HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", false},  // then hangs up
  };
  for (const auto& c : cases) {
    {
      RawConnection client(server.port());
      client.send(c.bytes);
      // Where no 400 is asked for, the answer is not looked at: the client waits 200 ms and hangs
      // up, in the last row with 2 of 5 body bytes sent, and what counts is that the server lives
      // on.
      const std::string answer = client.receiveFor(c.answers400 ? 10s : 200ms);
      if (c.answers400) {
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 ")) << c.bytes.substr(0, 40);
      }
    }
    // Runs on a new connection, after the inner scope has closed the bad one, and once per row, so
    // that a failure names the input that caused it.
    EXPECT_EQ(fetch(server.base() + "/backend/empty.php").status, 200) << c.bytes.substr(0, 40);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Hostile clients

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // The search goes on one character after each find, so overlapping ones count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(ServerHostile, EndlessChunkLinesAndTrailersAreCut) {
  TestServer server;
  const std::string chunkedHead =
      "POST /backend/empty.php HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The first three starts leave a line open that the filler never ends. "many trailers" sends
  // short, complete lines and never the blank one that closes the trailers, so a limit on the
  // length of a line would not stop it; the sum has to be limited too.
  const struct {
    const char* name;
    std::string start;
  } cases[] = {
      {"chunk extension", chunkedHead + "1;x="},
      {"chunk size", chunkedHead + "1"},
      {"trailer", chunkedHead + "1\r\nx\r\n0\r\nX-Trailer: "},
      {"many trailers", chunkedHead + "1\r\nx\r\n0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(server.port());
    client.send(c.start);
    // 4 MiB without the line's end: the server must give up long before, whatever the socket buffers hold.
    const std::string filler = std::string(c.name) == "many trailers" ? "X-T: v\r\n" : std::string(8, '1');
    // Both fillers are 8 bytes long, the trailer line with its CRLF included, so the block comes
    // to exactly 65536 bytes and ends with a whole line.
    std::string block;
    while (block.size() < 65536) block += filler;
    // 64 blocks of 65536 bytes make 4 MiB. The loop stops early once trySend reports that the
    // server has closed, which is the outcome hoped for.
    for (int i = 0; i < 64 && client.trySend(block); ++i) {
    }
    // The close alone is checked; an answer may have come before it or been lost in a reset.
    EXPECT_TRUE(client.receiveUntilClosed(5s)) << "the connection is still open";
  }
  EXPECT_EQ(fetch(server.base() + "/backend/empty.php").status, 200);
}

TEST(ServerHostile, UnclearBodyLengthIsRefusedAndClosed) {
  TestServer server;
  // This follows straight after each unclear head. A server that guessed at the body's length
  // could take these bytes for a second request; one that refuses and closes leaves them unread.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string post = "POST /backend/empty.php HTTP/1.1\r\nHost: t\r\n";
  // The body's end cannot be told with certainty from any of these: chunked is missing, is not the
  // last coding, or appears twice; Content-Length and Transfer-Encoding stand together; or the
  // coding comes with HTTP/1.0, which does not have it.
  const std::string heads[] = {
      post + "Transfer-Encoding: gzip\r\n\r\n",
      post + "Transfer-Encoding: chunked, gzip\r\n\r\n",
      post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
      post + "Transfer-Encoding: chunked, chunked\r\n\r\n",
      post + "Transfer-Encoding: ,\r\n\r\n",
      post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
      post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
      "POST /backend/empty.php HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    RawConnection client(server.port());
    client.send(head + smuggled);
    const auto answer = client.receiveUntilClosed(5s);
    ASSERT_TRUE(answer) << "the connection is still open";
    EXPECT_THAT(*answer, StartsWith("HTTP/1.1 400 "));
    // A second status line would be the answer to the smuggled request.
    EXPECT_EQ(occurrences(*answer, "HTTP/1.1 "), 1u) << *answer;
  }
  // A second proof beside the count: a request that was handled but whose answer got lost would
  // still be in the log.
  for (const auto& entry : server.requests()) EXPECT_NE(entry["target"], "/smuggled");
}

TEST(ServerHostile, BodiesAreReadOnlyWhereThePathTakesOne) {
  TestServer server;
  // Each request promises a body and sends none of it, so an answer within 5 s shows that the
  // decision was made on the head.
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", "404"},
      {"POST /backend/garbage.php HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "404"},
      {"GET /backend/empty.php HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\nExpect: "
       "100-continue\r\n\r\n",
       "200"},
      {"GET /download/x HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection client(server.port());
    client.send(c.request);
    const auto answer = client.receiveUntilClosed(5s);
    ASSERT_TRUE(answer) << "waited for a body that is not needed";
    // For the row with Expect this also rules out an interim "100 Continue", which would be the
    // first status line and invite a body that nobody reads.
    EXPECT_THAT(*answer, StartsWith("HTTP/1.1 " + c.status + " "));
    // The promised body is left unread, so the connection cannot carry another request: late body
    // bytes would be taken for its head.
    EXPECT_THAT(*answer, HasSubstr("Connection: close\r\n"));
  }
}

TEST(ServerHostile, ConnectionCapsAnswerTheSurplus503) {
  const struct {
    const char* flag;
    std::size_t cap;
  } cases[] = {{"--max-connections", 3}, {"--max-per-address", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    TestServer server({c.flag, std::to_string(c.cap)});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < c.cap; ++i) {
      held.push_back(std::make_unique<RawConnection>(server.port()));
      held.back()->send("GET /backend/empty.php HTTP/1.1\r\nHost: t\r\n\r\n");
      // The answer proves that the server has accepted and counted this connection. Without
      // reading it, the surplus client could be let in before the held ones.
      ASSERT_THAT(held.back()->receiveHead(), StartsWith("HTTP/1.1 200 "));
    }
    // Told why, whether or not it sent its request first, and closed.
    for (const bool sendsFirst : {false, true}) {
      RawConnection surplus(server.port());
      if (sendsFirst) surplus.send("GET /backend/empty.php HTTP/1.1\r\nHost: t\r\n\r\n");
      const auto answer = surplus.receiveUntilClosed(5s);
      ASSERT_TRUE(answer) << "held open beyond the cap";
      EXPECT_THAT(*answer, StartsWith("HTTP/1.1 503 ")) << "served beyond the cap";
      EXPECT_THAT(*answer, HasSubstr("Connection: close\r\n"));
    }
    // A place given back is free again.
    held.pop_back();
    long status = 0;
    // The server notices the close a moment later, so the place is asked for up to 50 times with
    // 20 ms between, until a 200 comes.
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
      std::this_thread::sleep_for(20ms);
      status = fetch(server.base() + "/backend/empty.php", Call("GET", std::nullopt, {}, 2000)).status;
    }
    EXPECT_EQ(status, 200);
  }
}

TEST(ServerHostile, RunningOutOfDescriptorsIsSurvived) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan tells whether memory is readable by writing it into a pipe; without a free descriptor that
  // fails, and its type check then reports every object as invalid.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  TestServer server;
  const rlimit tight{24, 24};
  // The limit is lowered from outside on the running server. Descriptors already open are not
  // touched, but with 24 as the bound on new ones the 64 connections below cannot all be accepted.
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<RawConnection>> flood;
    // The kernel completes a connect in the listen queue, so it does not need the server to have a
    // free descriptor.
    for (int i = 0; i < 64; ++i) flood.push_back(std::make_unique<RawConnection>(server.port()));
    std::this_thread::sleep_for(300ms);
  }
  long status = 0;
  // The flood was closed at the end of its scope, but the server gives the descriptors back in its
  // own time, hence up to 100 tries.
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    std::this_thread::sleep_for(20ms);
    status = fetch(server.base() + "/backend/empty.php", Call("GET", std::nullopt, {}, 2000)).status;
  }
  EXPECT_EQ(status, 200);
}

TEST(ServerHostile, SlowClientsAreDroppedFastOnesServed) {
  // The limits are short, so that each stalled client is cut well within the 3 s or 10 s that its
  // check allows.
  TestServer server({"--header-timeout", "500", "--idle-timeout", "500", "--body-window", "300",
                     "--body-min-bytes", "1000", "--write-timeout", "500"});
  // Drips a byte every 50 ms; true when the server closed within `wait`.
  const auto dripClosed = [](RawConnection& client, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // A failed send and a close seen while reading both count. The 50 ms that receiveUntilClosed
      // waits in vain on an open connection are the pause between two bytes.
      if (!client.trySend("a") || client.receiveUntilClosed(50ms)) return true;
    }
    return false;
  };
  {
    SCOPED_TRACE("head dripped");
    RawConnection client(server.port());
    // Each dripped byte only lengthens the X-Drip value, so the head has no end. The limit has to
    // run from the head's start; if every byte renewed it, a drip each 50 ms would hold the
    // connection for good.
    client.send("GET /backend/empty.php HTTP/1.1\r\nX-Drip: ");
    EXPECT_TRUE(dripClosed(client, 3s));
  }
  {
    SCOPED_TRACE("body dripped");
    RawConnection client(server.port());
    // The drip makes about 6 bytes in 300 ms, far below the 1000 that --body-min-bytes asks for in
    // a window.
    client.send("POST /backend/empty.php HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n");
    EXPECT_TRUE(dripClosed(client, 3s));
  }
  {
    SCOPED_TRACE("idle between requests");
    RawConnection client(server.port());
    client.send("GET /backend/empty.php HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_THAT(client.receiveHead(), StartsWith("HTTP/1.1 200 "));
    // The request was answered in full and the client stays silent after it, so here the idle
    // limit is what closes.
    EXPECT_TRUE(client.receiveUntilClosed(3s));
  }
  {
    SCOPED_TRACE("reader that stalls");
    RawConnection client(server.port());
    client.send("GET /backend/garbage.php?ckSize=1024 HTTP/1.1\r\nHost: t\r\n\r\n");
    // While nothing is read the socket buffers fill up and the server's writes come to a halt, for
    // longer than its write limit of 500.
    std::this_thread::sleep_for(1500ms);
    std::uint64_t bytes = 0;
    // Reading now takes what the buffers still hold and then meets the close. Less than the
    // promised 1 GiB shows that the server gave up in the middle of the answer.
    EXPECT_TRUE(client.receiveUntilClosed(10s, &bytes));
    EXPECT_LT(bytes, 1024 * kMiB);
  }
  {
    SCOPED_TRACE("fast upload and download");
    // The same limits with a client that keeps pace: 32 MiB each way go through whole, so the
    // limits judge the speed and not the size.
    const auto up = fetch(server.base() + "/backend/empty.php", Call("POST", std::string(32 * kMiB, 'u')));
    EXPECT_EQ(up.status, 200);
    const auto down = fetch(server.base() + "/backend/garbage.php?ckSize=32");
    EXPECT_EQ(down.body.size(), 32 * kMiB);
  }
}

TEST(ServerHostile, ReleaseFilesStreamWholeAndHiddenOnesStayHidden) {
  char folder[] = "/tmp/torvak-release-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The 7 additional bytes make the last piece a short one for any buffer of a power-of-two size,
  // so a mistake at the end of the file shows.
  std::string content(3 * kMiB + 7, '\0');
  // i * 131 alone would repeat every 256 bytes. With i / 7 the period is 896 = 7 * 128, which
  // divides no power of two, so neighbouring blocks of such a size differ, and a block repeated or
  // swapped with the next would be noticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  // The stream is a temporary, closed at the end of the statement, so the whole content is in the
  // file before the server starts.
  std::ofstream(std::string(folder) + "/app.bin", std::ios::binary) << content;
  std::ofstream(std::string(folder) + "/.env") << "secret";
  {
    TestServer server({"--downloads", folder});
    const auto get = fetch(server.base() + "/download/app.bin");
    EXPECT_EQ(get.status, 200);
    // EXPECT_TRUE around the comparison prints the size on a failure; EXPECT_EQ would print both 3
    // MiB contents.
    EXPECT_TRUE(get.body == content) << "the streamed file differs, " << get.body.size() << " bytes";
    RawConnection head(server.port());
    // "Connection: close" lets receiveUntilClosed collect the complete answer, so that a body sent
    // after the head would be in it.
    head.send("HEAD /download/app.bin HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto answer = head.receiveUntilClosed(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(headerValue(*answer, "Content-Length"), std::to_string(content.size()));
    EXPECT_THAT(*answer, testing::EndsWith("\r\n\r\n")) << "HEAD sent a body";
    // The file does exist in the folder, so this 404 comes from its hidden name and not from its
    // absence.
    EXPECT_EQ(fetch(server.base() + "/download/.env").status, 404);
  }
  std::filesystem::remove_all(folder);
}

// ---------------------------------------------------------------------------------------------------------
// TLS

struct Handshake {
  CURLcode code = CURLE_OK;
  std::string subject;  // of the certificate the server showed
};

// A GET over TLS 1.2 limited to `ciphers` (TLS 1.3 when ciphers is empty), trusting any certificate.
Handshake handshake(const std::string& url, const std::string& ciphers) {
  Handshake result;
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Both ends of the version range are set to 1.2. The cipher list has no say over TLS 1.3 suites,
  // so with 1.3 still allowed a handshake could succeed whatever the list holds.
  if (!ciphers.empty()) {
    curl_easy_setopt(
        curl, CURLOPT_SSLVERSION,
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, ciphers.c_str());
  }
  result.code = curl_easy_perform(curl);
  curl_certinfo* info = nullptr;
  // After a failed handshake `subject` stays empty and `code` tells what happened. Entry 0 is the
  // server's own certificate, and its "Subject:" prefix is kept, so callers search for a name in
  // it.
  if (result.code == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info &&
      info->num_of_certs > 0) {
    for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
      const std::string line = item->data;
      if (line.rfind("Subject:", 0) == 0) result.subject = line;
    }
  }
  curl_easy_cleanup(curl);
  return result;
}

TEST(ServerTls, OnlyForwardSecretAeadSuitesAndCertificateReloadOnHangup) {
  TestCA ca;
  if (!ca.ok()) GTEST_SKIP() << "no openssl command to make certificates";
  const auto first = ca.issue("first", {"IP:127.0.0.1"});
  const auto second = ca.issue("second", {"IP:127.0.0.1"});
  ASSERT_FALSE(first.certificateFile.empty());
  ASSERT_FALSE(second.certificateFile.empty());
  // The server is given these copies, so that the files behind its fixed paths can be swapped
  // while it runs.
  const std::string cert = ca.path("served.pem");
  const std::string key = ca.path("served.key");
  std::filesystem::copy_file(first.certificateFile, cert);
  std::filesystem::copy_file(first.keyFile, key);
  TestServer server({"--tls-cert", cert, "--tls-key", key});
  const std::string url = server.base() + "/backend/empty.php";

  // The key exchange is ephemeral ECDHE in each named suite. The refused ones pair CBC with an
  // HMAC, where the accepted ones use GCM or ChaCha20-Poly1305. The ECDSA in the names has to fit
  // the certificate's key, or the accepted rows would fail as well.
  const struct {
    const char* ciphers;
    bool accepted;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true}, {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},       {"ECDHE-ECDSA-AES256-SHA384", false},
      {"ECDHE-ECDSA-AES128-SHA256", false},    {"", true},  // TLS 1.3
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshake(url, c.ciphers).code == CURLE_OK, c.accepted) << c.ciphers;
  }
  EXPECT_THAT(handshake(url, "").subject, HasSubstr("first"));

  // copy_file throws when the target exists unless told to overwrite, and both targets do exist.
  const auto replace = [](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  };
  // A reload shows in the next handshake; one that fails keeps what was loaded.
  replace(second.certificateFile, cert);
  replace(second.keyFile, key);
  // The signal goes out once both files are in place; a reload between the two copies would find a
  // certificate and a key that do not belong together.
  server.signal(SIGHUP);
  std::string subject;
  // The reload takes place some time after the signal, so the test tries up to 100 handshakes, 20
  // ms apart, until the new name appears. The failed reload below changes nothing to look for and
  // gets a fixed wait instead.
  for (int i = 0; i < 100 && subject.find("second") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    subject = handshake(url, "").subject;
  }
  EXPECT_THAT(subject, HasSubstr("second"));
  std::ofstream(cert, std::ios::trunc) << "not a certificate";
  server.signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  const auto after = handshake(url, "");
  EXPECT_EQ(after.code, CURLE_OK);
  EXPECT_THAT(after.subject, HasSubstr("second"));
}

// ---------------------------------------------------------------------------------------------------------
// Test mode and lifecycle

TEST(ServerTestMode, RequestLogRecordsWhatWasSentAndAnswered) {
  TestServer server;
  fetch(server.base() + "/backend/empty.php?r=abc&cors=true",
        Call("GET", std::nullopt, {"X-Torvak-Probe: one"}));
  fetch(server.base() + "/backend/empty.php", Call("POST", "hello"));
  fetch(server.base() + "/missing");
  server.results();  // control calls stay out of the log

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["method"], "GET");
  // The target is logged as it was sent, with its query.
  EXPECT_EQ(log[0]["target"], "/backend/empty.php?r=abc&cors=true");
  EXPECT_EQ(log[0]["headers"]["X-Torvak-Probe"], "one");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["bodyBytes"], 5);
  // A small body is kept in the log as text beside its size; the 20 MiB upload of the first
  // endpoint test is logged by size alone.
  EXPECT_EQ(log[1]["body"], "hello");
  EXPECT_EQ(log[2]["status"], 404);

  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST(ServerTestMode, ControlApiExistsOnlyInTestMode) {
  TestServer server("127.0.0.1:0", {}, false);
  long status = 0;
  for (const char* path : {"/__test/requests", "/__test/results"}) {
    httpGet(server.base() + path, &status);
    EXPECT_EQ(status, 404) << path;
  }
  httpPost(server.base() + "/__test/faults", R"([{"path":"/json","status":500}])", "application/json",
           &status);
  EXPECT_EQ(status, 404);
  // A 404 for the rule might still hide that it was taken in. /json answering 200, and not the 500
  // the rule asks for, shows that it had no effect.
  httpGet(server.base() + "/json", &status);
  EXPECT_EQ(status, 200);
}

TEST(ServerLifecycle, StopsCleanlyOnSignalsAndWhenItsStdinCloses) {
  // The closed stdin stands for a test process that died: its servers must not linger.
  for (const int signal : {SIGTERM, SIGINT, 0}) {
    TestServer server;
    RawConnection idle(server.port());  // an open connection must not keep it alive
    fetch(server.base() + "/backend/garbage.php?ckSize=1");
    const int status = server.stop(signal);
    // WIFEXITED is false when a signal itself ended the process, which is what happens without a
    // handler. A clean stop is a normal exit with code 0 in all three cases.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal << ": ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
  }
}

TEST(ServerTestMode, RefusesToStartOnOtherThanLoopback) {
  for (const char* listen : {"0.0.0.0:0", "[::]:0"}) {
    // 2>&1 brings the error text into the pipe. Stdin comes from /dev/null and is at its end at
    // once, so a server that did start would stop by --exit-on-stdin-close and fail the check on
    // its exit code, where it would otherwise hold up the test.
    const std::string command = std::string(TORVAK_SERVER_PATH) +
                                " --test-mode --exit-on-stdin-close --listen " + listen + " 2>&1 </dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe)) output += chunk;
    // pclose returns a wait status as waitpid does, and the shell passes on the exit code of the
    // command it ran. All output has to be read before this, as it was by the loop.
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << listen << " started: " << output;
    EXPECT_THAT(output, HasSubstr("loopback")) << listen;
  }
}

TEST(ServerLifecycle, StopLetsRequestsUnderWayFinish) {
  TestServer server;
  // Two requests are under way at the stop: this one sits out a 600 ms delay, and a submission has
  // sent 10 bytes of its form and sends the rest 300 ms later. Both have to be answered in full
  // before the process ends.
  server.setFaults(nlohmann::json::array({{{"path", "/backend/getIP.php"}, {"delayMs", 600}}}));
  Transfer delayed;
  std::jthread slow([&] { delayed = fetch(server.base() + "/backend/getIP.php"); });
  while (server.requests().empty()) std::this_thread::sleep_for(10ms);
  // A submission whose body is still on its way when the stop comes.
  RawConnection submission(server.port());
  submission.send("POST /results/telemetry HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                  std::to_string(kForm.size()) + "\r\n\r\n" + kForm.substr(0, 10));
  std::optional<std::string> submitted;
  // Runs beside server.stop below, which waits for the process to end, so the remaining bytes
  // arrive while the server is already stopping.
  std::jthread rest([&] {
    std::this_thread::sleep_for(300ms);
    submission.send(kForm.substr(10));
    submitted = submission.receiveUntilClosed(5s);
  });
  const int status = server.stop(SIGTERM);
  // `delayed` and `submitted` are written by the two threads, so both are joined before anything
  // is read from them.
  slow.join();
  rest.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(delayed.status, 200);
  ASSERT_TRUE(submitted);
  EXPECT_THAT(*submitted, StartsWith("HTTP/1.1 200 "));
  // The server is about to go, so it has to tell the client not to send another request on this
  // connection.
  EXPECT_THAT(*submitted, HasSubstr("Connection: close\r\n"));
  // The blank line, the id and then the end of the text: the answer came through whole, with
  // nothing after it.
  EXPECT_TRUE(std::regex_search(*submitted, std::regex("\r\n\r\nid [a-z0-9]{12}$"))) << *submitted;
}

}  // namespace
}  // namespace torvak::test
