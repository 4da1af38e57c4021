// The cache fetcher: fills the representation cache in the background.
//
// Front ends and the core's prefetch ask for one representation of one medium
// (`Request`); fetcher threads take requests newest first from a bounded
// last-in-first-out queue, answer at once when the representation is cached,
// otherwise get its bytes from the supplier, store them and tell the observer
// the cached file's path. The core builds one worker, starts it and stops it
// when it closes; `Stop` (and the destructor) joins every fetcher thread.
// `Request`, `WaitForCompletion` may be called from any thread; `Start` and
// `Stop` by the owner. The supplier, the cache and the observer are called on
// fetcher threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/lifo_queue.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::cache {

struct Request {
  int64_t Id = 0;   // local media id
  std::string Rep;  // representation name: "150sq", "250h", "1920le", "orig", "live_orig", "live_web"
};

// Produces the bytes of one representation; called with the worker's context,
// which ends when the worker stops.
using Supplier = std::function<utils::Result<std::string>(const utils::ContextPtr&, const Request&)>;

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ItemCached(int64_t media_id, const std::string& path) = 0;
};

// The queue limit the core runs with.
inline constexpr size_t kDefaultQueueSize = 300;

class Worker {
 public:
  // `cache` (and `observer`, which may be null) must outlive the worker.
  Worker(int worker_count, Supplier supplier, Cache& cache, Observer* observer,
         size_t queue_size = kDefaultQueueSize, utils::Logger logger = utils::Logger());
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the fetcher threads. A stopped worker's queue stays closed: its
  // new threads end at once.
  void Start();
  // Queues a request; when the queue drops one (the oldest, or this one after
  // Stop), that one stops counting as pending at once.
  void Request(int64_t id, const std::string& rep);
  // Closes the queue and joins the fetcher threads once they drained it.
  void Wait();
  // Cancels the context (suppliers fail fast), then Wait. Nothing when never
  // started or already stopped.
  void Stop();
  // Waits until every accepted request was processed or dropped.
  void WaitForCompletion();

 private:
  void Run(int id);
  void Process(const cache::Request& request);
  void Done();

  int workerCount_;
  Supplier supplier_;
  LIFOQueue<cache::Request> queue_;
  Cache& cache_;
  Observer* observer_;
  utils::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::vector<std::thread> threads_;
  std::mutex pending_mu_;
  std::condition_variable pending_cond_;
  int64_t pending_ = 0;
  std::mutex lifecycle_mu_;
  utils::Logger logger_;
};

}  // namespace vantorelm::cache
