// WinHTTP backend of the HTTP seam (Windows).
//
// Each transport owns one WinHTTP session, whose connection pool all requests of the operation share.
// Requests are synchronous and run on the calling thread. Cancelling the request's context closes the
// request handle from the cancelling thread, which ends the blocking WinHTTP call at once. A deadline
// (the context's, or the request's own time limit) bounds every blocking call through WinHTTP's time
// limits: WinHttpSetTimeouts does not bound the wait for the response head, so that one is set with
// WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT.
//
// Request bodies are sent with their Content-Length (WinHTTP under Wine hangs on chunked uploads).
// WinHTTP does not say whether a request reused a connection: Response::setup stays zero.
#include "http/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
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

ErrorKind errorKind(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // how Wine reports some of them
      return ErrorKind::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return ErrorKind::TlsVerify;
    default:
      return ErrorKind::Generic;
  }
}

// Closes a WinHTTP handle when it goes away.
struct HandleCloser {
  void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The request handle, which the cancelling thread may close while this thread is inside a blocking
// call. Outside a call, a cancellation only marks it; the owner then closes it itself.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  ~RequestHandle() {
    if (state_.exchange(kClosed) != kClosed) WinHttpCloseHandle(h_);
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  HINTERNET get() const { return h_; }

  // Runs one blocking call; false, without calling, once the request was cancelled.
  template <class Fn>
  bool call(Fn&& fn) {
    int idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kInCall)) return false;
    bool ok = fn(h_);
    int inCall = kInCall;
    if (!state_.compare_exchange_strong(inCall, kIdle)) return false;  // cancelled (and closed) meanwhile
    return ok;
  }

  // From the cancelling thread.
  void cancel() {
    if (state_.exchange(kCancelled) == kInCall) {
      state_ = kClosed;
      WinHttpCloseHandle(h_);
    }
  }

 private:
  static constexpr int kIdle = 0;
  static constexpr int kInCall = 1;
  static constexpr int kCancelled = 2;  // not closed yet: no call was under way
  static constexpr int kClosed = 3;
  HINTERNET h_;
  std::atomic<int> state_{kIdle};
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
        return Error::make(where + ": the time limit ran out", ErrorKind::Timeout);
      return Error::make(where + ": " + errorText(code), errorKind(code));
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
    RequestHandle request(raw);
    if (Error e = prepare(request.get(), req, tls, end)) return {{}, Error::wrap(where, e)};

    auto reg = req.ctx.onCancel([&request] { request.cancel(); });
    Response resp;
    if (DWORD code = send(request, req, end)) {
      if (code == kShortBody && !req.ctx.err())
        return {{}, Error::make(where + ": the request body is shorter than its Content-Length")};
      return {{}, failure(code)};
    }
    if (!request.call([](HINTERNET h) { return WinHttpReceiveResponse(h, nullptr) != FALSE; }))
      return {{}, failure(GetLastError())};
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return {{}, failure(GetLastError())};
    resp.status = static_cast<int>(status);
    if (onHead && !onHead(resp.status)) return {resp, {}};  // closing the request drops the body unread
    if (req.method == "HEAD") return {resp, {}};

    std::vector<char> buf(settings_.readBufferBytes > 0 ? static_cast<size_t>(settings_.readBufferBytes)
                                                        : kDefaultBufferBytes);
    for (;;) {
      if (!setCallLimit(request.get(), end)) {
        resp.bodyErr = failure(ERROR_WINHTTP_TIMEOUT);
        break;
      }
      DWORD avail = 0;
      if (!request.call([&](HINTERNET h) { return WinHttpQueryDataAvailable(h, &avail) != FALSE; })) {
        resp.bodyErr = failure(GetLastError());
        break;
      }
      if (avail == 0) break;  // the whole body arrived
      DWORD got = 0;
      const DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(buf.size()));
      if (!request.call([&](HINTERNET h) { return WinHttpReadData(h, buf.data(), want, &got) != FALSE; })) {
        resp.bodyErr = failure(GetLastError());
        break;
      }
      if (got == 0) break;
      if (onBody && !onBody(buf.data(), got)) break;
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
                         WINHTTP_NO_PROXY_BYPASS, 0));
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
    std::string path = url.substr(pathStart);
    path = path.substr(0, path.find('#'));
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    return path;
  }

  static int msUntil(std::optional<MonoClock::time_point> end) {
    if (!end) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*end - monoNow()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

  // Bounds the next blocking call by the time left; false when none is left.
  static bool setCallLimit(HINTERNET h, std::optional<MonoClock::time_point> end) {
    if (!end) return true;
    DWORD ms = static_cast<DWORD>(msUntil(end));
    if (ms == 0) return false;
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    WinHttpSetOption(h, WINHTTP_OPTION_SEND_TIMEOUT, &ms, sizeof ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
    return true;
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
    setCallLimit(h, end);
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
  DWORD send(RequestHandle& request, const Request& req, std::optional<MonoClock::time_point> end) const {
    const int64_t total = req.body ? std::max<int64_t>(req.contentLength, 0) : 0;
    if (total > static_cast<int64_t>(ULONG_MAX)) return ERROR_INVALID_PARAMETER;
    if (!request.call([&](HINTERNET h) {
          return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                    static_cast<DWORD>(total), 0) != FALSE;
        }))
      return GetLastError();
    size_t step = settings_.bodyStepBytes > 0      ? static_cast<size_t>(settings_.bodyStepBytes)
                  : settings_.writeBufferBytes > 0 ? static_cast<size_t>(settings_.writeBufferBytes)
                                                   : kDefaultBufferBytes;
    std::vector<char> buf(step);
    int64_t sent = 0;
    while (sent < total) {
      size_t n = req.body(buf.data(), static_cast<size_t>(std::min<int64_t>(total - sent, step)));
      if (n == 0) return kShortBody;
      if (!setCallLimit(request.get(), end)) return ERROR_WINHTTP_TIMEOUT;
      DWORD written = 0;
      if (!request.call([&](HINTERNET h) {
            return WinHttpWriteData(h, buf.data(), static_cast<DWORD>(n), &written) != FALSE;
          }))
        return GetLastError();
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
