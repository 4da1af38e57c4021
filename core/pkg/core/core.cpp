/*
 * Builds the facade from a dependency container, runs its small diagnostic and observer
 * operations, feeds the media cache, and takes everything down again. A rejected session sets a
 * flag on the request's thread; the end of a later guarded operation, or `Close`, turns that flag
 * into a logout and wipe. Construction fills the members in dependency order, so a part is in
 * place before another borrows it. `Close` goes the other way: stop the producers, cancel the
 * tasks, wait for them, and only then close the repository. `closed_` and `cache_worker_mu_` keep
 * a late reset from bringing a fetcher back during that teardown.
 */
#include "core/pkg/core/core.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/build.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::core {

namespace {

// The context for repository calls that must finish even while `Close` is cancelling the core
// context.
utils::ContextPtr Bg() { return utils::Context::Background(); }

// Creates `dir` with its missing parents, owner-only.
utils::Error MakePrivateDir(const std::string& dir) {
  // The error_code overload reports a failed creation as a value, so the caller gets an error
  // result instead of a filesystem exception.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return utils::NewError(ec.message());
  // Applied also to a folder that already existed, and after creation because the umask decides
  // the mode a new folder starts with. `errno` is read at once, before another call can change it.
  if (::chmod(dir.c_str(), 0700) != 0) return utils::NewError(std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

// `std::tie` assigns the context and its cancel function from the one returned pair, so `Cancel`
// acts on exactly the context that `ctx()` hands out.
CoreContext::CoreContext() { std::tie(ctx_, cancel_) = utils::WithCancel(Bg()); }

// `Guard` calls this after each body, with a null `fault` when nothing was thrown. Success
// therefore also gives a pending session invalidation its chance to be applied. The fault is
// reported first, so it is recorded before a logout starts to change state.
void VantorelmCore::recoverFunction(const std::exception_ptr& fault) {
  if (fault) crash_handler_->RecoverFault(fault);
  // The invalidation may itself run into trouble; it must not leave the guard.
  crash_handler_->Recover([&] {
    // Once `Close` has set `closed_`, the logout is left to it: `Close` checks the same flag after
    // its tasks have ended. While nobody is logged in the flag is left as it is.
    if (!closed_ && repo_->IsLoggedIn(Bg())) handleSessionInvalidation();
  });
}

// Sets flags and does no more, because the calling thread may belong to a task that the logout has
// to wait for. The two flags live differently: `session_invalidated_` is consumed by the one
// logout it triggers, while `session_rejected_` stays set until the next login and holds uploads
// back. The lasting flag is stored first, so whoever sees the invalidation also sees the
// rejection.
void VantorelmCore::SessionInvalidated() {
  logger_.Debug("called SessionInvalidated");
  session_rejected_.store(true);
  session_invalidated_.store(true);
}

// Switches the screens to logged out first, then replaces the fetcher and cancels the tasks, and
// leaves the slow part, waiting and wiping, to an owned thread. The user thus sees the login
// screen before the library is empty.
void VantorelmCore::handleSessionInvalidation() {
  logger_.Debug("called handleSessionInvalidation");
  // Taken in one step: of several operations ending at once only one logs out.
  if (!session_invalidated_.exchange(false)) return;
  logger_.Warn("Session was invalidated, triggering logout");
  view_models_->Login().SetLoggedOut();
  view_models_->Onboarding().Reset();
  view_models_->App().SetScreen(dto::SCREEN_LOGIN);
  logger_.Debug("called resetSessionInvalidated");
  resetCacheWorker();
  // `Cancel` only asks the task to end; the matching `Wait` is in the thread below.
  sync_task_->Cancel();
  upload_task_->Cancel();
  // This may run on the upload or index task's own thread, which must not wait
  // for itself. The wipe waits on a thread of its own until both tasks have
  // ended, so no task still ending writes into the emptied library.
  threads_->Go([this] {
    sync_task_->Wait();
    upload_task_->Wait();
    wipeRejectedSession();
  });
}

void VantorelmCore::wipeRejectedSession() {
  // Not the core context: Close cancels that before it joins this work, and a
  // cancelled wipe would leave the library logged in with the rejected key.
  if (auto err = logoutAccount(Bg())) logger_.Warn("error logging out", {{"error", err}});
  // A borrowed pointer; null means that no front end registered. The notice goes out even when the
  // wipe failed, since the session is rejected either way.
  if (auto* o = on_invalidate_session_) {
    logger_.Debug("🚨 notify SessionInvalidated");
    // The observer is front-end code. An exception from it would otherwise leave the thread
    // function and end the process, or cut `Close` short.
    crash_handler_->Recover([&] { o->SessionInvalidated(); });
  }
}

bool VantorelmCore::IsLoggedIn() {
  // A fault yields the guard's empty result, which is false here: a failing repository reads as
  // logged out.
  return Guard("IsLoggedIn", [&] { return repo_->IsLoggedIn(Bg()); });
}

utils::Error VantorelmCore::RegisterGridObserver(GridObserver* o) {
  logger_.Debug("called RegisterGridObserver", {{"identifier", o ? o->Identifier() : ""}});
  // The name is empty because the line above has already logged the call with the observer's
  // identifier. The body returns nothing, so a fault inside it becomes a crash report while the
  // caller still gets an empty error.
  Guard("", [&] { observer_->RegisterGridObserver(o); });
  return {};
}
utils::Error VantorelmCore::UnregisterGridObserver(GridObserver* o) {
  logger_.Debug("called UnregisterGridObserver", {{"identifier", o ? o->Identifier() : ""}});
  Guard("", [&] { observer_->UnregisterGridObserver(o); });
  return {};
}
utils::Error VantorelmCore::RegisterDesktopSyncObserver(DesktopSyncObserver* o) {
  logger_.Debug("called RegisterDesktopSyncObserver", {{"identifier", o ? o->Identifier() : ""}});
  Guard("", [&] { observer_->RegisterDesktopSyncObserver(o); });
  return {};
}
utils::Error VantorelmCore::UnregisterDesktopSyncObserver(DesktopSyncObserver* o) {
  logger_.Debug("called UnregisterDesktopSyncObserver", {{"identifier", o ? o->Identifier() : ""}});
  Guard("", [&] { observer_->UnregisterDesktopSyncObserver(o); });
  return {};
}

// An empty error means the condition holds, so callers can write `if (auto err =
// requiredLoggedIn()) return err;`. `requireOnline` follows the same pattern.
utils::Error VantorelmCore::requiredLoggedIn() {
  if (repo_->IsLoggedIn(Bg())) return {};
  return utils::NewError(kErrRequiresLogin);
}

utils::Error VantorelmCore::requireOnline() {
  // Only the exact text "offline" is refused; "wifi", "cellular" and any other answer from the
  // platform count as online.
  if (system_interface_->GetConnectionType() == "offline") return utils::NewError(kErrRequiresOnline);
  return {};
}

void VantorelmCore::runCleanups(const utils::ContextPtr& ctx) {
  logger_.Debug("run log clean up");
  // Clean-up is best effort: a failure is logged and the caller carries on.
  if (auto err = repo_->CleanupLogs(ctx)) logger_.Error("error cleaning up logs", {{"err", err}});
}

void VantorelmCore::onInternalError(const utils::Error& err) {
  if (err) logger_.Error(err.message());
}

std::vector<utils::Error> VantorelmCore::GetInternalErrors() {
  std::lock_guard lock(internal_errors_mu_);
  // The copy is made before the lock is released, so the caller can walk its list while another
  // thread resets the original.
  return internal_errors_;
}

void VantorelmCore::ResetInternalErrors() {
  std::lock_guard lock(internal_errors_mu_);
  internal_errors_.clear();
}

utils::Error VantorelmCore::ClearLogs() { return repo_->ClearLogs(Bg()); }

void VantorelmCore::InsertLog(int level, const std::string& message) {
  (void)repo_->InsertLog(Bg(), utils::Time::Now(), level, message, "");
}

void VantorelmCore::RecordCrash(const std::string& text) { InsertLog(16, text); }

// The empty error says nothing about delivery; it only completes the signature.
utils::Error VantorelmCore::ReportCrash(const std::string& message, const std::string& stack_trace) {
  crash_handler_->CaptureCrashWithTrace(message, stack_trace);
  return {};
}

void VantorelmCore::DumpDatabase(const std::string& caption) { repo_->DumpAll(caption, Bg()); }
void VantorelmCore::DumpCollections(const std::string& caption) { repo_->DumpCollection(caption, Bg()); }
void VantorelmCore::DumpCollectionMedia(const std::string& caption) { repo_->DumpCollectionMedia(caption, Bg()); }

void VantorelmCore::FailingMethod() {
  // A fault the guard must turn into a crash report instead of ending the
  // process.
  crash_handler_->Recover([] { throw std::logic_error("invalid memory access"); });
}

// The return type is qualified because inside the class the plain name means this method, which
// hides the type.
core::VersionInfo VantorelmCore::VersionInfo() {
  const utils::BuildInfo b = utils::ProcessBuildInfo();
  // The values are matched by position, so their order has to follow the fields of the struct.
  return core::VersionInfo{b.Commit, b.BuildTime, b.Version, b.ToolchainVersion};
}

void VantorelmCore::WaitForSync() { sync_task_->Wait(); }

// The fetcher's job: returns the bytes of one representation. Offline, or without a remote id, a
// local file is preferred; online, an item with a remote id is downloaded even when it also has a
// local file. For example, an item with both goes to the network on "wifi" and to its file on
// "offline". If no local path can be had, the remote branch is tried next.
utils::Result<std::string> VantorelmCore::cacheSupplyFunction(const utils::ContextPtr& ctx,
                                                              const cache::Request& request) {
  auto medium = repo_->FindMediaById(ctx, request.Id);
  // The repository gives no row both for an unknown id and for an ended context, hence the wording
  // of the message.
  if (!medium) return utils::Unexpected(utils::Errorf("no such media with id {} or ctx cancelled", request.Id));
  const bool offline = system_interface_->GetConnectionType() == "offline";
  if (medium->LocalReference && (offline || !medium->RemoteID)) {
    logger_.Debug("supplying cache for local", {{"id", request.Id}, {"rep", request.Rep}});
    auto path = media_provider_->GetImageRepresentationPath(ctx, request.Rep, &*medium);
    if (path) {
      std::error_code ec;
      // The size fixes the buffer before the file is opened. An empty file gives size 0 and is
      // returned as an empty string, which is a success.
      auto size = std::filesystem::file_size(*path, ec);
      if (ec) return utils::Unexpected(utils::NewError(ec.message()));
      std::string bytes(size, '\0');
      FILE* f = std::fopen(path->c_str(), "rb");
      if (!f) return utils::Unexpected(utils::Errorf("failed to open {}", *path));
      size_t n = std::fread(bytes.data(), 1, size, f);
      // Closed before the count is checked, so neither outcome leaves the handle open.
      std::fclose(f);
      // A file that shrank since its size was taken would leave zero bytes at the end of the
      // buffer: with size 1000 and 600 bytes read, 400 would be padding. Such a read fails, so
      // damaged data does not reach the cache.
      if (n != size) return utils::Unexpected(utils::Errorf("failed to read {}", *path));
      return bytes;
    }
  }
  if (medium->RemoteID) {
    // Reached offline when the item has no local reference or its local path could not be had.
    if (offline) {
      logger_.Debug("would supply cache for remote, but we are offline");
      return utils::Unexpected(utils::NewError("offline"));
    }
    logger_.Debug("supplying cache for remote", {{"remoteId", *medium->RemoteID}, {"rep", request.Rep}});
    uint64_t remote_id = 0;
    try {
      // `std::stoull` throws when the text does not start with a number or the number exceeds 64
      // bits. Both become an error result, so the fetcher gets a failed request instead of an
      // exception.
      remote_id = std::stoull(*medium->RemoteID);
    } catch (const std::exception&) {
      return utils::Unexpected(utils::Errorf("invalid remote id {}", *medium->RemoteID));
    }
    const db::Blob key = medium->Key.value_or(db::Blob{});
    return media_cache::DownloadMediaUrl(ctx, *api_client_, remote_id, request.Rep, key);
  }
  // A local-only item for which the media provider gave no path ends here too, besides items with
  // neither reference.
  logger_.Error("error supplying cache for media, we don't have local nor remote ID",
                {{"id", request.Id}, {"rep", request.Rep}});
  return utils::Unexpected(utils::NewError("no-local-and-remote"));
}

// Builds a fetcher without starting it; both callers call `Start` themselves. The job captures
// `this` and the worker gets the observer hub as a raw pointer, so it has to be stopped before
// either is freed.
std::unique_ptr<cache::Worker> VantorelmCore::createCacheWorker() {
  logger_.Debug("cache-worker", {{"cores", worker_count_}});
  return std::make_unique<cache::Worker>(
      1, [this](const utils::ContextPtr& ctx, const cache::Request& r) { return cacheSupplyFunction(ctx, r); },
      *cache_, observer_.get(), cache::kDefaultQueueSize, logger_);
}

// Swaps the fetcher under the lock but stops the old one after releasing it, so nobody who needs
// the current fetcher has to wait for the old one to end.
void VantorelmCore::resetCacheWorker() {
  std::shared_ptr<cache::Worker> old;
  {
    std::lock_guard lock(cache_worker_mu_);
    // There is no fetcher before construction is complete, nor after `Close` took it. `Close` sets
    // `closed_` before it takes this lock, so a reset either sees the flag and returns or has its
    // new fetcher in place for `Close` to pick up and stop.
    if (!cache_worker_ || closed_) return;
    old = std::move(cache_worker_);
    cache_worker_ = createCacheWorker();
    cache_worker_->Start();
  }
  old->Stop();
}

// Connects the screens to storage: a change in a view model is written straight to the repository.
// The hooks capture `this`, so the view models must not call them after the facade is gone.
void VantorelmCore::installViewModelHooks() {
  auto& settings = view_models_->Settings();
  settings.OnSyncOnboardingDoneChanged([this](bool done) { (void)repo_->SetSettingBool(Bg(), "syncOnboardingDone", done); });
  settings.OnNotificationTimeChanged([this](const std::string& text) {
    if (auto err = repo_->SetSetting(Bg(), "notification.onThisDay", text)) {
      logger_.Error("failed to set notification time", {{"error", err}});
    }
  });
  settings.OnFolderChanged([this](const std::string& name, bool enabled) {
    auto folder = repo_->GetSyncDirectoryByName(Bg(), name);
    // The screen knows the folder by name, the repository changes it by id. A name without a
    // folder ends the hook before anything is written.
    if (!folder) {
      logger_.Warn("failed to get sync directory", {{"error", folder.error()}, {"name", name}});
      return;
    }
    if (auto err = repo_->SetSyncDirectoryEnabled(Bg(), folder->ID, enabled)) {
      logger_.Error("failed to set sync directory enabled", {{"error", err}});
    }
    // Clearing the cursor makes the next scan start over, so media older than the cursor in the
    // newly enabled folder are found. Disabling leaves the cursor where it is.
    if (enabled) {
      if (auto err = repo_->SetSetting(Bg(), "localMediaCursor", "")) {
        logger_.Error("failed to reset local media cursor", {{"error", err}});
      }
    }
  });
  installSettingsViewModelHooks();
  installLoginHooks();
  installShareHooks();
  installSearchBarSuppliers();
  view_models_->Login().SetLinks(GetRegisterLink(), GetForgotPasswordLink());
  view_models_->Login().SetVersionInfo(utils::ProcessBuildInfo().String());
}

utils::Result<std::unique_ptr<VantorelmCore>> NewVantorelmCore(std::shared_ptr<utils::Logger> logger,
                                                               std::shared_ptr<logging::DefaultLeveler> leveler,
                                                               std::shared_ptr<platform::Platform> platform) {
  // `platform` is copied here because it is moved on to the second constructor function at the
  // end.
  auto container = di::NewDiWithLogger(Bg(), platform, std::move(logger), std::move(leveler));
  auto repo = container->Repo.Get();
  if (!repo) return utils::Unexpected(repo.error());
  // Done before the remaining services are resolved, so that they start with the key in place. A
  // logged-out library is skipped, as it has no index key to derive from.
  if ((*repo)->IsLoggedIn(Bg()) && (*repo)->GetLabelKey(Bg()).empty()) {
    const db::Blob index_key = (*repo)->GetIndexKey(Bg());
    // HKDF gives the same 32 bytes for the same index key and info text, so a start that failed to
    // store the key derives an identical one next time.
    auto label_key = crypto::Hkdf(index_key, "searchLabelKey", 32);
    if (!label_key) return utils::Unexpected(label_key.error());
    if (auto err = (*repo)->SetSetting(Bg(), "labelKey", crypto::EncodeBase64(*label_key))) {
      return utils::Unexpected(err);
    }
  }
  return NewVantorelmCoreWithComponents(std::move(platform), std::move(container));
}

// The container lives only as long as this call. The services survive it because the facade keeps
// its own shared pointer to each one it uses. Each failed lookup returns at once with that part's
// error, and the parts built so far are released.
utils::Result<std::unique_ptr<VantorelmCore>> NewVantorelmCoreWithComponents(
    std::shared_ptr<platform::Platform> platform, std::unique_ptr<di::DI> c) {
  auto leveler = c->Leveler.Get();
  if (!leveler) return utils::Unexpected(leveler.error());
  auto logger_ptr = c->Logger.Get();
  if (!logger_ptr) return utils::Unexpected(logger_ptr.error());
  const utils::Logger logger = **logger_ptr;

  auto name = platform->Name();
  if (!name) return utils::Unexpected(name.error());
  if (*name == "iOS") {
    // The iOS host caps the threads that run core code at 4; on this build
    // the host sets that limit itself.
    logger.Info("iOS platform detected, limiting parallel execution to 4");
  }
  auto data_dir = platform->DataDirectory();
  if (!data_dir) return utils::Unexpected(data_dir.error());
  auto cache_dir = platform->CacheDirectory();
  if (!cache_dir) return utils::Unexpected(cache_dir.error());
  // Lies inside the cache folder: "/data/cache" gives "/data/cache/crash_logs". The loop below
  // prepares the cache folder before this one.
  const std::string crash_dir = (std::filesystem::path(*cache_dir) / "crash_logs").string();
  for (auto [dir, what] : {std::pair{*data_dir, "data"}, std::pair{*cache_dir, "cache"}, std::pair{crash_dir, "crashLogs"}}) {
    if (auto err = MakePrivateDir(dir)) {
      auto wrapped = utils::Errorf("error creating {} directory {}: {}", what, dir, err);
      logger.Error("Failed to setup directories", {{"err", wrapped.message()}});
      return utils::Unexpected(wrapped);
    }
  }
  auto worker_count = platform->GetWorkerCount();
  if (!worker_count) return utils::Unexpected(worker_count.error());

  auto repo = c->Repo.Get();
  if (!repo) return utils::Unexpected(repo.error());
  // No upload runs yet: a row still marked as being uploaded was left so by
  // a process that ended mid-upload and would otherwise never be tried again.
  if (auto moved = (*repo)->RequeueInterruptedUploads(Bg()); !moved) {
    // Not fatal: the core still starts, and the rows get another chance at the next start.
    logger.Error("failed to requeue interrupted uploads", {{"err", moved.error()}});
  } else if (*moved > 0) {
    logger.Info("requeued interrupted uploads", {{"count", *moved}});
  }
  auto api = c->ApiClient.Get();
  if (!api) return utils::Unexpected(api.error());
  auto version = platform->Version();
  if (!version) return utils::Unexpected(version.error());
  auto name_again = platform->Name();
  if (!name_again) return utils::Unexpected(name_again.error());

  // The constructor is private, so `std::make_unique` can't reach it; this function is a friend.
  // An early return below destroys a half-built facade, which its destructor allows for by
  // checking `sync_task_`.
  std::unique_ptr<VantorelmCore> core(new VantorelmCore());
  core->system_interface_ = platform;
  core->logger_ = logger;
  core->leveler_ = *leveler;
  core->repo_ = *repo;
  core->api_client_ = *api;
  core->data_dir_ = *data_dir;
  core->cache_dir_ = *cache_dir;
  core->worker_count_ = *worker_count;
  core->platform_name_ = *name_again;

  // The user's opt-out is read at every send: it can change through the
  // settings, a sync from another device or a logout.
  auto crash = crash::NewCrashHandler(crash_dir, (*api)->GetBaseUrl() + "/api/v1/crash", *version, *name_again,
                                      [weak = std::weak_ptr<db::Repo>(*repo)] {
                                        // The weak pointer keeps the crash handler from holding
                                        // the repository alive.
                                        auto r = weak.lock();
                                        // With "no_crash_log" enabled the answer is false; without
                                        // it, or once the repository is gone, it is true.
                                        return !r || !r->IsFeatureEnabled(Bg(), "no_crash_log");
                                      });
  if (!crash) return utils::Unexpected(crash.error());
  core->crash_handler_ = std::move(*crash);

  auto translations = c->Translations.Get();
  if (!translations) return utils::Unexpected(translations.error());
  core->translations_ = *translations;
  // The hub borrows the crash handler as a raw pointer, so the handler has to be stored first. It
  // is also declared before the hub, which means it is destroyed after it.
  core->observer_ = std::make_unique<coreObserver>(**repo, logger, **translations, core->crash_handler_.get());
  // Asked first because a build may come without this service; then the member stays null, which
  // is no error. A service that is present but can't be built does fail the start.
  if (c->FaceClusterService.HasSupplier()) {
    auto clusters = c->FaceClusterService.Get();
    if (!clusters) return utils::Unexpected(clusters.error());
    core->cluster_service_ = *clusters;
    // It replaces thumbnails of removed and hidden media.
    if (auto* media = dynamic_cast<MediaObserver*>(clusters->get())) core->observer_->RegisterMediaObserver(media);
  }

  auto account_service = c->AccountService.Get();
  if (!account_service) return utils::Unexpected(account_service.error());
  core->account_service_ = *account_service;
  // Crash reports carry the account id only if an account can be read at this point.
  if (auto account = (*account_service)->AccountInfo(Bg())) {
    core->crash_handler_->SetContext("accountId", account->AccountID);
  }

  auto upload = c->UploadService.Get();
  if (!upload) return utils::Unexpected(upload.error());
  core->upload_service_ = *upload;
  auto remote_sync = c->RemoteSyncService.Get();
  if (!remote_sync) return utils::Unexpected(remote_sync.error());
  core->remote_sync_service_ = *remote_sync;
  auto cache = c->AccessCache.Get();
  if (!cache) return utils::Unexpected(cache.error());
  core->cache_ = *cache;
  auto web = c->MediaWebService.Get();
  if (!web) return utils::Unexpected(web.error());
  core->web_service_ = *web;
  auto provider = c->MediaProvider.Get();
  if (!provider) return utils::Unexpected(provider.error());
  core->media_provider_ = *provider;
  auto search = c->SearchService.Get();
  if (!search) return utils::Unexpected(search.error());
  core->search_service_ = *search;
  // Built with the search service; the upload and sync tasks index with it.
  auto index = c->IndexService.Get();
  if (!index) return utils::Unexpected(index.error());
  core->index_service_ = *index;
  auto thumbs = c->ThumbnailProvider.Get();
  if (!thumbs) return utils::Unexpected(thumbs.error());
  core->thumbnail_cache_provider_ = *thumbs;

  core->settings_ = std::make_unique<core::Settings>(logger, **repo, *core);
  core->feature_flags_ = std::make_unique<core::FeatureFlags>(**repo, *core);
  // The counts step through the state index: the view models and the
  // settings screen's refresh at the end share one reading.
  const std::optional<db::SyncStats> counts = core->syncStats();
  auto vms = viewmodels::buildViewModels(logger, *name_again, **repo, **translations, counts);
  if (!vms) return utils::Unexpected(vms.error());
  core->view_models_ = std::move(*vms);
  core->installViewModelHooks();
  core->allowed_buckets_ = std::make_unique<utils::ValueCache<std::vector<std::string>>>(
      [self = core.get()] { return self->supplyAllowedBuckets(); });
  core->installSyncSteps();
  core->installUploadSteps();

  std::tie(core->core_ctx_, core->cancel_core_) = utils::WithThreadOwner(Bg(), core->threads_);
  // The lambdas keep the raw address. It stays valid when the `unique_ptr` is returned, since
  // moving the pointer does not move the object.
  VantorelmCore* self = core.get();
  // Creating the guards starts no task. From here on the destructor runs `Close`, which uses the
  // view models and all three guards, so a failing return must not be added below this line.
  core->sync_task_ = utils::NewReentrantGuard([self](const utils::ContextPtr& ctx) { self->startSync(ctx); });
  core->index_task_ = utils::NewReentrantGuard([self](const utils::ContextPtr& ctx) { self->StartIndexSync(ctx); });
  core->upload_task_ = utils::NewReentrantGuard([self](const utils::ContextPtr& ctx) { self->ProcessUploadItems(ctx); });
  (*api)->SetObserver(self);

  // Comes after the cache, the hub, the API client and the media provider are set, because a job
  // may need each of them as soon as the fetcher starts.
  core->cache_worker_ = core->createCacheWorker();
  core->cache_worker_->Start();
  core->observer_->SetSyncState(utils::NewSyncValue(core->getSyncState()));

  const utils::BuildInfo build = utils::ProcessBuildInfo();
  logger.Info("initialized vantorelm ^°^ core " + build.String(), {{"locale", (*translations)->GetLocale()},
                                                                   {"dataDir", *data_dir},
                                                                   {"cacheDir", *cache_dir},
                                                                   {"baseUrl", (*api)->GetBaseUrl()},
                                                                   {"cores", *worker_count}});
  if ((*repo)->GetSettingBool(Bg(), "feature_debug_logs")) {
    (*leveler)->SetLevel(utils::kLevelDebug);
    logger.Debug("debug logs enabled due to set feature flag");
  }
  if (auto handler = logger.handler()) utils::SetDefaultLogger(handler);
  core->refreshSettingsViewModel(counts);
  return core;
}

// Marks the facade closed, stops what can create new work, waits for the work under way and closes
// the repository last. A second call gets "already closed" and touches nothing.
utils::Error VantorelmCore::Close() {
  {
    std::lock_guard lock(start_mu_);
    if (closed_.exchange(true)) return utils::NewError("already closed");
  }
  logger_.Debug("closing VantorelmCore");
  // A fault in one step is reported and skips the remaining steps of this block, but the API
  // client is still detached and the repository still closed below.
  crash_handler_->Recover([&] {
    if (web_service_) {
      // The timeout limits how long requests in progress can hold up the shutdown; `cancel` then
      // releases the timer context.
      auto [grace, cancel] = utils::WithTimeout(Bg(), webservice::kStopGrace);
      if (auto err = web_service_->Stop(grace)) logger_.Error("failed to stop local media web service", {{"err", err}});
      cancel();
    }
    std::shared_ptr<cache::Worker> worker;
    {
      std::lock_guard lock(cache_worker_mu_);
      // Leaves the member null, so a session reset that comes later finds no fetcher and does not
      // start one.
      worker = std::move(cache_worker_);
    }
    if (worker) worker->Stop();
    // Not StopSync: its refresh of the screens counts the whole library, and
    // the screens close below unseen.
    sync_task_->Cancel();
    // All tasks are cancelled before the first `Wait`, so they wind down side by side: with 3, 2
    // and 1 seconds left the waits take about 3 seconds together, not 6.
    upload_task_->Cancel();
    view_models_->Upload().SetFinished();
    index_task_->Cancel();
    cancel_core_();
    // Every task and every thread working for one ends before the library
    // closes: none may meet a closed repository or freed services.
    sync_task_->Wait();
    upload_task_->Wait();
    index_task_->Wait();
    // Includes the thread of a forced logout, which itself waits for the sync and upload tasks
    // before it wipes.
    threads_->JoinAll();
    // A session the service rejected during a task that ended only now found
    // the facade closing and was not logged out by the guard.
    if (session_invalidated_.exchange(false) && repo_->IsLoggedIn(Bg())) {
      logger_.Warn("Session was invalidated, triggering logout");
      // Called directly, without a thread of its own: the tasks have ended, so there is nothing
      // left that this thread could block.
      wipeRejectedSession();
    }
    view_models_->Close();
    // Its queued thumbnail work finishes while the library is still open.
    if (cluster_service_) {
      // Taken off the hub before it is closed, so that no further media event reaches a closed
      // service.
      if (auto* media = dynamic_cast<MediaObserver*>(cluster_service_.get())) observer_->UnregisterMediaObserver(media);
      cluster_service_->Close();
    }
  });
  // The client is shared and may outlive the facade; without this it would keep a pointer to a
  // freed observer.
  api_client_->SetObserver(nullptr);
  return repo_->Close();
}

VantorelmCore::~VantorelmCore() {
  // Closes a facade whose owner did not. One abandoned during construction has no `sync_task_` yet
  // and is skipped, as `Close` would use members that were never set. The result is dropped
  // because a destructor can't return it.
  if (!closed_ && sync_task_) (void)Close();
}

}  // namespace vantorelm::core
