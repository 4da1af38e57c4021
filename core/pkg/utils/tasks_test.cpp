/*
 * Tests the concurrency helpers: cancellable tasks, the one-job guard, the debouncer and the
 * locked value holders. Latches fix the order of events between threads wherever possible; short
 * sleeps and bounded polling cover what can't be signalled. The tests that use the fixture send
 * the default logger into a capture, so a fault thrown inside a background job can be checked by
 * counting its log record. Several jobs capture locals by reference, so each such test must see
 * its job finish before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include "core/pkg/utils/async_wrapper.h"
#include "core/pkg/utils/capture_log_for_test.h"
#include "core/pkg/utils/debounce.h"
#include "core/pkg/utils/reentrant.h"
#include "core/pkg/utils/sync_value.h"

namespace vantorelm::utils {
namespace {

using namespace std::chrono_literals;

// Routes the process-wide logger into a capture for one test.
class WithCapturedLog : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultLogger(log_); }
  // The default logger is process-wide, so it is put back to text on stderr at info level;
  // otherwise later tests would go on logging into this test's capture.
  void TearDown() override {
    SetDefaultLogger(std::make_shared<TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(kLevelInfo)));
  }
  int Panics() const {
    int n = 0;
    // Compares the whole message, so this text must stay equal to the one logged when a job's
    // exception is caught.
    for (const auto& r : log_->Records()) n += r.message == "💥💥💥 recovering from panic";
    return n;
  }
  std::shared_ptr<testing::CaptureHandler> log_ = std::make_shared<testing::CaptureHandler>();
};

// A task that blocks until released or cancelled, counting cancels.
class BlockingTask : public AsyncTask {
 public:
  // Counts first and releases second, so by the time StartTask can return because of a cancel, the
  // count already includes it.
  void CancelTask() override {
    cancels++;
    Release();
  }
  Error StartTask() override {
    // The latch starts at 1 and can't be counted below zero, so one instance may be started once.
    started.count_down();
    std::unique_lock lock(mu_);
    // The predicate makes a release that came before the wait count as well: released_ is already
    // true and the task doesn't block.
    cv_.wait(lock, [&] { return released_; });
    return NewError("stopped");
  }
  std::string Result() override { return ""; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> cancels{0};
  std::latch started{1};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

using AsyncTaskTest = WithCapturedLog;

// The result must be available even though the task failed: it is empty before the run and holds
// the partial output afterwards. SameAs checks that the very error the function returned comes
// back.
TEST_F(AsyncTaskTest, DefaultTaskKeepsResultWhateverTheOutcome) {
  Error fail = NewError("ffmpeg-error");
  auto task = NewDefaultAsyncTask([&](const ContextPtr& ctx) {
    EXPECT_FALSE(ctx->Done());
    return std::pair<std::string, Error>("partial output", fail);
  });
  EXPECT_EQ(task->Result(), "");
  EXPECT_TRUE(task->StartTask().SameAs(fail));
  EXPECT_EQ(task->Result(), "partial output");

  auto data = NewDefaultAsyncDataTask([](const ContextPtr& ctx) {
    // Returns the context's own error, so the expectation on StartTask shows that a cancel made
    // before the start reached the function.
    return std::pair<std::vector<uint8_t>, Error>({1, 2, 3}, ctx->Err());
  });
  data->CancelTask();  // cancelled for good: the run sees an ended context
  EXPECT_TRUE(Is(data->StartTask(), kErrCanceled));
  EXPECT_EQ(data->Result(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(AsyncTaskTest, RunReturnsTheTasksFailure) {
  Error fail = NewError("exit status 1");
  auto task = NewDefaultAsyncTask([&](const ContextPtr&) { return std::pair<std::string, Error>("out", fail); });
  EXPECT_TRUE(NewAsyncTaskWrapper(Context::Background(), task).Run().SameAs(fail));
  EXPECT_EQ(task->Result(), "out");
  auto ok = NewDefaultAsyncTask([](const ContextPtr&) { return std::pair<std::string, Error>("fine", {}); });
  EXPECT_FALSE(NewAsyncTaskWrapper(Context::Background(), ok).Run());
}

// Runs the same blocking task twice, ended once by an explicit cancel and once by a 30 ms
// deadline. The task would block for ever by itself, so Run can return only if the context's end
// is noticed.
TEST_F(AsyncTaskTest, ContextEndReturnsAtOnceAndCancelsOnce) {
  for (bool deadline : {false, true}) {
    auto task = std::make_shared<BlockingTask>();
    ContextPtr ctx;
    CancelFunc cancel;
    if (deadline) {
      std::tie(ctx, cancel) = WithTimeout(Context::Background(), 30ms);
    } else {
      std::tie(ctx, cancel) = WithCancel(Context::Background());
      // Waits for the task's start so that the cancel hits a running task. The thread is detached
      // and may outlast this iteration, which is why it captures the task and the cancel function
      // by copy.
      std::thread([task, cancel] {
        task->started.wait();
        cancel();
      }).detach();
    }
    Error err = NewAsyncTaskWrapper(ctx, task).Run();
    EXPECT_TRUE(Is(err, deadline ? kErrDeadlineExceeded : kErrCanceled)) << err.message();
    // One context end must lead to exactly one CancelTask call, whichever way the context ended.
    EXPECT_EQ(task->cancels.load(), 1);
    cancel();
  }
}

TEST_F(AsyncTaskTest, AbandonedTaskOutlivesTheCallerSafely) {
  // The wrapper and the caller's references are gone while the task still runs;
  // the task's thread keeps it alive until it ends.
  std::weak_ptr<BlockingTask> weak;
  {
    auto task = std::make_shared<BlockingTask>();
    // A weak pointer observes the task's lifetime without extending it.
    weak = task;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before Run, so the wrapper meets a context that has already ended.
    cancel();
    // CancelTask releases this task; a task that ignored it would keep running.
    Error err = NewAsyncTaskWrapper(ctx, task).Run();
    EXPECT_TRUE(Is(err, kErrCanceled));
  }
  // The last reference may be dropped on another thread, so this polls for up to 200 × 5 ms, about
  // one second, and stops as soon as the task is gone.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

// An exception thrown by the task must come back from Run as an ordinary error carrying the
// exception's text, and be logged once.
TEST_F(AsyncTaskTest, FaultInTaskIsLoggedAndRunReturns) {
  auto task = NewDefaultAsyncTask([](const ContextPtr&) -> std::pair<std::string, Error> {
    throw std::out_of_range("vector::at");
  });
  Error err = NewAsyncTaskWrapper(Context::Background(), task).Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "async task failed abnormally: vector::at");
  EXPECT_EQ(Panics(), 1);
}

using ReentrantGuardTest = WithCapturedLog;

TEST_F(ReentrantGuardTest, OneJobAtATimeWithAFreshContextEachRun) {
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<ContextPtr> contexts;
  std::latch release(1);
  ReentrantGuard guard([&](const ContextPtr& ctx) {
    {
      std::lock_guard lock(mu);
      contexts.push_back(ctx);
    }
    // The first run alone waits for the latch, as runs++ yields 0 just once. That holds the job
    // open while the second Go arrives; the later run passes straight through.
    if (runs++ == 0) release.wait();
  });
  EXPECT_FALSE(guard.IsRunning());
  guard.Wait();    // idle: returns at once
  guard.Cancel();  // idle: nothing
  guard.Go(Context::Background());
  guard.Go(Context::Background());
  EXPECT_TRUE(guard.IsRunning());
  release.count_down();
  guard.Wait();
  EXPECT_FALSE(guard.IsRunning());
  // The second Go came while the first job was held, so it must have been dropped, not queued.
  EXPECT_EQ(runs.load(), 1);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(contexts[0]->Done());  // ended when the job returned

  guard.Go(Context::Background());
  guard.Wait();
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(contexts.size(), 2u);
  // The vector still holds the first context, so its address can't be reused and differing
  // pointers prove a fresh one.
  EXPECT_NE(contexts[0], contexts[1]);
}

TEST_F(ReentrantGuardTest, CancelEndsTheJobsContextOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  // The job does nothing but wait for its context, so each Wait below returns only if the cancel
  // reached the job.
  ReentrantGuard guard([](const ContextPtr& ctx) { ctx->Wait(); });
  guard.Go(parent);
  EXPECT_TRUE(guard.IsRunning());
  guard.Cancel();
  guard.Wait();
  EXPECT_FALSE(guard.IsRunning());
  // Cancelling the guard must not travel up to the caller's context, which is used again for the
  // next run.
  EXPECT_FALSE(parent->Done());
  // The job's context is derived from the caller's.
  guard.Go(parent);
  cancel_parent();
  guard.Wait();
  EXPECT_FALSE(guard.IsRunning());
}

TEST_F(ReentrantGuardTest, DestructorCancelsAndJoins) {
  // The flag is shared by copy, so the job could still write to it if the guard failed to join.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    ReentrantGuard guard([finished](const ContextPtr& ctx) {
      ctx->Wait();
      // Delays the store past the cancel, so a destructor that cancelled without joining would
      // leave the flag false.
      std::this_thread::sleep_for(10ms);
      finished->store(true);
    });
    guard.Go(Context::Background());
  }
  EXPECT_TRUE(finished->load());  // joined, not left running
}

TEST_F(ReentrantGuardTest, FaultEndsTheRunNormally) {
  ReentrantGuard guard([](const ContextPtr&) { throw std::runtime_error("nil map"); });
  guard.Go(Context::Background());
  guard.Wait();
  EXPECT_FALSE(guard.IsRunning());
  EXPECT_EQ(Panics(), 1);
  guard.Go(Context::Background());  // usable again
  guard.Wait();
  EXPECT_EQ(Panics(), 2);
}

TEST_F(ReentrantGuardTest, JobMayDestroyItsOwnGuard) {
  // The owner goes away from inside the job (e.g. the job closes the facade):
  // the thread must not join itself nor touch freed memory afterwards.
  std::atomic<ReentrantGuard*> self{nullptr};
  std::latch done(1);
  auto* guard = new ReentrantGuard([&](const ContextPtr&) {
    delete self.load();
    done.count_down();
  });
  // Stored before Go, because the job reads this pointer to delete the guard it runs in.
  self = guard;
  guard->Go(Context::Background());
  done.wait();
  // The latch opens inside the job; the pause gives its thread time to finish whatever follows, so
  // a late fault can still show up in the log.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Panics(), 0);
}

using DebouncerTest = WithCapturedLog;

TEST_F(DebouncerTest, OnlyTheLastOfABurstRunsOnceAfterTheTimeout) {
  Debouncer d(300ms);
  std::mutex mu;
  std::vector<int> ran;
  std::chrono::steady_clock::time_point ran_at;
  std::latch done(1);
  auto call = [&](int i) {
    // The index is captured by value because the parameter i ends when the factory returns, before
    // the delayed call runs.
    return [&, i](const ContextPtr&) {
      std::lock_guard lock(mu);
      ran.push_back(i);
      ran_at = std::chrono::steady_clock::now();
      done.count_down();
    };
  };
  d.Debounce(call(1));
  std::this_thread::sleep_for(50ms);
  d.Debounce(call(2));
  std::this_thread::sleep_for(50ms);
  // Taken just before the third call, so the measured delay can't come out shorter than the real
  // one. The 50 ms gaps are well inside the 300 ms timeout, so each call replaces the one before.
  auto third = std::chrono::steady_clock::now();
  d.Debounce(call(3));
  done.wait();
  std::this_thread::sleep_for(50ms);  // nothing else arrives
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, std::vector<int>{3});
  EXPECT_GE(ran_at - third, 300ms);
  // The upper bound leaves 300 ms of slack for a slow machine.
  EXPECT_LT(ran_at - third, 600ms);
}

TEST_F(DebouncerTest, NewerCallCancelsTheRunningOne) {
  Debouncer d(10ms);
  std::latch started(1);
  std::atomic<bool> saw_cancel{false};
  std::latch second(1);
  d.Debounce([&](const ContextPtr& ctx) {
    started.count_down();
    // WaitFor's result tells whether the context ended within two seconds, so the flag turns true
    // on a cancel and stays false on a plain timeout.
    saw_cancel = ctx->WaitFor(2s);
  });
  started.wait();
  d.Debounce([&](const ContextPtr&) { second.count_down(); });
  second.wait();
  // The first call was told to stop rather than left to run.
  for (int i = 0; i < 100 && !saw_cancel; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_cancel);
}

TEST_F(DebouncerTest, CancelDropsPendingAndDestructorJoins) {
  std::atomic<int> runs{0};
  {
    Debouncer d(20ms);
    d.Debounce([&](const ContextPtr&) { runs++; });
    d.Cancel();
    // Waits three times the 20 ms delay, long enough for a call that wasn't dropped to have run.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.load(), 0);
    d.Cancel();  // nothing pending: harmless

    // A running call is cancelled and joined by the destructor.
    std::latch started(1);
    d.Debounce([&](const ContextPtr& ctx) {
      started.count_down();
      ctx->Wait();
      std::this_thread::sleep_for(10ms);
      runs++;
    });
    // Makes sure the call is running, not merely pending, when the block ends and the destructor
    // starts.
    started.wait();
  }
  // The increment comes after the wait and the pause, so 1 shows that the destructor both
  // cancelled and joined the call.
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(DebouncerTest, FaultInCallIsLogged) {
  std::latch after(1);
  Debouncer d(1ms);
  d.Debounce([](const ContextPtr&) { throw std::logic_error("bad state"); });
  // Gives the faulty call, due after 1 ms, time to run; a second call made at once would replace
  // it before it threw.
  std::this_thread::sleep_for(30ms);
  d.Debounce([&](const ContextPtr&) { after.count_down(); });
  after.wait();
  EXPECT_EQ(Panics(), 1);
}

// The writer changes text and count together, with lengths cycling from 0 to 49; a reader that saw
// half an update would find them unequal.
TEST(SyncValueTest, ReadersSeeWholeValues) {
  struct State {
    std::string text;  // invariant: pending == text.size()
    int pending = 0;
  };
  SyncValue<State> v(State{});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      State s = v.Value();
      if (s.pending != static_cast<int>(s.text.size())) torn++;
    }
  });
  for (int i = 1; i < 2000; ++i) v.SetValue(State{std::string(static_cast<size_t>(i % 50), 'x'), i % 50});
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(NewSyncValue(5)->Value(), 5);
}

TEST(ValueCacheTest, FillsOnceUntilInvalidated) {
  std::atomic<int> calls{0};
  ValueCache<std::vector<std::string>> cache([&] {
    calls++;
    // Keeps the supplier busy for a while, so the other readers are likely to arrive while the
    // value is still being filled.
    std::this_thread::sleep_for(5ms);
    return std::vector<std::string>{"b" + std::to_string(calls.load())};
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back([&] { EXPECT_EQ(cache.Get().at(0), "b1"); });
  for (auto& t : readers) t.join();
  // Readers that queued behind the first must find the value present once they get the write lock,
  // and not call the supplier again.
  EXPECT_EQ(calls.load(), 1);
  cache.Invalidate();
  EXPECT_EQ(calls.load(), 1);  // refilled lazily
  EXPECT_EQ(cache.Get().at(0), "b2");
  // Refresh calls the supplier at once although a value is held, so the count reaches 3 before the
  // next Get.
  cache.Refresh();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(cache.Get().at(0), "b3");
}

}  // namespace
}  // namespace vantorelm::utils
