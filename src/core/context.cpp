/*
 * Holds the cancellation tree as shared State nodes: a child owns its parent, while the parent
 * lists its children weakly, so dropped contexts can be freed. Cancellation is pushed down the
 * tree by cancel(), which marks each node, runs its callbacks and wakes its waiters. Deadlines are
 * not pushed: makeChild copies the nearest one into the child, and err() and waitUntil() compare
 * it with the clock when asked. Each node has its own mutex, and no step holds two of them.
 */
#include "core/context.h"

#include <algorithm>

namespace torvak {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Error cancelErr;
  std::optional<MonoClock::time_point> deadline;  // nearest on the path to the root
  std::vector<std::weak_ptr<State>> children;
  std::list<std::function<void()>> callbacks;
  std::shared_ptr<State> parent;  // keeps the chain alive
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::list<std::function<void()>>::iterator it;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The old registration moves into a local, whose destructor unregisters its callback at the
    // end of this block.
    Registration dropped(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lk(s->mu);
    // After a cancel the list has been cleared and the iterator is dead, so the flag must be
    // checked first. Taking the lock also means that a callback running in cancel() has finished
    // before this destructor returns.
    if (!s->cancelled) s->callbacks.erase(impl_->it);
  }
}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::shared_ptr<Context::State> Context::makeChild(const Context& parent,
                                                   std::optional<MonoClock::time_point> dl) {
  auto child = std::make_shared<State>();
  child->parent = parent.s_;
  auto& p = *parent.s_;
  bool parentCancelled = false;
  Error why;
  {
    std::lock_guard lk(p.mu);
    child->deadline = p.deadline;
    // A child can only shorten the time: with 5 s left on the parent, a 10 s timeout still ends
    // after 5 s.
    if (dl && (!child->deadline || *dl < *child->deadline)) child->deadline = dl;
    if (p.cancelled) {
      parentCancelled = true;
      why = p.cancelErr;
    } else {
      // Without this pruning, a long-lived parent such as the root would gather a dead entry for
      // every child it ever had.
      std::erase_if(p.children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      p.children.push_back(child);
    }
  }
  // This child was not listed with its parent, so no later cancel would reach it; it takes over
  // the parent's error here.
  if (parentCancelled) cancel(child, why);
  return child;
}

void Context::cancel(const std::shared_ptr<State>& s, const Error& why) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lk(s->mu);
    // The first cancellation wins; a later one changes neither the error nor runs callbacks again.
    if (s->cancelled) return;
    s->cancelled = true;
    s->cancelErr = why;
    // The children are taken out under the lock but cancelled after it is released. A child made
    // meanwhile either got into this list or sees the cancelled flag.
    children.swap(s->children);
    for (auto& fn : s->callbacks) fn();
    s->callbacks.clear();
  }
  s->cv.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) cancel(c, why);
}

std::pair<Context, CancelFn> Context::withCancel(const Context& parent) {
  auto s = makeChild(parent, std::nullopt);
  // The returned function holds the state weakly: it keeps no context alive and does nothing once
  // the state is gone.
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) cancel(st, Error::canceled());
          }};
}

std::pair<Context, CancelFn> Context::withTimeout(const Context& parent, Duration timeout) {
  auto s = makeChild(parent, monoNow() + timeout);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) cancel(st, Error::canceled());
          }};
}

bool Context::done() const {
  return static_cast<bool>(err());
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) return s_->cancelErr;
  if (s_->deadline && monoNow() >= *s_->deadline) return Error::deadlineExceeded();
  return {};
}

std::optional<MonoClock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::waitFor(Duration d) const {
  return waitUntil(monoNow() + d);
}

bool Context::waitUntil(MonoClock::time_point t) const {
  std::unique_lock lk(s_->mu);
  auto until = t;
  // A passing deadline notifies nobody, so the wait itself must stop there. With t in 5 s and the
  // deadline in 2 s it waits 2 s and returns true; with the deadline in 10 s it waits 5 s and
  // returns false.
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
  if (s_->cancelled) return true;
  return s_->deadline && monoNow() >= *s_->deadline;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      s_->callbacks.push_back(std::move(fn));
      r.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{s_, std::prev(s_->callbacks.end())});
      return r;
    }
  }
  // Already cancelled: fn runs on the caller's thread, outside the lock, and the registration
  // stays empty.
  fn();
  return r;
}

bool isCtxErr(const Error& err, const Context& ctx) {
  return ctx.done() || err.is(ErrorKind::Canceled) || err.is(ErrorKind::DeadlineExceeded);
}

}  // namespace torvak
