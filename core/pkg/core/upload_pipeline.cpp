// The upload run: queued media in pages by type, each item through the
// per-item pipeline, in a worker pool that bounds how many items and videos
// are in flight, or one by one on the run's thread.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/pkg/core/core.h"
#include "core/pkg/sync/upload.h"
#include "core/pkg/utils/measure_time.h"
#include "core/pkg/worker/worker.h"

namespace vantorelm::core {

namespace {

// For bookkeeping that has to be written even when the run's own context is already canceled.
utils::ContextPtr Bg() { return utils::Context::Background(); }

// A passed deadline counts as a cancellation too. Callers use this to keep an interrupted run from
// being logged or counted as a failure.
bool IsCancellation(const utils::Error& err) {
  return utils::Is(err, utils::kErrCanceled) || utils::Is(err, utils::kErrDeadlineExceeded);
}

constexpr int64_t kUploadPageSize = 100;
constexpr int kMaxGlobalWorkers = 5;
// Each type is paged to its end before the next begins, so videos are handed on last.
constexpr int64_t kTypeOrder[] = {platform::kTypePhoto, platform::kTypeLivePhoto, platform::kTypeVideo};

// The upload service's events for one item, shown in the upload view model
// too before they go on to the hub.
class uploadViewModelObserver : public sync::UploadObserver {
 public:
  // Both pointers are borrowed and either may be null. processUploadItem builds this on its stack,
  // so the upload step must not use it after returning.
  uploadViewModelObserver(sync::UploadObserver* delegate, viewmodels::UploadViewModel* vm)
      : delegate_(delegate), vm_(vm) {}
  void Confirming(int64_t id) override {
    if (vm_) vm_->SetItemState(id, -2);
    if (delegate_) delegate_->Confirming(id);
  }
  // Passed on without touching the view model; in a run, runUploadItemTask records the failure
  // there once the item has returned.
  void Error(int64_t id, const utils::Error& err) override {
    if (delegate_) delegate_->Error(id, err);
  }
  void Processing(int64_t id) override {
    if (delegate_) delegate_->Processing(id);
  }
  void UploadProgress(int64_t id, int64_t done, int64_t total) override {
    if (vm_) vm_->SetItemProgress(id, done, total);
    if (delegate_) delegate_->UploadProgress(id, done, total);
  }
  void Uploaded(int64_t id) override {
    if (delegate_) delegate_->Uploaded(id);
  }
  void Uploading(int64_t id) override {
    if (delegate_) delegate_->Uploading(id);
  }

