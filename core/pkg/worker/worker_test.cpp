#include "core/pkg/worker/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "core/pkg/utils/slog.h"

namespace vantorelm::worker {
namespace {

using namespace std::chrono_literals;

// Blocks tasks until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until `pred` holds, at most a few seconds (a safety net, not a timing
// assumption: correct code makes the predicate true).
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkerPoolTest, RunsEveryTaskBeforeWaitReturns) {
  auto pool = NewWorkerPool(utils::Context::Background(), 2);
  pool->Start();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    pool->Submit([&](const utils::ContextPtr&) {
      std::this_thread::sleep_for(1ms);
      ran.fetch_add(1);
    });
  }
  pool->Wait();
  EXPECT_EQ(ran.load(), 10);
}

TEST(WorkerPoolTest, MoreTasksThanTheQueueHoldsAllRun) {
  auto pool = NewWorkerPool(utils::Context::Background(), 3);
  pool->Start();
  std::atomic<int> ran{0};
  const int n = static_cast<int>(kTaskQueueSize) * 3;
  for (int i = 0; i < n; ++i) pool->Submit([&](const utils::ContextPtr&) { ran.fetch_add(1); });
  pool->Wait();
  EXPECT_EQ(ran.load(), n);
}

TEST(WorkerPoolTest, CancelLetsRunningTasksFinishAndStartsNoOther) {
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  auto pool = NewWorkerPool(ctx, 2);
  pool->Start();
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  auto task = [&](const utils::ContextPtr&) {
    started.fetch_add(1);
    gate.Pass();
    finished.fetch_add(1);
  };
  for (int i = 0; i < 12; ++i) pool->Submit(task);
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));

  cancel();
  gate.Open();
  pool->Wait();
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(finished.load(), 2);

  // Nothing is accepted once the run has ended.
  pool->Submit(task);
  EXPECT_EQ(started.load(), 2);
}

TEST(WorkerPoolTest, TaskWaitingForASlotIsDroppedWhenContextEnds) {
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  // Two workers, one global slot: the second photo waits inside its wrapper.
  auto pool = NewWorkerPoolWithLimits(ctx, 2, 1, 1);
  pool->Start();
  Gate gate;
  std::atomic<bool> first_running{false};
  std::atomic<int> ran{0};
  pool->SubmitPhoto([&](const utils::ContextPtr&) {
    first_running = true;
    gate.Pass();
    ran.fetch_add(1);
  });
  ASSERT_TRUE(Eventually([&] { return first_running.load(); }));
  pool->SubmitVideo([&](const utils::ContextPtr&) { ran.fetch_add(10); });
  pool->SubmitPhoto([&](const utils::ContextPtr&) { ran.fetch_add(100); });
  cancel();
  gate.Open();
  pool->Wait();
  EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPoolTest, TasksSeeThePoolsContextEnd) {
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  auto pool = NewWorkerPool(ctx, 1);
  pool->Start();
  std::promise<utils::Error> seen;
  std::atomic<bool> running{false};
  pool->Submit([&](const utils::ContextPtr& task_ctx) {
    running = true;
    task_ctx->Wait();
    seen.set_value(task_ctx->Err());
  });
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  cancel();
  pool->Wait();
  EXPECT_TRUE(utils::Is(seen.get_future().get(), utils::kErrCanceled));
}

