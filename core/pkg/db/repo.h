// The library repository: the one object through which the rest of the core
// reads and writes the library database.
//
// `Repo` wraps the open `Db`, owns the one writer-preferring reader-writer lock
// that orders all access (shared for reads, exclusive for writes, held for an
// operation's whole run including its transaction, never re-entered), runs
// multi-statement writes as one transaction, and keeps a cache of the key/value
// settings so that frequent settings reads cost no query and take no lock.
// Operations whose names end in `Tx` run on the `Db` their caller passes (the
// caller's transaction) and take no lock; their cache updates take effect when
// that transaction commits. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/pkg/api/id.h"
#include "core/pkg/api/metadata.h"
#include "core/pkg/db/connection.h"
#include "core/pkg/db/label_samples.h"
#include "core/pkg/db/secrets.h"
#include "core/pkg/logging/logger.h"
#include "core/pkg/db/rwlock.h"
#include "core/pkg/utils/resize.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {

// "manual" or "all"; an absent setting means "manual".
using BackupMode = std::string;
inline constexpr const char* kBackupModeManual = "manual";
inline constexpr const char* kBackupModeAll = "all";

// The value that replaces secret settings in log lines.
inline constexpr const char* kSecretMask = "[redacted]";
// True for the settings that hold keys or the API key.
bool IsSecretSetting(std::string_view key);

// Local row ids of media and collections as distinct types: operations that
// take both can't be called with the two swapped.
template <typename Tag>
struct StrongId {
  constexpr StrongId() = default;
  constexpr explicit StrongId(int64_t v) : value(v) {}
  int64_t value = 0;
  friend constexpr auto operator<=>(const StrongId&, const StrongId&) = default;
};
using MediaId = StrongId<struct MediaIdTag>;
using CollectionId = StrongId<struct CollectionIdTag>;

// A collection for display, with its owner's names (absent for own ones).
struct CollectionWithOwnerName {
  db::Collection Collection;
  OptText OwnerFirstName;
  OptText OwnerLastName;
};

// A medium that arrives with a received share (key and metadata in plain form).
struct ReceivedShareMedium {
  std::string RemoteID;
  std::string FileName;
  utils::Time Ts;
  Blob Sha1;
  std::optional<uint64_t> Xxh3;
  Blob Key;
  Blob MetaData;
  int64_t Type = 0;
  int64_t Status = 0;  // 1 on the service, 2 in the trash, 3 deleted
  utils::Time UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  bool Liked = false;
  bool Hidden = false;
  int64_t OwnerID = 0;  // must name a user row
};

// True when the failure, or one it wraps, is SQLite's SQLITE_CONSTRAINT
// (any constraint); false for no failure.
bool IsConstraintError(const Error& err);

// Storage key of each sealed file sent for an item to the XXH3 of its sealed
// bytes, as the confirmation carries them.
using PendingChecksums = std::map<std::string, uint64_t>;

// A create the service answered for a queued row whose upload is not
// confirmed yet.
struct PendingUpload {
  std::string RemoteID;  // the server id in decimal
  Blob Key;              // the media key (plain)
  // Present once every file was sent; a confirmation goes out only with it.
  std::optional<PendingChecksums> Checksums;
  // What the create sealed: the original's SHA-1 and the metadata blob of the
  // row at that time. A file that no longer has this SHA-1 is not what the
  // service holds, and a confirmation stores this metadata, not the row's.
  OptBlob Sha1;
  OptBlob MetaData;
};

// What the service reports about one medium, for inserting its row or writing
// it over an existing one.
struct RemoteMediaInfo {
  std::string RemoteID;  // decimal text of the server id
  std::string FileName;
  OptTime Ts;            // capture time
  Blob Sha1;
  std::optional<uint64_t> Xxh3;
  Blob Key;              // plain; sealed at rest
  Blob MetaData;
  int64_t Type = 0;      // MediaType
  int64_t State = 0;     // MediaStatus
  OptTime UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  bool Liked = false;
  bool Hidden = false;
};

// A local item queued (or found but not queued) for upload.
struct UploadItem {
  std::string LocalReference;
  int64_t Type = 0;
  int64_t LocalSize = 0;
  std::string FileName;
  std::string LocalBucket;
  Blob Sha1;
  std::optional<uint64_t> Xxh3;
  OptTime Ts;
  Blob MetaData;
  bool Liked = false;  // ignored by AddIgnoredUpload
};

// The outcome of recording a content hash: `unique` when the hash is now
// stored on the item; otherwise the rows that already carry it.
struct DuplicateCheck {
  std::vector<Medium> duplicates;
  bool unique = false;
};

// What `ModifyMedium` did: whether the row exists, whether the change applied
// (and was written), and the row as it ended.
struct MediumChange {
  bool found = false;
  bool changed = false;
  Medium row;
};

struct MediaCount {
  int64_t Photos = 0;
  int64_t Videos = 0;
  int64_t LivePhotos = 0;
};
struct SyncStats {
  db::MediaCount MediaCount;
  int64_t NotUploaded = 0;  // queued, no remote id, fewer than 3 upload errors
};

// One label–media pair of the bulk relation operations.
struct LabelMediumRelation {
  int64_t LabelId = 0;
  int64_t MediaId = 0;
};

// One label pulled from the server.
struct InsertRemoteSearchLabelParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  int64_t State = 0;
  OptText RemoteID;
  bool Visible = false;
};

// Media with this many recorded upload errors leave the upload list.
inline constexpr int64_t kUploadErrorLimit = 3;

class Repo : public logging::LogRepo {
 public:
  Repo(Db q, utils::Logger logger);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Waits for running operations (exclusive lock), then closes the pool.
  Error Close();

  // The cached value; absent when the row does not exist (then cached as
  // absent). A failed read (busy, closed, cancelled) is returned as a failure
  // and caches nothing, so the next call reads again.
  Result<std::optional<std::string>> GetSetting(const ContextPtr& ctx, const std::string& key);
  Result<std::vector<Setting>> GetAllSettings(const ContextPtr& ctx);
  // Uncached; absent when missing, unreadable or not a whole base-10 integer.
  std::optional<int64_t> GetSettingInt(const ContextPtr& ctx, const std::string& key);
  std::optional<double> GetSettingFloat(const ContextPtr& ctx, const std::string& key);
  // True exactly for the stored text "true".
  bool GetBoolSetting(const ContextPtr& ctx, const std::string& key);
  bool GetSettingBool(const ContextPtr& ctx, const std::string& key) { return GetBoolSetting(ctx, key); }
  // The stored `language` ("" stays ""), "en" when absent or unreadable.
  std::string GetLanguageFormat();
  BackupMode GetBackupMode(const ContextPtr& ctx);
  // Stores the mode and moves not-uploaded media between -5 and -6 in one
  // transaction: a failure of either keeps the old mode and the old states.
  Error SetBackupMode(const ContextPtr& ctx, const BackupMode& mode);
  std::optional<utils::Time> GetVeryFirstQueryTime(const ContextPtr& ctx);
  Error SetVeryFirstQueryTime(const ContextPtr& ctx, const utils::Time& t);

