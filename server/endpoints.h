// Requests and answers as plain values, the server's shared state, and the speed-test endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "faults.h"
#include "page_pool.h"
#include "payload.h"
#include "rate_limit.h"
#include "request_log.h"
#include "store.h"

namespace torvak::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request after its body was read; the transport's business is done.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  std::string remoteIp;  // IPv4-mapped IPv6 already written as IPv4
  std::uint64_t bodyBytes = 0;
  std::string body;           // the kept prefix of the body, see BodyPolicy
  bool bodyOverflow = false;  // the body was longer than what was kept

  std::string_view path() const;
  std::string_view query() const;
};

// A release file that the transport sends in pieces. It is opened when the answer is made, so that a file
// that cannot be opened is answered with an error and not with an empty body.
class FileBody {
 public:
  // The body is `size` bytes of the file from `offset` (a byte range), or the whole file.
  FileBody(int fd, std::uint64_t size, std::uint64_t offset = 0) : fd_(fd), size_(size), offset_(offset) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }  // at opening; a file cut short later ends the connection
  std::uint64_t offset() const { return offset_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_;
};

struct Reply;
// Hands a finished answer to the transport; callable from any thread, exactly once.
using ReplySink = std::function<void(Reply)>;

// An answer, before the transport writes it (and a fault rule maybe mangles it).
struct Reply {
  int status = 200;
  Headers headers;  // Content-Length and Connection are the transport's
  std::string body;
  std::uint64_t payloadBytes = 0;        // non-zero: the body is this many bytes of the random block
  bool close = false;                    // the connection cannot be reused, e.g. a body was left unread
  std::shared_ptr<const FileBody> file;  // non-null: the body is this file
  // Set when the answer is made later on another thread (a result is answered once it is committed):
  // the transport calls it once with a sink and writes what arrives there instead of this reply.
  std::function<void(ReplySink)> deferred;

  std::uint64_t bodySize() const {
    if (file) return file->size();
    return payloadBytes ? payloadBytes : body.size();
  }
};

// Everything the endpoints share for the life of the process.
struct ServerState {
  ServerState(StoreSettings store, bool testModeOn, std::size_t submissionBurst = 0,
              StoreBudget::Limits storeBudget = {})
      : results(std::move(store)), submissions(submissionBurst), budget(storeBudget), testMode(testModeOn) {}

  RandomBlock payload;
  ResultStore results;
  SubmissionLimiter submissions;
  StoreBudget budget;
  FaultTable faults;
  RequestLog requests;
  PagePool pages;  // started by main; until then pages are made inline
  const bool testMode;
  // --test-mode-any-address: the control API is reached by a private namespace's own address.
  bool controlFromAnyHost = false;
};

// How much of a request body is kept in memory. Upload bodies are only counted; forms and control
// calls are kept whole and must fit, the test log keeps small bodies.
struct BodyPolicy {
  std::size_t keep = 0;
  bool mustFit = false;
};
// The client's result form: its own texts are small, but it forwards the address answer as it came, up
// to 64 KiB, which percent-encoding may triple. The test mode's control calls carry larger rule sets.
inline constexpr std::size_t kFormLimit = 256u << 10;
inline constexpr std::size_t kControlLimit = 1u << 20;
inline constexpr std::size_t kLoggedBodyLimit = 64u << 10;
BodyPolicy bodyPolicy(std::string_view path, bool testMode);

bool isControlPath(std::string_view path);

// Whether a request to this path reads its body. Any other request that announces a body is answered
// without reading it, and its connection closed.
bool takesBody(std::string_view method, std::string_view path, bool testMode);

// A numeric IPv4 or IPv6 address.
bool isNumericAddress(std::string_view text);
// The client a request comes from: the peer, or, when the peer is one of the trusted proxies, the last
// address of X-Forwarded-For (the one that proxy appended), if it is a numeric address.
std::string clientAddress(const std::string& peer, const Headers& headers,
                          const std::vector<std::string>& trustedProxies);

// A plain-text answer.
Reply textReply(int status, std::string body);

// Answers a request whose body fits its policy (or says 413 when it does not).
Reply handleRequest(const Request& request, ServerState& state);

// The answer a fault rule substitutes for the endpoint's, for rules that replace the answer.
Reply faultReply(const FaultRule& rule, std::string_view path);

// The answer when a body that must fit is announced or found to be too large.
Reply tooLarge(std::string_view path);

// Adds the headers every answer on this path carries.
void addStandardHeaders(Reply& reply, std::string_view path);

// "localhost access", "private IPv4 access" or "unknown ISP".
std::string describeAddress(std::string_view ip);

}  // namespace torvak::server
