// GCC 12 needs <utility> ahead of Asio in C++20.
#include "http_server.h"

#include <malloc.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection_caps.h"
#include "core/text.h"
#include "request_log.h"

namespace torvak::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Beast reads 512 bytes at a time into a small buffer; 64 KiB reads keep uploads cheap.
constexpr std::size_t kReadBuffer = 64u << 10;
constexpr std::uint32_t kHeaderLimit = 32u << 10;
// All a connection holds unparsed: a head, a chunk line with its extensions, a trailer. Whatever needs
// more ends the connection.
constexpr std::size_t kBufferLimit = kReadBuffer + kHeaderLimit;
// Release files go out in pieces of this size, one piece in memory per connection.
constexpr std::size_t kFilePiece = 64u << 10;
constexpr int kFileThreads = 2;
// References to the shared block handed to one gathered write.
constexpr std::size_t kBlocksPerWrite = 16;
// After a stop is asked for, connections that were just opened get this long to send their request.
constexpr auto kLateRequestGrace = std::chrono::milliseconds(200);
// An accept that fails (out of descriptors) is retried after this pause instead of at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// A connection beyond a cap is told so rather than closed without a word; the answer and the reading of
// the client's request until it closes are bounded in time and in how many run at once, so refusing
// cannot become a flood's way to hold descriptors.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr auto kRefusalTime = std::chrono::seconds(1);
constexpr int kRefusalsAtOnce = 64;
// Descriptors the server holds besides its connections: listening socket, history, logs, release files
// being sent, the I/O machinery's own.
constexpr std::uint64_t kSpareDescriptors = 64;
// Once kept form bodies took this much at once, the memory goes back to the system when they are gone.
constexpr std::uint64_t kTrimAfter = 8u << 20;
// The same once this many connections (a read buffer each) were open and few are left.
constexpr std::size_t kTrimAfterConnections = 256;
constexpr std::size_t kTrimBelowConnections = 16;
// TLS 1.2 suites with forward secrecy and AEAD only; TLS 1.3 keeps OpenSSL's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Request body that is counted and, up to a limit, kept; the rest is dropped as it arrives.
struct SinkBody {
  struct value_type {  // NOLINT(readability-identifier-naming): the body concept names it
    std::uint64_t bytes = 0;
    std::size_t keepLimit = 0;
    bool overflow = false;
    std::string kept;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t total = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        total += buffer.size();
        if (body_.overflow) continue;
        if (body_.kept.size() + buffer.size() > body_.keepLimit) {
          body_.overflow = true;
          std::string().swap(body_.kept);
          continue;
        }
        body_.kept.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      body_.bytes += total;
      ec = {};
      return total;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<SinkBody>;
using Clock = std::chrono::steady_clock;

// Open connections, in all and per client address, and how to close those waiting between requests.
class Connections {
 public:
  explicit Connections(const Limits& limits)
      : caps_({limits.maxConnections, limits.maxPerAddress,
               limits.maxConnections * std::min(limits.crowdedPercent, 100u) / 100,
               limits.crowdedPerAddress}) {}

  // Takes a place for a connection from address; false when a cap is reached.
  bool admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (!caps_.admit(address)) return false;
    crowd_ = crowd_ || caps_.open() >= kTrimAfterConnections;
    return true;
  }

  // Gives the place back. When a crowd has gone, the buffers it used go back to the system: freed
  // memory otherwise stays with the process after every peak.
  void release(const std::string& address) {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      caps_.release(address);
      trim = caps_.open() <= kTrimBelowConnections && std::exchange(crowd_, false);
    }
    if (trim) malloc_trim(0);
  }

  std::size_t open() {
    std::lock_guard lock(mutex_);
    return caps_.open();
  }

  std::uint64_t addCloser(std::function<void()> closer) {
    std::lock_guard lock(mutex_);
    closers_.emplace(nextCloser_, std::move(closer));
    return nextCloser_++;
  }

  void removeCloser(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    closers_.erase(id);
  }

  // Asks every connection to close should it be waiting for a request.
  void closeIdle() {
    std::vector<std::function<void()>> closers;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, closer] : closers_) closers.push_back(closer);
    }
    for (const auto& closer : closers) closer();
  }

 private:
  std::mutex mutex_;
  ConnectionCaps caps_;
  bool crowd_ = false;
  std::uint64_t nextCloser_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;
};

// The bytes of kept form bodies all connections hold, under one budget. Memory goes back to the system
// when the total falls to nothing after a peak, not after every form.
class FormBudget {
 public:
  explicit FormBudget(std::uint64_t limit) : limit_(limit) {}

