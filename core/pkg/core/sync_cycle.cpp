// The sync and upload tasks: their starts, stops and waits, the conditions
// under which they run, the sync task's body, the remote sync that the sync
// task, the upload run and the first sync share, and the sync state.
#include <fmt/format.h>

#include "core/pkg/core/core.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

// Not tied to the task's own context, so the setting reads, the upload error reset and the queue
// count made with it still run after a sync has been cancelled.
utils::ContextPtr Bg() { return utils::Context::Background(); }

bool IsCancellation(const utils::Error& err) {
  return utils::Is(err, utils::kErrCanceled) || utils::Is(err, utils::kErrDeadlineExceeded);
}

}  // namespace

void VantorelmCore::installSyncSteps() {
  // A missing account service is noticed here at call time, while the remote steps below are
  // simply left empty at installation; remoteSync treats both as success. The lambdas capture
  // this, so they must not be called once the core is gone.
  sync_steps_.FetchCurrentAccountInfo = [this](const utils::ContextPtr& ctx) -> utils::Error {
    if (!account_service_) return {};
    auto account = account_service_->FetchCurrentAccountInfo(ctx);
    return account ? utils::Error() : account.error();
  };
  sync_steps_.SyncSettings = [this](const utils::ContextPtr& ctx) { return settings_->syncSettings(ctx); };
  sync_steps_.IndexByDate = [this](const utils::ContextPtr& ctx, viewmodels::OnboardingViewModel* ovm) -> utils::Error {
    if (!index_service_) return {};
    if (!ovm) return index_service_->IndexMediaItemsForType(ctx, 0, nullptr);
    viewmodels::OvmIndexObserver progress(ovm);
    return index_service_->IndexMediaItemsForType(ctx, 0, &progress);
  };
  // Leaves the local push, the repair and the remote pull unset in a core without the remote sync
  // service. The assignments above must stay before this return, or such a core would lose
  // account, settings and indexing too.
  if (!remote_sync_service_) return;
  sync_steps_.SyncLocalChanges = [this](const utils::ContextPtr& ctx, viewmodels::OnboardingViewModel* ovm,
                                        LabelsOnly labels_only) {
    return remote_sync_service_->SyncLocalChanges(
        ctx, ovm, labels_only == LabelsOnly::kYes ? sync::LocalChanges::kPullOnly : sync::LocalChanges::kPushToo);
  };
  sync_steps_.RepairAnonymousUploads = [this](const utils::ContextPtr& ctx,
                                              const std::function<void(int32_t)>& progress) {
    return remote_sync_service_->RepairAnonymousUploads(ctx, progress);
  };
  // The hub hears every pulled change, for media and for albums.
  sync_steps_.SyncRemoteChanges = [this](const utils::ContextPtr& ctx,
                                         viewmodels::OnboardingViewModel* ovm) -> utils::Error {
    auto stats = remote_sync_service_->SyncRemoteChanges(ctx, observer_.get(), observer_.get(), ovm);
    return stats ? utils::Error() : stats.error();
  };
}

// Once the login and the service have passed, Wi-Fi is enough, cellular also needs the
// backupCellular setting, and every other type is refused. Cellular with the setting off therefore
// ends at the last return, which logs the connection.
bool VantorelmCore::ShouldUpload() {
  if (!repo_->IsLoggedIn(Bg())) {
    logger_.Warn("should upload returns false because not logged in");
    return false;
  }
  // Every upload needs the service: once it was found unreachable, a run
  // would only wait for one time-out per item.
  if (utils::Error unreachable = api_client_->Admit()) {
    logger_.Info("should upload returns false because the service is unreachable", {{"err", unreachable}});
    return false;
  }
  const std::string connection = system_interface_->GetConnectionType();
  if (connection == platform::kConnectionWifi) {
    logger_.Debug("should upload returns true because wifi connection");
    return true;
  }
  if (connection == platform::kConnectionCellular && repo_->GetBoolSetting(Bg(), "backupCellular")) {
    logger_.Debug("should upload returns true because cellular connection and cellular backup enabled");
    return true;
  }
  logger_.Debug("not backing up due to connection state", {{"connection", connection}});
  return false;
}

// Looser than ShouldUpload about the connection: anything but offline will do, so a phone on
// cellular with cellular backup off still syncs while its uploads wait. Admit returns an error
// when the service is unreachable, hence the negation.
bool VantorelmCore::shouldSyncRemote() {
  return repo_->IsLoggedIn(Bg()) && system_interface_->GetConnectionType() != platform::kConnectionOffline &&
         !api_client_->Admit();
}

