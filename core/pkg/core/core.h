// `VantorelmCore`: the one object through which every front end uses the core.
//
// Front ends build it with `NewVantorelmCore` (or with a container they built,
// `NewVantorelmCoreWithComponents`), call its operations and release it with
// `Close`. Construction resolves the dependency container in a fixed order,
// creates the data, cache and crash folders, the crash handler (which sends
// waiting reports at once), the observer hub, the view models and the three
// task guards, and starts the cache fetcher. Every front-end operation logs
// "called <name>" and runs under a guard: a fault becomes a crash report and
// the operation's empty result, and a session the service rejected (status
// 401) is turned into one forced logout when a guarded operation ends. The
// facade owns every thread it starts (tasks, the fetcher, deferred logouts,
// task runs left behind by an ended context) and joins them in `Close`.
// Operations are safe for concurrent use; `Close` is called once, last.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/pkg/account/account.h"
#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/cache/worker.h"
#include "core/pkg/core/cluster_hook.h"
#include "core/pkg/core/feature_flag.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/core/interface.h"
#include "core/pkg/core/observer.h"
#include "core/pkg/core/task_steps.h"
#include "core/pkg/core/settings.h"
#include "core/pkg/crash/handler.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/di/di.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/logging/logger.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/platform/provider.h"
#include "core/pkg/search/index_service.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/owned_threads.h"
#include "core/pkg/utils/reentrant.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/utils/sync_value.h"
#include "core/pkg/viewmodels/viewmodels.h"
#include "core/pkg/webservice/server.h"
#include "core/pkg/worker/worker.h"

namespace vantorelm::core {

inline constexpr const char* kErrRequiresLogin = "requires logged in account";
inline constexpr const char* kErrRequiresOnline = "connection is offline, requires interent connection";
// A maintenance task name that is not in the table.
extern const utils::Error kErrInvalidTaskName;

// A cancellable context that front ends pass into long operations.
class CoreContext {
 public:
  CoreContext();
  const utils::ContextPtr& ctx() const { return ctx_; }
  utils::Error Err() const { return ctx_->Err(); }
  bool Done() const { return ctx_->Done(); }
  void Cancel() { cancel_(); }

 private:
  utils::ContextPtr ctx_;
  utils::CancelFunc cancel_;
};

class VantorelmCore : public api::ApiClientObserver {
 public:
  ~VantorelmCore() override;
  VantorelmCore(const VantorelmCore&) = delete;
  VantorelmCore& operator=(const VantorelmCore&) = delete;

  // Stops the web service and the cache fetcher, cancels the tasks and waits
  // for every thread of the facade (a forced logout's wipe included, which is
  // not cancelled), then closes the repository (its result).
  utils::Error Close();

  viewmodels::ViewModels& GetViewModels() { return *view_models_; }

  // Guarded entry points.
  bool IsLoggedIn();
  utils::Error RegisterGridObserver(GridObserver* o);
  utils::Error UnregisterGridObserver(GridObserver* o);
  utils::Error RegisterDesktopSyncObserver(DesktopSyncObserver* o);
  utils::Error UnregisterDesktopSyncObserver(DesktopSyncObserver* o);
  void RegisterIndexObserver(IndexObserver* o) { observer_->RegisterIndexObserver(o); }
  void UnregisterIndexObserver(IndexObserver* o) { observer_->UnregisterIndexObserver(o); }
  utils::Error RegisterCollectionObserver(CollectionObserver* o);
  utils::Error UnregisterCollectionObserver(CollectionObserver* o);