  bool take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    peaked_ = peaked_ || held_ >= kTrimAfter;
    return true;
  }

  void giveBack(std::uint64_t bytes) {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      held_ -= bytes;
      trim = held_ == 0 && std::exchange(peaked_, false);
    }
    if (trim) malloc_trim(0);
  }

 private:
  std::mutex mutex_;
  const std::uint64_t limit_;
  std::uint64_t held_ = 0;
  bool peaked_ = false;
};

// A share of the form budget, given back when the request is done with its body.
class FormShare {
 public:
  FormShare() = default;
  FormShare(FormBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
  FormShare(FormShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  FormShare& operator=(FormShare&& other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  FormShare(const FormShare&) = delete;
  FormShare& operator=(const FormShare&) = delete;
  ~FormShare() {
    if (budget_) budget_->giveBack(bytes_);
  }

 private:
  FormBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// What every connection shares.
struct Context {
  Context(ServerState& s, const Limits& l) : state(s), limits(l), connections(l), forms(l.formBudget) {}

  ServerState& state;
  const Limits limits;
  asio::thread_pool* files = nullptr;    // where release files are read
  std::unique_ptr<AccessLog> accessLog;  // null: no access log
  Connections connections;
  FormBudget forms;
  std::atomic<bool> stopping = false;
  std::atomic<int> refusals = 0;  // connections being answered 503 beyond a cap
};

// A connection's place under the caps, given back when the connection ends.
class Admission {
 public:
  Admission(Connections& connections, std::string address)
      : connections_(&connections), address_(std::move(address)) {}
  Admission(Admission&& other) noexcept
      : connections_(std::exchange(other.connections_, nullptr)), address_(std::move(other.address_)) {}
  Admission& operator=(Admission&&) = delete;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    if (connections_) connections_->release(address_);
  }

  const std::string& address() const { return address_; }

 private:
  Connections* connections_;
  std::string address_;
};

std::string peerAddress(const Tcp::socket& socket) {
  beast::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return "";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string formatHead(const Reply& reply, unsigned version, bool keepAlive) {
  std::string reason(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status))));
  if (reason.empty() || reason.front() == '<') reason = "Unknown";
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(reply.bodySize()) + "\r\n";
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes all of buffers. The deadline is set again after every write that moves bytes: a slow reader
// is served, one that takes nothing for the write timeout is dropped.
template <class Stream, class Buffers>
asio::awaitable<void> writeAll(Stream& stream, const Buffers& buffers, std::chrono::milliseconds timeout,
                               beast::error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    beast::get_lowest_layer(stream).expires_after(timeout);
    const std::size_t wrote = co_await stream.async_write_some(rest, token);
    if (ec) co_return;
    rest.consume(wrote);
  }
}

// pread on the file threads; the coroutine resumes on its own executor.
template <class Token>
auto asyncReadFile(asio::thread_pool& pool, int fd, char* data, std::size_t size, std::uint64_t offset,
                   Token&& token) {
  return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
      [&pool, fd, data, size, offset](auto handler) {
        auto work =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(
            pool, [fd, data, size, offset, work = std::move(work), handler = std::move(handler)]() mutable {
              ssize_t got = 0;
              do {
                got = pread(fd, data, size, static_cast<off_t>(offset));
              } while (got < 0 && errno == EINTR);
              const beast::error_code ec =
                  got < 0 ? beast::error_code(errno, beast::system_category()) : beast::error_code();
              const std::size_t read = got < 0 ? 0 : static_cast<std::size_t>(got);
              asio::post(
                  work, [handler = std::move(handler), ec, read]() mutable { std::move(handler)(ec, read); });
            });
      },
      token);
}

// Writes the head with the full Content-Length and then the first `limit` bytes of the body; `sent`
// counts the body bytes written. Payload bodies are gathered references into the shared block: nothing
// is copied. Files are read a piece at a time.
template <class Stream>
asio::awaitable<void> writeReply(Stream& stream, const Reply& reply, unsigned version, bool keepAlive,
                                 std::uint64_t limit, Context& context, std::uint64_t& sent,
                                 beast::error_code& ec) {
  const auto timeout = context.limits.writeTimeout;
  std::string head = formatHead(reply, version, keepAlive);
  sent = 0;
  if (reply.file) {
    std::unique_ptr<char[]> piece;
    if (limit > 0) piece = std::make_unique<char[]>(kFilePiece);
    while (sent < limit) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, limit - sent));
      const std::size_t got =
          co_await asyncReadFile(*context.files, reply.file->fd(), piece.get(), want,
                                 reply.file->offset() + sent, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (got == 0) {  // cut short since it was opened: the promised length cannot be kept
        ec = asio::error::eof;
        co_return;
      }
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(piece.get(), got)};
      co_await writeAll(stream, buffers, timeout, ec);
      if (ec) co_return;
      head.clear();
      sent += got;
    }
    if (!head.empty()) co_await writeAll(stream, asio::buffer(head), timeout, ec);
    co_return;
  }
  if (reply.payloadBytes == 0) {
    // One buffer: small bodies are cheap to copy, and a TLS stream then writes whole records.
    const std::string message = head + reply.body.substr(0, limit);
    co_await writeAll(stream, asio::buffer(message), timeout, ec);
    if (!ec) sent = std::min<std::uint64_t>(limit, reply.body.size());
    co_return;
  }
  const auto bytes = context.state.payload.bytes();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(kBlocksPerWrite + 1);
  buffers.push_back(asio::buffer(head));
  std::uint64_t remaining = limit;
  for (;;) {
    std::uint64_t batch = 0;
    while (remaining > 0 && buffers.size() < kBlocksPerWrite + 1) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
      buffers.push_back(asio::buffer(bytes.data(), piece));
      remaining -= piece;
      batch += piece;
    }
    co_await writeAll(stream, buffers, timeout, ec);
    if (ec) co_return;
    sent += batch;
    if (remaining == 0) co_return;
    buffers.clear();
  }
}