utils::Error VantorelmCore::ResetUploadErrorCounts() {
  return utils::MeasureDurationE(logger_, "ResetUploadErrorCounts", [&] { return repo_->ResetUploadErrors(Bg()); });
}

void VantorelmCore::resetUploadErrorsForRun() {
  // exchange sets the flag and returns its old value in one atomic step: the first call sees false
  // and goes on to reset, later ones on the same core see true and return. Other platforms reset
  // on each call.
  if (platform_name_ == "cli" && upload_errors_reset_.exchange(true)) return;
  if (utils::Error err = ResetUploadErrorCounts()) {
    onInternalError(err);
    if (!IsCancellation(err)) logger_.Error("failed to reset upload error counts", {{"err", err}});
  }
}

int64_t VantorelmCore::uploadErrorLimit() const { return platform_name_ == "cli" ? 1 : db::kUploadErrorLimit; }

void VantorelmCore::StartSync() {
  crash_handler_->Recover([&] {
    logger_.Debug("called StartSync");
    // Testing closed_ and starting the task form one step under this lock, so a start cannot pass
    // the test and then launch after the core began closing. This holds only while closed_ is also
    // set under start_mu_.
    std::lock_guard lock(start_mu_);
    if (closed_) {
      logger_.Debug("ignoring StartSync because the core is closing");
      return;
    }
    sync_task_->Go(core_ctx_);
  });
}

// Runs the same body as the sync task, but on the calling thread and under the caller's context.
// StopSync cancels sync_task_ and so does not reach it; cancelling ctx does.
void VantorelmCore::StartSyncBlocking(const CoreContext& ctx) {
  crash_handler_->Recover([&] { startSync(ctx.ctx()); });
}

void VantorelmCore::StarUploads() {
  crash_handler_->Recover([&] { startUploads("default", "StartUploads"); });
}

void VantorelmCore::StartFastUploads() {
  crash_handler_->Recover([&] { startUploads("fast", "StartFastUploads"); });
}

void VantorelmCore::startUploads(const std::string& mode, const std::string& name) {
  logger_.Debug("called " + name);
  // Decided and started under one lock, so two starts at once can't set the
  // mode of a run the other one started.
  std::lock_guard lock(start_mu_);
  if (closed_) {
    logger_.Debug("ignoring " + name + " because the core is closing");
    return;
  }
  if (upload_task_->IsRunning()) {
    logger_.Debug("ignoring " + name + " because uploads are already running");
    return;
  }
  if (session_rejected_.load()) {
    logger_.Debug("ignoring " + name + " because the service rejected the session");
    return;
  }
  // The mode must be stored before the task starts, because the run may read it at once.
  setUploadMode(mode);
  upload_task_->Go(core_ctx_);
}

void VantorelmCore::StopUploads() {
  Guard("StopUploads", [&] { upload_task_->Cancel(); });
}

void VantorelmCore::WaitForUploads() {
  Guard("WaitForUploads", [&] { upload_task_->Wait(); });
}

void VantorelmCore::StopSync() {
  crash_handler_->Recover([&] {
    logger_.Debug("called StopSync");
    sync_task_->Cancel();
    upload_task_->Cancel();
    updateSyncViewModelFromState();
    view_models_->Upload().SetFinished();
  });
}

void VantorelmCore::StartFirstSync(const CoreContext& ctx) {
  crash_handler_->Recover([&] {
    logger_.Debug("called StartFirstSync");
    runInitialSync(ctx.ctx());
  });
}

SyncState VantorelmCore::GetSyncState() {
  return Guard("GetSyncState", [&] {
    // Returns the state held by the observer hub rather than counting again, so it is as fresh as
    // the last SetValue, for instance the one in updateSyncViewModelFromState. A hub that holds
    // none yields a default SyncState.
    const auto& held = observer_->syncState();
    return held ? held->Value() : SyncState{};
  });
}

void VantorelmCore::setUploadMode(const std::string& mode) {
  std::unique_lock lock(upload_mode_mu_);
  upload_mode_ = mode;
}

std::string VantorelmCore::currentUploadMode() {
  std::shared_lock lock(upload_mode_mu_);
  return upload_mode_;
}