 private:
  sync::UploadObserver* delegate_;
  viewmodels::UploadViewModel* vm_;
};

}  // namespace

// Fills the three steps that processUploadItem calls. A missing Import or Upload makes the item
// fail there, while a missing Index is skipped. The functions capture this, so they must not be
// called after the core is gone.
void VantorelmCore::installUploadSteps() {
  upload_steps_.Import = [this](const utils::ContextPtr& ctx, const db::Medium& row,
                                const platform::LocalMediaItem& item, const std::string& mode,
                                media::ReadCloserWithSize& original) {
    return upload_service_->ImportNotImportedMediaItem(ctx, row, item, mode, original);
  };
  upload_steps_.Upload = [this](const utils::ContextPtr& ctx, db::Medium row, sync::UploadObserver* observer,
                                std::shared_ptr<media::ReadCloserWithSize> original) {
    return upload_service_->UploadMediaItem(ctx, std::move(row), observer, std::move(original));
  };
  upload_steps_.Index = [this](const utils::ContextPtr& ctx, const db::Medium& medium) -> utils::Error {
    if (!index_service_) return {};
    return index_service_->IndexMediaItem(ctx, medium);
  };
}

std::string VantorelmCore::backupModeSetting(const utils::ContextPtr& ctx) {
  auto mode = repo_->GetSetting(ctx, "backupMode");
  // Both a failed read and a setting that was never stored give "manual", so callers can't tell
  // the two apart.
  return mode && *mode ? **mode : std::string("manual");
}

void VantorelmCore::TriggerGridReload() {
  // Runs on another thread, so the caller does not wait for the observer to finish.
  threads_->Go([this] { observer_->ReloadGrid(); });
}

// Handles one item outside a run: no pool, no stop flag and no error count. The error goes back to
// the caller instead of being recorded on the row.
utils::Error VantorelmCore::ProcessUploadItem(const CoreContext& ctx, int64_t id) {
  return utils::MeasureDurationE(logger_, "ProcessUploadItem", [&]() -> utils::Error {
    auto row = repo_->FindMediaById(ctx.ctx(), id);
    if (!row) return utils::NewError(fmt::format("media not found: {}", id));
    return processUploadItem(ctx.ctx(), &*row, allowedBuckets(), backupModeSetting(ctx.ctx()));
  });
}

void VantorelmCore::ProcessUploadItems(const utils::ContextPtr& ctx) {
  Guard("", [&] { uploadRun(ctx); });
}

// Runs on one thread that reads pages and hands items to the pool, or processes them itself in
// inline mode. The order matters: interrupted uploads are settled by a pull first, then the items
// are counted, handed on and waited for, and only then come the cleanups and the remote sync.
void VantorelmCore::uploadRun(const utils::ContextPtr& ctx) {
  const std::string mode = currentUploadMode();
  const bool fast = mode == "fast";
  // hardware_concurrency may return 0 when the number is unknown; the lower bound keeps at least
  // two workers.
  const int64_t processors = std::max<int64_t>(std::thread::hardware_concurrency(), 2);
  // Fast mode ignores worker_count_. With 8 processor threads it gives 8 workers and 2 for videos;
  // otherwise a worker_count_ of 3 gives 3 workers and 1 for videos.
  const int workers = static_cast<int>(fast ? processors : std::max<int64_t>(worker_count_, 2));
  const int max_video_workers = workers >= 5 ? 2 : 1;

  auto& upload_vm = view_models_->Upload();
  auto& app_vm = view_models_->App();
  upload_vm.SetRunning(true);
  // Whatever way the run ends, the process is left as it was found.
  struct Restore {
    VantorelmCore& core;
    bool fast;
    bool wake_lock = false;
    // Runs on the early returns below as well. The pool is declared later than this object and so
    // is destroyed before it, which keeps the wake lock and the concurrency override in place
    // until the pool is gone.
    ~Restore() {
      if (wake_lock) core.view_models_->App().SetWakeLockActive(false);
      if (fast) core.upload_service_->ClearUploadConcurrencyOverride();
      core.setUploadMode("default");
      core.view_models_->Upload().SetRunning(false);
    }
  } restore{*this, fast};
  // The number of processor threads can't be capped process-wide on this
  // build; the per-item file concurrency is what the fast mode raises.
  if (fast) upload_service_->SetUploadConcurrencyOverride(workers);

  resetUploadErrorsForRun();
  app_vm.SetWakeLockActive(true);
  // Set only after the lock was requested, so a run that ends earlier does not release one it
  // never took.
  restore.wake_lock = true;

  if (!ShouldUpload()) return;
  pullBeforeResumingUploads(ctx);
  // The pull may have blocked for long, so cancellation is checked again before anything is
  // counted or shown.
  if (ctx->Err()) return;
  auto count = repo_->CountUnfinishedItems(ctx, uploadErrorLimit());
  if (!count) {
    onInternalError(count.error());
    logger_.Error("could not count unfinished items", {{"err", count.error()}});
    return;
  }

  // In inline mode the pool stays null, and the page function runs each item before it looks at
  // the next.
  const bool inline_mode = repo_->GetSettingBool(ctx, "feature_disable_parallel_processing");
  std::unique_ptr<worker::WorkerPool> pool;
  if (!inline_mode) {
    pool = worker::NewWorkerPoolWithLimits(ctx, workers, max_video_workers, kMaxGlobalWorkers);
    pool->Start();
    logger_.Info("Creating unified worker pool for batched upload", {{"workers", static_cast<int64_t>(workers)},
                                                                     {"maxVideoWorkers", static_cast<int64_t>(max_video_workers)},
                                                                     {"maxGlobalWorkers", static_cast<int64_t>(kMaxGlobalWorkers)},
                                                                     {"mode", mode}});
  }

  upload_vm.SetTotalItems(*count);
  view_models_->Sync().SetUploadProgress(*count);
  view_models_->Settings().SetPendingUploads(*count);
  view_models_->Sync().SetSyncPhase("upload");

  // Set by an item the service refused for lack of storage: every later item
  // would be refused the same way, so the whole run stops handing items on.
  auto quota_exceeded = std::make_shared<std::atomic<bool>>(false);
  // Cleared after the first page read whatever its result, so only that read can set the sync
  // phase again.
  bool first_page = true;
  for (int64_t type : kTypeOrder) {
    int64_t last_id = 0;
    while (!ctx->Err() && !quota_exceeded->load()) {
      // last_id is the cursor from page to page. With 250 photos numbered 1 to 250 and read in
      // that order, the pages end at 100, 200 and 250, and a fourth, empty read ends the type.
      UploadPage page = processUploadItems(ctx, type, last_id, kUploadPageSize, first_page, pool.get(), inline_mode,
                                           quota_exceeded);
      first_page = false;
      // A failed read comes back with zero rows, so it ends this type only and the loop goes on
      // with the next one.
      if (page.err) {
        onInternalError(page.err);
        if (!IsCancellation(page.err)) logger_.Error("failed to process local media items", {{"err", page.err}});
      }
      last_id = page.last_id;
      if (page.rows == 0) break;
    }
  }

  if (pool) {
    logger_.Info("Waiting for all batches to complete");
    // Items still in flight must finish first: they change rows and view models that the cleanups,
    // the sync and the final state below work on.
    pool->Wait();
  }
  if (!ctx->Err()) runCleanups(ctx);
  if (shouldSyncRemote()) {
    remoteSync(ctx, nullptr, LabelsOnly::kNo);
  } else {
    logger_.Info("skipping remote sync", {{"ShouldSyncRemote", false}});
  }
  updateSyncViewModelFromState();
  upload_vm.SetFinished();
}

// Gives uploads that were cut off a chance to be matched with what the service already holds
// before they are sent again. It does nothing once media has been pulled, when remote sync is off
// or when no upload is pending. A failed count is only logged, and the run goes on without the
// pull.
void VantorelmCore::pullBeforeResumingUploads(const utils::ContextPtr& ctx) {
  if (media_pulled_.load() || !shouldSyncRemote()) return;
  auto pending = repo_->CountPendingUploads(ctx);
  if (!pending) {
    logger_.Warn("could not count interrupted uploads", {{"err", pending.error()}});
    return;
  }
  if (*pending == 0) return;
  logger_.Info("pulling remote media before resuming interrupted uploads", {{"items", *pending}});
  // Started like every other start, so none begins once closing has; a start
  // while the sync task runs is ignored and the wait then covers that run.
  StartSync();
  sync_task_->Wait();
}

VantorelmCore::UploadPage VantorelmCore::processUploadItems(const utils::ContextPtr& ctx, int64_t type,
                                                            int64_t last_id, int64_t page_size, bool first_page,
                                                            worker::WorkerPool* pool, bool inline_mode,
                                                            const std::shared_ptr<std::atomic<bool>>& stop) {
  // Read once per page and copied into each task, so a changed setting takes effect with the next
  // page and not for items already handed on.
  const std::string mode = backupModeSetting(ctx);
  const std::vector<std::string> allowed = allowedBuckets();
  auto rows = repo_->GetUnfinishedItems(ctx, type, last_id, page_size, uploadErrorLimit());
  // The cursor goes back unchanged, as no item was handed on.
  if (!rows) return {0, last_id, rows.error()};
  logger_.Debug("read upload page", {{"type", type}, {"rows", static_cast<int64_t>(rows->size())}});
  if (rows->empty()) return {0, last_id, {}};
  if (first_page) view_models_->Sync().SetSyncPhase("upload");

  int64_t handed_on = last_id;
  for (db::Medium& row : *rows) {
    // Checked before each item, so a canceled run stops within a page instead of handing on up to
    // 100 more rows.
    if (ctx->Err()) {
      logger_.Debug("processUploadItems cancelled");
      break;
    }
    if (stop->load()) break;
    // The id and the type have to be read before the row is moved into the task below.
    handed_on = row.ID;
    const bool video = row.Type == platform::kTypeVideo;
    // The task owns its row and shares the stop flag, since it may run after this method has
    // returned and its page is gone. It is mutable because runUploadItemTask takes the row by
    // non-const reference.
    auto task = [this, row = std::move(row), allowed, mode, stop](const utils::ContextPtr& task_ctx) mutable {
      runUploadItemTask(task_ctx, row, allowed, mode, *stop);
    };
    if (inline_mode || !pool) {
      // Runs to its end here, so a stop set by this item is seen before the next one is taken.
      task(ctx);
    } else if (video) {
      pool->SubmitVideo(std::move(task));
    } else {
      pool->SubmitPhoto(std::move(task));
    }
  }
  // Reports the rows read, not those handed on. A page broken off by a stop or a cancellation thus
  // still counts as non-empty, and the caller's loop condition ends the run.
  return {static_cast<int64_t>(rows->size()), handed_on, {}};
}

void VantorelmCore::runUploadItemTask(const utils::ContextPtr& ctx, db::Medium& row,
                                      const std::vector<std::string>& allowed, const std::string& mode,
                                      std::atomic<bool>& stop) {
  crash_handler_->Recover([&] {
    // Handed on before the quota ran out, before the service rejected the
    // session or before it was found unreachable: the service would refuse
    // it too, or never answer.
    if (stop.load() || session_rejected_.load() || api_client_->Admit()) return;
    utils::Error err = processUploadItem(ctx, &row, allowed, mode);
    // Returns before the error count is raised, so a full storage does not use up the item's
    // attempts. Tasks already queued see the flag at their start and end without doing anything.
    if (err && utils::Is(err, sync::ErrStorageQuotaExceeded)) {
      stop.store(true);
      logger_.Warn("storage quota exceeded, stopping upload", {{"id", row.ID}, {"file", row.FileName}});
      observer_->Error(row.ID, err);
      return;
    }
    // A canceled item is neither reported nor counted, so interrupting a run costs it no attempt.
    if (err && !IsCancellation(err)) {
      // The item's failure reaches the user through the observers (which
      // also get its state -5 from Error); the log keeps the detail.
      logger_.Warn("failed to process upload item", {{"local reference", row.LocalReference.value_or("")},
                                                     {"err", err}});
      observer_->Error(row.ID, err);
      view_models_->Upload().SetItemError(row.ID, err.message());
      // Uses the background context so that the count is stored even if the run is canceled in the
      // meantime.
      if (utils::Error inc = repo_->IncrementUploadError(Bg(), row.ID, err.message())) {
        onInternalError(inc);
        if (!IsCancellation(inc)) logger_.Error("failed to increment upload error", {{"id", row.ID}, {"err", inc}});
      }
    }
    int64_t pending = 0;
    // The number of open items is read from the view model's serialized snapshot. If there is none
    // or it does not parse, 0 is published.
    if (auto bytes = view_models_->Upload().GetSnapshotBytes()) {
      dto::UploadViewModelSnapshot snapshot;
      if (snapshot.ParseFromString(*bytes)) pending = snapshot.pending_items();
    }
    view_models_->Sync().SetUploadProgress(pending);
    view_models_->Settings().SetPendingUploads(pending);
  });
}

// Has three outcomes: an error when the look-up failed, the item when it may go on, or an empty
// optional when the row had to go. In the last case `removed` holds the error of a failed deletion
// and is empty when the deletion worked. The row must have a local reference, since it is
// dereferenced unchecked.
utils::Result<std::optional<platform::LocalMediaItem>> VantorelmCore::describeUploadItem(
    const utils::ContextPtr& ctx, const db::Medium& row, const std::vector<std::string>& allowed,
    bool stored_bucket_wins, utils::Error& removed) {
  using Out = std::optional<platform::LocalMediaItem>;
  const std::string& reference = *row.LocalReference;
  auto remove = [&]() {
    removed = repo_->DeleteMedia(ctx, row.ID);
    // The removal is announced only if the row was really deleted; otherwise the screen would lose
    // an item that is still queued.
    if (removed) {
      logger_.Error("failed to delete upload item", {{"id", row.ID}, {"err", removed}});
    } else {
      observer_->MediaRemoved(row.ID);
    }
  };
  // Only a file that is definitely gone loses its row: an unreadable one (an
  // unmounted drive, no permission) keeps it for a later run, since the
  // folder scan would not hand it in again.
  auto item = upload_service_->lookUpLocalItem(reference);
  if (!item) return utils::Unexpected(item.error());
  if (!*item) {
    remove();
    return Out();
  }
  // The bucket stored in the row replaces the one just looked up, but only when the row also has
  // metadata. The first check of an item asks for this, the one after the import does not.
  if (stored_bucket_wins && row.MetaData && !row.MetaData->empty() && !row.LocalBucket.empty()) {
    (*item)->Collection = row.LocalBucket;
  }
  const std::string& bucket = (*item)->Collection;
  // An empty list allows every bucket, and an item without a bucket is kept. With only "Camera"
  // allowed, an item from "Screenshots" is removed and one with an empty bucket stays.
  if (!allowed.empty() && !bucket.empty() && std::find(allowed.begin(), allowed.end(), bucket) == allowed.end()) {
    logger_.Debug("removing due to upload bucket", {{"bucket", bucket}});
    remove();
    return Out();
  }
  return item;
}

// Takes one queued row through import, upload, indexing and cleanup. An empty error does not prove
// an upload: it is also returned when the row was removed, turned out to be a duplicate, was in
// another state after the import or was kept for the pull.
utils::Error VantorelmCore::processUploadItem(const utils::ContextPtr& ctx, const db::Medium* row,
                                              const std::vector<std::string>& allowed, const std::string& mode) {
  if (!row) return utils::NewError("upload item is nil");
  if (!row->LocalReference || row->LocalReference->empty()) {
    return utils::NewError(fmt::format("upload item {} has no local reference", row->ID));
  }
  const std::string reference = *row->LocalReference;
  logger_.Info("Processing upload item: " + reference);
  logger_.Debug("processing needs import");

  utils::Error removed;
  auto item = describeUploadItem(ctx, *row, allowed, true, removed);
  if (!item) return item.error();
  // Empty when the row was deleted as intended, so the item ends without counting as failed.
  if (!*item) return removed;

  auto opened = media_provider_->GetOriginalReader(reference);
  if (!opened) return opened.error();
  if (!*opened) return utils::NewError(fmt::format("failed to get original reader for {}: nil reader returned", reference));
  // Shared because the upload step takes its own reference, while the import step only borrows the
  // reader.
  std::shared_ptr<media::ReadCloserWithSize> reader(std::move(*opened));
  struct ReleaseReader {
    VantorelmCore& core;
    const db::Medium& row;
    media::ReadCloserWithSize& reader;
    // Covers every return below. Declared after the reader, it runs while this method still holds
    // it, and it calls Release even if the upload step has kept a reference.
    ~ReleaseReader() {
      if (utils::Error err = reader.Release()) {
        core.logger_.Error("failed to release original reader", {{"id", row.ID}, {"file", row.FileName}, {"err", err}});
      }
    }
  } release{*this, *row, *reader};

  if (!upload_steps_.Import) return utils::NewError("no import step");
  auto imported = upload_steps_.Import(ctx, *row, **item, mode, *reader);
  if (!imported) return imported.error();
  if (!*imported) {
    // The import found the file gone and dropped the row.
    observer_->MediaRemoved(row->ID);
    return {};
  }
  db::Medium& medium = **imported;
  // The import answered with a different row, so this id is announced as gone. The other row is
  // not uploaded from here.
  if (medium.ID != row->ID) {
    observer_->MediaRemoved(row->ID);
    logger_.Debug("duplicate item removed", {{"id", row->ID}, {"file", row->FileName}});
    return {};
  }
  // Only a row that is still in state -5 after the import is uploaded; any other state ends the
  // item without an error.
  if (medium.State != -5) return {};
  if (!medium.LocalReference || medium.LocalReference->empty()) {
    return utils::NewError(fmt::format("upload item {} has no local reference after import", medium.ID));
  }
  logger_.Debug("processing needs upload");

  // Looked up again for the row the import returned. This time the bucket filter goes by the
  // collection the look-up reports, not by the stored one.
  auto again = describeUploadItem(ctx, medium, allowed, false, removed);
  if (!again) return again.error();
  if (!*again) return removed;

  auto& vm = view_models_->Upload();
  // Added only now, so items removed or found to be duplicates above never show up in the upload
  // view. The states then go from -5 over -4, -3 and -2 to 1; the step to -3 is set in the view
  // model only.
  vm.AddItem(medium.ID, medium.Type, -5, medium.FileName, *medium.LocalReference, medium.LocalSize.value_or(0));
  vm.SetItemState(medium.ID, -4);
  observer_->MediaStateUpdated(medium.ID, static_cast<int64_t>(-4));
  vm.SetItemState(medium.ID, -3);

  uploadViewModelObserver events(observer_.get(), &vm);
  if (!upload_steps_.Upload) return utils::NewError("no upload step");
  // The medium is passed by value, so the step works on its own copy and the fields used below
  // stay as the import left them.
  auto uploaded = upload_steps_.Upload(ctx, medium, &events, reader);
  if (!uploaded) {
    logger_.Warn("failed to upload media item", {{"id", medium.ID}, {"file", medium.FileName}, {"err", uploaded.error()}});
    return uploaded.error();
  }
  // Only kUploaded goes on below. The other two outcomes return no error, so the item's error
  // count is not raised.
  switch (*uploaded) {
    case sync::UploadOutcome::Kind::kUploaded:
      break;
    case sync::UploadOutcome::Kind::kAlreadyOnService:
      // The service holds the item already; the row is gone, and the
      // service's record comes with the pull.
      observer_->MediaRemoved(medium.ID);
      return {};
    case sync::UploadOutcome::Kind::kKeptForPull:
      // Not confirmed: the row stays queued for the pull or the next attempt.
      vm.SetItemState(medium.ID, -5);
      return {};
  }
  // Confirming may have set this already; setting it here makes it hold even if the step raised no
  // such event.
  vm.SetItemState(medium.ID, -2);
  observer_->MediaStateUpdated(medium.ID, static_cast<int64_t>(-2));

  if (upload_steps_.Index) {
    // The upload is done by now, so a failed indexing is only logged. Returning it would count the
    // item as a failed upload.
    if (utils::Error err = upload_steps_.Index(ctx, medium)) {
      logger_.Warn("failed to index upload item", {{"id", medium.ID}, {"err", err}});
    }
  }
  // Reached only after a successful upload; the earlier returns leave the representations alone.
  // Live photos match neither branch, so nothing is released for them here.
  if (medium.Type == platform::kTypePhoto) {
    logger_.Debug("cleaning up");
    if (utils::Error err = media_provider_->ReleasePhotoUploadRepresentations(medium.ID, medium.FileName)) {
      logger_.Warn("failed to clean photo upload", {{"err", err}});
    }
  } else if (medium.Type == platform::kTypeVideo) {
    logger_.Debug("cleaning up");
    if (utils::Error err = media_provider_->ReleaseVideoUploadRepresentations(medium.ID, medium.FileName)) {
      logger_.Warn("failed to clean video upload", {{"err", err}});
    }
  }
  // Set last, so the item shows as finished only once indexing and cleanup have been tried.
  vm.SetItemState(medium.ID, 1);
  observer_->MediaStateUpdated(medium.ID, static_cast<int64_t>(1));
  return {};
}

}  // namespace vantorelm::core
