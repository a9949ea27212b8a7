// Detection's socket probes on POSIX sockets and OpenSSL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/detect/lookup.h"
#include "engine/detect/tls_check.h"

namespace torvak {
namespace {

// Owns one descriptor and closes it when destroyed, so the many early returns below need no
// cleanup of their own. -1 stands for empty; a move leaves it behind, which keeps two owners from
// closing the same number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Error sysError(const std::string& what, int err) {
  return Error::make(what + ": " + std::strerror(err));
}

std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    if (!inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return "";
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      if (!inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf)) return "";
    } else if (!inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf)) {
      return "";
    }
    return buf;
  }
  return "";
}

// Waits until fd is ready for events. Ends at the deadline or when the wake pipe (written on
// cancellation) becomes readable; the error then says which.
Error waitReady(int fd, short events, int wakeFd, const Context& ctx, MonoClock::time_point deadline,
                const char* what) {
  for (;;) {
    if (auto e = ctx.err()) return Error::wrap(what, e);
    // Rounds up, because 0.4 ms cut down to 0 would be reported as a timeout before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monoNow()).count();
    if (left <= 0) return Error::make(std::string(what) + ": timed out", ErrorKind::Timeout);
    // The wake byte is never read back, so a cancellation that came before this call still ends
    // the wait at once.
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    // A distant deadline is capped to what poll accepts. When poll returns with nothing ready, the
    // loop works out the remaining time again.
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(what, errno);
    }
    if (p[1].revents != 0) continue;  // the context check above reports it
    // poll also reports errors and hang-ups that were not asked for, so ready does not mean
    // success; the caller learns the outcome from its next call on the socket.
    if (p[0].revents != 0) return {};
  }
}

MonoClock::time_point earlier(MonoClock::time_point t, std::optional<MonoClock::time_point> dl) {
  return dl && *dl < t ? *dl : t;
}

// Tries the addresses in list order until one connects, all under one shared deadline. A refused
// address moves on to the next, while a failed wait (timeout, cancellation) ends the search. The
// last error is returned if none connects.
Expected<Fd> connectTcp(const Context& ctx, const addrinfo* list, int wakeFd,
                        MonoClock::time_point deadline) {
  Error last = Error::make("connect: no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so that waitReady can bound the connect and later each step of the handshake
    // on the same socket.
    Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s) {
      last = sysError("socket", errno);
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return {std::move(s), Error{}};
    if (errno != EINPROGRESS) {
      last = sysError("connect", errno);
      continue;
    }
    if (auto e = waitReady(s.get(), POLLOUT, wakeFd, ctx, deadline, "connect")) return {Fd(), e};
    // Writable only says that the attempt has ended. SO_ERROR tells how: 0 for a connection, or a
    // code such as ECONNREFUSED.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr == 0) return {std::move(s), Error{}};
    last = sysError("connect", soErr);
  }
  return {Fd(), last};
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that resets mid-handshake must not raise SIGPIPE
// in the application.
int bioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t r = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  // The retry flag is how OpenSSL tells a full socket buffer from a broken connection:
  // SSL_get_error then gives WANT_WRITE and the handshake loop waits.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int bioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // 0 means the peer closed its side; it is passed on without a retry flag, so the handshake fails
  // instead of waiting.
  ssize_t r = ::recv(fd, data, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

// OpenSSL flushes its output during the handshake and needs a success answer. Nothing is buffered
// here, so there is nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialized.
  BIO_set_init(b, 1);
  return 1;
}

// Wraps fd without owning it: there is no destroy callback, so freeing the BIO leaves the socket
// open for its Fd to close. The method table is built once and kept for the life of the process.
BIO* newSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "torvak socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  if (!method) return nullptr;
  BIO* b = BIO_new(method);
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs one client handshake over the connected, non-blocking socket and turns its end into a
// verdict. SSL_connect is repeated until it succeeds or fails for good, with a wait in between for
// the direction it asks for. The context and session are created for this one check and freed on
// return.
Error handshake(const Context& ctx, int fd, int wakeFd, const std::string& serverName) {
  std::unique_ptr<SSL_CTX, SslCtxFree> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return Error::make("tls: " + sslErrorText());
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  // By default an OpenSSL client finishes the handshake even with a certificate it cannot verify;
  // this makes it fail.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  // Read each time: the system's roots (and SSL_CERT_FILE/SSL_CERT_DIR) may change between runs.
  if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) return Error::make("tls: " + sslErrorText());

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx.get()));
  if (!ssl) return Error::make("tls: " + sslErrorText());
  BIO* bio = newSocketBio(fd);
  if (!bio) return Error::make("tls: " + sslErrorText());
  // The session now owns the BIO and frees it with itself, so the returns below must not free it
  // again.
  SSL_set_bio(ssl.get(), bio, bio);
  // Two separate jobs: the first call sends the name to the server, the second requires it in the
  // certificate. Without the second, a certificate for some other name would pass if its chain is
  // good.
  if (SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), serverName.c_str()) != 1)
    return Error::make("tls: " + sslErrorText());
  // The name must be in subjectAltName: a host named only in the subject Common Name is refused.
  SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);

  // With no deadline in the context, the farthest time point leaves cancellation as the only limit
  // on the waits.
  auto deadline = ctx.deadline().value_or(MonoClock::time_point::max());
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    // The verify result is consulted only once waiting is ruled out. A connection lost before a
    // certificate arrives leaves it at X509_V_OK, so that case becomes a plain error and not a
    // refusal.
    int why = SSL_get_error(ssl.get(), r);
    Error waitErr;
    if (why == SSL_ERROR_WANT_READ)
      waitErr = waitReady(fd, POLLIN, wakeFd, ctx, deadline, "tls handshake");
    else if (why == SSL_ERROR_WANT_WRITE)
      waitErr = waitReady(fd, POLLOUT, wakeFd, ctx, deadline, "tls handshake");
    else if (long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK)
      return Error::make(std::string("tls: certificate refused: ") + X509_verify_cert_error_string(v),
                         ErrorKind::TlsVerify);
    else
      return Error::make("tls: " + sslErrorText());
    if (waitErr) return waitErr;
  }
  // A close_notify is all that is ever sent after the handshake.
  SSL_shutdown(ssl.get());
  return {};
}

}  // namespace

