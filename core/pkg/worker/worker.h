// A fixed set of worker threads taking tasks from one bounded queue.
//
// The indexing runs one pool per indexer run; the upload task runs one pool per
// upload run, with counting limits on how many photo and video tasks run at once
// (at most 5 items, of which at most 1 or 2 videos). Calling order: build,
// `Start`, any number of `Submit`/`SubmitPhoto`/`SubmitVideo` from any thread,
// then `Wait` once. `Submit` is safe for concurrent use; `Start` and `Wait` are
// called by the owner only. When the pool's context ends, running tasks finish,
// queued tasks are dropped unrun and producers blocked on a full queue return.
// A task that throws is logged ("💥💥💥 recovering from panic") and its worker
// carries on. Destroying a pool that was not waited for cancels it and joins its
// workers; no thread outlives the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pkg/utils/context.h"

namespace vantorelm::worker {

// A unit of work; it gets the pool's context and should stop early when it ends.
using Task = std::move_only_function<void(const utils::ContextPtr&)>;

// How many tasks may wait in the queue.
inline constexpr size_t kTaskQueueSize = 1024;

namespace internal {
// A counting limit whose waits also end with a context.
class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  // Takes a slot; false (nothing taken) when `ctx` ends first.
  bool Acquire(const utils::ContextPtr& ctx);
  void Release();
  // Wakes the waiters so that they look at their context again.
  void Interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};
}  // namespace internal

class WorkerPool {
 public:
  // `worker_count` below 1 counts as 1. A limit of 0 means no limit.
  WorkerPool(utils::ContextPtr ctx, int worker_count, int max_video_workers, int global_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the worker threads; a second call does nothing.
  void Start();

  // Appends `task` to the queue, blocking while the queue is full. The task is
  // dropped unrun when the pool's context has ended (also while blocked) or
  // after `Wait`.
  void Submit(Task task);
  // Submits `task` so that it runs holding a slot of the global limit.
  void SubmitPhoto(Task task);
  // Submits `task` so that it runs holding a slot of the global limit and then
  // one of the video limit; the global slot is held while waiting for the video
  // slot.
  void SubmitVideo(Task task);

  // Closes the queue and waits until the workers have run what is queued (or,
  // once the context has ended, dropped it) and ended.
  void Wait();

  int worker_count() const { return worker_count_; }
  int max_video_workers() const { return max_video_workers_; }

 private:
  // What the workers, the producers and the cancellation callback share; the
  // callback may run on another thread while the pool goes away, so it holds
  // this rather than the pool.
  struct Shared {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<Task> task_queue;
    bool closed = false;
    std::shared_ptr<internal::Semaphore> video_semaphore;
    std::shared_ptr<internal::Semaphore> global_semaphore;
    // Wakes every waiter so that it looks at the context again.
    void Interrupt();
  };

  static void RunWorker(const std::shared_ptr<Shared>& shared, const utils::ContextPtr& ctx);
  void Join();

  const int worker_count_;
  const int max_video_workers_;
  utils::ContextPtr ctx_;
  utils::CancelFunc cancel_;
  uint64_t on_cancel_id_ = 0;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  bool joined_ = false;
  std::vector<std::thread> workers_;
};

// A pool without limits.
std::unique_ptr<WorkerPool> NewWorkerPool(utils::ContextPtr ctx, int worker_count);
// A pool with a video limit and a global limit for photo and video tasks
// together; a limit of 0 is not made.
std::unique_ptr<WorkerPool> NewWorkerPoolWithLimits(utils::ContextPtr ctx, int worker_count, int max_video_workers,
                                                    int global_limit);

}  // namespace vantorelm::worker