  // Login and account (login.cpp). Failures of the synchronous login are
  // translation keys ("login.already_logged_in", "common.offline",
  // "login.totp_required", "common.rate_limit", "login.invalid_credentials",
  // "common.generic_server_error"), decided by the HTTP status and the
  // transport failure's kind, never by an error's text. A refused login is
  // tried once more with the e-mail lower-cased and trimmed.
  utils::Error LoginTOTP(const std::string& email, const std::string& password, const std::string& code);
  utils::Error Login(const std::string& email, const std::string& password);
  // The outcome goes to `callback` exactly once: at once when an account is
  // logged in, else from a thread of the facade (joined at Close, which also
  // cancels the login); `callback` must outlive that call.
  void LoginWithTOTPAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                          const std::string& code, LoginCallback* callback);
  void LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                  LoginCallback* callback);
  // Empty while logged out.
  std::string GetUserId();
  // Absent while logged out.
  std::optional<core::AccountInfo> AccountInfo();
  std::optional<core::StorageInfo> StorageInfo();
  // Absent when the library's counts can't be read.
  std::optional<core::MediaInfo> MediaInfo();
  // Never fails: an unreachable server reads "offline (<cause>)".
  core::ServerInfo ServerInfo(const CoreContext& ctx);
  std::string GetRegisterLink();
  std::string GetForgotPasswordLink();
  // Resets the screens to logged out; while logged in, stops the sync and
  // upload tasks and waits for both before the account service wipes the
  // library.
  utils::Error Logout();
  // Development resets, refused unless the environment is "LOCAL".
  utils::Error ResetAccount(const CoreContext& ctx);
  utils::Error ResetAccountLocally(const utils::ContextPtr& ctx);
  account::Service& accountService() { return *account_service_; }

  // Media access: addresses and files of representations for viewers. A
  // representation is asked for as "large" or "thumb_square"; an address is
  // the item's local file, its cached file or a local media web service URL.
  // The URL and path operations give "" when nothing fits (the reason is
  // logged); `GetMediaFile` downloads into the cache when it must.
  std::string GetMediaUrl(int64_t id, const std::string& rep);
  std::string GetVideoUrl(int64_t id);
  utils::Result<std::string> GetMediaFile(int64_t id, const std::string& rep);
  std::string GetFaceUrl(int64_t face_id);

  // The detail panel of an item: from its stored metadata, else from what the
  // platform knows of its local file; none when neither can be had.
  std::optional<MediaMetaData> GetMetaData(int64_t id);

  // Queues one representation ("large" or "thumb_square") for the cache
  // fetcher; any other name is only logged.
  void RequestCache(int64_t id, const std::string& rep);
  // Queues every uploaded medium whose representation `rep` ("orig",
  // "1920le", "250h", "150sq") is not cached and waits until the fetcher has
  // worked them off or `ctx` ends; progress and outcome go to `observer`.
  void cacheItems(const utils::ContextPtr& ctx, const std::string& rep, AsyncTaskObserver& observer);

  // Local media intake and sync folders (intake.cpp). An item is taken in as
  // a not-yet-imported row in state -5 (backup mode "all") or -6; a type the
  // backup settings exclude, or a bucket that is not allowed, is passed over
  // with success. An item already known by its local reference keeps its row.
  // A local reference that names a folder, pipe, socket or device, or one
  // that can't be examined, is refused on every road in (platform
  // CheckLocalMediaFile). The result tells whether the item is in the
  // library: a failure, also a fault caught by the guard, means it is not.
  utils::Error AddLocalMediaItem(const CoreContext& ctx, const std::string& local_reference,
                                 const std::string& date_time, int64_t media_type, const std::string& bucket);
  // With the file name, a server-only row of the same name, capture second
  // and size takes the local reference instead of a new row.
  utils::Error AddLocalMediaItemWithFileName(const CoreContext& ctx, const std::string& local_reference,
                                             const std::string& file_name, const std::string& date_time,
                                             int64_t media_type, const std::string& bucket);
  // Imported metadata: its time is the item's, and the row joins the albums
  // of these names (compared ignoring case) that exist.
  utils::Error AddLocalMediaItemWithMetaData(const CoreContext& ctx, const std::string& local_reference,
                                             const std::string& date_time, int64_t media_type,
                                             const std::vector<std::string>& albums,
                                             const api::MediaMetaData& meta_data);
  // The intake of an imported item (takeout.cpp): without a record the first
  // name is the item's bucket; with one the record is stored as the item's
  // metadata, its time is the item's, and the row joins the albums of these
  // names that exist.
  utils::Error addLocalMediaItemInternal(const CoreContext& ctx, const std::string& local_reference,
                                         const std::string& file_name, const std::string& date_time,
                                         int64_t media_type, const std::vector<std::string>& names,
                                         const std::optional<api::MediaMetaData>& meta_data);
  // Marks the row of an imported item liked; nothing when it has no row.
  utils::Error markImportedLiked(const CoreContext& ctx, const std::string& local_reference);
  struct CollectionDescription {
    std::string Name;
    utils::Time CreationTime;  // the album's update time; zero when unknown
  };
  // Creates the albums that the library does not hold yet, by name ignoring
  // case, each name once, in one bulk insert: a second import of the same
  // export creates none. Each gets a fresh collection key.
  utils::Error InsertNewCollections(const utils::ContextPtr& ctx, const std::vector<CollectionDescription>& albums);
  // References joined with "|||"; rows already uploaded are kept.
  utils::Error RemoveLocalMediaItems(const CoreContext& ctx, const std::string& local_references);
  utils::Error RemoveLocalMediaByReference(const CoreContext& ctx, const std::string& local_reference);
  utils::Error AddToBackup(int64_t id);
  // Stops at the first failure; earlier ids stay queued.
  utils::Error AddToBackupBulk(const IDList& ids);
  utils::Error ResetUploadErrors();
  // Moves every active medium of the account to the trash, or deletes every
  // trashed one for good, walking the service's listing with its cursor. The
  // count is of the items sent, also when a failure ended the walk.
  std::pair<int64_t, utils::Error> TrashAll(const utils::ContextPtr& ctx);
  std::pair<int64_t, utils::Error> EmptyTrashSync(const utils::ContextPtr& ctx);
  utils::Result<db::SyncFolder> AddSyncDirectory(const utils::ContextPtr& ctx, const std::string& path);
  utils::Error RemoveSyncDirectory(const utils::ContextPtr& ctx, const std::string& path);
  utils::Error UpdateSyncDirectoryLastScan(const utils::ContextPtr& ctx, int64_t id, const utils::Time& last_scan);
  // Counts, then last scan (when the folder has one), then status; the first
  // failure stops.
  utils::Error UpdateSyncDirectory(const utils::ContextPtr& ctx, const db::SyncFolder& folder);
  utils::Result<std::vector<db::SyncFolder>> GetSyncDirectories(const utils::ContextPtr& ctx);
  // Failures are only logged.
  void DeleteSyncDirectory(const utils::ContextPtr& ctx, int64_t id);
  // "" for an unknown id.
  std::string GetFilenameByMediaId(const utils::ContextPtr& ctx, int64_t id);
  utils::Result<SyncDirectoryList> GetMediaSourceSyncDirectories(const CoreContext& ctx);
  // Enabling clears "localMediaCursor" so the next scan sees everything;
  // disabling stops the tasks and drops the folder's rows not yet uploaded
  // (rows being uploaded stay).
  utils::Error SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled);

  // The sync and upload tasks (sync_cycle.cpp). Starts are ignored while the
  // task runs and once Close has begun; stops cancel without waiting. Neither
  // uploads nor the remote sync run once the API client found the service
  // unreachable (api::RestClient::Unreachable); a remote sync under way stops
  // at its next step then.
  bool ShouldUpload();
  utils::Error ResetUploadErrorCounts();
  void StartSync();
  // The sync task's body on the caller's thread, beside a started task.
  void StartSyncBlocking(const CoreContext& ctx);
  void StarUploads();
  void StartFastUploads();
  void StopUploads();
  void WaitForUploads();
  // Cancels the sync and upload tasks and refreshes their view models.
  void StopSync();
  // The first sync of a mobile device on the caller's thread.
  void StartFirstSync(const CoreContext& ctx);
  // The sync state as of the last refresh (start, and the end of each sync
  // and upload run).
  SyncState GetSyncState();

  // The upload pipeline (upload_pipeline.cpp). One item now, as the share
  // operations need it; an unknown id fails with "media not found: %d".
  utils::Error ProcessUploadItem(const CoreContext& ctx, int64_t id);
  // Asks the grid observers to reload on a thread of the facade.
  void TriggerGridReload();

  // Session invalidation: the API client calls this on the thread of the
  // rejected request; the forced logout follows when a guarded operation ends.
  void SessionInvalidated() override;
  void RegisterSessionInvalidatedObserver(SessionInvalidatedObserver* o) { on_invalidate_session_ = o; }

  // Diagnosis.
  void onInternalError(const utils::Error& err);
  std::vector<utils::Error> GetInternalErrors();
  void ResetInternalErrors();
  utils::Error ClearLogs();
  void InsertLog(int level, const std::string& message);
  void RecordCrash(const std::string& text);
  utils::Error ReportCrash(const std::string& message, const std::string& stack_trace);
  void DumpDatabase(const std::string& caption);
  void DumpCollections(const std::string& caption);
  void DumpCollectionMedia(const std::string& caption);
  void FailingMethod();
  // The core's state (core_debug.cpp): connection type, environment, folders,
  // platform name, version and device id, worker count and UTC offset, then
  // the stored settings as "setting: <key>" (never those holding keys or the
  // API key) and the sync folders as "dir: sync" and "dir: <path>" with
  // "true" or "false" for enabled. Settings or folders that can't be read are
  // logged and left out; a platform call that fails ends the listing as a
  // fault (a crash report and an empty list).
  std::vector<KeyValue> CoreStateListe();
  KeyValueList CoreState();
  // The stored log records at or above `level`, newest first; "hh:mm:ss.mmm"
  // in the local time zone, the message, one blank and the attributes.
  utils::Result<LogList> GetLogs(int level);
  core::VersionInfo VersionInfo();
  bool TracingEnabled() { return true; }
  // Returns when the sync task is not running.
  void WaitForSync();

  // Settings and feature flags (settings.cpp). `Settings` logs an error when
  // no account is logged in and still hands out the object. `SetSetting` and
  // `GetSetting` never log the value: rows also hold keys and the API key.
  core::Settings& Settings();
  core::FeatureFlags& FeatureFlags() { return *feature_flags_; }
  utils::Error SetSetting(const std::string& key, const std::string& value);
  std::string GetSetting(const std::string& key);

  // Copies account, storage, backup settings, waiting uploads and the
  // connection type into the settings view model.
  void RefreshSettingsViewModel();

  // Language, environment and connectivity (environment.cpp).
  // Only "en-US", "de-DE" and "de-AT"; the stored locale, empty when none.
  utils::Error SetLanguage(const std::string& locale);
  std::string GetLanguage();
  // Only the four environment names and only while logged out; the API and
  // crash-report addresses follow. "PROD" when none is stored.
  utils::Error SetEnvironment(const std::string& name);
  std::string GetEnvironment();
  // Anything but "cellular", "wifi" and "offline" is refused and changes
  // nothing. Only a change against the type reported last counts: going from
  // "offline" to online starts the uploads in the background when an account
  // is logged in, uploads are allowed and items wait.
  utils::Error SetConnectionType(const std::string& type);
  // What the platform reports now, not what was set last.
  std::string GetConnectionType();
  // Uploads are allowed now and at least one item waits; false when the
  // counts can't be read.
  bool WouldUpload();
  // Replaces the API base address; refused unless it is https, or plain http
  // to a loopback host.
  utils::Error OverrideApiEndpoint(const std::string& address);

  // Shares (shares.cpp). Creations need the connection and a logged-in
  // account; a creation writes its defaults (name, fresh password) into the
  // caller's record. The asynchronous forms run the creation on a thread of
  // the facade and tell `callback` exactly once; record and callback must
  // outlive that call. No log line carries a password or a full link.
  utils::Result<ShareResult> CreateAdHocShareSync(const CoreContext& ctx, ShareParameters& params);
  utils::Result<ShareResult> CreateCollectionShareSync(const CoreContext& ctx, ShareCollectionParameters& params);
  void CreateAdHocShare(const CoreContext& ctx, ShareParameters& params, ShareCallback* callback);
  void CreateCollectionShare(const CoreContext& ctx, ShareCollectionParameters& params, ShareCallback* callback);
  utils::Result<ShareResult> CreateAdHocShareIOS(const std::string& password, const std::string& name,
                                                 const std::string& id_list, int64_t valid_minutes,
                                                 bool allow_uploads);
  utils::Result<Share> OpenShare(const CoreContext& ctx, const std::string& link);
  utils::Error ReceiveShare(const CoreContext& ctx, const std::string& link);
  utils::Result<ShareList> GetCreatedShares(const CoreContext& ctx);
  utils::Error UpdateShare(const CoreContext& ctx, const std::string& share_id, const std::string& valid_until,
                           bool allow_uploads);
  utils::Error DeleteShare(const CoreContext& ctx, const std::string& share_id);

  // QR codes and shareable files (qr.cpp, shareable_file.cpp). A shareable
  // file is a cached representation (left in place) or a copy in the cache
  // folder that `Finish` removes.
  utils::Result<std::vector<uint8_t>> GenerateQrCode(const std::string& text);
  utils::Result<ShareableFile> GetShareableFile(int64_t media_id, const std::string& rep);

  // Export (export.cpp). The report lists what this run wrote and what
  // failed; items whose file existed are in neither. A run that missed items
  // still hands out its report beside the error. `Export` treats a
  // cancellation as no error (and no report).
  std::pair<DownloadReport, utils::Error> ExportCtx(const utils::ContextPtr& ctx, const std::string& dest,
                                                    AsyncTaskObserver& observer);
  std::pair<std::optional<DownloadReport>, utils::Error> Export(const CoreContext& ctx, const std::string& dest,
                                                                AsyncTaskObserver& observer);
  utils::Error RestoreCollectionsCtx(const utils::ContextPtr& ctx, const std::string& dest,
                                     AsyncTaskObserver& observer);
  utils::Error RestoreCollections(const CoreContext& ctx, const std::string& dest, AsyncTaskObserver& observer);
  utils::Result<std::string> FindExportPath(const std::string& dest, int64_t id);
  utils::Result<ExportRepost> GetEstimatedExportSize(const CoreContext& ctx);
  utils::Error CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer);

  // Duplicate removal (duplicates.cpp): keeps the first live medium of each
  // group of equal content, moves the albums of the others onto it and
  // trashes them.
  utils::Error deduplicate(const utils::ContextPtr& ctx, AsyncTaskObserver& observer);

  // Albums and their folder tree (collection.cpp). An album's folder lives in
  // its full name: folder names and the album's own name joined with "|||";
  // an empty folder is a placeholder album whose name ends with "|||". Each
  // change is told to the collection observers after it is stored.
  std::string CollectionQuery(int64_t collection_id);
  utils::Result<core::Collection> GetCollection(int64_t collection_id);
  utils::Result<CollectionList> GetCollections();
  utils::Result<CollectionList> GetWriteableCollections();
  // A path that names no folder gives an empty list.
  utils::Result<FolderTreeItemList> GetCollectionsAtPath(const std::string& path);
  // An empty name is refused: such an album could never be listed.
  utils::Result<core::Collection> CreateCollection(const std::string& name);
  // The zero time means now.
  utils::Result<core::Collection> CreateCollectionWithTimestamp(const std::string& name, const utils::Time& created);
  utils::Result<core::Collection> CreateFolder(const std::string& path, const std::string& name);
  // One transaction, no events; names a live album already has are skipped.
  utils::Error InsertNewCollections(const std::vector<LocalCollectionInfo>& entries);
  utils::Error DeleteCollection(int64_t collection_id);
  // An empty list is only a warning.
  utils::Error AddToCollection(int64_t collection_id, const IDList& ids);
  utils::Error RemoveFromCollection(int64_t collection_id, const IDList& ids);
  utils::Error SetCollectionTitle(int64_t collection_id, const std::string& title);
  utils::Error SetCollectionCover(int64_t collection_id, int64_t media_id);
  utils::Error RenameFolder(const std::string& folder_path, const std::string& new_name);
  utils::Error MoveFolder(const std::string& old_path, const std::string& new_path);
  utils::Error DeleteFolder(const std::string& folder_path);
  utils::Error MoveCollection(int64_t collection_id, const std::string& new_path);

  // Grid queries and media items (query.cpp). A query is "", a "builtin:"
  // selection, "builtin:collection|person|labelid:<id>", or text searched in
  // the labels. A row that can't be mapped is an empty item at its place.
  utils::Result<MediaList> GetMedia(const std::string& query);
  // None when there is no such row.
  std::optional<MediaItem> GetItem(int64_t id);
  FilterList GetSearchFilter();
  FilterList GetSearchAutocomplete(const std::string& text);
  FilterList getSearchAutocomplete(const utils::ContextPtr& ctx, const std::string& text);
  // The item's labels of the user's language (or none), dates left out.
  utils::Result<SearchLabelList> GetSearchLabels(int64_t media_id);
  // Place and/or capture time (RFC 3339 with an offset) of many items in one
  // transaction, then the index task.
  utils::Error BulkEditMetadata(const CoreContext& ctx, const IDList& ids, const std::optional<GPSCoordinates>& position,
                                const std::optional<std::string>& capture_time);
  // Joined with "|||".
  utils::Result<std::string> GetAllKnownLocalIdentifiers(const CoreContext& ctx);
  // Empty item (and a warning) when the row can't be mapped.
  MediaItem mapMedium(const db::Medium& row);
  std::string url(const db::Medium& row);

  // Search categories, samples and persons (search.cpp). Every operation
  // needs a logged-in account.
  utils::Result<SearchCategoryList> GetSearchCategories(const CoreContext& ctx);
  // An unknown category name gives an empty list.
  utils::Result<SearchSampleList> GetSearchSamples(const CoreContext& ctx, const std::string& category);
  utils::Error RenamePerson(const CoreContext& ctx, int64_t person_id, const std::string& new_name);
  // Decimal ids joined with "|||".
  utils::Error MergePersons(const CoreContext& ctx, const std::string& ids);
  utils::Error MoveFaceToPerson(const CoreContext& ctx, int64_t face_id, int64_t person_id);
  utils::Error RemoveFaceFromPerson(const CoreContext& ctx, int64_t face_id, int64_t person_id);
  utils::Result<FaceList> GetFacesForMedium(const CoreContext& ctx, int64_t media_id);
  utils::Result<std::string> GetFaceThumbnail(const CoreContext& ctx, int64_t face_id, bool small);
  utils::Error SetFaceThumbnail(const CoreContext& ctx, int64_t person_id, int64_t face_id);
  utils::Error SetPersonHidden(const CoreContext& ctx, int64_t person_id, bool hidden);

  // Media actions and metadata edits (media_actions.cpp). Each change is
  // stored dirty, told to the observers after it is stored and followed by a
  // sync request; an unknown id, a medium of another account or one of a
  // received share (for time and place) is passed over with success.
  utils::Error LikeItem(int64_t id);
  utils::Error UnLikeItem(int64_t id);
  utils::Error HideItem(int64_t id);
  utils::Error UnHideItem(int64_t id);
  utils::Error TrashItem(int64_t id);
  utils::Error UnTrashItem(int64_t id);
  utils::Error DeleteItem(int64_t id);
  // Decimal ids joined with "|||"; the first bad part ends the walk.
  utils::Error TrashItems(const std::string& ids);
  utils::Error UnTrashItems(const std::string& ids);
  utils::Error EmptyTrash();
  utils::Error UpdateMediaTimestamp(int64_t id, int64_t unix_seconds);
  // Out-of-range coordinates are logged and change nothing.
  utils::Error UpdateMediaGPS(int64_t id, double latitude, double longitude);
  utils::Error RemoveMediaGPS(int64_t id);

  // The index task and face clustering (index.cpp). A start once Close has
  // begun is ignored.
  void StartIndex(const CoreContext& ctx);
  void StopIndex();
  void WaitForIndex();
  utils::Error ResetSearchIndex(const CoreContext& ctx);
  utils::Error ResetFaceIndex(const CoreContext& ctx);
  utils::Error ClusterFaces(const CoreContext& ctx, bool rebuild);
  utils::Error SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params);
  // Both 0 without a face-cluster service.
  FaceRecognitionParams GetFaceRecognitionParameters();
  // The "Run Search Indexer" task: sync, index, cluster, sync.
  utils::Error triggerReIndex(const utils::ContextPtr& ctx, AsyncTaskObserver& observer);

  // Maintenance tasks (maintenance.cpp). The task names joined with ",", in
  // the order a front end lists them.
  std::string TaskNames();
  // Runs the task of exactly this name on the caller's thread; any other name
  // fails with kErrInvalidTaskName. A fault inside a task becomes a crash
  // report and no error.
  utils::Error RunTaskCtx(const utils::ContextPtr& ctx, const std::string& name, AsyncTaskObserver& observer);
  utils::Error RunTask(const CoreContext& ctx, const std::string& name, AsyncTaskObserver& observer);

  // Long-lived parts front ends and the command line use directly.
  db::Repo& repo() { return *repo_; }
  api::ApiClient& apiClient() { return *api_client_; }
  coreObserver& observer() { return *observer_; }
  utils::ReentrantGuard& syncTask() { return *sync_task_; }
  utils::ReentrantGuard& uploadTask() { return *upload_task_; }
  utils::ReentrantGuard& indexTask() { return *index_task_; }
  // The root of every context the facade hands its tasks: ends at Close and
  // keeps task runs that outlive their caller until Close joins them.
  const utils::ContextPtr& coreContext() const { return core_ctx_; }
  const std::string& dataDir() const { return data_dir_; }
  const std::string& cacheDir() const { return cache_dir_; }
  int64_t workerCount() const { return worker_count_; }

  utils::Error requiredLoggedIn();
  utils::Error requireOnline();
  void runCleanups(const utils::ContextPtr& ctx);

 private:
  friend utils::Result<std::unique_ptr<VantorelmCore>> NewVantorelmCoreWithComponents(
      std::shared_ptr<platform::Platform> platform, std::unique_ptr<di::DI> container);
  friend struct CoreTestAccess;
  friend struct LoginTestAccess;
  friend struct DebugTestAccess;
  friend struct MediaTestAccess;
  friend struct IntakeTestAccess;
  friend struct SettingsTestAccess;
  friend struct SharesTestAccess;
  friend struct LibraryTestAccess;
  friend struct MaintenanceTestAccess;
  VantorelmCore() = default;

  // The entry-point guard: a fault is recovered (crash report, empty result),
  // then a pending session invalidation is applied while logged in. An empty
  // name logs no entry line (the operation logs its own, with attributes).
  template <typename F>
  auto Guard(std::string_view name, F&& body, const utils::LogAttrs& attrs = {}) -> std::invoke_result_t<F>;
  void recoverFunction(const std::exception_ptr& fault);
  void handleSessionInvalidation();
  // The forced logout's wipe of the library and the observer's notice. It
  // runs on a context of its own: Close waits for it instead of cancelling it.
  void wipeRejectedSession();
  // Stops the running fetcher and starts a fresh one.
  void resetCacheWorker();
  std::unique_ptr<cache::Worker> createCacheWorker();
  utils::Result<std::string> cacheSupplyFunction(const utils::ContextPtr& ctx, const cache::Request& request);
  void installViewModelHooks();
  // Media access helpers: the item's local file as the platform reports it
  // (or ""), and whether a path opens through the original reader.
  std::string receiveLocalUrl(const db::Medium& medium);
  bool validateReadableLocalMediaPath(const std::string& path);
  // The current fetcher, or none.
  std::shared_ptr<cache::Worker> currentCacheWorker();
  // Intake internals (intake.cpp).
  struct LocalIntake {
    std::string local_reference;
    std::string date_time;
    int64_t media_type = 0;
    std::vector<std::string> collections;  // the bucket, or the album names with metadata
    std::string file_name;
    std::optional<api::MediaMetaData> meta_data;
  };
  utils::Error addLocalMediaItem(const utils::ContextPtr& ctx, const LocalIntake& in);
  // The body under the entry-point guard; a fault caught there is a failure.
  utils::Error guardedIntake(const CoreContext& ctx, const LocalIntake& in);
  // True when the item was linked to a server-only row instead of inserted.
  bool linkToRemoteDuplicate(const utils::ContextPtr& ctx, const LocalIntake& in, const utils::Time& ts);
  std::pair<int64_t, utils::Error> forEachAccountMediaPage(
      const utils::ContextPtr& ctx, int32_t status, const std::function<utils::Error(const api::TrashMediasRequest&)>& send);
  std::vector<std::string> supplyAllowedBuckets();
  // Empty: no bucket is filtered out.
  std::vector<std::string> allowedBuckets();
  utils::Result<std::vector<std::string>> determineAllowedBuckets(const utils::ContextPtr& ctx,
                                                                  const std::string& platform_name);

  // Sync cycle internals (sync_cycle.cpp).
  void installSyncSteps();
  void startUploads(const std::string& mode, const std::string& name);
  // The error counts an upload run or a sync starts from. A facade of the
  // command line serves one command: only its first run or sync resets them,
  // and its runs take only items without a failure, so each item is tried
  // once per command. Elsewhere every run and sync resets them.
  void resetUploadErrorsForRun();
  int64_t uploadErrorLimit() const;
  void remoteSync(const utils::ContextPtr& ctx, viewmodels::OnboardingViewModel* ovm, LabelsOnly labels_only);
  void runInitialSync(const utils::ContextPtr& ctx);
  // No page (and no failure) on hosts without a media listing.
  utils::Result<std::optional<dto::LocalMediaItems>> getLocalMediaPage(const std::string& cursor);
  SyncState getSyncState();
  void updateSyncViewModelFromState();
  bool shouldSyncRemote();
  void setUploadMode(const std::string& mode);
  std::string currentUploadMode();

  // Upload pipeline internals (upload_pipeline.cpp).
  struct UploadPage {
    int64_t rows = 0;     // rows read
    int64_t last_id = 0;  // the last row handed on
    utils::Error err;
  };
  void installUploadSteps();
  std::string backupModeSetting(const utils::ContextPtr& ctx);
  void uploadRun(const utils::ContextPtr& ctx);
  // When a stopped run left items created but unconfirmed and no pull of
  // remote media has finished in this process, runs the sync task (or waits
  // for the one running) so that records the service confirmed are adopted
  // before anything is created again.
  void pullBeforeResumingUploads(const utils::ContextPtr& ctx);
  // `stop` is set by an item refused for lack of storage and ends the run.
  UploadPage processUploadItems(const utils::ContextPtr& ctx, int64_t type, int64_t last_id, int64_t page_size,
                                bool first_page, worker::WorkerPool* pool, bool inline_mode,
                                const std::shared_ptr<std::atomic<bool>>& stop);
  void runUploadItemTask(const utils::ContextPtr& ctx, db::Medium& row, const std::vector<std::string>& allowed,
                         const std::string& mode, std::atomic<bool>& stop);
  utils::Error processUploadItem(const utils::ContextPtr& ctx, const db::Medium* row,
                                 const std::vector<std::string>& allowed, const std::string& mode);
  // The item's file as the platform describes it now; none when the row was
  // dropped (file gone, bucket not allowed), with the deletion's result in
  // `removed`.
  utils::Result<std::optional<platform::LocalMediaItem>> describeUploadItem(const utils::ContextPtr& ctx,
                                                                          const db::Medium& row,
                                                                          const std::vector<std::string>& allowed,
                                                                          bool stored_bucket_wins,
                                                                          utils::Error& removed);
  void installSettingsViewModelHooks();
  // The library's counts, absent when they can't be read (login.cpp). The
  // settings view model is refreshed from counts its caller read, so a start
  // that also hands them to the view models counts once.
  std::optional<db::SyncStats> syncStats();
  void refreshSettingsViewModel(const std::optional<db::SyncStats>& counts);

  // Share internals (shares.cpp).
  utils::Result<crypto::ShareKeys> accountShareKeys(const utils::ContextPtr& ctx, const std::string& password);
  utils::Result<crypto::ShareKeys> linkShareKeys(const utils::ContextPtr& ctx, uint64_t share_id,
                                                 const std::string& password);
  utils::Error uploadBeforeSharing(const CoreContext& ctx, int64_t id);
  utils::Result<ShareResult> shareResult(const api::CreateShareResponse& answer, const std::string& password);
  // Export internals (export.cpp). `failed` / `failed_ids`: items whose link
  // could not be made (exported file missing, a name the folder can't hold);
  // a returned error ends the album tree.
  utils::Result<std::string> exportPath(const utils::ContextPtr& ctx, const std::string& dest, int64_t id);
  utils::Error downloadExportFiles(const utils::ContextPtr& ctx, const db::Medium& medium, const std::string& target,
                                   std::vector<std::string>& written, bool& skipped);
  utils::Error linkFile(const utils::ContextPtr& ctx, const std::string& dest, const std::string& folder,
                        const std::string& file_name, const std::string& remote_id, int64_t id, int64_t type,
                        utils::Error& failed);
  utils::Error restoreCollections(const utils::ContextPtr& ctx, const std::string& dest,
                                  std::vector<int64_t>& failed_ids, utils::Error& first_failure);
  // Maintenance internals (maintenance.cpp, index.cpp).
  using MaintenanceTask = std::function<utils::Error(const utils::ContextPtr&, AsyncTaskObserver&)>;
  // The task table, in listing order.
  std::vector<std::pair<std::string_view, MaintenanceTask>> maintenanceTasks();
  // Cancels the index task, then empties the labels, their links and the
  // remote label cursor.
  utils::Error resetSearchIndex(const utils::ContextPtr& ctx);
  // The links first, then the labels; when the links stay, so do the labels.
  utils::Error clearSearchLabelsForType(const utils::ContextPtr& ctx, int64_t label_type);
  // Every step runs; failures are only logged.
  void purgeCache();
  utils::Error cleanFaceData(const utils::ContextPtr& ctx);
  // One count a second up to 99; the context's error when it ends first.
  utils::Error Count100(const utils::ContextPtr& ctx, AsyncTaskObserver& observer);
  // Duplicate removal internals (duplicates.cpp).
  utils::Error trashDuplicate(const utils::ContextPtr& ctx, int64_t id);

  // Library operation internals (collection.cpp, media_actions.cpp, index.cpp).
  enum class MediaAction { kLike, kUnLike, kHide, kUnHide, kTrash, kUnTrash, kDelete };
  // Applies the action to the row when its condition holds; false otherwise.
  static bool applyMediaAction(MediaAction action, db::Medium& row);
  // Applies the action to one row; `changed` tells whether it was stored.
  utils::Error modifyItem(int64_t id, MediaAction action, bool* changed);
  // The shared change step: `change` edits the row in place inside one
  // transaction and answers whether it changed anything; media of a share
  // owned by another account are refused and left unchanged. `stored` gets the
  // row as written when the change was stored.
  utils::Error modifyItem(const utils::ContextPtr& ctx, int64_t id, const std::function<bool(db::Medium&)>& change,
                          bool* changed, db::Medium* stored);
  utils::Error singleItemAction(std::string_view name, int64_t id, MediaAction action, bool log_entry);
  utils::Error setTrashState(const std::string& ids, bool trash);
  // Shared by the time and place edits; `edit` is the repository's change.
  utils::Error editTimeOrPlace(int64_t id, const std::function<utils::Error()>& edit);
  // Every album in or below `old_path` gets `new_path` in its place.
  utils::Error rewriteFolder(const std::string& old_path, const std::string& new_path);
  utils::Result<std::vector<core::Collection>> mapCollectionList(
      const std::vector<db::CollectionWithOwnerName>& rows);
  utils::Result<std::vector<db::Medium>> queryRows(const std::string& query);
  utils::Result<SearchSampleList> getPersonSearchSamples(const utils::ContextPtr& ctx, int64_t limit);
  utils::Result<SearchSampleList> getLabelBasedSearchSamples(const utils::ContextPtr& ctx, int64_t label_type,
                                                             bool all_languages);
  utils::Result<SearchSampleList> getYearSamples(const utils::ContextPtr& ctx);
  utils::Error personOperation(std::string_view name, const utils::LogAttrs& attrs,
                               const std::function<utils::Error(FaceClusterService&)>& op);

  // Task bodies; the sync, index and upload pipelines plug in here.
  void startSync(const utils::ContextPtr& ctx);
  void StartIndexSync(const utils::ContextPtr& ctx);
  void ProcessUploadItems(const utils::ContextPtr& ctx);
  // The account service's logout (server logout, then the wipe).
  utils::Error logoutAccount(const utils::ContextPtr& ctx);
  // Clears the invalidation flag and logs the login.
  void finishLogin(const std::string& email);
  // The login screen's login and the settings screen's logout.
  void installLoginHooks();
  // The receive-share sheet's preview and acceptance, the create-album
  // sheet's two creations.
  void installShareHooks();
  // The search bar's fixed filters and its autocompletion.
  void installSearchBarSuppliers();

  std::shared_ptr<platform::Platform> system_interface_;
  utils::Logger logger_;
  std::shared_ptr<logging::DefaultLeveler> leveler_;
  std::shared_ptr<api::ApiClient> api_client_;
  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<account::Service> account_service_;
  std::shared_ptr<i18n::Translations> translations_;
  std::unique_ptr<crash::CrashHandler> crash_handler_;
  std::unique_ptr<coreObserver> observer_;
  std::shared_ptr<cache::AccessCache> cache_;
  std::shared_ptr<sync::UploadService> upload_service_;
  std::shared_ptr<sync::RemoteSyncService> remote_sync_service_;
  std::shared_ptr<platform::Provider> media_provider_;
  std::shared_ptr<search::SearchService> search_service_;
  std::shared_ptr<search::IndexService> index_service_;
  std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnail_cache_provider_;
  std::shared_ptr<webservice::MediaWebService> web_service_;
  // None when the build has no face-cluster service.
  std::shared_ptr<FaceClusterService> cluster_service_;
  std::unique_ptr<viewmodels::ViewModels> view_models_;
  std::unique_ptr<core::Settings> settings_;
  std::unique_ptr<core::FeatureFlags> feature_flags_;

  std::mutex cache_worker_mu_;
  // Shared: a bulk prefetch may still wait on a fetcher that a reset replaced.
  std::shared_ptr<cache::Worker> cache_worker_;

  SessionInvalidatedObserver* on_invalidate_session_ = nullptr;
  std::atomic<bool> session_invalidated_{false};
  std::mutex internal_errors_mu_;
  std::vector<utils::Error> internal_errors_;
  // Held across the compare and update of the type reported last.
  std::mutex connection_mu_;
  std::string last_connection_type_ = "offline";
  std::string data_dir_;
  std::string cache_dir_;
  int64_t worker_count_ = 0;
  std::string platform_name_;
  std::unique_ptr<utils::ValueCache<std::vector<std::string>>> allowed_buckets_;
  std::shared_mutex upload_mode_mu_;
  std::string upload_mode_;
  SyncCycleSteps sync_steps_;
  UploadPipelineSteps upload_steps_;
  // Held across the check of `closed_` and the start of a task or thread, and
  // by Close while it sets `closed_`: a start either happens before Close
  // waits for the tasks or not at all.
  std::mutex start_mu_;
  std::atomic<bool> closed_{false};
  // Set once a pull of remote media has finished in this process.
  std::atomic<bool> media_pulled_{false};
  // Set when the service rejects the session, cleared by the next login: no
  // upload starts with a key the service refuses.
  std::atomic<bool> session_rejected_{false};
  // Set once a facade of the command line has reset the upload error counts.
  std::atomic<bool> upload_errors_reset_{false};

  // Declared after everything their jobs use, so that a run still in flight
  // at destruction ends (the guards and the owned threads join it) before the
  // state it touches is freed. Joined in Close before the repository closes.
  std::shared_ptr<utils::OwnedThreads> threads_ = std::make_shared<utils::OwnedThreads>();
  utils::ContextPtr core_ctx_;
  utils::CancelFunc cancel_core_;
  std::unique_ptr<utils::ReentrantGuard> sync_task_;
  std::unique_ptr<utils::ReentrantGuard> index_task_;
  std::unique_ptr<utils::ReentrantGuard> upload_task_;
};

// Defined here so that every file of the facade can guard its entry points.
template <typename F>
auto VantorelmCore::Guard(std::string_view name, F&& body, const utils::LogAttrs& attrs) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (!name.empty()) logger_.LogAttrsVec(utils::kLevelDebug, "called " + std::string(name), attrs);
  std::exception_ptr fault;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(body)();
    } catch (...) {
      fault = std::current_exception();
    }
    recoverFunction(fault);
  } else {
    R result{};
    try {
      result = std::forward<F>(body)();
    } catch (...) {
      fault = std::current_exception();
      result = R{};
    }
    recoverFunction(fault);
    return result;
  }
}

// Builds the container on the platform (with the given logger and leveler, or
// its own), derives a missing search-label key of a logged-in account, and
// builds the facade.
utils::Result<std::unique_ptr<VantorelmCore>> NewVantorelmCore(std::shared_ptr<utils::Logger> logger,
                                                               std::shared_ptr<logging::DefaultLeveler> leveler,
                                                               std::shared_ptr<platform::Platform> platform);
utils::Result<std::unique_ptr<VantorelmCore>> NewVantorelmCoreWithComponents(
    std::shared_ptr<platform::Platform> platform, std::unique_ptr<di::DI> container);

}  // namespace vantorelm::core
