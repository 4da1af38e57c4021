// Representation prefetch: single requests from viewers and the bulk prefetch
// of the maintenance tasks, both through the core's cache fetcher.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "core/pkg/cache/key.h"
#include "core/pkg/core/core.h"

namespace vantorelm::core {

std::shared_ptr<cache::Worker> VantorelmCore::currentCacheWorker() {
  std::lock_guard lock(cache_worker_mu_);
  return cache_worker_;
}

void VantorelmCore::RequestCache(int64_t id, const std::string& rep) {
  Guard(
      "RequestCache",
      [&] {
        std::string served;
        if (rep == "large") {
          served = "1920le";
        } else if (rep == "thumb_square") {
          served = "150sq";
        } else {
          logger_.Error("requested invalid cache representation", {{"rep", rep}, {"id", id}});
          return;
        }
        if (auto worker = currentCacheWorker()) worker->Request(id, served);
      },
      {{"id", id}, {"rep", rep}});
}

void VantorelmCore::cacheItems(const utils::ContextPtr& ctx, const std::string& rep, AsyncTaskObserver& observer) {
  logger_.Debug("called cacheItems", {{"rep", rep}});
  auto give_up = [&](const std::string& message) {
    observer.SetMessage(message);
    observer.SetTotal(0);
    observer.SetFinished(0);
  };
  if (system_interface_->GetConnectionType() == "offline") {
    give_up("Offline: cannot download");
    return;
  }
  if (rep != "orig" && rep != "1920le" && rep != "250h" && rep != "150sq") {
    logger_.Error("invalid rep value for cacheItems", {{"rep", rep}});
    give_up("Invalid representation");
    return;
  }
  auto ids = repo_->GetCacheableMedia(ctx);
  if (!ids) {
    logger_.Error("failed to get cacheable media", {{"err", ids.error()}});
    give_up("Failed to scan media");
    return;
  }
  std::vector<int64_t> missing;
  for (int64_t id : *ids) {
    auto key = cache::KeyForRep(id, rep);
    // Has looks at the file alone and leaves the access records as they are.
    if (key && !cache_->Has(*key)) missing.push_back(id);
  }
  observer.SetMessage("Downloading");
  observer.SetTotal(static_cast<int>(missing.size()));
  for (size_t j = 0; j < missing.size(); ++j) {
    if (ctx->Done()) {
      logger_.Info("cacheItems cancelled by context");
      return;
    }
    // Always the fetcher of this moment: a logout may have replaced it.
    auto worker = currentCacheWorker();
    if (worker) {
      worker->Request(missing[j], rep);
      // Keeps the queue from overflowing: the fetcher drops the oldest of
      // more than its queue size.
      if (j % 100 == 0) worker->WaitForCompletion();
    }
    observer.SetFinished(static_cast<int>(j + 1));
  }

  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  auto worker = currentCacheWorker();
  threads_->Go([this, signal, worker] {
    logger_.Debug("waiting for cacheItems to finish");
    if (worker) worker->WaitForCompletion();
    std::lock_guard lock(signal->mu);
    signal->done = true;
    signal->cv.notify_all();
  });
  const uint64_t wake = ctx->OnCancel([signal] {
    std::lock_guard lock(signal->mu);
    signal->cv.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(signal->mu);
    signal->cv.wait(lock, [&] { return signal->done || ctx->Done(); });
    finished = signal->done;
  }
  ctx->RemoveOnCancel(wake);
  if (!finished) {
    logger_.Info("cacheItems wait cancelled by context");
    return;
  }
  observer.SetMessage(fmt::format("finished, cached {} items", missing.size()));
}

}  // namespace vantorelm::core
