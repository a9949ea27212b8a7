// GCC 12 needs <utility> ahead of Asio in C++20.
#include "http_server.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
// A connection that sends nothing for this long (idle keep-alive or a stalled request) is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// A client that has not finished its TLS handshake by then is dropped.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// References to the shared block handed to one gathered write.
constexpr std::size_t kBlocksPerWrite = 16;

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

// Writes the head with the full Content-Length and then the first `limit` bytes of the body.
// Payload bodies are gathered references into the shared block: nothing is copied.
template <class Stream>
asio::awaitable<void> writeReply(Stream& stream, const Reply& reply, unsigned version, bool keepAlive,
                                 std::uint64_t limit, const RandomBlock& block, beast::error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::string head = formatHead(reply, version, keepAlive);
  // Writes are not timed: a slow reader is legitimate, and TCP ends writes to a vanished peer.
  beast::get_lowest_layer(stream).expires_never();
  if (reply.payloadBytes == 0) {
    // One buffer: small bodies are cheap to copy, and a TLS stream then writes whole records.
    const std::string message = head + reply.body.substr(0, limit);
    co_await asio::async_write(stream, asio::buffer(message), token);
    co_return;
  }
  const auto bytes = block.bytes();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(kBlocksPerWrite + 1);
  buffers.push_back(asio::buffer(head));
  std::uint64_t remaining = limit;
  for (;;) {
    while (remaining > 0 && buffers.size() < kBlocksPerWrite + 1) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, bytes.size()));
      buffers.push_back(asio::buffer(bytes.data(), piece));
      remaining -= piece;
    }
    co_await asio::async_write(stream, buffers, token);
    if (ec || remaining == 0) co_return;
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

bool awaitsContinue(const Parser& parser) {
  const auto& message = parser.get();
  return message.version() >= 11 && !parser.is_done() &&
         beast::iequals(message[http::field::expect], "100-continue");
}

