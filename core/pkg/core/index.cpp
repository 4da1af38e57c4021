// The index task, index resets and face clustering of the facade.
#include "core/pkg/core/index.h"

#include <fmt/format.h>

#include <tuple>
#include <utility>

#include "core/pkg/core/core.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

// A cancelled run and one past its deadline are both an orderly stop, so StartIndexSync keeps them
// out of the error log.
bool Cancelled(const utils::Error& err) {
  return utils::Is(err, utils::kErrCanceled) || utils::Is(err, utils::kErrDeadlineExceeded);
}

}  // namespace

void taskIndexObserver::SetPending(const std::string& text, int64_t remaining) {
  // With reports of 120, 100 and 0 the total is set once to 120 and the finished count goes 0, 20,
  // 120. Since max_ is never below remaining after this step, the difference sent at the end
  // cannot be negative. A first report of 0 sets no total.
  if (remaining > max_) {
    max_ = remaining;
    observer_.SetTotal(static_cast<int>(remaining));
  }
  observer_.SetMessage(text);
  observer_.SetFinished(static_cast<int>(max_ - remaining));
}

void VantorelmCore::StartIndex(const CoreContext& ctx) {
  // The lock is held from the check of closed_ through Go, so no other holder of start_mu_ can
  // come between the two.
  std::lock_guard lock(start_mu_);
  if (closed_) {
    logger_.Debug("ignoring StartIndex because the core is closing");
    return;
  }
  // Tells of the request, not of a run: a call made while a run is in progress logs this too but
  // starts no second one.
  logger_.Info("Started indexing task");
  index_task_->Go(ctx.ctx());
}

void VantorelmCore::StopIndex() {
  logger_.Debug("Stopping indexing task");
  // Cancel does not wait. A caller that needs the run to be over calls WaitForIndex afterwards.
  index_task_->Cancel();
}

void VantorelmCore::WaitForIndex() {
  logger_.Debug("Waiting for indexing task");
  index_task_->Wait();
  logger_.Debug("Finished Waiting for indexing task");
}

void VantorelmCore::StartIndexSync(const utils::ContextPtr& ctx) {
  logger_.Info("Starting indexing");
  // Nothing is returned to the caller: an indexing or clustering error ends up in the log, and a
  // failed indexing does not keep the clustering from running.
  Guard("", [&] {
    hubIndexObserver progress(*observer_);
    if (auto err = index_service_->IndexMediaItems(ctx, &progress)) {
      if (!Cancelled(err)) logger_.Error("indexing error", {{"err", err}});
    } else {
      logger_.Info("Finished indexing");
    }
    if (!feature_flags_->IsFeatureEnabled("face_recognition")) return;
    // Also after a cancelled indexing: the clustering notices the context
    // itself and ends early.
    logger_.Info("Starting face clustering");
    if (!cluster_service_) {
      logger_.Error("Failed to cluster faces", {{"err", utils::NewError(kErrNoClusterService)}});
      return;
    }
    if (auto err = cluster_service_->RunClustering(ctx, progress)) {
      logger_.Error("Failed to cluster faces", {{"err", err}});
    } else {
      logger_.Info("Finished clustering faces");
    }
  });
}

utils::Error VantorelmCore::ResetSearchIndex(const CoreContext& ctx) { return resetSearchIndex(ctx.ctx()); }

utils::Error VantorelmCore::resetSearchIndex(const utils::ContextPtr& ctx) {
  return utils::MeasureDurationE(logger_, "ResetSearchIndex", [&] {
    // Cancelled first, as the run writes to the index that is emptied next. Neither reset starts a
    // new run.
    index_task_->Cancel();
    return search_service_->ResetIndex(ctx);
  });
}

utils::Error VantorelmCore::ResetFaceIndex(const CoreContext& ctx) {
  return utils::MeasureDurationE(logger_, "ResetFaceIndex", [&] {
    index_task_->Cancel();
    return repo_->ClearFaceEmbeddings(ctx.ctx());
  });
}

utils::Error VantorelmCore::ClusterFaces(const CoreContext& ctx, bool rebuild) {
  // The feature flag is not asked here, unlike in StartIndexSync: an explicit call clusters in any
  // case, and a missing service comes back as an error.
  return utils::MeasureDurationE(logger_, "ClusterFaces", [&]() -> utils::Error {
    hubIndexObserver progress(*observer_);
    utils::Error err;
    if (!cluster_service_) {
      err = utils::NewError(kErrNoClusterService);
    } else if (rebuild) {
      err = cluster_service_->RebuildFaceClusters(ctx.ctx(), progress);
    } else {
      err = cluster_service_->RunClustering(ctx.ctx(), progress);
    }
    if (err) logger_.Error("Failed to cluster faces", {{"err", err}});
    return err;
  });
}

utils::Error VantorelmCore::SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params) {
  logger_.Debug("Setting face recognition parameters",
                {{"params", fmt::format("{{DbScanMinDensity: {}, DbScanThreshold: {}}}", params.DbScanMinDensity,
                                        params.DbScanThreshold)}});
  return utils::MeasureDurationE(logger_, "SetFaceRecognitionParameters", [&]() -> utils::Error {
    // The service takes the threshold first, while the struct holds the density first: {3, 0.7} is
    // passed on as 0.7, 3.
    utils::Error err = cluster_service_
                           ? cluster_service_->SetClusterParams(ctx.ctx(), params.DbScanThreshold,
                                                                params.DbScanMinDensity)
                           : utils::NewError(kErrNoClusterService);
    if (err) logger_.Error("Failed to set clustering parameters", {{"err", err}});
    return err;
  });
}

FaceRecognitionParams VantorelmCore::GetFaceRecognitionParameters() {
  return utils::MeasureDurationV(logger_, "GetFaceRecognitionParameters", [&] {
           FaceRecognitionParams params;
           if (cluster_service_) {
             // GetClusterParams gives the density first, the reverse of the setter's order.
             // Without a service the defaults of the struct are returned.
             std::tie(params.DbScanMinDensity, params.DbScanThreshold) = cluster_service_->GetClusterParams();
           }
           return std::pair<FaceRecognitionParams, utils::Error>(params, {});
         })
      .first;
}

// Unlike StartIndexSync, this stops at the first error and returns it, so a failed indexing means
// no clustering and no closing sync.
utils::Error VantorelmCore::triggerReIndex(const utils::ContextPtr& ctx, AsyncTaskObserver& observer) {
  auto sync_once = [&] {
    // Clears the total of the phase before, which does not apply to the sync.
    observer.SetTotal(0);
    observer.SetMessage(translations_->GetTranslation("sync.remote"));
    startSync(ctx);
    sync_task_->Wait();
  };
  sync_once();
  taskIndexObserver progress(observer);
  if (auto err = index_service_->IndexMediaItems(ctx, &progress)) {
    logger_.Error("indexing error", {{"err", err}});
    return err;
  }
  // Without this, a clustering of 10 items after an indexing of 120 would set no total and report
  // 110 as finished at once.
  progress.Reset();
  logger_.Info("Starting face clustering");
  utils::Error err = cluster_service_ ? cluster_service_->RunClustering(ctx, progress)
                                      : utils::NewError(kErrNoClusterService);
  if (err) {
    logger_.Error("Failed to cluster faces", {{"err", err}});
    return err;
  }
  sync_once();
  return {};
}

}  // namespace vantorelm::core
