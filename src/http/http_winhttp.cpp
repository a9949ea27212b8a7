// WinHTTP backend of the HTTP seam (Windows).
//
// Each transport owns one WinHTTP session, whose connection pool all requests of the operation share.
// The session is asynchronous, but each request runs on the calling thread: it starts one WinHTTP call
// at a time and waits for its completion, for the request's cancellation or for the end of its time,
// whichever comes first. A request that stops waiting closes its handle; WinHTTP finishes the call it
// had under way on its own thread, so what that call uses lives in an Exchange freed when the handle
// is gone. (Closing the handle of a synchronous call from another thread does not end the call under
// Wine: a cancelled request against a stalled server waited for the server.)
//
// Request bodies are sent with their Content-Length (WinHTTP under Wine hangs on chunked uploads).
// WinHTTP does not say whether a request reused a connection: Response::setup stays zero.
#include "http/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "core/wide.h"
#include "http/host_limit.h"

namespace torvak::http {
namespace {

constexpr size_t kDefaultBufferBytes = 64 * 1024;
// send()'s own code for a body reader that ended before the Content-Length (outside WinHTTP's range).
constexpr DWORD kShortBody = 0xE0000001;

std::string quote(const std::string& s) {
  return "\"" + s + "\"";
}

// The system's text for a WinHTTP or socket error, without its line break.
std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = narrow(std::wstring_view(text, n));
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return "WinHTTP error " + std::to_string(code) + (out.empty() ? "" : " (" + out + ")");
}

Breakage breakageOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Breakage::Refused;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // how Wine reports some of them
      return Breakage::TimedOut;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Breakage::NameNotFound;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return Breakage::CertificateRefused;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return Breakage::Interrupted;
    default:
      return Breakage::Other;
  }
}