  // Replace the row (it ends not dirty) in one transaction; the cache follows
  // after the commit.
  Error SetSetting(const ContextPtr& ctx, const std::string& key, const std::string& value);
  Error SetSettingBool(const ContextPtr& ctx, const std::string& key, bool value);
  Error SetSettingTx(const ContextPtr& ctx, const Db& db, const std::string& key, const std::string& value);
  Error SetSettingBoolTx(const ContextPtr& ctx, const Db& db, const std::string& key, bool value);

  // ---- account, keys, feature flags (repo_account.cpp) ----
  // Stores a login in one transaction; keys go in as Base64, sealed at rest.
  Error SetAccount(const ContextPtr& ctx, const std::string& account_id, const std::string& email,
                   const std::string& first_name, const std::string& last_name, const std::string& support_token,
                   const std::string& api_key, const std::string& language, const Blob& index_key,
                   const Blob& default_collection_key, const Blob& label_key, const Blob& main_key,
                   const std::string& default_collection_id, int64_t storage_used_by_me, int64_t storage_used,
                   int64_t storage_available, const std::map<std::string, bool>& features);
  // Refreshes the account; a dirty local feature value that differs survives.
  Error SetAccountUpdates(const ContextPtr& ctx, const std::string& email, const std::string& first_name,
                          const std::string& last_name, const std::string& support_token,
                          const std::string& language, int64_t storage_used_by_me, int64_t storage_used,
                          int64_t storage_available, const std::map<std::string, bool>& features);
  Error UpdateRemoteSettingBoolTx(const ContextPtr& ctx, const Db& db, const std::string& key, bool value);
  Error UpdateRemoteFeatureFlagTx(const ContextPtr& ctx, const Db& db, const std::string& name, bool value);
  // 0 when no numeric id is stored (not kept, so a later call reads again).
  int64_t GetAccountId();
  std::optional<std::string> GetApiKey(const ContextPtr& ctx);
  // Empty when absent or not Base64.
  Blob GetIndexKey(const ContextPtr& ctx);
  Blob GetLabelKey(const ContextPtr& ctx);
  Blob GetMainKey(const ContextPtr& ctx);
  Blob GetDefaultCollectionKey(const ContextPtr& ctx);
  // Absent when unset; 0 when the stored text is not an unsigned number.
  std::optional<api::ID> GetDefaultCollectionId(const ContextPtr& ctx);
  bool IsFeatureEnabled(const ContextPtr& ctx, const std::string& name);
  Error SetFeatureEnabled(const ContextPtr& ctx, const std::string& name, bool enabled);
  Error SetFeatureEnabledTx(const ContextPtr& ctx, const Db& db, const std::string& name, bool enabled);
  Error SetFeatureDirty(const ContextPtr& ctx, const std::string& name, bool dirty);
  Result<std::vector<Setting>> GetDirtySettings(const ContextPtr& ctx);
  // All keys or none (one transaction); a key without a row is no failure.
  Error SetSettingsDirty(const ContextPtr& ctx, const std::vector<std::string>& keys, bool dirty);
  // Marks clean, in one transaction, each row (as `GetDirtySettings` gave it)
  // that still holds that value; a row changed since stays dirty.
  Error SetSettingsCleanIfUnchanged(const ContextPtr& ctx, const std::vector<Setting>& rows);

  // ---- sync folders (repo_account.cpp) ----
  Result<SyncFolder> AddSyncDirectory(const ContextPtr& ctx, const std::string& directory, bool enabled);
  Error RemoveSyncDirectory(const ContextPtr& ctx, const std::string& directory);
  Result<std::vector<SyncFolder>> GetSyncDirectories(const ContextPtr& ctx);
  Result<SyncFolder> GetSyncDirectory(const ContextPtr& ctx, int64_t id);
  Result<SyncFolder> GetSyncDirectoryByName(const ContextPtr& ctx, const std::string& directory);
  // These three read the row back: an id without a row fails with no rows.
  Error SetSyncDirectoryStatus(const ContextPtr& ctx, int64_t id, const std::string& status);
  Error SetSyncDirectoryLastScan(const ContextPtr& ctx, int64_t id, const utils::Time& last_scan);
  Error SetSyncDirectoryCounts(const ContextPtr& ctx, int64_t id, int64_t images, int64_t videos,
                               int64_t live_photos, int64_t ignored);
  Error ResetSyncFoldersLastScan(const ContextPtr& ctx);
  Error SetSyncDirectoryEnabled(const ContextPtr& ctx, int64_t id, bool enabled);
  Error DeleteSyncDirectory(const ContextPtr& ctx, int64_t id);

  // ---- media identity, duplicates, resets (repo_media.cpp) ----
  // Absent when there is no row or the read fails.
  std::optional<Medium> FindMediaById(const ContextPtr& ctx, int64_t id);
  std::optional<Medium> FindMediaByRemoteId(const ContextPtr& ctx, api::ID remote_id);
  std::optional<Medium> FindMediaByRemoteIdTx(const ContextPtr& ctx, const Db& db, api::ID remote_id);
  std::optional<Medium> FindMediaByLocalReference(const ContextPtr& ctx, const std::string& local_reference);
  // Absent only when there is no row; a failed read is an error.
  Result<std::optional<Medium>> LookupMediaByLocalReference(const ContextPtr& ctx, const std::string& local_reference);
  // Empty when nothing matches or the read fails.
  std::vector<Medium> FindMediaBySha1(const ContextPtr& ctx, const Blob& sha1);
  std::vector<Medium> FindMediaByXXH3(const ContextPtr& ctx, uint64_t xxh3);
  std::vector<Medium> FindNonLocalBySha1(const ContextPtr& ctx, const Blob& sha1);
  std::vector<Medium> FindRemoteOnlyByFileName(const ContextPtr& ctx, const std::string& file_name);
  Result<std::vector<GetMediaHashesRow>> GetMediaHashes(const ContextPtr& ctx);
  Error SetMediaLocalReferenceById(const ContextPtr& ctx, int64_t id, const OptText& local_reference);
  // Search and write under one exclusive lock: of two concurrent imports of
  // the same content the first stores the hash, the second sees it.
  Result<DuplicateCheck> SetSha1OrFindDuplicates(const ContextPtr& ctx, int64_t id, const Blob& sha1);
  Result<DuplicateCheck> SetXxh3OrFindDuplicates(const ContextPtr& ctx, int64_t id, uint64_t xxh3);
  Error DeleteMediaByRemoteId(const ContextPtr& ctx, const std::string& remote_id);
  // The wipe at logout: settings back to the two defaults, account data gone.
  Error Clear(const ContextPtr& ctx);
  // The account's data (media, labels, collections, logs, folders, faces,
  // cursors) under the exclusive lock.
  Error ResetAccount(const ContextPtr& ctx);
  Error ResetFaceClusters(const ContextPtr& ctx);
  Result<std::vector<int64_t>> GetRemoteClusters(const ContextPtr& ctx);
  Error ClearFaceEmbeddings(const ContextPtr& ctx);
  // Recreates the face table empty; `full` also strips faces from metadata
  // and keeps clusters as deleted rows to push. No lock.
  Error ClearFaceEmbeddingsTx(const ContextPtr& ctx, const Db& db, bool full);