// Sends FIN after what was written, so the peer sees a clean end.
// Over TLS no close_notify is sent: every answer carries its length, so nothing can be cut unnoticed.
template <class Stream>
void closeGracefully(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  beast::error_code ec;
  socket.shutdown(Tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Drops the connection with RST.
template <class Stream>
void closeWithReset(Stream& stream) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  beast::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  socket.close(ec);
}

bool isMalformedRequest(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether the body's length is known without doubt. Transfer-Encoding must end in one "chunked" and come
// without Content-Length, and only from HTTP/1.1 clients; otherwise a second request could hide in the
// body (RFC 9112, 6.1 and 6.3).
bool hasClearFraming(const Parser& parser) {
  const auto& message = parser.get();
  std::vector<std::string_view> codings;
  bool present = false;
  for (const auto& field : message) {
    if (field.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view rest = field.value();
    for (;;) {
      const auto comma = rest.find(',');
      const auto coding = trimmed(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return true;
  if (codings.empty() || message.version() < 11 || message.count(http::field::content_length) > 0)
    return false;
  std::size_t chunked = 0;
  for (const auto coding : codings) chunked += beast::iequals(coding, "chunked") ? 1 : 0;
  return chunked == 1 && beast::iequals(codings.back(), "chunked");
}

bool awaitsContinue(const Parser& parser) {
  const auto& message = parser.get();
  return message.version() >= 11 && !parser.is_done() &&
         beast::iequals(message[http::field::expect], "100-continue");
}

// An absolute-form target ("http://host/path?q") as the path and query it names; others as they are.
std::string originForm(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !beast::iequals(target.substr(0, scheme.size()), scheme)) continue;
    const auto rest = target.substr(scheme.size());
    const auto path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    // "http://host?q" names the root with a query.
    return (rest[path] == '/' ? "" : "/") + std::string(rest.substr(path));
  }
  return std::string(target);
}

// RFC 9112, 3.2: one Host field, and an HTTP/1.1 request must carry it.
bool hasValidHost(const Parser& parser) {
  const auto& message = parser.get();
  const auto hosts = message.count(http::field::host);
  return hosts == 1 || (hosts == 0 && message.version() < 11);
}

Request describeRequest(const Parser& parser, const std::string& remoteIp) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = originForm(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.remoteIp = remoteIp;
  return request;
}

LoggedRequest logEntry(const Request& request, int status) {
  LoggedRequest entry{request.method,    request.target, request.headers,
                      request.bodyBytes, std::nullopt,   status};
  if (!request.bodyOverflow && request.bodyBytes <= kLoggedBodyLimit) entry.body = request.body;
  return entry;
}

// Answers 400 to a request that cannot be read on, and closes; the body bytes sent.
template <class Stream>
asio::awaitable<std::uint64_t> refuse(Stream& stream, Context& context, const char* text) {
  Reply reply = textReply(400, text);
  addStandardHeaders(reply, "");
  beast::error_code ignored;
  std::uint64_t sent = 0;
  co_await writeReply(stream, reply, 11, false, reply.body.size(), context, sent, ignored);
  closeGracefully(stream);
  co_return sent;
}

// Marks a connection as waiting for a request, so that a stop can close it; lives on its strand.
struct IdleMark {
  bool idle = false;
  beast::tcp_stream* transport = nullptr;
};

// Keeps a connection's closer registered while it lives.
class CloserRegistration {
 public:
  CloserRegistration(Connections& connections, std::function<void()> closer)
      : connections_(connections), id_(connections.addCloser(std::move(closer))) {}
  ~CloserRegistration() { connections_.removeCloser(id_); }
  CloserRegistration(const CloserRegistration&) = delete;
  CloserRegistration& operator=(const CloserRegistration&) = delete;

 private:
  Connections& connections_;
  std::uint64_t id_;
};

// Waits, without holding an I/O thread, for an answer that another thread makes. The coroutine goes on
// on its own executor, whichever thread hands the answer over.
asio::awaitable<Reply> awaitDeferred(std::function<void(ReplySink)> start) {
  auto initiate = [&start](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    start([shared](Reply reply) {
      const auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared, reply = std::move(reply)]() mutable {
        auto resume = std::move(*shared);
        resume(std::move(reply));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Reply)>(initiate,
                                                                                      asio::use_awaitable);
}

// What a test-mode fault rule does to one request. It is read once, when the head is in, and applied at
// fixed points: in place of the answer, before it (drop the connection, wait), inside it (fewer body
// bytes) and after it (how the connection ends). Without a rule every point is a no-op.
struct FaultPlan {
  enum class Ending { AsAnswered, Close, Reset };

  std::optional<FaultRule> replacement;  // the rule's own answer instead of the endpoint's
  bool dropBeforeHead = false;           // close without answering
  std::chrono::milliseconds delay{0};
  std::uint64_t bodyLimit = std::numeric_limits<std::uint64_t>::max();
  Ending ending = Ending::AsAnswered;
};

FaultPlan planFaults(std::optional<FaultRule> rule) {
  FaultPlan plan;
  if (!rule) return plan;
  plan.dropBeforeHead = rule->closeBeforeHead;
  plan.delay = std::chrono::milliseconds(rule->delayMs);
  if (rule->resetAfter) plan.bodyLimit = std::min(plan.bodyLimit, *rule->resetAfter);
  if (rule->truncateAfter) plan.bodyLimit = std::min(plan.bodyLimit, *rule->truncateAfter);
  if (rule->truncateAfter) plan.ending = FaultPlan::Ending::Close;
  if (rule->resetAfter) plan.ending = FaultPlan::Ending::Reset;
  if (rule->replacesAnswer()) plan.replacement = std::move(rule);
  return plan;
}

// One request as its head describes it: what it asks, how its body is read and what the test mode does
// to it.
struct Incoming {
  Request request;
  std::string path;
  unsigned version = 11;
  bool keepAlive = false;  // as the client asked
  bool logged = false;     // goes into the test mode's request log
  BodyPolicy policy;
  bool readsBody = false;  // other bodies are left unread and the connection closed
  std::uint64_t announced = 0;
  FaultPlan faults;

  bool tooLarge() const { return readsBody && policy.mustFit && announced > policy.keep; }
};

// Reads what the head says and sets the parser up for the body.
Incoming describeIncoming(Parser& parser, const Context& context, const std::string& peer) {
  const bool testMode = context.state.testMode;
  Incoming in;
  in.request = describeRequest(parser, peer);
  in.request.remoteIp = clientAddress(peer, in.request.headers, context.limits.trustedProxies);
  in.path = std::string(in.request.path());
  in.version = parser.get().version();
  in.keepAlive = parser.get().keep_alive();
  in.logged = testMode && !isControlPath(in.path);
  in.policy = bodyPolicy(in.path, testMode);
  parser.get().body().keepLimit = in.policy.keep;
  in.readsBody = takesBody(in.request.method, in.path, testMode);
  in.announced = parser.content_length().value_or(0);
  return in;
}

void logForTests(ServerState& state, const Incoming& in, int status) {
  if (in.logged) state.requests.add(logEntry(in.request, status));
}

// Times one request and writes its access line, when there is an access log.
class AccessRecord {
 public:
  AccessRecord(Context& context, const std::string& peer) : context_(context), peer_(peer) {}

  void start() { started_ = Clock::now(); }

  void add(const Request& request, int status, std::uint64_t bytes) const {
    if (!context_.accessLog) return;
    const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_);
    const std::string& client = request.remoteIp.empty() ? peer_ : request.remoteIp;
    context_.accessLog->add(accessLine(std::chrono::system_clock::now(), client, request.method,
                                       request.target, status, bytes, duration));
  }

 private:
  Context& context_;
  const std::string& peer_;
  Clock::time_point started_;
};

// Reads the whole body before answering: an upload sink that answers early inflates the rate. It must
// bring bodyMinBytes in every window and end within bodyTimeout; a trickle is dropped however long it
// would last. A body that must fit stops being read once it does not (the answer then closes the
// connection), and a chunked one stops at maxUploadBytes (error::body_limit).
template <class Stream>
asio::awaitable<void> readBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool mustFit,
                               const Limits& limits, beast::error_code& ec) {
  auto& transport = beast::get_lowest_layer(stream);
  const auto& body = parser.get().body();
  const auto deadline = Clock::now() + limits.bodyTimeout;
  const auto arm = [&] { transport.expires_at(std::min(deadline, Clock::now() + limits.bodyWindow)); };
  parser.body_limit(limits.maxUploadBytes);
  std::uint64_t windowBytes = 0;
  arm();
  while (!parser.is_done() && !(mustFit && body.overflow)) {
    const std::size_t got =
        co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    windowBytes += got;
    if (windowBytes >= limits.bodyMinBytes) {
      windowBytes = 0;
      arm();
    }
  }
}

// The answer: the fault rule's own, or the endpoint's (awaited off this thread when it is deferred).
asio::awaitable<Reply> decide(const Incoming& in, ServerState& state) {
  Reply reply =
      in.faults.replacement ? faultReply(*in.faults.replacement, in.path) : handleRequest(in.request, state);
  if (reply.deferred) reply = co_await awaitDeferred(std::move(reply.deferred));
  co_return reply;
}

// Writes the answer as the fault plan lets it and ends the connection when it must; true when the
// connection goes on to its next request.
template <class Stream>
asio::awaitable<bool> answer(Stream& stream, const Incoming& in, const Reply& reply, Context& context,
                             const AccessRecord& access) {
  beast::error_code ec;
  if (in.faults.delay.count() > 0) {
    asio::steady_timer timer(stream.get_executor());
    timer.expires_after(in.faults.delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  // The head of a HEAD answer describes a body that is not sent.
  const std::uint64_t limit =
      in.request.method == "HEAD" ? 0 : std::min(reply.bodySize(), in.faults.bodyLimit);
  const bool keepAlive = in.keepAlive && !reply.close && !context.stopping;
  std::uint64_t sent = 0;
  co_await writeReply(stream, reply, in.version, keepAlive, limit, context, sent, ec);
  access.add(in.request, reply.status, sent);
  if (ec) co_return false;
  switch (in.faults.ending) {
    case FaultPlan::Ending::Reset:
      closeWithReset(stream);
      co_return false;
    case FaultPlan::Ending::Close:
      closeGracefully(stream);
      co_return false;
    case FaultPlan::Ending::AsAnswered:
      break;
  }
  if (!keepAlive) closeGracefully(stream);
  co_return keepAlive;
}

// Refuses a body that cannot fit before it is sent, and closes.
template <class Stream>
asio::awaitable<void> refuseTooLarge(Stream& stream, Incoming& in, Context& context,
                                     const AccessRecord& access) {
  in.request.bodyBytes = in.announced;
  in.request.bodyOverflow = true;
  const Reply reply = tooLarge(in.path);
  logForTests(context.state, in, reply.status);
  beast::error_code ec;
  std::uint64_t sent = 0;
  co_await writeReply(stream, reply, in.version, false, reply.bodySize(), context, sent, ec);
  access.add(in.request, reply.status, sent);
  closeGracefully(stream);
}

// The answer when the budget of kept bodies is spent.
Reply busyReply(std::string_view path) {
  Reply reply = textReply(503, "server busy, try again\n");
  reply.headers.emplace_back("Retry-After", "5");
  reply.close = true;
  addStandardHeaders(reply, path);
  return reply;
}

// Closes without an answer, as a fault rule asks.
template <class Stream>
void dropUnanswered(Stream& stream, ServerState& state, const Incoming& in) {
  logForTests(state, in, 0);
  closeGracefully(stream);
}

// Reads one request and answers it; true when the connection goes on to the next.
template <class Stream>
asio::awaitable<bool> serveRequest(Stream& stream, beast::flat_buffer& buffer, Context& context,
                                   const std::string& peer, Clock::time_point headDeadline,
                                   const AccessRecord& access) {
  beast::error_code ec;
  auto& state = context.state;
  Parser parser;
  parser.header_limit(kHeaderLimit);
  // No limit of our own: uploads are counted, not stored (boost::none would refuse a Content-Length).
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::get_lowest_layer(stream).expires_at(headDeadline);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (isMalformedRequest(ec)) {
      // GCC 12 mishandles a temporary beside a co_await in one call's arguments: the sent count is a local.
      const std::uint64_t sent = co_await refuse(stream, context, "bad request\n");
      access.add(Request{}, 400, sent);
    }
    co_return false;
  }
  Incoming in = describeIncoming(parser, context, peer);
  if (!hasClearFraming(parser)) {
    const std::uint64_t sent = co_await refuse(stream, context, "bad request: unclear body length\n");
    access.add(in.request, 400, sent);
    co_return false;
  }
  if (!hasValidHost(parser)) {
    const std::uint64_t sent = co_await refuse(stream, context, "bad request: one Host field is needed\n");
    access.add(in.request, 400, sent);
    co_return false;
  }
  if (in.logged) in.faults = planFaults(state.faults.claim(in.request.method, in.path));

  if (in.tooLarge() || (in.readsBody && in.announced > context.limits.maxUploadBytes)) {
    co_await refuseTooLarge(stream, in, context, access);
    co_return false;
  }
  // A kept body takes its share of the budget before a byte of it is read: what it announced, or its
  // whole limit when chunked.
  FormShare formShare;
  if (in.readsBody && in.policy.mustFit) {
    const std::uint64_t share = parser.content_length() ? in.announced : in.policy.keep;
    if (!context.forms.take(share)) {
      const Reply busy = busyReply(in.path);
      logForTests(state, in, busy.status);
      std::uint64_t sent = 0;
      co_await writeReply(stream, busy, in.version, false, busy.bodySize(), context, sent, ec);
      access.add(in.request, busy.status, sent);
      closeGracefully(stream);
      co_return false;
    }
    formShare = FormShare(context.forms, share);
    parser.get().body().kept.reserve(static_cast<std::size_t>(share));
  }
  if (in.readsBody && awaitsContinue(parser)) {
    if (in.faults.dropBeforeHead) {
      dropUnanswered(stream, state, in);
      co_return false;
    }
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await writeAll(stream, asio::buffer(kContinue), context.limits.writeTimeout, ec);
    if (ec) co_return false;
  }
  if (in.readsBody) {
    co_await readBody(stream, buffer, parser, in.policy.mustFit, context.limits, ec);
    if (ec == http::error::body_limit) {
      co_await refuseTooLarge(stream, in, context, access);
      co_return false;
    }
    if (isMalformedRequest(ec)) {
      in.request.bodyBytes = parser.get().body().bytes;
      logForTests(state, in, 400);
      const std::uint64_t sent = co_await refuse(stream, context, "bad request: malformed body\n");
      access.add(in.request, 400, sent);
      co_return false;
    }
    if (ec) co_return false;
  }
  auto& body = parser.get().body();
  in.request.bodyBytes = body.bytes;
  in.request.bodyOverflow = body.overflow;
  in.request.body = std::move(body.kept);
  if (in.faults.dropBeforeHead) {
    dropUnanswered(stream, state, in);
    co_return false;
  }

  Reply reply = co_await decide(in, state);
  if (!parser.is_done()) reply.close = true;
  logForTests(state, in, reply.status);
  // The kept body is done with: its bytes leave the budget while the answer goes out.
  std::string().swap(in.request.body);
  formShare = FormShare();
  co_return co_await answer(stream, in, reply, context, access);
}

// One connection: requests are read and answered in turn until either side ends it.
template <class Stream>
asio::awaitable<void> serveConnection(Stream& stream, Context& context, const Admission& admission,
                                      Clock::time_point headDeadline) {
  beast::error_code ec;
  auto& transport = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer(kBufferLimit);
  buffer.reserve(kReadBuffer);

  auto mark = std::make_shared<IdleMark>();
  mark->transport = &transport;
  const auto executor = co_await asio::this_coro::executor;
  const CloserRegistration closer(context.connections, [executor, weak = std::weak_ptr(mark)] {
    asio::post(executor, [weak] {
      if (const auto held = weak.lock(); held && held->idle) held->transport->cancel();
    });
  });

  AccessRecord access(context, admission.address());
  for (bool first = true;; first = false) {
    // Between requests: a connection that says nothing within the idle time (or, when new, within the
    // head time) is closed, and so is one a stop finds waiting here.
    if (buffer.size() == 0) {
      mark->idle = true;
      if (!first && context.stopping) co_return;
      if (first) {
        transport.expires_at(headDeadline);
      } else {
        transport.expires_after(context.limits.idleTimeout);
      }
      const std::size_t got = co_await stream.async_read_some(buffer.prepare(kReadBuffer),
                                                              asio::redirect_error(asio::use_awaitable, ec));
      mark->idle = false;
      if (ec) co_return;
      buffer.commit(got);
    }
    access.start();
    if (!first) headDeadline = Clock::now() + context.limits.headerTimeout;
    if (!co_await serveRequest(stream, buffer, context, admission.address(), headDeadline, access)) co_return;
  }
}

asio::awaitable<void> servePlain(beast::tcp_stream stream, Context& context, Admission admission) {
  const auto deadline = Clock::now() + context.limits.headerTimeout;
  co_await serveConnection(stream, context, admission, deadline);
}

asio::awaitable<void> serveTls(TlsStream stream, std::shared_ptr<asio::ssl::context> tls, Context& context,
                               Admission admission) {
  const auto deadline = Clock::now() + context.limits.headerTimeout;
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveConnection(stream, context, admission, deadline);
  (void)tls;  // held for the connection's life
}

std::shared_ptr<asio::ssl::context> makeTlsContext(const TlsFiles& files) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  if (SSL_CTX_set_cipher_list(context->native_handle(), kTls12Ciphers) != 1) {
    throw std::runtime_error("the TLS 1.2 cipher list is not supported");
  }
  context->use_certificate_chain_file(files.certificateFile);
  context->use_private_key_file(files.keyFile, asio::ssl::context::pem);
  // A key of another certificate loads without complaint and then fails every handshake.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    throw std::runtime_error("the private key " + files.keyFile + " does not match the certificate " +
                             files.certificateFile);
  }
  return context;
}

// Ends a connection's coroutine quietly whatever it threw: one client never takes down the others.
void reportFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "torvak-server: connection dropped: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "torvak-server: connection dropped\n";
  }
}

}  // namespace

