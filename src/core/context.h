// A small cancellation tree. A context is done when it or an ancestor was cancelled, or when the
// nearest deadline on its path has passed. Every blocking operation takes one.
//
// Thread safety: all members may be called from any thread. Cancel callbacks run on the cancelling
// thread, under the context's lock: keep them short and never call back into the context from them.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace torvak {

class Context;
using CancelFn = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context background();
  // A child that is cancelled by the returned function or with its parent.
  static std::pair<Context, CancelFn> withCancel(const Context& parent);
  // A child that also ends when the time is up; the returned function ends it early.
  static std::pair<Context, CancelFn> withTimeout(const Context& parent, Duration timeout);

  Context() : Context(background()) {}

  bool done() const;
  // None while the context runs; the cancellation or the deadline error once done.
  Error err() const;
  std::optional<MonoClock::time_point> deadline() const;

  // Waits up to d; true when the context ended first (or was already done).
  bool waitFor(Duration d) const;
  // Waits until the context ends or the time point passes; true when the context ended.
  bool waitUntil(MonoClock::time_point t) const;

  // Runs fn once when the context is cancelled (at once if it already is). Deadlines do not call it:
  // whoever waits computes its own timeout from deadline(). Dropping the registration unregisters.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static std::shared_ptr<State> makeChild(const Context& parent, std::optional<MonoClock::time_point> dl);
  static void cancel(const std::shared_ptr<State>& s, const Error& why);
  std::shared_ptr<State> s_;
};

// True when the context is done, or the error is (or wraps) a cancellation or deadline error.
bool isCtxErr(const Error& err, const Context& ctx);

}  // namespace torvak
