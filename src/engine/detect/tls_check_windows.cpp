// Detection's socket probes on Winsock and SChannel.
// The Windows headers depend on this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS, the form that can offer TLS 1.3
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/wide.h"
#include "engine/detect/lookup.h"
#include "engine/detect/tls_check.h"

#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")
#pragma comment(lib, "secur32.lib")
#pragma comment(lib, "crypt32.lib")
#endif

namespace torvak {
namespace {

using namespace std::chrono_literals;

// Slices of a wait: Winsock has no wake descriptor to poll beside the socket, so the context is
// checked between slices.
constexpr auto kSlice = 20ms;

// The static's initialiser runs once even when several threads arrive together, and Winsock must
// be started before the first lookup or socket call. The result is dropped here: after a failed
// start the later Winsock calls fail and take the ordinary error paths.
void ensureWinsock() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

// Sole owner of a SOCKET. Declaring the moves removes copying, so two objects never close the same
// handle; a moved-from object holds INVALID_SOCKET and its destructor does nothing.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  // Closes the handle held so far before taking over the other one. Without the self-check, moving
  // an object onto itself would close the live socket.
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, INVALID_SOCKET);
    }
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// Windows makes IPv6 sockets IPv6-only by default, unlike Linux: an IPv4-mapped address such as
// ::ffff:192.168.14.20 is reached over IPv4 only when that is switched off.
void allowMapped(SOCKET s, int family) {
  // The option must be set before the socket connects, so both callers run this between socket()
  // and connect().
  if (family != AF_INET6) return;
  DWORD off = 0;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
}

// Callers read WSAGetLastError() straight after the failing call and pass the code in, because a
// later Winsock call may replace it.
Error wsaError(const std::string& what, int code) {
  return Error::make(what + ": " + std::system_category().message(code));
}

// Security and certificate statuses are HRESULTs, which the C++ library cannot name: show the code.
std::string statusText(DWORD code) {
  // Ten characters and the terminator fit with room to spare; the padding to eight digits makes 5
  // read "0x00000005".
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(code));
  return buf;
}

// Gives an IPv4 address in its short form even when it came through an IPv6 socket. A family other
// than these two, or a failed conversion, gives an empty string.
std::string addressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return "";
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      if (!inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf)) return "";
    } else if (!inet_ntop(AF_INET6, &a, buf, sizeof buf)) {
      return "";
    }
    return buf;
  }
  return "";
}

enum class Want { Read, Write };

// Waits until s is ready, the deadline passes or the context ends. A failed non-blocking connect is
// reported through the exception set, which counts as ready: SO_ERROR says why.
Error waitReady(SOCKET s, Want want, const Context& ctx, MonoClock::time_point deadline, const char* what) {
  // Each round checks the context first, then the deadline, then sleeps in select for one slice at
  // most. With 50 ms left the waits are 20, 20 and 10 ms, so a cancelled context is noticed within
  // about one slice.
  for (;;) {
    if (auto e = ctx.err()) return Error::wrap(what, e);
    auto left = deadline - monoNow();
    if (left <= Duration::zero()) return Error::make(std::string(what) + ": timed out", ErrorKind::Timeout);
    auto slice = std::chrono::duration_cast<std::chrono::microseconds>(std::min<Duration>(left, kSlice));
    // select takes whole seconds and the remaining microseconds separately: a full slice of 20 ms
    // becomes {0, 20000}.
    timeval tv{static_cast<long>(slice.count() / 1000000), static_cast<long>(slice.count() % 1000000)};
    // The sets are built anew in each round because select overwrites them with the sockets that
    // are ready.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, want == Want::Read ? &rd : &wr);
    FD_SET(s, &ex);
    // Winsock ignores the first argument. A result of 0 means that only the slice ran out, so the
    // loop goes round again.
    int n = select(0, &rd, &wr, &ex, &tv);
    if (n == SOCKET_ERROR) return wsaError(what, WSAGetLastError());
    if (n > 0) return {};
  }
}

// Without a context deadline t stands. With t 5 s away and a context deadline 3 s away, the result
// is the one at 3 s.
MonoClock::time_point earlier(MonoClock::time_point t, std::optional<MonoClock::time_point> dl) {
  return dl && *dl < t ? *dl : t;
}