TEST(WorkerPoolTest, SubmitOnFullQueueReturnsWhenContextEnds) {
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  auto pool = NewWorkerPool(ctx, 1);
  pool->Start();
  Gate gate;
  std::atomic<bool> blocker_running{false};
  pool->Submit([&](const utils::ContextPtr&) {
    blocker_running = true;
    gate.Pass();
  });
  ASSERT_TRUE(Eventually([&] { return blocker_running.load(); }));
  std::atomic<int> ran{0};
  for (size_t i = 0; i < kTaskQueueSize; ++i) pool->Submit([&](const utils::ContextPtr&) { ran.fetch_add(1); });

  // The queue is full and its only worker is busy: this producer blocks.
  auto producer = std::async(std::launch::async, [&] {
    pool->Submit([&](const utils::ContextPtr&) { ran.fetch_add(1); });
  });
  EXPECT_EQ(producer.wait_for(20ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(producer.wait_for(5s), std::future_status::ready);
  gate.Open();
  pool->Wait();
  EXPECT_EQ(ran.load(), 0);
}

TEST(WorkerPoolTest, DestroyingAnUnwaitedPoolStopsItsTasksButNotTheCallersContext) {
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  std::atomic<int> started{0}, ended{0};
  {
    auto pool = NewWorkerPool(ctx, 3);
    pool->Start();
    for (int i = 0; i < 3; ++i) {
      pool->Submit([&](const utils::ContextPtr& task_ctx) {
        started.fetch_add(1);
        task_ctx->Wait();
        ended.fetch_add(1);
      });
    }
    for (int i = 0; i < 100; ++i) pool->Submit([&](const utils::ContextPtr&) { ended.fetch_add(100); });
    ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  }
  // The three waiting tasks were woken by the pool's end; the queued ones never ran.
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(ctx->Done());
  cancel();
}

TEST(WorkerPoolTest, WaitWithoutStartReturns) {
  auto pool = NewWorkerPool(utils::Context::Background(), 2);
  std::atomic<int> ran{0};
  pool->Submit([&](const utils::ContextPtr&) { ran.fetch_add(1); });
  pool->Wait();
  EXPECT_EQ(ran.load(), 0);
}

// Collects log records.
class CaptureHandler : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return true; }
  void Handle(const utils::LogRecord& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::mutex mu;
  std::vector<utils::LogRecord> records;
};

TEST(WorkerPoolTest, ThrowingTaskIsLoggedAndGivesItsSlotBack) {
  auto old = utils::DefaultLogger().handler();
  auto capture = std::make_shared<CaptureHandler>();
  utils::SetDefaultLogger(capture);

  // One worker and one global slot: the later tasks run only if the worker
  // survived and the slots were given back.
  auto pool = NewWorkerPoolWithLimits(utils::Context::Background(), 1, 1, 1);
  pool->Start();
  std::atomic<int> ran{0};
  pool->SubmitPhoto([](const utils::ContextPtr&) { throw std::runtime_error("photo broke"); });
  pool->SubmitVideo([](const utils::ContextPtr&) { throw 42; });
  pool->SubmitVideo([&](const utils::ContextPtr&) { ran.fetch_add(1); });
  pool->SubmitPhoto([&](const utils::ContextPtr&) { ran.fetch_add(1); });
  pool->Wait();
  utils::SetDefaultLogger(old);

  EXPECT_EQ(ran.load(), 2);
  std::vector<std::string> errs;
  for (const auto& r : capture->records) {
    EXPECT_EQ(r.message, "💥💥💥 recovering from panic");
    EXPECT_EQ(r.level, utils::kLevelError);
    ASSERT_EQ(r.attrs.size(), 1u);
    EXPECT_EQ(r.attrs[0].key, "err");
    errs.push_back(r.attrs[0].value.String());
  }
  EXPECT_THAT(errs, testing::ElementsAre("photo broke", testing::_));
}

// Counts how many tasks run side by side. Each task holds its place until
// `hold_until` tasks run together (or no more can come), then a little longer
// unless more than `limit` run, so that a task beyond the limit would show up
// in the maximum. Correct code
// passes whatever the timing; the short holds only give a broken limit the
// chance to be seen.
class ConcurrencyProbe {
 public:
  ConcurrencyProbe(int total, int hold_until, int limit) : total_(total), hold_until_(hold_until), limit_(limit) {}

  void Run(bool video) {
    std::unique_lock lock(mu_);
    ++running_;
    ++started_;
    if (video) ++videos_;
    max_running_ = std::max(max_running_, running_);
    max_videos_ = std::max(max_videos_, videos_);
    cv_.notify_all();
    cv_.wait_for(lock, 3s, [&] { return running_ >= hold_until_ || started_ == total_; });
    cv_.wait_for(lock, 3ms, [&] { return running_ > limit_; });
    --running_;
    if (video) --videos_;
    cv_.notify_all();
  }
  int max_running() const { return max_running_; }
  int max_videos() const { return max_videos_; }
  int started() const { return started_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int total_;
  const int hold_until_;
  const int limit_;
  int running_ = 0, started_ = 0, videos_ = 0, max_running_ = 0, max_videos_ = 0;
};

struct LimitCase {
  std::string name;
  int workers, video_limit, global_limit;
  int photos, videos;
  int hold_until;
  int max_running;  // never exceeded
  int max_videos;   // never exceeded
  bool reached;     // the maxima are also reached
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WorkerPoolLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(WorkerPoolLimitTest, NeverRunsMoreThanTheLimits) {
  const LimitCase& c = GetParam();
  auto pool = NewWorkerPoolWithLimits(utils::Context::Background(), c.workers, c.video_limit, c.global_limit);
  pool->Start();
  ConcurrencyProbe probe(c.photos + c.videos, c.hold_until, c.max_running);
  // Interleaved, as the upload task feeds photos and videos.
  for (int i = 0; i < std::max(c.photos, c.videos); ++i) {
    if (i < c.videos) pool->SubmitVideo([&](const utils::ContextPtr&) { probe.Run(true); });
    if (i < c.photos) pool->SubmitPhoto([&](const utils::ContextPtr&) { probe.Run(false); });
  }
  pool->Wait();
  EXPECT_EQ(probe.started(), c.photos + c.videos);
  EXPECT_LE(probe.max_running(), c.max_running);
  EXPECT_LE(probe.max_videos(), c.max_videos);
  if (c.reached) {
    EXPECT_EQ(probe.max_running(), c.max_running);
    EXPECT_EQ(probe.max_videos(), c.max_videos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, WorkerPoolLimitTest,
    testing::Values(
        // The upload pool's shapes: global 5, video 1 below 5 workers, else 2.
        LimitCase{"FourWorkersFourVideos", 4, 1, 5, 0, 4, 1, 1, 1, true},
        LimitCase{"SixWorkersEightVideos", 6, 2, 5, 0, 8, 2, 2, 2, true},
        LimitCase{"SixWorkersPhotos", 6, 2, 5, 20, 0, 5, 5, 0, true},
        // Videos waiting for a video slot hold a global slot without running,
        // so only 2 side by side are certain here.
        LimitCase{"SixWorkersEightItems", 6, 2, 5, 4, 4, 2, 5, 2, false},
        LimitCase{"TwelveWorkersMixed", 12, 2, 5, 30, 30, 2, 5, 2, false},
        LimitCase{"FewerWorkersThanSlots", 3, 2, 5, 9, 0, 3, 3, 0, true},
        // No limits: the worker count is the only bound.
        LimitCase{"NoLimits", 4, 0, 0, 0, 8, 4, 4, 4, true}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantorelm::worker