void VantorelmCore::startSync(const utils::ContextPtr& ctx) {
  // Refused before the phase is set, so a logged-out or offline sync touches neither the view
  // models nor the upload error counts.
  if (!shouldSyncRemote()) {
    logger_.Info("skipping remote sync, abort", {{"ShouldSyncRemote", false}});
    return;
  }
  view_models_->Sync().SetSyncPhase("remote");
  remoteSync(ctx, nullptr, LabelsOnly::kNo);
  // Only an ended context skips the cleanups; a service found unreachable during remoteSync does
  // not. The error reset and the view refresh below run in either case, so a cancelled sync still
  // clears the failure counts.
  if (!ctx->Err()) runCleanups(ctx);
  logger_.Info("resetting failed uploads");
  resetUploadErrorsForRun();
  (void)determineAllowedBuckets(ctx, platform_name_);
  updateSyncViewModelFromState();
  view_models_->Upload().SetFinished();
}

void VantorelmCore::remoteSync(const utils::ContextPtr& ctx, viewmodels::OnboardingViewModel* ovm,
                               LabelsOnly labels_only) {
  // Each step's failure is reported and the next step runs; an ended context
  // or a service found unreachable (every later step would fail the same
  // way, or wait for its own time-out) stops the sequence, at the points
  // below. A failure that found the service unreachable is the front end's
  // to tell, once; here it is only a warning.
  auto stopped = [&] { return ctx->Err() || api_client_->Admit(); };
  auto log_failure = [&](const utils::Error& err, std::string_view message, int level) {
    if (!IsCancellation(err)) logger_.Log(api_client_->Unreachable() ? utils::kLevelWarn : level, message, {{"err", err}});
  };
  auto report = [&](const utils::Error& err, std::string_view message, int level) {
    if (!err) return;
    onInternalError(err);
    log_failure(err, message, level);
  };
  auto run = [&](const auto& step, auto&&... args) -> utils::Error {
    // Calling an empty std::function would throw, so a step that was never installed is answered
    // with success here.
    if (!step) return {};
    return step(std::forward<decltype(args)>(args)...);
  };
  const SyncCycleSteps& s = sync_steps_;
  report(run(s.FetchCurrentAccountInfo, ctx), "Failed to fetch current account info", utils::kLevelWarn);
  if (stopped()) return;
  report(run(s.SyncSettings, ctx), "Failed to sync settings", utils::kLevelError);
  report(run(s.SyncLocalChanges, ctx, ovm, labels_only), "Failed to sync changes to remote storage",
         utils::kLevelError);
  if (stopped()) return;
  if (ovm) ovm->SetStageInProgress("media");
  std::function<void(int32_t)> progress = [ovm](int32_t n) {
    if (ovm) ovm->SetStageCount("media", n);
  };
  if (utils::Error err = run(s.RepairAnonymousUploads, ctx, progress)) {
    log_failure(err, "repairAnonymousUploads", utils::kLevelError);
    onInternalError(err);
  }
  if (stopped()) return;
  {
    utils::Error pulled = run(s.SyncRemoteChanges, ctx, ovm);
    // An empty step also returns no error, so the second test keeps a build without the remote
    // pull from claiming that media was pulled.
    if (!pulled && s.SyncRemoteChanges) media_pulled_.store(true);
    report(pulled, "syncRemoteItems", utils::kLevelError);
  }
  if (stopped()) return;
  report(run(s.IndexByDate, ctx, ovm), "timeIndexing", utils::kLevelError);
  if (ovm) {
    ovm->SetStageCount("labels", 0);
    ovm->SetStageDone("labels", 0);
  }
}