// Tries the addresses in list order and returns the first socket that connects, still in
// non-blocking mode, which sendAll and receiveMore rely on. A failure of one address is kept in
// last and the next is tried; an empty list gives "no address".
Expected<Socket> connectTcp(const Context& ctx, const addrinfo* list, MonoClock::time_point deadline) {
  Error last = Error::make("connect: no address");
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    Socket s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    allowMapped(s.get(), ai->ai_family);
    // Non-blocking mode has to be on before connect, or connect itself would block beyond the
    // reach of the deadline and the context.
    u_long nonBlocking = 1;
    if (ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) {
      last = wsaError("socket", WSAGetLastError());
      continue;
    }
    if (connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return {std::move(s), Error{}};
    // WSAEWOULDBLOCK only says that the connection attempt is under way; other codes are final for
    // this address.
    if (int code = WSAGetLastError(); code != WSAEWOULDBLOCK) {
      last = wsaError("connect", code);
      continue;
    }
    // A timeout or an ended context returns at once instead of moving on: the deadline is shared
    // by the whole list, so no time would be left for the next address.
    if (auto e = waitReady(s.get(), Want::Write, ctx, deadline, "connect")) return {Socket(), e};
    int soErr = 0;
    int len = sizeof soErr;
    // Readiness covers both success and failure, and SO_ERROR tells them apart: 0 means connected,
    // anything else is the reason for the refusal.
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0)
      soErr = WSAGetLastError();
    if (soErr == 0) return {std::move(s), Error{}};
    last = wsaError("connect", soErr);
  }
  return {Socket(), last};
}

// Returns success only once all n bytes were handed to the socket. A send may take just a part, so
// data and n advance by what was accepted.
Error sendAll(SOCKET s, const char* data, size_t n, const Context& ctx, MonoClock::time_point deadline) {
  while (n > 0) {
    // The cap of 1 MiB per call keeps the size_t length within the range of send's int parameter.
    int r = send(s, data, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
    if (r == SOCKET_ERROR) {
      int code = WSAGetLastError();
      // A full send buffer is no failure: wait until the socket is writable, then repeat the send
      // from the same position.
      if (code != WSAEWOULDBLOCK) return wsaError("tls send", code);
      if (auto e = waitReady(s, Want::Write, ctx, deadline, "tls handshake")) return e;
      continue;
    }
    data += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

// Appends what the socket has to in; an error when the peer closed or the wait ended.
Error receiveMore(SOCKET s, std::vector<char>& in, const Context& ctx, MonoClock::time_point deadline) {
  constexpr size_t kMaxHandshake = 256 * 1024;  // far more than any real certificate chain
  // Measures the bytes that SChannel has not consumed yet, not the total of the handshake. It is
  // checked before reading, so in can end up to one 16 KiB read above the limit minus one byte.
  if (in.size() >= kMaxHandshake) return Error::make("tls: handshake too large");
  char buf[16 * 1024];
  for (;;) {
    // Reads first and waits only when nothing is there, so data that has already arrived costs no
    // select call.
    int r = recv(s, buf, sizeof buf, 0);
    if (r > 0) {
      in.insert(in.end(), buf, buf + r);
      return {};
    }
    if (r == 0) return Error::make("tls: connection closed during handshake");
    int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return wsaError("tls receive", code);
    if (auto e = waitReady(s, Want::Read, ctx, deadline, "tls handshake")) return e;
  }
}

// The valid flag records that h was really acquired, so the destructor does not free a handle that
// was merely zeroed.
struct Credentials {
  CredHandle h{};
  bool valid = false;
  ~Credentials() {
    if (valid) FreeCredentialsHandle(&h);
  }
};

struct SecContext {
  CtxtHandle h{};
  bool valid = false;
  ~SecContext() {
    if (valid) DeleteSecurityContext(&h);
  }
};

// Owns a token that SChannel allocated; such memory has to go back through FreeContextBuffer, not
// delete or free.
struct ContextBuffer {
  void* p = nullptr;
  ~ContextBuffer() {
    if (p) FreeContextBuffer(p);
  }
};

// Chain and name are checked by us after the handshake, so that a refused certificate is told apart
// from every other failure with certainty.
SECURITY_STATUS acquireCredentials(Credentials& cred) {
  // Manual validation leaves the verdict on the certificate to verifyPeer, and NO_DEFAULT_CREDS
  // stops SChannel from picking a client certificate of the user by itself.
  constexpr DWORD kFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS tls{};
  // The field lists what is disabled, so the complement of the two wanted bits switches off every
  // protocol except TLS 1.2 and 1.3.
  tls.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = kFlags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &tls;
  SECURITY_STATUS st =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                &modern, nullptr, nullptr, &cred.h, nullptr);
  if (st != SEC_E_OK) {
    // Systems before SCH_CREDENTIALS know only the older form, without TLS 1.3.
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.dwFlags = kFlags;
    legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                   &legacy, nullptr, nullptr, &cred.h, nullptr);
  }
  // Set from whichever attempt came last, so the destructor frees the handle after either form
  // succeeded and leaves it alone after both failed.
  cred.valid = st == SEC_E_OK;
  return st;
}

// The SSL policy matches the subject Common Name when a certificate lists no DNS name in its
// subjectAltName. Such certificates are refused first, so the name is always matched there.
bool hasAltDnsName(PCCERT_CONTEXT cert) {
  // Without the extension there is no DNS name. A certificate listing only IP addresses is refused
  // as well, since only entries of the DNS kind count below.
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size) ||
      !info)
    return false;
  bool found = false;
  for (DWORD i = 0; i < info->cAltEntry; ++i)
    if (info->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) found = true;
  // CRYPT_DECODE_ALLOC_FLAG made the decoder allocate info with LocalAlloc, so it is released with
  // LocalFree once the entries were read.
  LocalFree(info);
  return found;
}

