/*
 * Resolves a host name without letting a slow system lookup hold the caller beyond its context.
 * The caller and a detached thread share a small state object under one mutex; whichever side
 * comes last takes care of the result.
 */
#include "engine/detect/lookup.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace torvak {
namespace {

// The system's text for a lookup failure.
Error lookupError(const std::string& host, int code) {
#ifdef _WIN32
  return Error::make("lookup " + host + ": " + std::system_category().message(code));
#else
  return Error::make("lookup " + host + ": " + gai_strerror(code));
#endif
}

// A lookup that outlives a caller who stopped waiting: the thread frees its own result then.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  bool cancelled = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

}  // namespace

Expected<AddrList> resolve(const Context& ctx, const std::string& host, const std::string& port,
                           int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  // A numeric address is answered here, on the caller's thread. EAI_NONAME means the host is not
  // numeric and needs the real lookup below.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc == 0) return {AddrList(res), Error{}};
  if (rc != EAI_NONAME) return {nullptr, lookupError(host, rc)};

  hints.ai_flags = 0;
  auto st = std::make_shared<Lookup>();
  try {
    // Everything is captured by value, since the thread may still run after resolve has returned
    // and its arguments are gone.
    std::thread([st, host, port, hints] {
      addrinfo* r = nullptr;
      int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
      std::lock_guard lk(st->mu);
      if (st->abandoned) {
        if (r) freeaddrinfo(r);
        return;
      }
      st->rc = code;
      st->res = r;
      st->finished = true;
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {nullptr, Error::make("lookup " + host + ": " + e.what())};
  }

  auto reg = ctx.onCancel([st] {
    std::lock_guard lk(st->mu);
    st->cancelled = true;
    st->cv.notify_all();
  });
  auto dl = ctx.deadline();
  AddrList out;
  int code = 0;
  {
    std::unique_lock lk(st->mu);
    auto ready = [&] { return st->finished || st->cancelled; };
    if (dl)
      st->cv.wait_until(lk, *dl, ready);
    else
      st->cv.wait(lk, ready);
    if (!st->finished) {
      // From here the thread owns its result and frees it. A lookup that finished is used even if
      // a cancellation arrived too.
      st->abandoned = true;
    } else {
      out.reset(std::exchange(st->res, nullptr));
      code = st->rc;
    }
  }
  reg = {};  // never while holding st->mu: the cancel callback takes it under the context's lock
  // No list and no code means the wait ended first. If the context reports no error yet, the
  // deadline must have ended it.
  if (!out && code == 0) {
    Error why = ctx.err();
    return {nullptr, why ? Error::wrap("lookup " + host, why) : Error::deadlineExceeded()};
  }
  if (code != 0) return {nullptr, lookupError(host, code)};
  return {std::move(out), Error{}};
}

}  // namespace torvak
