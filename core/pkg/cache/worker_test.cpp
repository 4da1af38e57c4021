/*
 * Checks the queue alone first, then a worker over a real cache in a temporary folder. Supply
 * stands in for the fetching side: it can hold calls, fail them and report their order, which lets
 * a test fix what is queued while a thread is busy. RecordingObserver collects the reported paths.
 * Tests call WaitForCompletion before they look at results, since the work happens on fetcher
 * threads.
 */
#include "core/pkg/cache/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pkg/cache/cache_test_util_test.h"
#include "core/pkg/utils/capture_log_for_test.h"

namespace vantorelm::cache {
namespace {

using ::testing::ElementsAre;

TEST(LIFOQueueTest, KeepsTheNewestAndDropsTheOldest) {
  LIFOQueue<int> q(300);
  std::vector<int> dropped;
  for (int i = 1; i <= 301; ++i) {
    // Only the push of 301 finds 300 elements waiting, so 1 is the single drop.
    if (auto d = q.Push(i)) dropped.push_back(*d);
  }
  EXPECT_THAT(dropped, ElementsAre(1));
  EXPECT_EQ(q.Len(), 300u);
  EXPECT_EQ(q.Pop(), 301);
  EXPECT_EQ(q.Pop(), 300);
}

TEST(LIFOQueueTest, ClosedQueueDrainsNewestFirstThenReturnsNone) {
  LIFOQueue<int> q(10);
  q.Push(1);
  q.Push(2);
  q.Push(3);
  q.Close();
  EXPECT_EQ(q.Push(4), 4) << "a push after Close is dropped";
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), std::nullopt);
  q.WaitForEmpty();  // closed: returns at once
}

TEST(LIFOQueueTest, WaitersWakeOnPushAndOnEmpty) {
  LIFOQueue<int> q(10);
  q.WaitForEmpty();  // empty: returns at once
  std::optional<int> got;
  // The taker may reach Pop before or after the push; it gets 7 either way.
  std::thread taker([&] { got = q.Pop(); });
  q.Push(7);
  taker.join();
  EXPECT_EQ(got, 7);

  // A taker that comes back to an empty queue wakes WaitForEmpty.
  q.Push(8);
  // Starts as 0, so that the empty result at the end proves the second Pop returned.
  std::optional<int> last = 0;
  std::thread drainer([&] {
    (void)q.Pop();
    last = q.Pop();  // waits until Close
  });
  // Taking 8 doesn't notify by itself; the drainer's second Pop does when it finds the queue
  // empty.
  q.WaitForEmpty();
  q.Close();
  drainer.join();
  EXPECT_EQ(last, std::nullopt);
  EXPECT_EQ(q.Len(), 0u);
}

// ItemCached runs on fetcher threads while the test thread reads, so the list is locked and Items
// returns a copy.
class RecordingObserver : public Observer {
 public:
  void ItemCached(int64_t id, const std::string& path) override {
    std::lock_guard l(mu);
    items.emplace_back(id, path);
  }
  std::vector<std::pair<int64_t, std::string>> Items() {
    std::lock_guard l(mu);
    return items;
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> items;
};

// A supplier that records the ids it was asked for; each call can be held
// until the test lets it go.
class Supply {
 public:
  // The function keeps a pointer to this Supply, which must therefore outlive the worker using it.
  Supplier Fn() {
    return [this](const utils::ContextPtr& ctx, const Request& r) -> utils::Result<std::string> {
      // Cancelling the context doesn't touch cv_, so a held call needs this callback to wake. It
      // takes mu_ so that the notify can't fall between the check of Done and the start of the
      // wait.
      uint64_t wake = ctx->OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      // Removes the callback on every way out. Being declared before the lock, it is destroyed
      // after it, so RemoveOnCancel runs without mu_, which the callback needs.
      struct Unregister {
        const utils::ContextPtr& ctx;
        uint64_t id;
        ~Unregister() { ctx->RemoveOnCancel(id); }
      } unregister{ctx, wake};
      std::unique_lock l(mu_);
      // Recorded before the hold, so WaitForCalls can return while the call is still held.
      calls_.push_back(r.Id);
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_ || ctx->Done(); });
      // Cancellation wins over a failure set by the test.
      if (ctx->Done()) return utils::Unexpected(ctx->Err());
      if (fail_) return utils::Unexpected(utils::NewError("service down"));
      return "bytes of " + std::to_string(r.Id);
    };
  }
  void Hold(bool hold) {
    std::lock_guard l(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void Fail(bool fail) {
    std::lock_guard l(mu_);
    fail_ = fail;
  }
  void WaitForCalls(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return calls_.size() >= n; });
  }
  std::vector<int64_t> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> calls_;
  bool hold_ = false;
  bool fail_ = false;
};

// The members outlive each test's local worker, which keeps references to the cache, the supply
// and the observer.
class WorkerTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    auto fs = NewFileSystemCache(cache_dir_);
    ASSERT_TRUE(fs);
    fs_ = std::move(*fs);
  }
  std::unique_ptr<FileSystemCache> fs_;
  Supply supply_;
  RecordingObserver observer_;
};