  // ---- remote media rows, cursors, uploads (repo_media.cpp) ----
  std::string GetUpdateMediaCursor(const ContextPtr& ctx);
  std::string GetInitialMediaCursor(const ContextPtr& ctx);
  Error SetUpdateMediaCursor(const ContextPtr& ctx, const std::string& cursor);
  Error SetInitialMediaCursor(const ContextPtr& ctx, const std::string& cursor);
  // A remote id already present fails with the constraint failure (code 19).
  Result<Medium> InsertRemoteMedia(const ContextPtr& ctx, const RemoteMediaInfo& info);
  // The server's values win; label ids and faces that exist only locally
  // are merged into its metadata. With kKeep (the media pull), a row with a
  // local change that waits for the push (dirty) keeps its liked, hidden,
  // state, capture time, metadata, format, version and update time, and stays
  // dirty: the push's conflict rule then decides between the two changes.
  enum class DirtyRow { kOverwrite, kKeep };
  Error SetRemoteMediaInfo(const ContextPtr& ctx, const RemoteMediaInfo& info, int64_t id,
                           DirtyRow dirty = DirtyRow::kOverwrite);
  // The two above on the caller's transaction (no lock); see MediaPage.
  // `next_id`, when given and not 0, is the id the row takes: a caller that
  // inserts many rows in one transaction, and nothing else into media, keeps
  // it between calls. It is set to the id after the row's when the row went
  // in, and to 0 (look it up) when it did not.
  Result<Medium> InsertRemoteMediaTx(const ContextPtr& ctx, const Db& db, const RemoteMediaInfo& info,
                                     int64_t* next_id = nullptr);
  Error SetRemoteMediaInfoTx(const ContextPtr& ctx, const Db& db, const RemoteMediaInfo& info, int64_t id,
                             DirtyRow dirty);
  // The service's side of a push conflict: version, liked, hidden, state,
  // update time and dirty flag as UpdateMediaItem, plus metadata, format and
  // capture time (with the sort key), in one transaction.
  Error TakeRemoteMediaChange(const ContextPtr& ctx, const Medium& m);
  // Marks a pushed row clean, unless it changed since `sent` was read (a local
  // edit made while the push was on its way stays dirty for the next push).
  // Returns whether the row was marked.
  Result<bool> MarkMediaPushed(const ContextPtr& ctx, const Medium& sent);
  // ---- created, unconfirmed uploads (repo_upload.cpp) ----
  // A create the service answered is kept beside the row, never in its
  // remote_id, until the upload is confirmed: every rule that asks whether a
  // row has a remote id means "is it confirmed". Storing the confirmed record
  // (SetRemoteMediaInfo) forgets the pending one; deleting the row does too.
  //
  // Records the server id and the media key of a queued row's answered
  // create (replacing an earlier one), with what it sealed (the original's
  // SHA-1 and the metadata blob) and no checksums yet. Only a row in state -5
  // takes one; any other fails with "expected 1 row got 0 when storing
  // pending upload".
  Error SetPendingUpload(const ContextPtr& ctx, int64_t id, const std::string& remote_id, const Blob& key,
                         const OptBlob& sealed_sha1 = std::nullopt, const OptBlob& sealed_meta = std::nullopt);
  // Records the checksums of every sealed file sent for the pending create
  // `remote_id`, before the confirmation carrying them goes out. Fails when
  // the row holds no such pending create.
  Error SetPendingUploadChecksums(const ContextPtr& ctx, int64_t id, const std::string& remote_id,
                                  const PendingChecksums& checksums);
  // The row's pending create; none when it has none. A checksum column that
  // can't be read counts as absent (the files then count as not all sent).
  Result<std::optional<PendingUpload>> GetPendingUpload(const ContextPtr& ctx, int64_t id);
  // Forgets the row's pending create (nothing when it has none).
  Error ClearPendingUpload(const ContextPtr& ctx, int64_t id);
  // How many rows hold a pending create.
  Result<int64_t> CountPendingUploads(const ContextPtr& ctx);
  // The row whose pending create has the server id `remote_id`; none when no
  // row has one. A failed read is returned.
  Result<std::optional<Medium>> FindMediaByPendingRemoteIdTx(const ContextPtr& ctx, const Db& db, api::ID remote_id);
  // email, accountId, defaultCollectionId and defaultCollectionKey all set.
  bool IsLoggedIn(const ContextPtr& ctx);
  Result<Medium> AddUpload(const ContextPtr& ctx, const UploadItem& item);
  Result<Medium> AddIgnoredUpload(const ContextPtr& ctx, const UploadItem& item);

