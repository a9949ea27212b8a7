/*
 * Checks that cancellation and deadlines travel from a parent context to its children, that
 * callbacks run when they should, and that wrapped errors keep their kind. The 1h timeouts are
 * only ceilings: a cancel or the 30ms deadline is expected to end each wait long before.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvak {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  std::atomic<int> called{0};
  auto reg = child.onCancel([&] { ++called; });
  EXPECT_FALSE(child.done());
  std::thread t([&, c = child] { EXPECT_TRUE(c.waitFor(1h)); });
  cancelParent();
  t.join();
  EXPECT_TRUE(child.err().is(ErrorKind::Canceled));
  EXPECT_EQ(called, 1);
  cancelChild();  // harmless twice
  EXPECT_EQ(called, 1);

  // A child of a cancelled context starts cancelled, and a late registration runs at once.
  auto [late, _] = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
  auto reg2 = late.onCancel([&] { ++called; });
  EXPECT_EQ(called, 2);
}

TEST(Context, DeadlineIsInheritedAndReported) {
  auto [outer, c1] = Context::withTimeout(Context::background(), 30ms);
  auto [inner, c2] = Context::withTimeout(outer, 1h);
  // The inner context asks for 1h but is capped by its parent, so its deadline may be no later
  // than the outer 30ms one.
  EXPECT_TRUE(inner.deadline() && *inner.deadline() <= *outer.deadline());
  EXPECT_TRUE(inner.waitFor(1h));
  EXPECT_TRUE(inner.err().is(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(isCtxErr(Error::wrap("GET x", Error::deadlineExceeded()), Context::background()));
  EXPECT_FALSE(isCtxErr(Error::make("refused"), Context::background()));
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  bool called = false;
  {
    // The registration lives only as long as reg, so leaving this block withdraws the callback
    // before cancel runs.
    auto reg = ctx.onCancel([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(Error, WrapKeepsCause) {
  Error inner = Error::canceled();
  Error outer = Error::wrap("Ping", Error::wrap("GET \"u\"", inner));
  EXPECT_EQ(outer.text(), "Ping: GET \"u\": context canceled");
  EXPECT_TRUE(outer.is(ErrorKind::Canceled));
  EXPECT_FALSE(Error());
}

}  // namespace
}  // namespace torvak
