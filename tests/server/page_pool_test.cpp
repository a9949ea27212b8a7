// Pages are made on the page pool: a full pool refuses at once, and the speed test never goes there.
#include "page_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "endpoints.h"

namespace torvak::server {
namespace {

Request get(const std::string& target) {
  Request request;
  request.method = "GET";
  request.target = target;
  return request;
}

// The answer as the transport would take it, deferred or not.
std::future<Reply> answerOf(const Request& request, ServerState& state) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Reply reply = handleRequest(request, state);
  if (reply.deferred) {
    reply.deferred([promise](Reply late) { promise->set_value(std::move(late)); });
  } else {
    promise->set_value(std::move(reply));
  }
  return future;
}

TEST(ServerPagePool, PagesQueueBoundedAndTheSpeedTestNeverWaits) {
  ServerState state(StoreSettings{}, false);
  state.pages.start(1, 1);
  std::promise<void> running, release, filled;
  ASSERT_TRUE(state.pages.post([&] {
    running.set_value();
    release.get_future().wait();
  }));
  running.get_future().wait();
  ASSERT_TRUE(state.pages.post([&] { filled.set_value(); }));  // fills the queue behind the held worker

  // Not deferred: answered on the caller's thread while the pool is held.
  EXPECT_FALSE(handleRequest(get("/backend/empty.php"), state).deferred);
  EXPECT_FALSE(handleRequest(get("/backend/garbage.php"), state).deferred);
  for (const char* target : {"/stats", "/results/?id=abcdefghijkl", "/no-such-page"}) {
    auto refused = answerOf(get(target), state);
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready) << target;
    const Reply reply = refused.get();
    EXPECT_EQ(reply.status, 503) << target;
    bool retry = false;
    for (const auto& [name, value] : reply.headers) retry = retry || name == "Retry-After";
    EXPECT_TRUE(retry) << target;
  }

  release.set_value();
  filled.get_future().wait();
  EXPECT_EQ(answerOf(get("/stats"), state).get().status, 200);
  EXPECT_EQ(answerOf(get("/no-such-page"), state).get().status, 404);
  state.pages.stop();
  EXPECT_FALSE(state.pages.post([] {}));
}

}  // namespace
}  // namespace torvak::server
