#include "core/pkg/worker/worker.h"

#include <utility>

#include "core/pkg/utils/recover.h"

namespace vantorelm::worker {
namespace internal {

bool Semaphore::Acquire(const utils::ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx->Done(); });
  if (ctx->Done()) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

void Semaphore::Interrupt() {
  // Taking the lock orders the wake-up after a waiter's check of its context.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace internal

namespace {

// Gives a slot back when the task returns, also when it throws.
class SlotGuard {
 public:
  explicit SlotGuard(internal::Semaphore* sem) : sem_(sem) {}
  ~SlotGuard() {
    if (sem_) sem_->Release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  internal::Semaphore* sem_;
};

// Runs one task so that an exception becomes a log line, never the end of the
// process.
void RunRecovering(Task& task, const utils::ContextPtr& ctx) {
  utils::RunRecovered([&] { task(ctx); });
}

}  // namespace

void WorkerPool::Shared::Interrupt() {
  { std::lock_guard lock(mu); }
  not_empty.notify_all();
  not_full.notify_all();
  if (video_semaphore) video_semaphore->Interrupt();
  if (global_semaphore) global_semaphore->Interrupt();
}

WorkerPool::WorkerPool(utils::ContextPtr ctx, int worker_count, int max_video_workers, int global_limit)
    : worker_count_(worker_count < 1 ? 1 : worker_count),
      max_video_workers_(max_video_workers < 0 ? 0 : max_video_workers),
      shared_(std::make_shared<Shared>()) {
  if (!ctx) ctx = utils::Context::Background();
  // A context of our own, so that destroying an unwaited pool can stop it
  // without cancelling the caller's run.
  std::tie(ctx_, cancel_) = utils::WithCancel(ctx);
  if (max_video_workers_ > 0) shared_->video_semaphore = std::make_shared<internal::Semaphore>(max_video_workers_);
  if (global_limit > 0) shared_->global_semaphore = std::make_shared<internal::Semaphore>(global_limit);
  on_cancel_id_ = ctx_->OnCancel([shared = shared_] { shared->Interrupt(); });
}

WorkerPool::~WorkerPool() {
  if (!joined_) cancel_();
  Join();
  ctx_->RemoveOnCancel(on_cancel_id_);
  cancel_();
}

void WorkerPool::Start() {
  if (started_) return;
  started_ = true;
  workers_.reserve(worker_count_);
  for (int i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([shared = shared_, ctx = ctx_] { RunWorker(shared, ctx); });
  }
}

void WorkerPool::RunWorker(const std::shared_ptr<Shared>& shared, const utils::ContextPtr& ctx) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(shared->mu);
      shared->not_empty.wait(lock, [&] { return !shared->task_queue.empty() || shared->closed || ctx->Done(); });
      // Once the run has ended nothing more starts; queued tasks are dropped.
      if (ctx->Done() || shared->task_queue.empty()) return;
      task = std::move(shared->task_queue.front());
      shared->task_queue.pop_front();
    }
    shared->not_full.notify_one();
    RunRecovering(task, ctx);
  }
}

void WorkerPool::Submit(Task task) {
  if (!task) return;
  {
    std::unique_lock lock(shared_->mu);
    // Also wakes on the end of the run: workers stop draining the queue then,
    // and a producer waiting for room would otherwise wait forever.
    shared_->not_full.wait(lock, [&] {
      return shared_->task_queue.size() < kTaskQueueSize || shared_->closed || ctx_->Done();
    });
    if (shared_->closed || ctx_->Done()) return;
    shared_->task_queue.push_back(std::move(task));
  }
  shared_->not_empty.notify_one();
}

void WorkerPool::SubmitPhoto(Task task) {
  if (!task) return;
  Submit([global = shared_->global_semaphore, task = std::move(task)](const utils::ContextPtr& ctx) mutable {
    if (global && !global->Acquire(ctx)) return;
    SlotGuard global_slot(global.get());
    task(ctx);
  });
}

void WorkerPool::SubmitVideo(Task task) {
  if (!task) return;
  Submit([global = shared_->global_semaphore, video = shared_->video_semaphore,
          task = std::move(task)](const utils::ContextPtr& ctx) mutable {
    if (global && !global->Acquire(ctx)) return;
    SlotGuard global_slot(global.get());
    if (video && !video->Acquire(ctx)) return;
    // Declared after the global slot, so the video slot is given back first.
    SlotGuard video_slot(video.get());
    task(ctx);
  });
}

void WorkerPool::Wait() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->Interrupt();
  Join();
}

void WorkerPool::Join() {
  if (joined_) return;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->Interrupt();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
  joined_ = true;
  // Tasks left after a cancelled run are dropped here, not in a worker.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(shared_->mu);
    dropped.swap(shared_->task_queue);
  }
}

std::unique_ptr<WorkerPool> NewWorkerPool(utils::ContextPtr ctx, int worker_count) {
  return std::make_unique<WorkerPool>(std::move(ctx), worker_count, 0, 0);
}

std::unique_ptr<WorkerPool> NewWorkerPoolWithLimits(utils::ContextPtr ctx, int worker_count, int max_video_workers,
                                                    int global_limit) {
  return std::make_unique<WorkerPool>(std::move(ctx), worker_count, max_video_workers, global_limit);
}

}  // namespace vantorelm::worker
