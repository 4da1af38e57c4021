/*
 * Moves requests from callers to fetcher threads and their results into the cache. Request counts
 * an item as pending and queues it; Run takes it, Process looks it up or fetches and stores it,
 * and Done takes it off the count. pending_mu_ guards that count, lifecycle_mu_ the context, its
 * cancel function and the thread list.
 */
#include "core/pkg/cache/worker.h"

#include "core/pkg/utils/recover.h"

namespace vantorelm::cache {

Worker::Worker(int worker_count, Supplier supplier, Cache& cache, Observer* observer, size_t queue_size,
               utils::Logger logger)
    : workerCount_(worker_count),
      supplier_(std::move(supplier)),
      queue_(queue_size),
      cache_(cache),
      observer_(observer),
      logger_(std::move(logger)) {}

Worker::~Worker() {
  Stop();
  // A worker built but never started still owns no thread; one whose threads
  // were started through Start is joined by Stop above.
}

void Worker::Start() {
  std::lock_guard lock(lifecycle_mu_);
  auto [ctx, cancel] = utils::WithCancel(utils::Context::Background());
  // Set before any thread exists, so each fetcher finds the context in place.
  ctx_ = ctx;
  cancel_ = cancel;
  for (int i = 1; i <= workerCount_; ++i) {
    logger_.Debug("cache worker started", {{"id", static_cast<int64_t>(i)}});
    threads_.emplace_back([this, i] { utils::RunRecovered([&] { Run(i); }); });
  }
}

void Worker::Request(int64_t id, const std::string& rep) {
  logger_.Debug("cache requested", {{"id", id}, {"rep", rep}});
  {
    // Counted before the push: a fetcher could otherwise finish the item first and take the count
    // below zero.
    std::lock_guard lock(pending_mu_);
    ++pending_;
  }
  // One push drops at most one element, so one Done balances it. With 300 of 300 queued, the next
  // request raises the count to 301 and the drop brings it back to 300.
  if (queue_.Push(cache::Request{id, rep})) Done();
}

void Worker::Wait() {
  queue_.Close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(lifecycle_mu_);
    // The threads are joined outside the lock, because Process takes lifecycle_mu_ and a join
    // under it could deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void Worker::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(lifecycle_mu_);
    // cancel_ doubles as the mark of a started worker; without it the queue isn't closed either.
    if (!cancel_) return;
    cancel = cancel_;
  }
  logger_.Debug("cache worker stopped");
  // Must precede Wait, which would otherwise hang on a supplier that returns only when cancelled.
  cancel();
  Wait();
  std::lock_guard lock(lifecycle_mu_);
  cancel_ = nullptr;
  // Cleared only after the join, so requests drained during the stop still get the cancelled
  // context and not the background one.
  ctx_ = nullptr;
}

void Worker::WaitForCompletion() {
  std::unique_lock lock(pending_mu_);
  pending_cond_.wait(lock, [&] { return pending_ == 0; });
}

void Worker::Done() {
  std::lock_guard lock(pending_mu_);
  if (--pending_ == 0) pending_cond_.notify_all();
}

void Worker::Run(int /*id*/) {
  for (;;) {
    std::optional<cache::Request> request = queue_.Pop();
    if (!request) {
      logger_.Debug("cache nothing more to process");
      return;
    }
    // A fault in one request must not leave it pending forever.
    utils::RunRecovered([&] { Process(*request); });
    Done();
  }
}

void Worker::Process(const cache::Request& request) {
  utils::Result<Key> key = KeyForRep(request.Id, request.Rep);
  if (!key) {
    logger_.Error(key.error().message());
    return;
  }
  // Checked when the request is processed, not when it is queued, so a file stored in between
  // counts as a hit.
  if (cache_.Has(*key)) {
    logger_.Debug("💾 cache-hit", {{"id", request.Id}, {"rep", request.Rep}});
    if (observer_ != nullptr) observer_->ItemCached(request.Id, cache_.Reference(*key));
    return;
  }
  logger_.Debug("🌐 cache-miss calling supplier", {{"id", request.Id}, {"rep", request.Rep}});
  utils::ContextPtr ctx;
  {
    std::lock_guard lock(lifecycle_mu_);
    ctx = ctx_;
  }
  if (!ctx) ctx = utils::Context::Background();
  auto bytes = supplier_(ctx, request);
  if (!bytes) {
    logger_.Warn("failed to fetch cache item", {{"id", request.Id}, {"err", bytes.error()}});
    return;
  }
  if (utils::Error e = PutByteSlice(cache_, *bytes, *key)) {
    logger_.Error(e.message());
    return;
  }
  std::string path = cache_.Reference(*key);
  logger_.Debug("💾 successfully cached", {{"id", request.Id},
                                           {"rep", request.Rep},
                                           {"file", path},
                                           {"size", static_cast<int64_t>(bytes->size())}});
  if (observer_ != nullptr) observer_->ItemCached(request.Id, path);
}

}  // namespace vantorelm::cache