bool isLoopbackOnly(const std::string& host) {
  const auto loopback = [](asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.is_loopback();
  };
  beast::error_code ec;
  const auto numeric = asio::ip::make_address(host, ec);
  if (!ec) return loopback(numeric);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool all = found != nullptr;
  for (const addrinfo* it = found; it; it = it->ai_next) {
    Tcp::endpoint endpoint;
    if (it->ai_addrlen > endpoint.capacity()) {
      all = false;
      continue;
    }
    std::memcpy(endpoint.data(), it->ai_addr, it->ai_addrlen);
    endpoint.resize(it->ai_addrlen);
    all = all && loopback(endpoint.address());
  }
  freeaddrinfo(found);
  return all;
}

std::string fitToDescriptors(Limits& limits, std::uint64_t descriptors) {
  const std::uint64_t spare = kSpareDescriptors + kRefusalsAtOnce;
  const std::uint64_t wanted = limits.maxConnections + spare;
  if (wanted <= descriptors) return {};
  const std::uint64_t fits = descriptors > spare + 1 ? descriptors - spare : 1;
  limits.maxConnections = static_cast<std::size_t>(fits);
  limits.maxPerAddress = std::min(limits.maxPerAddress, limits.maxConnections);
  return "warning: " + std::to_string(descriptors) + " open files allowed (ulimit -n), " +
         std::to_string(wanted) + " needed: connections limited to " + std::to_string(limits.maxConnections) +
         ", " + std::to_string(limits.maxPerAddress) + " per address";
}

