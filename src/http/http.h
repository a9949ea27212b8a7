// The HTTP seam. The engine talks to this interface only; the backend (libcurl, or WinHTTP on Windows)
// sits behind makeTransport.
//
// A Transport is a connection cache owned by one operation; several of that operation's threads may
// send through it at once. Every request is bound to a Context: cancelling it aborts the request
// promptly (the backend is woken, it does not wait for a timer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace torvak::http {

struct Header {
  std::string name;
  std::string value;
};

// Fills buf with up to cap bytes of request body; returns how many (0 ends the body).
using BodyReader = std::function<size_t(char* buf, size_t cap)>;

struct Request {
  Context ctx;
  std::string method;
  std::string url;
  std::vector<Header> headers;
  BodyReader body;             // empty: no body
  int64_t contentLength = -1;  // with a body: its exact size

  // Sets a header, replacing any earlier value of the same name (case-insensitive).
  void setHeader(const std::string& name, const std::string& value);
};

// Called once the final response head has arrived; return false to close the body unread.
using HeadHandler = std::function<bool(int status)>;
// Called with each piece of the response body; return false to stop reading.
using BodyHandler = std::function<bool(const char* data, size_t n)>;

struct Response {
  int status = 0;
  Error bodyErr;  // the body ended early (after the head arrived)
  // From the start until the request could be sent: name lookup, connecting and the TLS handshake. Zero
  // on a connection that was reused.
  Duration setup{};
};

struct TransportSettings {
  Duration connectTimeout{};
  Duration tlsHandshakeTimeout{};
  Duration keepAliveInterval{};
  Duration idleConnLifetime{};
  int maxIdleConns = 0;
  int maxIdleConnsPerHost = 0;
  int maxConnsPerHost = 0;  // 0: not limited
  long readBufferBytes = 0;
  long writeBufferBytes = 0;
  // Largest piece of a request body taken from its reader at once (0: a whole write buffer).
  long bodyStepBytes = 0;
  // Unsent bytes a socket may hold before the transport gives it more (0: the system's default).
  int unsentLimitBytes = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and streams the answer. An error means no response arrived (connection failure,
  // time limit, cancellation); a body that breaks off later is reported in Response::bodyErr.
  // timeout bounds the whole exchange (0: none beyond the request's context).
  virtual Expected<Response> roundTrip(const Request& req, Duration timeout, const HeadHandler& onHead,
                                       const BodyHandler& onBody) = 0;
  virtual void closeIdleConnections() = 0;
};

std::unique_ptr<Transport> makeTransport(const TransportSettings& settings);

// A transport with an overall time limit per request, as one operation uses it.
class Client {
 public:
  Client(Transport& t, Duration timeout) : t_(t), timeout_(timeout) {}
  Expected<Response> send(const Request& req, const HeadHandler& onHead, const BodyHandler& onBody) const {
    return t_.roundTrip(req, timeout_, onHead, onBody);
  }
  // Sends and reads at most limit bytes of the body into out (the rest is dropped unread).
  Expected<Response> fetch(const Request& req, std::string& out, size_t limit) const;
  // Sends and reads the whole body, discarding it.
  Expected<Response> drain(const Request& req) const;
  Transport& transport() const { return t_; }

 private:
  Transport& t_;
  Duration timeout_;
};

// URL helpers shared by the engine.
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // empty when not given
};
// Splits scheme://host[:port]/...; empty when the text is not such an address.
std::optional<UrlParts> parseUrl(const std::string& url);
// Escapes text as a URL query component (space as '+').
std::string queryEscape(const std::string& s);

// What broke in a failed exchange, for the user's text.
enum class Breakage { Refused, TimedOut, NameNotFound, CertificateRefused, Interrupted, Other };

// The error of a failed exchange as the user reads it: a short Czech text and the server's host and
// port ("spojení odmítnuto (127.0.0.1:8080)"), never the whole address with its query. It wraps the
// technical error ("where: the library's text", where being the method and address) with the kind the
// breakage implies, reachable through the cause chain. Other keeps the library's text, still without the
// address.
Error transportError(Breakage what, const std::string& url, const std::string& libraryText,
                     const std::string& where);

}  // namespace torvak::http