  // ---- media lists, states, cache statistics, logs (repo_lists.cpp) ----
  Result<std::vector<Medium>> GetDownloadableMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetUploads(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetLocalAvailableMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetMediaGridMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetMediaGridMediaWhereType(const ContextPtr& ctx, int64_t media_type);
  Result<std::vector<Medium>> GetMediaGridMediaWhereState(const ContextPtr& ctx, UploadState state);
  Result<std::vector<Medium>> GetMediaGridMediaWhereStateNotUploaded(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetIgnoredMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetNotUploaded(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetFailedUploads(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetLocallyModifiedMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetLikedMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetTrashedMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetHiddenMedia(const ContextPtr& ctx);
  Result<std::vector<Medium>> GetLocalOnlyItems(const ContextPtr& ctx);
  Error IncrementUploadError(const ContextPtr& ctx, int64_t media_id, const std::string& message);
  Error SetErrorMessage(const ContextPtr& ctx, const std::string& message, int64_t media_id);
  Error ResetUploadErrors(const ContextPtr& ctx);
  Error SetMediaState(const ContextPtr& ctx, int64_t media_id, UploadState state);
  // Only a row in state -6 moves (to -5, error count 0).
  Error MarkForUpload(const ContextPtr& ctx, int64_t media_id);
  Error TombstoneMedia(const ContextPtr& ctx, int64_t media_id);
  Error ClearTombstoneMedia(const ContextPtr& ctx);
  // The row and its face embeddings together, or neither.
  Error DeleteMedia(const ContextPtr& ctx, int64_t media_id);
  Error EmptyTrash(const ContextPtr& ctx);
  // Writes Version, Liked, Hidden, State, UpdatedAt and Dirty only.
  Error UpdateMediaItem(const ContextPtr& ctx, const Medium& m);
  Result<SyncStats> GetSyncStats(const ContextPtr& ctx);
  // SyncStats::NotUploaded alone, from the upload queue's own index: the
  // media counts walk most of the library.
  Result<int64_t> GetUploadCount(const ContextPtr& ctx);
  Error CachePut(const ContextPtr& ctx, int64_t type, int64_t reference, int64_t part, int64_t size,
                 const std::string& extension);
  Error CacheDelete(const ContextPtr& ctx, int64_t type, int64_t reference);
  Error CacheTouch(const ContextPtr& ctx, int64_t type, int64_t reference);
  // Types above 10 only, least recently accessed first.
  Result<std::vector<CacheAccessStat>> CacheGetEvictableKeys(const ContextPtr& ctx, int64_t limit);
  // Fails on an empty table (the sum is NULL).
  Result<int64_t> CacheGetTotalSize(const ContextPtr& ctx);
  Result<std::vector<CacheAccessStat>> CacheGetAllByReference(const ContextPtr& ctx, int64_t reference);
  Error CacheDeleteAll(const ContextPtr& ctx);
  // `ts` is the record's time in Unix microseconds.
  Error InsertLog(const ContextPtr& ctx, utils::Time time, int level, std::string_view message,
                  std::string_view attributes) override;
  Result<std::vector<Log>> GetLogs(const ContextPtr& ctx, int64_t min_level);
  Error ClearLogs(const ContextPtr& ctx);
  // The clock of the cache statistics (tests inject one).
  void SetClock(std::function<utils::Time()> now);

  // ---- media actions (repo_media_actions.cpp) ----
  // Reads the row, lets `change` edit it, and when it answers true marks it
  // dirty, stamps it now and writes version, liked, hidden, state, updated_at
  // and dirty back: all in one transaction under the exclusive lock. An
  // unknown id is no failure (`found` false). `change` must not call the
  // repository.
  Result<MediumChange> ModifyMedium(const ContextPtr& ctx, int64_t id, const std::function<bool(Medium&)>& change);

  // ---- search labels and their media (repo_labels.cpp) ----
  // The stored label: new (dirty), or the existing one with its autocomplete
  // order replaced and visible = old OR new.
  Result<SearchLabel> InsertSearchLabel(const ContextPtr& ctx, int64_t language, int64_t label_type,
                                        const std::string& text, int64_t autocomplete_order, bool visible);
  // All items or none.
  Error InsertSearchLabelsBulk(const ContextPtr& ctx, const std::vector<InsertRemoteSearchLabelParams>& labels);
  // kErrNoRows when no label has that remote id.
  Result<SearchLabel> FindSearchLabelByRemoteId(const ContextPtr& ctx, const std::string& remote_id);
  // Absent on a miss and on any failure.
  std::optional<SearchLabel> FindSearchLabelExactMatch(const ContextPtr& ctx, int64_t language, int64_t label_type,
                                                       const std::string& text);
  Result<std::vector<SearchLabel>> GetSearchLabelWhereLike(const ContextPtr& ctx, int64_t language,
                                                           const std::string& text);
  Result<std::vector<SearchLabel>> GetNewLocalSearchLabels(const ContextPtr& ctx);
  Result<std::vector<SearchLabel>> GetLocallyModifiedSearchLabels(const ContextPtr& ctx);
  Result<std::vector<SearchLabel>> GetYearSearchLabels(const ContextPtr& ctx, int64_t limit);
  Result<bool> SearchLabelHasMedia(const ContextPtr& ctx, int64_t label_id);
  Error UpdateSearchLabel(const ContextPtr& ctx, const SearchLabel& label);
  // Exactly one row must change.
  Error SetRemoteSearchLabelInfo(const ContextPtr& ctx, const std::string& remote_id, int64_t label_id);
  // Settles a pushed create: the row (which must exist) takes `remote_id`
  // and, only while it still holds the pushed values, turns clean and live;
  // one edited or deleted meanwhile stays dirty for the next push.
  Error SetRemoteSearchLabelInfoIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed,
                                            const std::string& remote_id);
  // Clears the mark of each pushed label whose row still holds the pushed
  // values; one changed meanwhile stays dirty for the next push.
  Error SetSearchLabelsCleanIfUnchanged(const ContextPtr& ctx, const std::vector<SearchLabel>& pushed);
  Error MarkSearchLabelForDeletion(const ContextPtr& ctx, int64_t label_id);
  Error DeleteSearchLabel(const ContextPtr& ctx, int64_t label_id);
  // Deletes each pushed label whose row still holds the pushed values, in
  // one transaction; one changed meanwhile stays, dirty, for the next push.
  Error DeleteSearchLabelsIfUnchanged(const ContextPtr& ctx, const std::vector<SearchLabel>& pushed);
  Error ResetIndexForLabelType(const ContextPtr& ctx, int64_t label_type);
  // Upserts each label (as InsertSearchLabel) and links it to the medium, all
  // in one transaction under the exclusive lock: a failure leaves none of them.
  // A constraint conflict of one label or link (most often a link that exists)
  // skips that one and is no failure. An empty list does nothing.
  Error InsertSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id,
                                   const std::vector<InsertSearchLabelParams>& labels);
  // Several media's labels as above, all in one transaction, each medium
  // whole or not at all: one failure per medium in order (empty when stored);
  // a failure of the transaction itself is every medium's.
  struct MediumLabels {
    int64_t MediaId = 0;
    std::vector<InsertSearchLabelParams> Labels;
  };
  std::vector<Error> InsertSearchLabelsForMediaEach(const ContextPtr& ctx, const std::vector<MediumLabels>& media);
  // The same on the caller's transaction (no lock): a failure other than a
  // constraint conflict is returned and the caller rolls back.
  Error InsertSearchLabelsForMediaTx(const ContextPtr& ctx, const Db& db, int64_t media_id,
                                     const std::vector<InsertSearchLabelParams>& labels);
  // A pair that exists fails with the constraint failure.
  Error InsertSearchLabelMedia(const ContextPtr& ctx, int64_t label_id, int64_t media_id);
  Error InsertSearchLabelMediaRemote(const ContextPtr& ctx, int64_t label_id, int64_t media_id);
  // Failed items are logged and skipped; a failure that ends the transaction
  // (disk full, I/O, busy) stops the loop and is returned.
  Error InsertSearchLabelMediaBulk(const ContextPtr& ctx, const std::vector<LabelMediumRelation>& relations);
  Error RemoveSearchLabelForMedia(const ContextPtr& ctx, int64_t media_id, int64_t label_id);
  Error DeleteSearchLabelMediaBulk(const ContextPtr& ctx, const std::vector<LabelMediumRelation>& relations);
  // One page of the media pull: its label links inserted (as
  // InsertSearchLabelMediaBulk) and removed, and "remoteMediaCursor" set to
  // `cursor`, all in one transaction.
  Error StoreRemoteMediaPage(const ContextPtr& ctx, const std::vector<LabelMediumRelation>& insert,
                             const std::vector<LabelMediumRelation>& remove, const std::string& cursor);
  // The same on the caller's transaction (no lock); links that fail are
  // logged to `log`.
  Error StoreRemoteMediaPageTx(const ContextPtr& ctx, const Db& db, const utils::Logger& log,
                               const std::vector<LabelMediumRelation>& insert,
                               const std::vector<LabelMediumRelation>& remove, const std::string& cursor);
  Error DeleteMediaRelationsForLabelType(const ContextPtr& ctx, int64_t label_type);
  Result<std::vector<SearchLabel>> GetSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id, int64_t language);
  Result<std::vector<SearchLabel>> GetAllSearchLabelsForMedia(const ContextPtr& ctx, int64_t media_id);
  Result<std::vector<Medium>> SearchMediaWhereLabelLike(const ContextPtr& ctx, const std::string& text);
  Result<std::vector<Medium>> SearchMediaWhereTypeAndLabelStartsWith(const ContextPtr& ctx, int64_t label_type,
                                                                     const std::string& prefix);
  Result<std::vector<Medium>> SearchMediaWhereLabel(const ContextPtr& ctx, int64_t label_id);
  // With `open_keys` false the media come without their keys (Key empty):
  // for a reader that never opens a medium's content, opening each row's
  // sealed key is wasted work.
  Result<std::vector<Medium>> GetNotIndexedMediaItems(const ContextPtr& ctx, int64_t label_type,
                                                      bool open_keys = true);
  Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingSearchTagMedia(const ContextPtr& ctx);
  Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingFaceEmbeddingMedia(const ContextPtr& ctx);
  Result<std::vector<FaceEmbedding>> GetPendingFaceEmbeddingsForMedia(const ContextPtr& ctx, int64_t media_id);

  // ---- search-label samples (repo_samples.cpp) ----
  // The top labels of a type by media count (language or 0), each with one
  // sample media; shared lock, one transaction on one connection.
  Result<std::vector<GetSearchLabelSamplesRow>> GetSearchLabelSamples(const ContextPtr& ctx, int64_t language,
                                                                      int64_t label_type, int64_t limit);
  Result<std::vector<GetSearchLabelSamplesRow>> GetSearchLabelSamplesAllLanguages(const ContextPtr& ctx,
                                                                                  int64_t label_type, int64_t limit);
  // Four-digit labels, newest year first.
  Result<std::vector<GetSearchLabelSamplesRow>> GetYearSearchLabelSamples(const ContextPtr& ctx, int64_t label_type,
                                                                          int64_t limit);
  // The four categories from one temporary table; each diversified alone.
  Result<SearchCategorySamplesResult> GetAllSearchCategorySamples(const ContextPtr& ctx,
                                                                  const SearchCategorySamplesRequest& req);

  // ---- key columns at rest ----
  // The stored form of a media or collection key (sealed; absent stays absent).
  Result<OptBlob> SealKeyColumn(const OptBlob& plain);
  // The plain key of a stored column; one that can't be unsealed is logged
  // (without its bytes) and read as absent.
  OptBlob OpenKeyColumn(const OptBlob& stored);
  // The same for a secret text column (a received share's link, which carries
  // the share's access secret): sealed with the settings' text prefix; absent
  // and empty stay as they are, a plain value stored earlier reads as it is.
  Result<OptText> SealTextColumn(const OptText& plain);
  OptText OpenTextColumn(const OptText& stored);
  // Replaces the row's stored key with the plain key.
  void OpenMediumKey(Medium& m);
  void OpenMediumKeys(std::vector<Medium>& media);
  // Points the sealing key at another configuration folder (tests).
  void SetSealer(std::shared_ptr<LocalSealer> sealer);

  // ---- scanned items, upload queue, maintenance (repo_scanned.cpp) ----
  // Inserts a found item and sets its sort key in one transaction: a failure
  // leaves no row. A known local reference fails with a constraint error.
  Result<Medium> InsertNotImported(const ContextPtr& ctx, const std::string& local_reference,
                                   const utils::Time& ts, int64_t type, int64_t state,
                                   const std::string& local_bucket, const Blob& meta_data);
  Result<std::vector<std::string>> GetAllKnownLocalIdentifiers(const ContextPtr& ctx);
  // Rows already uploaded or absent are passed over; stops at the first failure.
  Error DeleteNotImported(const ContextPtr& ctx, const std::vector<std::string>& local_references);
  // Rows below 1 of the type or bucket, except those being uploaded
  // (IsBeingUploaded); the number deleted.
  Result<int64_t> DeleteNotImportedByType(const ContextPtr& ctx, int64_t type);
  Result<int64_t> DeleteNotImportedByCollection(const ContextPtr& ctx, const std::string& local_bucket);
  // Puts rows a killed process left being uploaded back in the queue (-5);
  // the number moved. Only for a start, while no upload runs.
  Result<int64_t> RequeueInterruptedUploads(const ContextPtr& ctx);
  // Queued rows (state -5) of the type with an id above `after_id`, id
  // ascending, error count below `error_limit`.
  Result<std::vector<Medium>> GetUnfinishedItems(const ContextPtr& ctx, int64_t type, int64_t after_id,
                                                 int64_t page_size, int64_t error_limit);
  Result<int64_t> CountUnfinishedItems(const ContextPtr& ctx, int64_t error_limit);
  Result<int64_t> CountUnfinishedItemsByType(const ContextPtr& ctx, int64_t type, int64_t error_limit);
  // Drops log rows older than 72 hours.
  Error CleanupLogs(const ContextPtr& ctx);
  // Forgets the label cursor, then every label relation and label.
  Error ResetIndex(const ContextPtr& ctx);
  Result<std::vector<SearchLabel>> GetAutocompletesForCategory(const ContextPtr& ctx, int64_t language,
                                                               int64_t label_type, int64_t limit);
  // Copies complete rows in, each through InsertRemoteMedia; stops at the first
  // failure (earlier ones stay).
  Error InsertMedias(const ContextPtr& ctx, const std::vector<Medium>& media);

  // ---- media metadata edits (repo_metadata.cpp) ----
  // Each is a read-modify-write of the medium's metadata blob in one
  // transaction under the exclusive lock; any failure rolls all of it back. A
  // medium of a received share can't be edited: a single edit fails with
  // "expected 1 row got 0 when updating metadata" and changes nothing.
  // Writes the medium's pending label relations into its metadata.
  Error SetSearchLabelsMetadata(const ContextPtr& ctx, int64_t media_id);
  // Time and/or place of many media; neither fails with "Nothing to update".
  // Items of received shares in the list are left unchanged (logged) while
  // the others are edited; returns how many were left out that way.
  Result<int64_t> BulkUpdateMetadata(const ContextPtr& ctx, const std::vector<int64_t>& media_ids,
                           const std::optional<utils::Time>& ts, const std::optional<api::GpsCoordinates>& position);
  // Drops the medium's date-label relations.
  Error PurgeTimeTagsForMedium(const ContextPtr& ctx, int64_t media_id);
  // Replaces faces matched by id or identical vector, appends the others,
  // then marks the medium's face rows clean.
  Error SetFaceEmbeddingMetadata(const ContextPtr& ctx, int64_t media_id,
                                 const std::vector<api::FaceEmbedding>& faces);
  // What the import of a local file found; labels and faces of a stored
  // record are kept. Returns the updated row.
  struct ImportInfo {
    api::MediaType Type = api::kMediaTypePhoto;
    std::string Name;
    int64_t FileSize = 0;
    int64_t Height = 0;
    int64_t Width = 0;
    std::optional<api::GpsCoordinates> Position;
    std::optional<api::DeviceInfo> Device;
    utils::Time Ts;
    uint64_t Xxh3 = 0;
    Blob Sha1;
    std::optional<api::PhotoMetaData> Photo;
    std::optional<api::VideoMetaData> Video;
    std::optional<std::string> Description;
    bool Liked = false;
  };
  Result<Medium> SetImportInfo(const ContextPtr& ctx, int64_t media_id, const ImportInfo& info);
  // Keeps the date relations, marked deleted and dirty.
  Error SetTimestamp(const ContextPtr& ctx, int64_t media_id, const utils::Time& ts);
  // Absent position removes it; place relations are marked deleted and dirty.
  Error SetGPS(const ContextPtr& ctx, int64_t media_id, const std::optional<api::GpsCoordinates>& position);

  // ---- collections, received shares, users (repo_collections.cpp) ----
  // Lookups answering with an absent value do so on a failed read too.
  // Collection keys are sealed at rest and handed out in plain form.
  std::optional<Collection> FindCollectionByRemoteId(const ContextPtr& ctx, const std::string& remote_id);
  Result<Collection> InsertRemoteCollection(const ContextPtr& ctx, const std::string& name,
                                            const std::string& remote_id, std::optional<MediaId> cover,
                                            const Blob& key, const utils::Time& updated_at, int64_t version,
                                            bool adhoc);
  Result<Collection> InsertReceivedShare(const ContextPtr& ctx, const std::string& name, const std::string& remote_id,
                                         const std::string& share_id, std::optional<MediaId> cover, const Blob& key,
                                         const utils::Time& updated_at, int64_t version, bool adhoc,
                                         int64_t owner_id, int64_t permission, const OptText& share_link);
  // Inserts, or replaces both names of the user with that id.
  Result<User> InsertUser(const ContextPtr& ctx, int64_t id, const std::string& first_name,
                          const std::string& last_name);
  // An unknown id fails with kErrNoRows.
  Result<User> FindUser(const ContextPtr& ctx, int64_t id);
  // Inserts the medium and its sort key in one transaction.
  Result<Medium> InsertReceivedShareMedia(const ContextPtr& ctx, const ReceivedShareMedium& medium);
  // The service's fields; exactly one row must change.
  Error SetRemoteCollectionInfo(const ContextPtr& ctx, const std::string& name, std::optional<MediaId> cover,
                                const utils::Time& updated_at, int64_t version, const std::string& remote_id,
                                CollectionId id);
  Error SetReceivedShareInfo(const ContextPtr& ctx, const std::string& name, std::optional<MediaId> cover,
                             const utils::Time& updated_at, int64_t version, const std::string& remote_id,
                             CollectionId id, int64_t permission);
  // A local collection, dirty; updated time the given one, else now.
  Result<Collection> InsertNewCollection(const ContextPtr& ctx, const std::string& name, const Blob& key,
                                         const std::optional<utils::Time>& created);
  // Creates the entries whose names no live album has (exact case), all or none.
  Error InsertNewCollectionsBulk(const ContextPtr& ctx, const std::vector<InsertLocalCollectionParams>& entries);
  std::optional<CollectionWithOwnerName> GetCollectionById(const ContextPtr& ctx, CollectionId id);
  // Keeps the folder part (up to the last "|||"); received shares can't be renamed.
  Error SetCollectionName(const ContextPtr& ctx, const std::string& name, CollectionId id);
  // Replaces the whole stored name; a received share stays unchanged.
  Error UpdateCollectionFullName(const ContextPtr& ctx, const std::string& name, CollectionId id);
  // Only own collections and writable received shares change.
  Error UpdateCoverId(const ContextPtr& ctx, MediaId cover, CollectionId id);
  Error UpdateCoverIdRemote(const ContextPtr& ctx, MediaId cover, CollectionId id);
  Error MarkCollectionsDirtyByCoverMedia(const ContextPtr& ctx, MediaId media);
  // The row and its memberships go.
  Error DeleteLocalCollection(const ContextPtr& ctx, CollectionId id);
  // A synced row is marked deleted (pushed later); a local one goes at once.
  Error DeleteCollection(const ContextPtr& ctx, const Collection& collection);
  // Names equal ignoring the case of A to Z only; any kind and state.
  Result<std::vector<Collection>> FindCollectionByName(const ContextPtr& ctx, const std::string& name);
  std::optional<Collection> FindFirstCollectionByName(const ContextPtr& ctx, const std::string& name);
  // The first live match, else a new local collection.
  Result<Collection> FindOrCreateCollection(const ContextPtr& ctx, const std::string& name, const Blob& key,
                                            const std::optional<utils::Time>& created);
  Result<std::vector<CollectionWithOwnerName>> GetCollections(const ContextPtr& ctx);
  Result<std::vector<CollectionWithOwnerName>> GetWritableCollections(const ContextPtr& ctx);
  Result<std::vector<Collection>> GetDirtyCollections(const ContextPtr& ctx);

  // ---- collection memberships (repo_collection_media.cpp) ----
  // A pair that has a row in either state fails with a constraint error.
  Error AddMediaToCollection(const ContextPtr& ctx, CollectionId collection, MediaId media);
  Error RemoveMediaFromCollection(const ContextPtr& ctx, CollectionId collection, MediaId media);
  Error SetCollectionMediaState(const ContextPtr& ctx, CollectionId collection, MediaId media, int64_t state);
  // The pair's row in either state; absent when none or on a failed read.
  std::optional<CollectionMedium> GetCollectionMedia(const ContextPtr& ctx, CollectionId collection, MediaId media);
  bool IsMediaInCollection(const ContextPtr& ctx, CollectionId collection, MediaId media);
  // Media id first: deletes the row without a record of the removal.
  Error DeleteCollectionMediaFromDb(const ContextPtr& ctx, MediaId media, CollectionId collection);
  // Media id first.
  Error ResetCollectionMediaDirty(const ContextPtr& ctx, MediaId media, CollectionId collection);
  // Keys in plain form.
  Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMediaAdds(const ContextPtr& ctx);
  Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMediaRemoves(const ContextPtr& ctx);
  Error SetCollectionMediaRemoteInfo(const ContextPtr& ctx, CollectionId collection, MediaId media,
                                     const utils::Time& updated_at, int64_t version, int64_t state);
  Result<CollectionMedium> InsertCollectionMediaRemoteInfo(const ContextPtr& ctx, CollectionId collection,
                                                           MediaId media, const utils::Time& updated_at,
                                                           int64_t version, int64_t state);
  Result<std::vector<Medium>> GetMediaForCollection(const ContextPtr& ctx, CollectionId collection);
  Result<std::vector<CollectionId>> GetCollectionsForMedium(const ContextPtr& ctx, MediaId media);
  Result<std::vector<MediaId>> GetCoverMediaIds(const ContextPtr& ctx, CollectionId collection, int64_t limit);
  // Per collection its four newest visible members, newest first.
  Result<std::map<int64_t, std::vector<int64_t>>> GetAllCoverMediaIds(const ContextPtr& ctx);
  Result<std::map<int64_t, int64_t>> GetCollectionMediaCount(const ContextPtr& ctx);
  Result<int64_t> GetCollectionMediaCountForId(const ContextPtr& ctx, CollectionId collection);
  Result<std::vector<GetCollectionMediaAssociationsRow>> GetCollectionMediaAssociations(const ContextPtr& ctx);
  Result<std::vector<GetMediaWithoutCollectionRow>> GetMediaWithoutCollection(const ContextPtr& ctx);
  Result<std::vector<int64_t>> GetCacheableMedia(const ContextPtr& ctx);

  // ---- faces (repo_faces.cpp) ----
  // Stores one detected face clean of any cluster, dirty, under a random id.
  Error InsertFaceRecognition(const ContextPtr& ctx, int64_t media_id, const utils::RelativeRectangle& box,
                              const std::vector<float>& embedding, int64_t model, const std::string& representation);
  // Absent (and no failure) for an unknown id.
  Result<std::optional<FaceEmbedding>> GetFaceEmbeddingById(const ContextPtr& ctx, int64_t id);
  Result<std::vector<FaceEmbedding>> GetAllFaceEmbeddings(const ContextPtr& ctx);
  Result<std::vector<FaceEmbedding>> GetAllFaceEmbeddingsForClustering(const ContextPtr& ctx, int64_t model);
  Result<std::vector<FaceEmbedding>> GetUnclusteredFaceEmbeddings(const ContextPtr& ctx, int64_t model);
  // All or nothing, except that a face whose id is already stored is skipped
  // with a warning.
  Error InsertFaceEmbeddingsBulk(const ContextPtr& ctx, const std::vector<FaceEmbedding>& faces, bool dirty);
  // Leaves `dirty` alone; unknown ids change nothing.
  Error UpdateFaceEmbeddings(const ContextPtr& ctx, const std::vector<FaceEmbedding>& faces);
  Error MarkFaceEmbeddingsClean(const ContextPtr& ctx, const std::vector<int64_t>& ids);
  // Every face of `model` within `max_distance` of the vector, nearest first,
  // once each: not the face itself, none of a cluster excluded for it.
  Result<std::vector<FaceEmbeddingWithDistance>> GetClosestFaces(const ContextPtr& ctx, int64_t face_id,
                                                                 const std::vector<float>& embedding,
                                                                 double max_distance, int64_t model);
  // The nearest clustered core face among the 50 nearest; absent when none.
  Result<std::optional<FaceEmbeddingWithDistance>> GetClosestFaceWithCluster(const ContextPtr& ctx, int64_t face_id,
                                                                             const std::vector<float>& embedding,
                                                                             double max_distance, int64_t model);
  Result<int64_t> CountFaceEmbeddings(const ContextPtr& ctx);
  // Rows of every state (live, deleted, merged).
  Result<int64_t> CountFaceClusters(const ContextPtr& ctx);

  // ---- face clusters (repo_clusters.cpp) ----
  Result<Cluster> InsertCluster(const ContextPtr& ctx, const std::string& name);
  // Persons from the service: new local ids, stored clean.
  Error InsertClustersBulk(const ContextPtr& ctx, const std::vector<Cluster>& clusters);
  Result<std::vector<Cluster>> GetAllClusters(const ContextPtr& ctx);
  // Live visible clusters by their count of distinct visible media, largest first.
  Result<std::vector<ClusterWithCount>> GetClustersWithCount(const ContextPtr& ctx, int64_t limit);
  // The same, names starting with `prefix` (ASCII case ignored).
  Result<std::vector<ClusterWithCount>> GetClustersWithCountWhereLike(const ContextPtr& ctx, const std::string& prefix,
                                                                      int64_t limit);
  Result<std::vector<Cluster>> GetLocallyUpdatedClusters(const ContextPtr& ctx);
  // Clears the mark of each pushed person whose row still holds the pushed
  // name, hidden flag, thumbnail, merge target and state; one changed
  // meanwhile stays dirty for the next push.
  Error MarkClustersCleanIfUnchanged(const ContextPtr& ctx, const std::vector<Cluster>& pushed);
  Error SetRemoteClusterInfo(const ContextPtr& ctx, const std::string& remote_id, int64_t cluster_id);
  Result<std::optional<Cluster>> FindClusterByRemoteId(const ContextPtr& ctx, const std::string& remote_id);
  Result<std::optional<Cluster>> FindClusterById(const ContextPtr& ctx, int64_t cluster_id);
  Result<std::vector<Cluster>> GetNewClusters(const ContextPtr& ctx);
  // Cluster 0 takes the face out of every cluster; the face becomes dirty.
  Error SetClusterForFaceEmbedding(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id, bool core);
  Error ExcludeFaceFromCluster(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id);
  Error ExcludeFacesFromClusterBulk(const ContextPtr& ctx, const std::map<int64_t, std::vector<int64_t>>& exclusions);
  Error SetHideCluster(const ContextPtr& ctx, int64_t cluster_id, bool hidden, bool dirty);
  Result<std::vector<FaceEmbedding>> GetFacesForCluster(const ContextPtr& ctx, int64_t cluster_id);
  Result<std::vector<int64_t>> GetClustersWhereMediumIsThumbnail(const ContextPtr& ctx, int64_t media_id);
  Result<std::vector<FaceForMedium>> GetFacesForMedium(const ContextPtr& ctx, int64_t media_id);
  Error SetFaceClusterThumbnail(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id, bool dirty);
  // Stores a thumbnail that the service named: the cluster's dirty flag is cleared.
  Error UpdateClusterThumbnailNoDirty(const ContextPtr& ctx, int64_t cluster_id, int64_t face_id);
  Result<std::vector<int64_t>> GetExcludedFaceClusters(const ContextPtr& ctx, int64_t face_id);
  // A source equal to the target is refused before anything changes.
  Error MergeClusters(const ContextPtr& ctx, int64_t target_id, int64_t source_id);
  Error MergeClustersMultiple(const ContextPtr& ctx, const std::vector<int64_t>& source_ids, int64_t target_id);
  Error MergeClustersRemote(const ContextPtr& ctx, int64_t target_id, int64_t source_id);
  // Deletes the row and the exclusions naming it.
  Error RemoveCluster(const ContextPtr& ctx, int64_t cluster_id);
  // Deletes the rows; exclusions stay.
  Error RemoveClusters(const ContextPtr& ctx, const std::vector<int64_t>& ids);
  // As RemoveClusters, only the pushed rows that still hold the pushed
  // values; one changed meanwhile stays, dirty, for the next push.
  Error RemoveClustersIfUnchanged(const ContextPtr& ctx, const std::vector<Cluster>& pushed);
  Error RenameCluster(const ContextPtr& ctx, const std::string& name, int64_t cluster_id, bool dirty);
  // Distinct visible media with a face in the cluster, newest capture first.
  Result<std::vector<Medium>> GetMediaForCluster(const ContextPtr& ctx, int64_t cluster_id);

  // ---- diagnostic dumps on standard output (repo_debug.cpp) ----
  // A failed read prints the table with its header alone; keys and secret
  // settings show only whether a value is stored.
  void DumpAll(const std::string& caption, const ContextPtr& ctx);
  void DumpSettings(const std::string& caption, const ContextPtr& ctx);
  void DumpMedia(const std::string& caption, const ContextPtr& ctx);
  void DumpCache(const std::string& caption, const ContextPtr& ctx);
  void DumpSearchLabel(const std::string& caption, const ContextPtr& ctx);
  void DumpMediaSearchlabels(const std::string& caption, const ContextPtr& ctx);
  void DumpCollection(const std::string& caption, const ContextPtr& ctx);
  void DumpCollectionMedia(const std::string& caption, const ContextPtr& ctx);
  void DumpFaces(const std::string& caption, const ContextPtr& ctx);
  void DumpFaceClusters(const std::string& caption, const ContextPtr& ctx);
  void DumpFaceClusterExclusions(const std::string& caption, const ContextPtr& ctx);
  void DumpFailedUploads(const std::string& caption, const ContextPtr& ctx);
  void DumpSearchLabelMedia(const std::string& caption, const ContextPtr& ctx);

  // For the repository operations built on this core.
  const Db& q() const { return q_; }
  RwLock& mutex() { return mutex_; }
  const utils::Logger& logger() const { return logger_; }
  // Settings cache access for operations that write settings themselves.
  void CacheStore(const std::string& key, std::optional<std::string> value);
  void CacheClear();

 private:
  friend std::unique_ptr<Repo> NewRepo(Db q, utils::Logger logger);
  friend std::unique_ptr<Repo> NewMigratorRepo(Db q, utils::Logger logger);
  // What the local sealing key makes of the library's sealed values.
  enum class SealedValues { kNone, kOpen, kWrongKey, kUnknown };
  SealedValues probeSealedValues(const ContextPtr& ctx);
  void checkSealingKey(const ContextPtr& ctx);
  void writeDefaults();
  Error setDefault(const ContextPtr& ctx, const std::string& key, const std::string& value);
  std::optional<std::optional<std::string>> CacheLookup(const std::string& key) const;
  Result<std::optional<std::string>> ReadSetting(const ContextPtr& ctx, const std::string& key);
  Error WriteSettingTx(const ContextPtr& ctx, const Db& db, const std::string& key, const std::string& value);
  Error resetAccountUnlocked(const ContextPtr& ctx);
  Result<Medium> insertUpload(const ContextPtr& ctx, const UploadItem& item, int64_t state, bool liked);
  utils::Time Now() const;
  // The form a setting is stored in (secret settings sealed), and back; a
  // stored secret that can't be unsealed is logged and reads as absent.
  Result<std::string> StoredSettingValue(const std::string& key, const std::string& plain);
  std::optional<std::string> PlainSettingValue(const std::string& key, const std::string& stored);
  std::vector<Setting> PlainSettings(std::vector<Setting> rows);

  Db q_;
  RwLock mutex_;
  utils::Logger logger_;
  mutable std::shared_mutex cache_mu_;
  std::unordered_map<std::string, std::optional<std::string>> settingsCache_;
  std::optional<int64_t> cachedAccountId_;  // guarded by cache_mu_
  std::shared_ptr<LocalSealer> sealer_;
  std::function<utils::Time()> now_;
};

// Builds the repository. First it makes sure that the local sealing key opens
// the library's sealed keys: when that key is missing or another one (the data
// folder restored elsewhere, another HOME), one error line says so and the
// account data are wiped as at logout, so the next login brings everything
// with fresh keys; files on disk are not touched. Then it writes the defaults
// backupCamera, backupVideos ("true") and installDate where absent. Failures
// are only logged (on a library without a settings table at debug level).
std::unique_ptr<Repo> NewRepo(Db q, utils::Logger logger);
// The schema migrator's private instance, over a library that may not be
// migrated yet: the defaults only, no key check (the shared instance makes it
// once the schema is current).
std::unique_ptr<Repo> NewMigratorRepo(Db q, utils::Logger logger);

}  // namespace vantorelm::db