// Runs the shared remote sync with kYes, so local changes are only pulled, then takes in the
// device's own media page by page. A failed page ends the listing and a failed item is passed
// over; both are only logged, and the onboarding setting is still written at the end.
void VantorelmCore::runInitialSync(const utils::ContextPtr& ctx) {
  auto& app = view_models_->App();
  app.SetWakeLockActive(true);
  // Releases the wake lock on every way out, an exception included, which a plain call at the end
  // would miss.
  struct WakeLockOff {
    viewmodels::AppViewModel& app;
    ~WakeLockOff() { app.SetWakeLockActive(false); }
  } wake_lock_off{app};
  auto& ovm = view_models_->Onboarding();
  ovm.ResetSyncState();
  remoteSync(ctx, &ovm, LabelsOnly::kYes);
  ovm.SetStageInProgress("import");
  int32_t total = 0;
  std::string cursor;
  while (true) {
    auto page = getLocalMediaPage(cursor);
    if (!page) {
      logger_.Warn("initial sync: GetLocalMediaPage failed", {{"err", page.error()}});
      break;
    }
    // An empty optional means the platform offers no listing; it ends the import like an empty
    // page does, with the total collected so far.
    if (!*page || (*page)->count() == 0) break;
    for (int i = 0; i < (*page)->items_size(); ++i) {
      const dto::LocalMediaItem& item = (*page)->items(i);
      CoreContext item_ctx;
      if (utils::Error err = AddLocalMediaItemWithFileName(item_ctx, item.uri(), item.name(), item.timestamp(),
                                                           static_cast<int64_t>(item.type()), item.collection())) {
        logger_.Warn("initial sync: AddLocalMediaItemWithFileName failed", {{"err", err}});
      }
      ++total;
      // The index restarts with each page, so a single page of 250 items reports 1, 101 and 201,
      // and SetStageDone then gives the final 250.
      if (i % 100 == 0) ovm.SetStageCount("import", total);
    }
    // A listing that hands out the cursor it was asked with would be read
    // for ever.
    if ((*page)->nextcursor().empty() || (*page)->nextcursor() == cursor) break;
    cursor = (*page)->nextcursor();
  }
  ovm.SetStageDone("import", total);
  if (utils::Error err = repo_->SetSetting(Bg(), "syncOnboardingDone", "true")) {
    logger_.Warn("initial sync: SetSetting OnboardingDone failed", {{"err", err}});
  }
}

utils::Result<std::optional<dto::LocalMediaItems>> VantorelmCore::getLocalMediaPage(const std::string& cursor) {
  utils::Result<platform::ByteString> bytes = utils::Unexpected(utils::NewError("no media listing"));
  if (platform_name_ == "android") {
    // The name alone does not prove the object's type; if the cast fails, the caller gets an empty
    // optional, meaning no listing, and not an error.
    auto* android = dynamic_cast<platform::AndroidPlatform*>(system_interface_.get());
    if (!android) return std::optional<dto::LocalMediaItems>();
    bytes = android->LocalMediaItems(cursor);
  } else if (platform_name_ == "iOS") {
    auto* ios = dynamic_cast<platform::IOSPlatform*>(system_interface_.get());
    if (!ios) return std::optional<dto::LocalMediaItems>();
    bytes = ios->LocalMediaItems(cursor);
  } else {
    return std::optional<dto::LocalMediaItems>();
  }
  if (!bytes) return utils::Unexpected(bytes.error());
  dto::LocalMediaItems page;
  if (!page.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return utils::Unexpected(utils::NewError("failed to decode local media items"));
  }
  return std::optional<dto::LocalMediaItems>(std::move(page));
}

SyncState VantorelmCore::getSyncState() {
  // Asked at every start: the queue count alone, not the media counts.
  auto waiting = repo_->GetUploadCount(Bg());
  // A count of 3 gives waiting with 3. A count of zero and a failed count both fall through to
  // completed with 0.
  if (waiting && *waiting > 0) return SyncState{"waiting", static_cast<int>(*waiting)};
  return SyncState{"completed", 0};
}

// One MediaInfo call feeds the held sync state, the sync view and the settings view, so they agree
// with each other. With 4 items not uploaded the held state becomes waiting with 4, while the
// phase reads finished with 4 left: the phase tells of the sync, the count of the uploads.
void VantorelmCore::updateSyncViewModelFromState() {
  auto counts = MediaInfo();
  // Observers asking for the sync state see it as of this refresh, not as of
  // the start.
  if (const auto& held = observer_->syncState()) {
    held->SetValue(counts && counts->NotUploaded > 0 ? SyncState{"waiting", static_cast<int>(counts->NotUploaded)}
                                                     : SyncState{"completed", 0});
  }
  // Without counts the settings view is left as it was, rather than being set to zeros.
  if (!counts) {
    view_models_->Sync().SetPhaseAndProgress("finished", 0);
    return;
  }
  std::optional<account::QuotaInfo> quota;
  if (account_service_) quota = account_service_->QuotaInfo(Bg());
  view_models_->Sync().SetPhaseAndProgress("finished", counts->NotUploaded);
  auto& settings = view_models_->Settings();
  if (quota) {
    settings.SetStorageAndMediaCounts(quota->RemoteStorageUsed, quota->RemoteStorageAvailable, counts->Photos,
                                      counts->Videos);
  } else {
    settings.SetMediaCounts(counts->Photos, counts->Videos);
  }
  settings.SetPendingUploads(counts->NotUploaded);
}

}  // namespace vantorelm::core