// The limit bounds the lookup, the only step here that can take long. The addresses are then tried
// in order, and the first that has a route decides the answer.
std::string localAddressToward(const std::string& host, const std::string& port, Duration limit) {
  auto [ctx, release] = Context::withTimeout(Context::background(), limit);
  auto [list, err] = resolve(ctx, host, port, SOCK_DGRAM);
  release();
  if (err) return "";
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    Fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    // Fails, for example, for an IPv6 address on a system without IPv6; the next address may still
    // work.
    if (!s) continue;
    // Connecting a UDP socket only picks the route and the source address.
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    return addressText(local);
  }
  return "";
}

Error checkServerCertificate(const Context& ctx, const std::string& host, const std::string& port,
                             const std::string& serverName, Duration connectLimit) {
  if (auto e = ctx.err()) return e;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return sysError("pipe", errno);
  // Declared before reg, so reg is destroyed first: the callback writes to this pipe and must not
  // outlive it.
  Fd wakeRead(pipeFds[0]), wakeWrite(pipeFds[1]);
  int wfd = wakeWrite.get();
  auto reg = ctx.onCancel([wfd] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wfd, &c, 1);
  });

  auto [list, lookupErr] = resolve(ctx, host, port, SOCK_STREAM);
  if (lookupErr) return lookupErr;
  // The connect limit starts after the lookup but cannot exceed the context. With 1.5 s in all and
  // 0.8 s spent on the lookup, 0.7 s are left and the 1 s limit does not apply.
  auto connectBy = earlier(monoNow() + connectLimit, ctx.deadline());
  auto [sock, connErr] = connectTcp(ctx, list.get(), wakeRead.get(), connectBy);
  if (connErr) return connErr;
  // SSL_get_error looks at the thread's error queue, so an entry left by earlier OpenSSL use could
  // pass for a failure of this handshake.
  ERR_clear_error();
  Error err = handshake(ctx, sock.get(), wakeRead.get(), serverName);
  ERR_clear_error();  // the queue is per thread: leave nothing for the next OpenSSL user
  return err;
}

}  // namespace torvak