// Closes a WinHTTP handle when it goes away.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What one request shares with WinHTTP's callback thread: the completion of the call under way and the
// buffers it fills or sends. WinHTTP frees it when the request handle is gone (HANDLE_CLOSING).
struct Exchange {
  Exchange() : done(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Exchange() { CloseHandle(done); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  HANDLE done;
  DWORD error = 0;  // the completed call's error, 0 when it succeeded
  DWORD bytes = 0;  // what it read, wrote or found available
  std::vector<char> readBuf;
  std::vector<char> writeBuf;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD infoLength) {
  auto* ex = reinterpret_cast<Exchange*>(context);
  if (!ex) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      ex->error = 0;
      SetEvent(ex->done);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      ex->error = 0;
      ex->bytes = *static_cast<DWORD*>(info);
      SetEvent(ex->done);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      ex->error = 0;
      ex->bytes = infoLength;
      SetEvent(ex->done);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      ex->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      SetEvent(ex->done);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete ex;
      break;
    default:
      break;
  }
}

// The request handle and its Exchange; calls wait for their completion, the cancel event or the end.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET h, const Context& ctx, std::optional<MonoClock::time_point> end)
      : h_(h), ex_(new Exchange), cancel_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), end_(end) {
    auto* ex = ex_;
    WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &ex, sizeof ex);
    const DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    owned_ = WinHttpSetStatusCallback(h_, &onStatus, flags, 0) != WINHTTP_INVALID_STATUS_CALLBACK;
    HANDLE cancel = cancel_;
    reg_ = ctx.onCancel([cancel] { SetEvent(cancel); });
  }
  ~AsyncRequest() {
    reg_ = {};
    // WinHTTP reports HANDLE_CLOSING, which frees the Exchange, once any call under way has ended.
    WinHttpCloseHandle(h_);
    if (!owned_) delete ex_;
    CloseHandle(cancel_);
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  HINTERNET get() const { return h_; }
  Exchange& exchange() const { return *ex_; }

  // Starts a call with start(handle) and waits for it: 0, WinHTTP's error, or ERROR_CANCELLED or
  // ERROR_WINHTTP_TIMEOUT when the request stopped waiting (the handle must then be dropped).
  template <class Fn>
  DWORD call(Fn&& start) {
    if (!owned_) return ERROR_INVALID_HANDLE;
    if (!start(h_)) return GetLastError();
    HANDLE both[] = {ex_->done, cancel_};
    for (;;) {
      DWORD waitMs = INFINITE;
      if (end_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - monoNow()).count();
        waitMs = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
      }
      switch (WaitForMultipleObjects(2, both, FALSE, waitMs)) {
        case WAIT_OBJECT_0:
          return ex_->error;
        case WAIT_OBJECT_0 + 1:
          return ERROR_CANCELLED;
        case WAIT_TIMEOUT:
          // A wait may end a little before its time. The end counts once it is there, so that the
          // context's deadline reaches the caller as the context's, not as a time-out of the request.
          if (end_ && monoNow() < *end_) continue;
          return ERROR_WINHTTP_TIMEOUT;
        default:
          return ERROR_WINHTTP_TIMEOUT;
      }
    }
  }

 private:
  HINTERNET h_;
  Exchange* ex_;
  bool owned_ = false;  // the callback is installed: WinHTTP frees the Exchange
  HANDLE cancel_;
  std::optional<MonoClock::time_point> end_;
  Context::Registration reg_;
};

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const TransportSettings& s) : settings_(s), hostLimit_(s.maxConnsPerHost) {
    session_ = openSession();
  }

  Expected<Response> roundTrip(const Request& req, Duration timeout, const HeadHandler& onHead,
                               const BodyHandler& onBody) override {
    const std::string where = req.method + " " + quote(req.url);
    if (auto e = req.ctx.err()) return {{}, Error::wrap(where, e)};
    const std::optional<UrlParts> parts = parseUrl(req.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
      return {{}, Error::make(where + ": not an http or https address")};
    HostLimit::Slot slot(hostLimit_, parts->host + ":" + parts->port);
    if (!slot.acquire(req.ctx)) return {{}, Error::wrap(where, req.ctx.err())};

    // The end of the exchange: the context's deadline or the request's own limit, whichever is first.
    std::optional<MonoClock::time_point> end = req.ctx.deadline();
    bool ownLimit = false;
    if (timeout.count() > 0 && (!end || monoNow() + timeout < *end)) {
      end = monoNow() + timeout;
      ownLimit = true;
    }
    auto failure = [&](DWORD code) -> Error {
      if (auto e = req.ctx.err()) return Error::wrap(where, e);
      if (ownLimit && monoNow() >= *end)
        return transportError(Breakage::TimedOut, req.url, "the time limit ran out", where);
      return transportError(breakageOf(code), req.url, errorText(code), where);
    };

    Lease lease(*this);
    const bool tls = parts->scheme == "https";
    INTERNET_PORT port = tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (!parts->port.empty()) port = static_cast<INTERNET_PORT>(std::stoi(parts->port));
    Handle connect(WinHttpConnect(lease.session(), widen(parts->host).c_str(), port, 0));
    if (!connect) return {{}, failure(GetLastError())};
    HINTERNET raw =
        WinHttpOpenRequest(connect.get(), widen(req.method).c_str(), widen(pathOf(req.url)).c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0);
    if (!raw) return {{}, failure(GetLastError())};
    AsyncRequest request(raw, req.ctx, end);
    if (Error e = prepare(request.get(), req, tls, end)) return {{}, Error::wrap(where, e)};

    Response resp;
    if (DWORD code = send(request, req)) {
      if (code == kShortBody && !req.ctx.err())
        return {{}, Error::make(where + ": the request body is shorter than its Content-Length")};
      return {{}, failure(code)};
    }
    if (DWORD code = request.call([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr); }))
      return {{}, failure(code)};
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return {{}, failure(GetLastError())};
    resp.status = static_cast<int>(status);
    if (onHead && !onHead(resp.status)) return {resp, {}};  // closing the request drops the body unread
    if (req.method == "HEAD") return {resp, {}};

    Exchange& ex = request.exchange();
    ex.readBuf.resize(settings_.readBufferBytes > 0 ? static_cast<size_t>(settings_.readBufferBytes)
                                                    : kDefaultBufferBytes);
    for (;;) {
      // In asynchronous mode the counts come with the completion, never through the out parameters.
      if (DWORD code = request.call([](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); })) {
        resp.bodyErr = failure(code);
        break;
      }
      if (ex.bytes == 0) break;  // the whole body arrived
      const DWORD want = std::min<DWORD>(ex.bytes, static_cast<DWORD>(ex.readBuf.size()));
      if (DWORD code = request.call(
              [&](HINTERNET h) { return WinHttpReadData(h, ex.readBuf.data(), want, nullptr); })) {
        resp.bodyErr = failure(code);
        break;
      }
      if (ex.bytes == 0) break;
      if (onBody && !onBody(ex.readBuf.data(), ex.bytes)) break;
    }
    return {resp, {}};
  }

  void closeIdleConnections() override {
    // Idle connections belong to the session: a new one starts with none. Requests in flight keep the
    // old one, which goes with the last of them.
    std::lock_guard lk(mu_);
    if (inFlight_ == 0) session_ = openSession();
  }

 private:
  // The session for one request, counted so that closeIdleConnections never closes it under a request.
  class Lease {
   public:
    explicit Lease(WinHttpTransport& t) : t_(t) {
      std::lock_guard lk(t_.mu_);
      ++t_.inFlight_;
      session_ = t_.session_.get();
    }
    ~Lease() {
      std::lock_guard lk(t_.mu_);
      --t_.inFlight_;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    HINTERNET session() const { return session_; }

   private:
    WinHttpTransport& t_;
    HINTERNET session_;
  };

  Handle openSession() const {
    // No proxy (the test measures the line itself), no redirects, and a connection limit per server that
    // only our own limit narrows.
    Handle s(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!s) return s;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(s.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD conns = settings_.maxConnsPerHost > 0 ? static_cast<DWORD>(settings_.maxConnsPerHost) : 1024;
    WinHttpSetOption(s.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof conns);
    WinHttpSetOption(s.get(), WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &conns, sizeof conns);
    return s;
  }

  // The part of the address after host and port: path and query, without a fragment.
  static std::string pathOf(const std::string& url) {
    size_t hostStart = url.find("://") + 3;
    size_t pathStart = url.find_first_of("/?#", hostStart);
    if (pathStart == std::string::npos) return "/";
    std::string path = url.substr(pathStart, url.find('#', pathStart) - pathStart);
    if (!path.empty() && path[0] == '/') return path;
    std::string rooted = "/";
    rooted += path;
    return rooted;
  }

  static int msUntil(std::optional<MonoClock::time_point> end) {
    if (!end) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - monoNow()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

  Error prepare(HINTERNET h, const Request& req, bool tls, std::optional<MonoClock::time_point> end) const {
    // Connecting and the TLS handshake share one limit in WinHTTP: allow both.
    int connectMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                             settings_.connectTimeout + (tls ? settings_.tlsHandshakeTimeout : Duration{}))
                             .count());
    if (end) connectMs = connectMs > 0 ? std::min(connectMs, msUntil(end)) : msUntil(end);
    if (end && connectMs == 0) return Error::make("the time limit ran out", ErrorKind::Timeout);
    if (connectMs > 0 && !WinHttpSetTimeouts(h, 0, connectMs, 30000, 30000))
      return Error::make(errorText(GetLastError()));
    DWORD noCookies = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
    std::wstring headers;
    for (const auto& hd : req.headers) headers += widen(hd.name + ": " + hd.value + "\r\n");
    if (!headers.empty() && !WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(-1),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return Error::make(errorText(GetLastError()));
    return {};
  }

  // Sends the head and the body; 0, WinHTTP's error code or kShortBody.
  DWORD send(AsyncRequest& request, const Request& req) const {
    const int64_t total = req.body ? std::max<int64_t>(req.contentLength, 0) : 0;
    if (total > static_cast<int64_t>(ULONG_MAX)) return ERROR_INVALID_PARAMETER;
    // The context given here replaces the handle's: it must be the Exchange again.
    Exchange& ex = request.exchange();
    if (DWORD code = request.call([&](HINTERNET h) {
          return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                    static_cast<DWORD>(total), reinterpret_cast<DWORD_PTR>(&ex));
        }))
      return code;
    size_t step = settings_.bodyStepBytes > 0      ? static_cast<size_t>(settings_.bodyStepBytes)
                  : settings_.writeBufferBytes > 0 ? static_cast<size_t>(settings_.writeBufferBytes)
                                                   : kDefaultBufferBytes;
    ex.writeBuf.resize(step);
    int64_t sent = 0;
    while (sent < total) {
      size_t n = req.body(ex.writeBuf.data(), static_cast<size_t>(std::min<int64_t>(total - sent, step)));
      if (n == 0) return kShortBody;
      if (DWORD code = request.call([&](HINTERNET h) {
            return WinHttpWriteData(h, ex.writeBuf.data(), static_cast<DWORD>(n), nullptr);
          }))
        return code;
      sent += static_cast<int64_t>(n);
    }
    return 0;
  }

  TransportSettings settings_;
  HostLimit hostLimit_;
  std::mutex mu_;
  Handle session_;
  int inFlight_ = 0;
};

}  // namespace

std::unique_ptr<Transport> makeTransport(const TransportSettings& settings) {
  return std::make_unique<WinHttpTransport>(settings);
}

}  // namespace torvak::http