TEST_F(WorkerTest, ServesTheNewestRequestFirst) {
  Worker w(1, supply_.Fn(), *fs_, &observer_);
  supply_.Hold(true);
  w.Start();
  w.Request(1, "250h");
  supply_.WaitForCalls(1);  // the thread is busy with 1
  // These four pile up behind the held request 1, so after the release they come out as 5, 4, 3,
  // 2.
  for (int64_t id = 2; id <= 5; ++id) w.Request(id, "250h");
  supply_.Hold(false);
  w.WaitForCompletion();
  EXPECT_THAT(supply_.Calls(), ElementsAre(1, 5, 4, 3, 2));
  auto items = observer_.Items();
  ASSERT_EQ(items.size(), 5u);
  // The second report is for 5; its number is padded to six digits in the file name.
  EXPECT_EQ(items[1], (std::pair<int64_t, std::string>{5, cache_dir_ + "/250h/000005.webp"}));
  EXPECT_EQ(testing::ReadFile(cache_dir_ + "/250h/000005.webp"), "bytes of 5");
  w.Stop();
}

TEST_F(WorkerTest, DropsTheOldestBeyondTheQueueLimit) {
  Worker w(1, supply_.Fn(), *fs_, &observer_, 300,
           utils::Logger(std::make_shared<utils::testing::CaptureHandler>()));
  supply_.Fail(true);  // nothing to store: only the order of the calls matters
  // The 301st push drops request 1 and takes it off the pending count, which leaves 300 to
  // process, from 301 down to 2.
  for (int64_t id = 1; id <= 301; ++id) w.Request(id, "150sq");  // not started: all wait
  w.Start();
  w.WaitForCompletion();  // returns although request 1 was never processed
  auto calls = supply_.Calls();
  ASSERT_EQ(calls.size(), 300u);
  EXPECT_EQ(calls.front(), 301);
  EXPECT_EQ(calls.back(), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 0);
  w.Stop();
}

TEST_F(WorkerTest, HitIsReportedWithoutCallingTheSupplier) {
  Worker w(1, supply_.Fn(), *fs_, &observer_);
  w.Start();
  w.Request(3, "1920le");
  w.WaitForCompletion();
  w.Request(3, "1920le");
  w.WaitForCompletion();
  EXPECT_THAT(supply_.Calls(), ElementsAre(3));
  // The miss and the hit each report once, though the supplier ran only for the first.
  EXPECT_EQ(observer_.Items().size(), 2u);
  w.Stop();
}

TEST_F(WorkerTest, FailuresNotifyNothing) {
  auto handler = std::make_shared<utils::testing::CaptureHandler>();
  Worker w(1, supply_.Fn(), *fs_, &observer_, kDefaultQueueSize, utils::Logger(handler));
  w.Start();
  supply_.Fail(true);
  w.Request(4, "250h");
  // No key can be made from this name, so neither the cache nor the supplier is asked.
  w.Request(4, "thumb");  // unknown name
  w.WaitForCompletion();
  EXPECT_TRUE(observer_.Items().empty());

  // A store that fails: the type folder can't be made.
  supply_.Fail(false);
  std::filesystem::remove_all(cache_dir_ + "/1920le");
  // A plain file under the folder's name keeps the directory from being made, so the bytes arrive
  // but can't be stored.
  std::ofstream(cache_dir_ + "/1920le") << "in the way";
  w.Request(4, "1920le");
  w.WaitForCompletion();
  EXPECT_TRUE(observer_.Items().empty());

  // A later request of the failed item asks the supplier again.
  w.Request(4, "250h");
  w.WaitForCompletion();
  // One call each for the failed fetch, the failed store and the retry; the unknown name adds
  // none.
  EXPECT_THAT(supply_.Calls(), ElementsAre(4, 4, 4));
  EXPECT_EQ(observer_.Items().size(), 1u);
  w.Stop();

  // Read after Stop has joined the thread, so no more records can arrive from it.
  std::vector<std::string> lines;
  for (const auto& r : handler->Records()) {
    if (r.level >= utils::kLevelWarn) lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 3u);
  // The first two were queued together: either may go first.
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              ::testing::UnorderedElementsAre("failed to fetch cache item", "unknown rep: thumb"));
  // The key text is type 30 for "1920le", reference 4 and -1 for no part.
  EXPECT_THAT(lines[2], ::testing::HasSubstr("failed to create cache directory for key 30:4 (-1)"));
  int successes = 0;
  for (const auto& r : handler->Records()) successes += r.message == "💾 successfully cached";
  EXPECT_EQ(successes, 1);
}

TEST_F(WorkerTest, StopCancelsTheSupplierAndJoins) {
  auto w = std::make_unique<Worker>(2, supply_.Fn(), *fs_, &observer_);
  supply_.Hold(true);
  w->Start();
  w->Request(1, "250h");
  w->Request(2, "250h");
  // Both threads must be inside the supplier before Stop, or a request could still be waiting in
  // the queue.
  supply_.WaitForCalls(2);
  w->Stop();  // both suppliers are held: only the cancellation frees them
  EXPECT_TRUE(observer_.Items().empty());

  w->Request(9, "250h");  // dropped at once
  // Returns because the push into the closed queue gave the request back and its count was undone.
  w->WaitForCompletion();
  EXPECT_EQ(supply_.Calls().size(), 2u);
  w->Stop();  // already stopped: nothing
  w.reset();
}

TEST_F(WorkerTest, StopOfAWorkerNeverStartedLogsNothing) {
  auto handler = std::make_shared<utils::testing::CaptureHandler>();
  Worker w(1, supply_.Fn(), *fs_, &observer_, kDefaultQueueSize, utils::Logger(handler));
  // No cancel function is set, so Stop returns before its log line.
  w.Stop();
  EXPECT_TRUE(handler->Records().empty());
}

}  // namespace
}  // namespace vantorelm::cache