// Judges the server's certificate in steps: fetch it, build its chain, look at the chain's faults,
// require a DNS name, then let the SSL policy match name. Each refusal carries
// ErrorKind::TlsVerify, by which callers tell it from network and handshake errors.
Error verifyPeer(CtxtHandle& ctxh, const std::wstring& name) {
  PCCERT_CONTEXT remote = nullptr;
  if (QueryContextAttributesW(&ctxh, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK || !remote)
    return Error::make("tls: certificate refused: none presented", ErrorKind::TlsVerify);
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> cert(remote,
                                                                                  CertFreeCertificateContext);
  // Asks for a chain that is valid for server authentication; a certificate issued for other uses
  // shows up as CERT_TRUST_IS_NOT_VALID_FOR_USAGE.
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The store attached to the remote certificate holds what the server sent along, which lets the
  // intermediates be found.
  if (!CertGetCertificateChain(nullptr, remote, nullptr, remote->hCertStore, &para, 0, nullptr, &chain))
    return Error::make("tls: certificate refused: no chain", ErrorKind::TlsVerify);
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainOwner(
      chain, CertFreeCertificateChain);

  // The policy check below should report these; not every implementation of it does for a chain
  // that ends below a trusted root.
  constexpr DWORD kChainFaults = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                                 CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_TIME_VALID |
                                 CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                                 CERT_TRUST_IS_CYCLIC;
  if (DWORD faults = chain->TrustStatus.dwErrorStatus & kChainFaults; faults != 0)
    return Error::make("tls: certificate refused: chain status " + statusText(faults), ErrorKind::TlsVerify);

  // Must come before the policy check, which would otherwise fall back to the Common Name.
  if (!hasAltDnsName(remote))
    return Error::make("tls: certificate refused: no DNS name in subjectAltName", ErrorKind::TlsVerify);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.pwszServerName = const_cast<wchar_t*>(name.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // The return value only says whether the check could be carried out; the verdict is in
  // status.dwError, so both have to be looked at.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) ||
      status.dwError != 0)
    return Error::make("tls: certificate refused: " + statusText(status.dwError), ErrorKind::TlsVerify);
  return {};
}

// With manual validation SChannel leaves certificates to verifyPeer; should it still judge one itself,
// these statuses are refusals.
bool isCertificateStatus(SECURITY_STATUS st) {
  switch (st) {
    case SEC_E_UNTRUSTED_ROOT:
    case SEC_E_WRONG_PRINCIPAL:
    case SEC_E_CERT_EXPIRED:
    case SEC_E_CERT_UNKNOWN:
    case static_cast<SECURITY_STATUS>(CERT_E_CN_NO_MATCH):
    case static_cast<SECURITY_STATUS>(CERT_E_UNTRUSTEDROOT):
    case static_cast<SECURITY_STATUS>(CERT_E_CHAINING):
    case static_cast<SECURITY_STATUS>(CERT_E_EXPIRED):
      return true;
    default:
      return false;
  }
}

// Drives SChannel over the connected socket: it produces tokens to send and consumes received
// bytes until it reports SEC_E_OK, then the peer is verified. Success therefore means that the
// certificate was accepted too.
Error handshake(const Context& ctx, SOCKET s, const std::string& serverName) {
  Credentials cred;
  if (SECURITY_STATUS st = acquireCredentials(cred); st != SEC_E_OK)
    return Error::make("tls credentials: " + statusText(static_cast<DWORD>(st)));
  // Bound by the context's deadline, not by the connect limit. Without one, only the end of the
  // context stops the waiting.
  auto deadline = ctx.deadline().value_or(MonoClock::time_point::max());
  std::wstring target = widen(serverName);  // also the name sent to the server
  constexpr DWORD kReq = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  // Declared after cred so that it is destroyed first: the security context goes before the
  // credentials it was made with.
  SecContext sec;
  std::vector<char> in;
  // The client speaks first, so the first round calls SChannel without input and gets the opening
  // token to send.
  bool needInput = false;
  for (;;) {
    if (needInput)
      if (auto e = receiveMore(s, in, ctx, deadline)) return e;
    SecBuffer inBufs[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
    unsigned long got = 0;
    SECURITY_STATUS st = InitializeSecurityContextW(
        &cred.h, sec.valid ? &sec.h : nullptr, const_cast<wchar_t*>(target.c_str()), kReq, 0, 0,
        sec.valid ? &inDesc : nullptr, 0, &sec.h, &outDesc, &got, nullptr);
    // Statuses from 0 up are successes, including the SEC_I_ ones, and leave a usable context;
    // later rounds pass it back in along with the input.
    if (st >= 0) sec.valid = true;
    ContextBuffer token{outBuf.pvBuffer};
    // The bytes end in the middle of a message. They stay in the buffer, more are appended and the
    // whole is offered again.
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      needInput = true;
      continue;
    }
    // Sent before the status is judged, so a token that comes with the final SEC_E_OK still
    // reaches the server.
    if (outBuf.cbBuffer > 0 && outBuf.pvBuffer)
      if (auto e = sendAll(s, static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer, ctx, deadline))
        return e;
    // SChannel marks trailing bytes that it did not use as EXTRA. With 1000 bytes in the buffer
    // and 200 left over, the first 800 are erased and the 200 open the next round.
    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0)
      in.erase(in.begin(), in.end() - static_cast<ptrdiff_t>(inBufs[1].cbBuffer));
    else
      in.clear();
    if (st == SEC_E_OK) break;
    if (st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS) {
      // Leftover bytes are processed before reading again; waiting for the socket could stall when
      // the server has already sent everything.
      needInput = in.empty();
      continue;
    }
    if (isCertificateStatus(st))
      return Error::make("tls: certificate refused: " + statusText(static_cast<DWORD>(st)),
                         ErrorKind::TlsVerify);
    return Error::make("tls handshake: " + statusText(static_cast<DWORD>(st)));
  }

  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&sec.h, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK &&
      (info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)
    return Error::make("tls: protocol older than TLS 1.2");
  return verifyPeer(sec.h, target);
}

}  // namespace