std::string raiseDescriptorLimit(Limits& limits) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return {};
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const std::uint64_t available =
      files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : files.rlim_cur;
  return fitToDescriptors(limits, available);
}

// Takes one of the places for refusals; false when all are taken.
bool takeRefusal(std::atomic<int>& refusals) {
  for (int now = refusals.load(); now < kRefusalsAtOnce;) {
    if (refusals.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

// Answers 503 to a connection over a cap and closes it once its request has been read: a close with the
// request unread would reset the connection and could take the answer with it.
asio::awaitable<void> refuse(beast::tcp_stream stream, Context& context) {
  struct Done {
    std::atomic<int>& refusals;
    ~Done() { --refusals; }
  } done{context.refusals};
  beast::error_code ec;
  stream.expires_after(kRefusalTime);
  co_await asio::async_write(stream, asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) stream.socket().shutdown(Tcp::socket::shutdown_send, ec);
  std::array<char, 4096> unread;
  // Whatever the client sent, or sends within the refusal time; then what else already arrived.
  if (!ec) {
    co_await stream.async_read_some(asio::buffer(unread), asio::redirect_error(asio::use_awaitable, ec));
  }
  for (int pieces = 0; !ec && pieces < 16 && stream.socket().available(ec) > 0; ++pieces) {
    stream.socket().read_some(asio::buffer(unread), ec);
  }
  stream.socket().close(ec);
}

struct HttpServer::Impl {
  Impl(ServerState& s, int threadCount, const Limits& limits)
      : context(s, limits),
        threads(threadCount),
        acceptor(ioc),
        strand(asio::make_strand(ioc)),
        files(kFileThreads) {
    context.files = &files;
  }

  // Serves the connection on its own strand, or refuses it when a cap is reached. A connection
  // that cannot even be set up (out of memory) is dropped; accepting goes on.
  void start(Tcp::socket socket) noexcept {
    try {
      serve(std::move(socket));
    } catch (...) {
      reportFailure(std::current_exception());
    }
  }

  void serve(Tcp::socket socket) {
    beast::error_code ec;
    const std::string address = peerAddress(socket);
    std::shared_ptr<asio::ssl::context> current;
    {
      std::lock_guard lock(tlsMutex);
      current = tls;
    }
    const auto executor = socket.get_executor();
    if (!context.connections.admit(address)) {
      // Over TLS an answer would cost a handshake, which is what a flood would want: those are closed.
      if (!current && takeRefusal(context.refusals)) {
        asio::co_spawn(executor, refuse(beast::tcp_stream(std::move(socket)), context), reportFailure);
        return;
      }
      socket.shutdown(Tcp::socket::shutdown_both, ec);
      socket.close(ec);
      return;
    }
    Admission admission(context.connections, address);
    socket.set_option(Tcp::no_delay(true), ec);
    if (current) {
      TlsStream stream(beast::tcp_stream(std::move(socket)), *current);
      asio::co_spawn(executor, serveTls(std::move(stream), current, context, std::move(admission)),
                     reportFailure);
    } else {
      asio::co_spawn(executor,
                     servePlain(beast::tcp_stream(std::move(socket)), context, std::move(admission)),
                     reportFailure);
    }
  }

  asio::awaitable<void> acceptConnections() {
    for (;;) {
      beast::error_code ec;
      // Each connection gets its own strand: its coroutine and its stream's timer never run at once.
      Tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(ioc),
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors or similar: back off briefly instead of spinning.
        asio::steady_timer pause(strand, kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      start(std::move(socket));
    }
  }

  // Stops accepting, serves what was already connected, closes waiting connections and gives the
  // requests under way the drain time before the I/O threads stop.
  asio::awaitable<void> stop() {
    context.stopping = true;
    beast::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
      Tcp::socket socket = acceptor.accept(asio::make_strand(ioc), ec);
      if (!ec) start(std::move(socket));
    }
    acceptor.close(ec);
    const auto deadline = Clock::now() + context.limits.drainTimeout;
    asio::steady_timer timer(strand);
    timer.expires_at(std::min(deadline, Clock::now() + kLateRequestGrace));
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    context.connections.closeIdle();
    while (context.connections.open() > 0 && Clock::now() < deadline) {
      timer.expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    ioc.stop();
  }

  void reloadTls() {
    if (!tlsFiles) return;
    try {
      auto fresh = makeTlsContext(*tlsFiles);
      std::lock_guard lock(tlsMutex);
      tls = std::move(fresh);
      std::cerr << "torvak-server: certificate and key loaded again\n";
    } catch (const std::exception& e) {
      std::cerr << "torvak-server: reloading the certificate failed, the old one stays: " << e.what() << '\n';
    }
  }

  // The order matters on the way out: the file threads end first (while the io_context they post to
  // lives), then the io_context, whose leftover coroutines still give their places back to the context.
  Context context;
  int threads;
  asio::io_context ioc;
  Tcp::acceptor acceptor;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's, and the stop's
  asio::thread_pool files;
  std::optional<TlsFiles> tlsFiles;
  std::mutex tlsMutex;
  std::shared_ptr<asio::ssl::context> tls;
};

HttpServer::HttpServer(ServerState& state, const std::string& host, std::uint16_t port, int threads,
                       const std::optional<TlsFiles>& tls, const Limits& limits)
    : impl_(std::make_unique<Impl>(state, threads, limits)) {
  if (tls) {
    impl_->tlsFiles = tls;
    impl_->tls = makeTlsContext(*tls);
  }
  if (limits.accessLog) impl_->context.accessLog = std::make_unique<AccessLog>(STDOUT_FILENO);
  const auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
  const Tcp::endpoint endpoint(address, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // A wildcard IPv6 listener also takes IPv4 clients, who then appear as IPv4-mapped addresses.
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(false));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

std::string HttpServer::base() const {
  const auto endpoint = impl_->acceptor.local_endpoint();
  auto address = endpoint.address();
  if (address.is_unspecified()) {
    address = address.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                              : asio::ip::address(asio::ip::address_v4::loopback());
  }
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(endpoint.port());
}

void HttpServer::run() {
  auto& impl = *impl_;
  auto& ioc = impl.ioc;
  asio::signal_set stops(impl.strand, SIGINT, SIGTERM);
  stops.async_wait([&impl](const beast::error_code& ec, int) {
    if (!ec) asio::co_spawn(impl.strand, impl.stop(), reportFailure);
  });
  asio::signal_set hangups(impl.strand, SIGHUP);
  std::function<void(const beast::error_code&, int)> onHangup = [&](const beast::error_code& ec, int) {
    if (ec) return;
    impl.reloadTls();
    hangups.async_wait(onHangup);
  };
  hangups.async_wait(onHangup);
  asio::co_spawn(impl.strand, impl.acceptConnections(), reportFailure);

  // Whatever escapes a handler is reported and the thread serves on.
  const auto serve = [&ioc] {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        std::cerr << "torvak-server: " << e.what() << '\n';
      } catch (...) {
        std::cerr << "torvak-server: unknown failure\n";
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < impl.threads; ++i) pool.emplace_back(serve);
  serve();
  for (auto& thread : pool) thread.join();
  hangups.cancel();
}

}  // namespace torvak::server
