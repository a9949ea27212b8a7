// libcurl backend of the HTTP seam.
//
// Each transport owns a share handle holding the connection cache (and DNS cache), so all requests of
// one operation reuse connections across its threads. Each request runs on the calling thread on a
// multi handle of its own, so that cancelling the request's context wakes curl_multi_poll at once
// instead of waiting for libcurl's internal timers.
#include <curl/curl.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "http/host_limit.h"
#include "http/http.h"

namespace torvak::http {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobal() {
  // A local static is built once even when several threads get here together, so curl_global_init
  // runs a single time, before the first share handle is made.
  static CurlGlobal g;
}

long toMs(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One request in flight: what the callbacks need.
struct Exchange {
  // Borrowed from roundTrip's arguments, which outlive the transfer because roundTrip does not
  // return before it has removed the easy handle.
  const Request* req = nullptr;
  const HeadHandler* onHead = nullptr;
  const BodyHandler* onBody = nullptr;
  size_t bodyStep = 0;
  int unsentLimit = 0;
  int status = 0;
  // Decides how a failure is reported: before the head as the call's error, afterwards in
  // Response::bodyErr.
  bool headDone = false;
  bool stopByUs = false;  // a handler asked to stop reading: not an error
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer is followed by another one.
    auto sp = line.find(' ');
    // The three characters after the first space: "HTTP/1.1 204 No Content" gives 204. A line
    // without a space gives 0, which cannot end the head below.
    ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    ex->headDone = false;
  } else if ((line == "\r\n" || line == "\n") && ex->status >= 200) {
    // Reached at the blank line after a final status. The one after a 100 is passed over, so the
    // handler sees the final status only.
    ex->headDone = true;
    if (*ex->onHead && !(*ex->onHead)(ex->status)) {
      ex->stopByUs = true;
      return 0;  // aborts the transfer: the body is closed unread
    }
  }
  return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (*ex->onBody && !(*ex->onBody)(data, len)) {
    ex->stopByUs = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t onReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t cap = size * n;
  if (ex->bodyStep > 0) cap = std::min(cap, ex->bodyStep);
  return ex->req->body(buf, cap);
}

int onSocket([[maybe_unused]] void* user, [[maybe_unused]] curl_socket_t fd,
             [[maybe_unused]] curlsocktype purpose) {
#ifdef TCP_NOTSENT_LOWAT
  auto* ex = static_cast<Exchange*>(user);
  // Set when the socket is made, so a reused connection keeps the limit it was opened with.
  if (purpose == CURLSOCKTYPE_IPCXN && ex->unsentLimit > 0)
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &ex->unsentLimit, sizeof ex->unsentLimit);
#endif
  return CURL_SOCKOPT_OK;
}

// Lends each request an easy and a multi handle from a pool, while the connections themselves live
// in the share handle and outlast the request.
class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportSettings& s) : settings_(s), hostLimit_(s.maxConnsPerHost) {
    ensureGlobal();
    share_ = makeShare();
  }

  ~CurlTransport() override {
    // Requests must have ended by now, since the pool holds only handles that were given back.
    for (auto& h : pool_) {
      curl_multi_cleanup(h.multi);
      curl_easy_cleanup(h.easy);
    }
    curl_share_cleanup(share_);
  }

  Expected<Response> roundTrip(const Request& req, Duration timeout, const HeadHandler& onHead,
                               const BodyHandler& onBody) override {
    if (auto e = req.ctx.err()) return {{}, Error::wrap(req.method + " " + quote(req.url), e)};
    const UrlParts parts = parseUrl(req.url).value_or(UrlParts{});
    // Held until this function returns, so the place covers the body as well as the head. Host and
    // port form the key; an address that does not parse counts under ":".
    HostLimit::Slot slot(hostLimit_, parts.host + ":" + parts.port);
    if (!slot.acquire(req.ctx)) return {{}, Error::wrap(req.method + " " + quote(req.url), req.ctx.err())};
    Handles h = take();
    Exchange ex{&req, &onHead, &onBody, static_cast<size_t>(std::max(0L, settings_.bodyStepBytes)),
                settings_.unsentLimitBytes};
    curl_slist* headers = nullptr;
    // libcurl adds these by itself; the engine sends only the headers it sets.
    headers = curl_slist_append(headers, "Accept:");
    // A name with a colon and no value makes libcurl leave the header out. Without Expect, a large
    // body goes out at once instead of waiting for a 100 answer.
    headers = curl_slist_append(headers, "Expect:");
    // For a POST body libcurl would add a form Content-Type of its own.
    bool ownType = false;
    for (const auto& hd : req.headers) {
      headers = curl_slist_append(headers, (hd.name + ": " + hd.value).c_str());
      ownType = ownType || equalFold(hd.name, "Content-Type");
    }
    if (!ownType) headers = curl_slist_append(headers, "Content-Type:");
    configure(h.easy, req, timeout, ex, headers);

    curl_multi_add_handle(h.multi, h.easy);
    CURLM* multi = h.multi;
    // curl_multi_wakeup may be called from another thread while this one waits in curl_multi_poll.
    auto reg = req.ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    bool finished = false;
    Error ctxErr;
    while (!finished) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          result = m->data.result;
          finished = true;
        }
      }
      // A finished transfer is looked at before the context, so an answer that is complete counts
      // even if the context ended in the same round.
      if (finished) break;
      if ((ctxErr = req.ctx.err())) break;
      int waitMs = 1000;
      if (auto dl = req.ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - monoNow()).count();
        // The cast cuts off the fraction, so 1 ms is added: with 0.4 ms left the wait is 1 ms, not
        // 0, which would spin until the deadline. With 2500 ms left it stays at 1000.
        waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, waitMs));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // The callback holds the multi handle, so it is unregistered while the handle still belongs to
    // this request.
    reg = {};
    curl_multi_remove_handle(multi, h.easy);
    // libcurl does not copy the list, so it is freed only once the transfer is off the multi
    // handle.
    curl_slist_free_all(headers);
    char errbuf[CURL_ERROR_SIZE];
    std::copy(std::begin(errbuf_), std::end(errbuf_), errbuf);
    // Connected (and through TLS) is stamped before the request goes out. The pre-transfer stamp is not
    // set-up: curl takes it once the request has been sent, so it can hold part of the answer's wait.
    curl_off_t connectUs = 0, tlsUs = 0;
    curl_easy_getinfo(h.easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(h.easy, CURLINFO_APPCONNECT_TIME_T, &tlsUs);
    // Both stamps count from the start, so the later one is the whole set-up: 12 ms to connect and
    // 30 ms to the end of TLS give 30, not 42. Without TLS the second stays 0.
    const curl_off_t setupUs = std::max(connectUs, tlsUs);
    // Last use of the handle: from here another thread may take it, so the stamps are read before.
    give(h);

    Response resp;
    resp.status = ex.status;
    resp.setup = std::chrono::microseconds(setupUs);
    const std::string where = req.method + " " + quote(req.url);
    // Comes before the look at result, which is still CURLE_OK when the loop was left because of
    // the context and would pass for success.
    if (ctxErr) {
      if (ex.headDone) {
        resp.bodyErr = Error::wrap(where, ctxErr);
        return {resp, {}};
      }
      return {{}, Error::wrap(where, ctxErr)};
    }
    // A handler that stops the transfer makes libcurl report an error; with the head in, that is a
    // normal end.
    if (result == CURLE_OK || (ex.stopByUs && ex.headDone)) return {resp, {}};
    Error e = curlError(req, where, result, errbuf);
    if (ex.headDone) {
      resp.bodyErr = e;
      return {resp, {}};
    }
    return {{}, e};
  }

  void closeIdleConnections() override {
    // Dropping the share handle's cache closes every idle connection; requests in flight keep theirs.
    std::lock_guard lk(poolMu_);
    // Pooled easy handles are attached to the share handle, and libcurl refuses to free a share
    // that is in use.
    for (auto& h : pool_) {
      curl_multi_cleanup(h.multi);
      curl_easy_cleanup(h.easy);
    }
    pool_.clear();
    // A request in flight uses share_, so it is replaced only when none is left; otherwise the
    // present cache stays.
    if (inFlight_ == 0) {
      curl_share_cleanup(share_);
      share_ = makeShare();
    }
  }

 private:
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // The connection and DNS caches, shared by all requests of the transport across threads.
  CURLSH* makeShare() {
    CURLSH* sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return sh;
  }

  static std::string quote(const std::string& s) { return "\"" + s + "\""; }

  static Error curlError(const Request& req, const std::string& where, CURLcode code, const char* detail) {
    const std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    Breakage what = Breakage::Other;
    switch (code) {
      case CURLE_COULDNT_CONNECT:
        what = Breakage::Refused;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        what = Breakage::TimedOut;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        what = Breakage::NameNotFound;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        what = Breakage::CertificateRefused;
        break;
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        what = Breakage::Interrupted;
        break;
      default:
        break;
    }
    return transportError(what, req.url, text, where);
  }

  Handles take() {
    std::lock_guard lk(poolMu_);
    // Counted under the same lock that closeIdleConnections takes, so share_ cannot be replaced
    // between here and give.
    ++inFlight_;
    if (!pool_.empty()) {
      Handles h = pool_.back();
      pool_.pop_back();
      return h;
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    return h;
  }

  void give(Handles h) {
    // Drops the options, among them pointers to this request's Exchange and error buffer, before
    // another request can take the handle.
    curl_easy_reset(h.easy);
    std::lock_guard lk(poolMu_);
    --inFlight_;
    pool_.push_back(h);
  }

  void configure(CURL* e, const Request& req, Duration timeout, Exchange& ex, curl_slist* headers) {
    // A failure that writes no text must not show that of an earlier request.
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // TCP connect and TLS handshake share one limit in libcurl: allow both.
    bool tls = req.url.rfind("https:", 0) == 0;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     toMs(settings_.connectTimeout + (tls ? settings_.tlsHandshakeTimeout : Duration{})));
    // libcurl reads 0 as no limit, so a limit under 1 ms, which toMs cuts to 0, is raised to 1.
    if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, toMs(timeout)));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    long ka = std::max(1L, toMs(settings_.keepAliveInterval) / 1000);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, ka);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, ka);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, toMs(settings_.idleConnLifetime) / 1000));
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(settings_.maxIdleConns));
    if (settings_.readBufferBytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, settings_.readBufferBytes);
    if (settings_.writeBufferBytes > 0)
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, settings_.writeBufferBytes);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &ex);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        // Upload mode only with a body of ours: without a read callback libcurl would send stdin.
        if (req.body) curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        // Replaces the PUT that upload mode would send by the request's own method.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      // contentLength must hold the body's exact size here: its default of -1 is passed on as 0.
      if (req.body) {
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &onReadBody);
        curl_easy_setopt(e, CURLOPT_READDATA, &ex);
        if (req.method == "POST")
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(std::max<int64_t>(req.contentLength, 0)));
        else
          curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                           static_cast<curl_off_t>(std::max<int64_t>(req.contentLength, 0)));
      } else if (req.method == "POST") {
        // Says that the body is empty; otherwise libcurl would ask a read callback for it, which
        // reads stdin by default.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      }
    }
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 8;
  TransportSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  HostLimit hostLimit_;
  // Guards pool_, inFlight_ and the replacement of share_.
  std::mutex poolMu_;
  std::vector<Handles> pool_;
  int inFlight_ = 0;
  // One per thread is enough, since roundTrip keeps its thread until the transfer is over.
  static thread_local std::array<char, CURL_ERROR_SIZE> errbuf_;
};

thread_local std::array<char, CURL_ERROR_SIZE> CurlTransport::errbuf_{};

}  // namespace

std::unique_ptr<Transport> makeTransport(const TransportSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace torvak::http