// Finds the address this machine would use toward the host, without sending it anything. The limit
// covers the lookup, the only step here that waits for the network; any failure gives an empty
// string.
std::string localAddressToward(const std::string& host, const std::string& port, Duration limit) {
  ensureWinsock();
  auto [ctx, release] = Context::withTimeout(Context::background(), limit);
  auto [list, err] = resolve(ctx, host, port, SOCK_DGRAM);
  release();
  if (err) return "";
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    Socket s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s) continue;
    allowMapped(s.get(), ai->ai_family);
    // Connecting a UDP socket only picks the route and the source address.
    if (connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) continue;
    sockaddr_storage local{};
    int len = sizeof local;
    // After connect the socket is bound to the chosen source address, which getsockname reads
    // back.
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    return addressText(local);
  }
  return "";
}

// Dials host but presents and verifies serverName, so the two may differ. An empty error means the
// handshake succeeded and the certificate was accepted.
Error checkServerCertificate(const Context& ctx, const std::string& host, const std::string& port,
                             const std::string& serverName, Duration connectLimit) {
  if (auto e = ctx.err()) return e;
  ensureWinsock();
  auto [list, lookupErr] = resolve(ctx, host, port, SOCK_STREAM);
  if (lookupErr) return lookupErr;
  // The limit starts after the lookup and covers the TCP connection alone; a nearer context
  // deadline shortens it.
  auto connectBy = earlier(monoNow() + connectLimit, ctx.deadline());
  auto [sock, connErr] = connectTcp(ctx, list.get(), connectBy);
  if (connErr) return connErr;
  // Closed straight after the handshake: nothing else is sent.
  return handshake(ctx, sock.get(), serverName);
}

}  // namespace torvak
