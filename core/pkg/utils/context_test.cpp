/*
 * Exercises the ways a context can end: by its cancel function, by its deadline, or through a
 * parent. Each test builds its own contexts under the `Background` root, so ending them leaves
 * that root alive for the next test. The timed cases use real clocks, with a short delay for the
 * event and a far longer bound on the wait.
 */
#include "core/pkg/utils/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantorelm::utils {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle of the chain shows both directions at once: the end travels down to the
  // grandchild but not up to the parent.
  cancel_child();
  EXPECT_TRUE(Is(child->Err(), kErrCanceled));
  EXPECT_TRUE(Is(grandchild->Err(), kErrCanceled));
  EXPECT_FALSE(parent->Done());
  cancel_parent();
  EXPECT_TRUE(parent->Done());
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, DeadlineEndsWithItsOwnReason) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), kErrDeadlineExceeded));
  cancel();  // after the end: keeps the first reason
  EXPECT_TRUE(Is(ctx->Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Is(child->Err(), kErrCanceled));
  // A deadline already one second past must end the context during creation, because the next line
  // checks it without waiting.
  auto [late, cancel_late] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(Is(late->Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0}, removed{0};
  ctx->OnCancel([&] { ++runs; });
  uint64_t id = ctx->OnCancel([&] { ++removed; });
  ctx->RemoveOnCancel(id);
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // The callback has to run before `OnCancel` returns, as the count is read straight afterwards.
  ctx->OnCancel([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Error err = SleepContext(ctx, 10s);
  // Joining comes before the checks because destroying a joinable thread would terminate the
  // program.
  t.join();
  EXPECT_TRUE(Is(err, kErrCanceled));
  EXPECT_TRUE(SleepContext(Context::Background(), 1ms).ok());
}

TEST(ContextTest, AbandonedChildDoesNotLeakIntoParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, c] = WithCancel(parent);
  }
  // Every child unregistered itself; cancelling the parent runs no stale callback.
  cancel();
  EXPECT_TRUE(parent->Done());
}

}  // namespace
}  // namespace vantorelm::utils