Request describeRequest(const Parser& parser, const std::string& remoteIp) {
  const auto& message = parser.get();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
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

// One connection: requests are read and answered in turn until either side ends it.
template <class Stream>
asio::awaitable<void> serveConnection(Stream stream, ServerState& state) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto& transport = beast::get_lowest_layer(stream);
  const std::string remoteIp = peerAddress(transport.socket());
  beast::flat_buffer buffer;
  buffer.reserve(kReadBuffer);

  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // No limit of our own: uploads are counted, not stored (boost::none would refuse a Content-Length).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    transport.expires_after(kIdleTimeout);
    co_await http::async_read_header(stream, buffer, parser, token);
    if (ec) {
      if (isMalformedRequest(ec)) {
        Reply reply;
        reply.status = 400;
        reply.body = "bad request\n";
        addStandardHeaders(reply, "");
        beast::error_code ignored;
        co_await writeReply(stream, reply, 11, false, reply.body.size(), state.payload, ignored);
        closeGracefully(stream);
      }
      co_return;
    }

    Request request = describeRequest(parser, remoteIp);
    const std::string path(request.path());
    const bool logged = state.testMode && !isControlPath(path);
    const BodyPolicy policy = bodyPolicy(path, state.testMode);
    parser.get().body().keepLimit = policy.keep;
    const unsigned version = parser.get().version();
    const std::uint64_t announced = parser.content_length().value_or(0);

    std::optional<FaultRule> fault;
    if (logged) fault = state.faults.claim(request.method, path);

    // A body that cannot fit is refused before it is sent.
    if (policy.mustFit && announced > policy.keep) {
      request.bodyBytes = announced;
      request.bodyOverflow = true;
      const Reply reply = tooLarge(path);
      if (logged) state.requests.add(logEntry(request, reply.status));
      co_await writeReply(stream, reply, version, false, reply.bodySize(), state.payload, ec);
      closeGracefully(stream);
      co_return;
    }

    const bool closeBeforeHead = fault && fault->closeBeforeHead;
    if (awaitsContinue(parser)) {
      if (closeBeforeHead) {
        if (logged) state.requests.add(logEntry(request, 0));
        closeGracefully(stream);
        co_return;
      }
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      transport.expires_after(kIdleTimeout);
      co_await asio::async_write(stream, asio::buffer(kContinue), token);
      if (ec) co_return;
    }

    // The whole body is read before answering: an upload sink that answers early inflates the rate.
    auto& body = parser.get().body();
    while (!parser.is_done() && !(policy.mustFit && body.overflow)) {
      transport.expires_after(kIdleTimeout);
      co_await http::async_read_some(stream, buffer, parser, token);
      if (ec) co_return;
    }
    request.bodyBytes = body.bytes;
    request.bodyOverflow = body.overflow;
    request.body = std::move(body.kept);

    Reply reply = fault && fault->replacesAnswer() ? faultReply(*fault, path) : handleRequest(request, state);
    if (reply.deferred) reply = co_await awaitDeferred(std::move(reply.deferred));
    if (!parser.is_done()) reply.close = true;
    if (logged) state.requests.add(logEntry(request, closeBeforeHead ? 0 : reply.status));
    if (closeBeforeHead) {
      closeGracefully(stream);
      co_return;
    }
    if (fault && fault->delayMs > 0) {
      asio::steady_timer timer(stream.get_executor());
      timer.expires_after(std::chrono::milliseconds(fault->delayMs));
      co_await timer.async_wait(token);
      if (ec) co_return;
    }

    std::uint64_t limit = reply.bodySize();
    if (fault && fault->resetAfter) limit = std::min(limit, *fault->resetAfter);
    if (fault && fault->truncateAfter) limit = std::min(limit, *fault->truncateAfter);
    if (request.method == "HEAD") limit = 0;  // the head describes a body that is not sent
    const bool keepAlive = parser.get().keep_alive() && !reply.close;
    co_await writeReply(stream, reply, version, keepAlive, limit, state.payload, ec);
    if (ec) co_return;
    if (fault && fault->resetAfter) {
      closeWithReset(stream);
      co_return;
    }
    if ((fault && fault->truncateAfter) || !keepAlive) {
      closeGracefully(stream);
      co_return;
    }
  }
}

asio::awaitable<void> serveTls(TlsStream stream, ServerState& state) {
  beast::error_code ec;
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveConnection(std::move(stream), state);
}

asio::awaitable<void> acceptConnections(Tcp::acceptor& acceptor, ServerState& state,
                                        asio::ssl::context* tls) {
  for (;;) {
    beast::error_code ec;
    // Each connection gets its own strand: its coroutine and its stream's timer never run at once.
    Tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: back off briefly instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(Tcp::no_delay(true), ec);
    const auto executor = socket.get_executor();
    if (tls) {
      asio::co_spawn(executor, serveTls(TlsStream(beast::tcp_stream(std::move(socket)), *tls), state),
                     asio::detached);
    } else {
      asio::co_spawn(executor, serveConnection(beast::tcp_stream(std::move(socket)), state), asio::detached);
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(ServerState& s, int threadCount) : state(s), threads(threadCount), acceptor(ioc) {}

  ServerState& state;
  int threads;
  asio::io_context ioc;
  Tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
};

HttpServer::HttpServer(ServerState& state, const std::string& host, std::uint16_t port, int threads,
                       const std::optional<TlsFiles>& tls)
    : impl_(std::make_unique<Impl>(state, threads)) {
  if (tls) {
    auto& context = impl_->tls.emplace(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    context.use_certificate_chain_file(tls->certificateFile);
    context.use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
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
  auto& ioc = impl_->ioc;
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&ioc](const beast::error_code&, int) { ioc.stop(); });
  asio::ssl::context* tls = impl_->tls ? &*impl_->tls : nullptr;
  asio::co_spawn(ioc, acceptConnections(impl_->acceptor, impl_->state, tls), asio::detached);

  std::vector<std::thread> pool;
  for (int i = 1; i < impl_->threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& thread : pool) thread.join();
}

}  // namespace torvak::server
