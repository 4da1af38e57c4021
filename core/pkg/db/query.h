// The library's named queries.
//
// Every query is one fixed text "-- name: <Name> :<kind>\n<SQL>\n" kept as data
// in the entry table of its table group (query_settings.cpp, ...), and one typed
// method of `Queries` that runs it through four generic helpers: `exec` (only a
// failure), `execrows` (rows changed), `one` (one record; kErrNoRows when none)
// and `many` (a list, empty when none). Parameter records bind in field order,
// rows scan in field order. Adding a query means adding its entry to a group
// table and its method here; a new group file adds its table to
// `AllNamedQueries` (query_registry.cpp). No failure is reworded. `Queries` is a
// small immutable value: safe to share when its runner is the pool; one bound to
// a transaction belongs to the transaction's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/db/models.h"
#include "core/pkg/db/models_queries.h"
#include "core/pkg/db/sql.h"

namespace vantorelm::db {

// The kinds pair with the helpers of `Queries`: kExec with `exec`, kExecRows with `execrows`, kOne
// with `one`, kMany with `many`. The compiler does not check the pairing, because `exec` and
// `execrows` accept the same `NamedQuery<void, P>`, and `one` and `many` the same `NamedQuery<R,
// P>`. A method must therefore call the helper that fits the kind written in its entry's header
// line.
enum class QueryKind { kExec, kExecRows, kOne, kMany };

// One entry: its text, typed by its result `R` (void for :exec/:execrows) and
// its argument `P` (void for none, a plain value, or a parameter record).
template <typename R, typename P = void>
struct NamedQuery {
  // A view that owns nothing, so the characters must outlive the entry and the `QueryInfo` made
  // from it. The whole text, header line included, goes to the runner; the header starts with
  // `--`, which SQL reads as a comment, so nothing has to be stripped first.
  std::string_view text;
};

// What the registry tells about an entry (for checks against the schema).
struct QueryInfo {
  // The strings here are views too. Copying a `QueryInfo` copies no text, and a copy stays valid
  // just as long as the entry text and column names it points to.
  std::string_view name;
  QueryKind kind;
  std::string_view text;
  int param_count;                        // values the method binds
  int column_count;                       // columns its result scans (0 for exec kinds)
  std::vector<std::string_view> columns;  // expected names; empty when unnamed
};

namespace internal {

// Counts values from the C++ type alone, at compile time: void gives 0, a record gives the size of
// its `Fields()` tuple, and another type gives 1. `SetSettingParams` ties Key and Value, so it
// counts 2, while a plain `int64_t` or `std::string` counts 1. The SQL text plays no part, which
// is what makes the number useful to compare against the statement.
template <typename T>
constexpr int ValueCount() {
  // Void is tested first, since `T&` cannot be formed for it; `if constexpr` then discards the
  // other branches instead of compiling them.
  if constexpr (std::is_void_v<T>) {
    return 0;
  } else if constexpr (HasFields<T>) {
    // `declval` stands inside `decltype`, so no record is built and `Fields()` is never run. It
    // asks for `T&` because `Fields()` is a non-const member. The count follows the `std::tie`
    // list, so a field left out of that list is not counted even though the struct declares it.
    return static_cast<int>(std::tuple_size_v<decltype(std::declval<T&>().Fields())>);
  } else {
    return 1;
  }
}

// Picks up column names when the result type offers a `kColumns` member. Plain results such as
// `int64_t`, and void, have none and give an empty list. A check must read that as "names
// unknown", not as "no columns": for a plain value `column_count` is still 1.
template <typename T>
std::vector<std::string_view> ColumnsOf() {
  if constexpr (requires { T::kColumns; }) {
    // Copies the views, not the characters, and keeps the order of `kColumns`. A check by position
    // therefore needs `kColumns` listed in the same order as the record's `Fields()`.
    return std::vector<std::string_view>(T::kColumns.begin(), T::kColumns.end());
  } else {
    return {};
  }
}

// Name and kind from the first line; aborts on a malformed entry (a
// programming fault caught by the registry test).
QueryInfo ParseHeader(std::string_view text);

}  // namespace internal

// Joins the two sources of an entry's description: name, kind and text from the header, counts and
// column names from the template arguments. For a `NamedQuery<void, SetSettingParams>` it gives
// param_count 2, column_count 0 and no column names.
template <typename R, typename P>
QueryInfo Describe(const NamedQuery<R, P>& q) {
  // Must come first, because it assigns the whole record; the three lines below then overwrite the
  // fields that the text cannot supply.
  QueryInfo info = internal::ParseHeader(q.text);
  info.param_count = internal::ValueCount<P>();
  info.column_count = internal::ValueCount<R>();
  info.columns = internal::ColumnsOf<R>();
  return info;
}

// Every entry of every group.
const std::vector<QueryInfo>& AllNamedQueries();
// The tables of the groups (one per file).
std::vector<QueryInfo> SettingsQueries();
// The group functions return their lists by value, so the caller owns the vector, while
// `AllNamedQueries` hands out a reference to a shared one. In both cases the views inside still
// point at the entries' own text.
std::vector<QueryInfo> SyncFolderQueries();
std::vector<QueryInfo> CacheQueries();
std::vector<QueryInfo> LogQueries();
std::vector<QueryInfo> FaceClusterQueries();
std::vector<QueryInfo> MediaQueries();
std::vector<QueryInfo> MediaReadQueries();
std::vector<QueryInfo> MediaWriteQueries();
std::vector<QueryInfo> CollectionQueries();
std::vector<QueryInfo> SearchLabelQueries();
std::vector<QueryInfo> CollectionMediaQueries();
std::vector<QueryInfo> PendingUploadQueries();

// ---- parameter records ---------------------------------------------------------

struct SetSettingParams {
  // As in the other records here, the order inside `Fields()` decides which placeholder a value
  // reaches. Key and Value are both strings, so swapping them in the `std::tie` list would still
  // compile and would bind the key where the value belongs.
  std::string Key;
  std::string Value;
  // The tuple holds references into this record, not copies, so it must not be used after the
  // record is gone.
  auto Fields() { return std::tie(Key, Value); }
};
// Has the same two fields as `SetSettingParams` but is a type of its own, so a record filled for
// one statement cannot be passed by mistake to the method of another.
struct SetSettingToSyncParams {
  std::string Key;
  std::string Value;
  auto Fields() { return std::tie(Key, Value); }
};
struct SetOrUpdateRemoteSettingParams {
  std::string Key;
  std::string Value;
  auto Fields() { return std::tie(Key, Value); }
};
struct SetSettinDirtyParams {
  // Dirty is bound first and Key second, unlike the setting records that begin with the key. Keep
  // this order in step with the placeholders of the statement.
  bool Dirty = false;
  std::string Key;
  auto Fields() { return std::tie(Dirty, Key); }
};
struct SetSettingCleanIfValueParams {
  std::string Key;
  std::string Value;
  auto Fields() { return std::tie(Key, Value); }
};
struct InsertSyncFolderParams {
  std::string Directory;
  bool Enabled = false;
  auto Fields() { return std::tie(Directory, Enabled); }
};
// The new value comes first and the row's ID last, an order the other sync folder updates share.
// ID defaults to 0, so a caller that forgets to set it gets no compile error; the statement simply
// runs with id 0.
struct UpdateSyncFolderStatusParams {
  std::string Status;
  int64_t ID = 0;
  auto Fields() { return std::tie(Status, ID); }
};
struct UpdateSyncFolderLastScanParams {
  OptTime LastScan;
  int64_t ID = 0;
  auto Fields() { return std::tie(LastScan, ID); }
};
// Five fields of one type, so the compiler cannot notice a mix-up. A positional `{10, 2, 1, 0, 7}`
// means 10 images, 2 videos, 1 live photo, 0 ignored, for folder id 7. Naming the fields when
// filling the record is the safer habit.
struct UpdateSyncFolderCountsParams {
  int64_t ImageCount = 0;
  int64_t VideoCount = 0;
  int64_t LivePhotoCount = 0;
  int64_t IgnoredCount = 0;
  int64_t ID = 0;
  auto Fields() { return std::tie(ImageCount, VideoCount, LivePhotoCount, IgnoredCount, ID); }
};
struct UpdateSyncFolderEnabledParams {
  bool Enabled = false;
  int64_t ID = 0;
  auto Fields() { return std::tie(Enabled, ID); }
};
// Binds six values, with Type, Reference and Part leading and Extension last. When a field is
// added, its place in `Fields()` must match its placeholder, or the values after it shift by one.
struct CacheAccessPutParams {
  int64_t Type = 0;
  int64_t Reference = 0;
  int64_t Part = 0;
  int64_t Size = 0;
  int64_t AccessedAt = 0;
  std::string Extension;
  auto Fields() { return std::tie(Type, Reference, Part, Size, AccessedAt, Extension); }
};
// AccessedAt leads here but is fifth in `CacheAccessPutParams`. The three fields share one type,
// so values copied over in the other record's order would compile and bind wrongly: `{1700, 1,
// 42}` means access time 1700, type 1, reference 42.
struct CacheTouchParams {
  int64_t AccessedAt = 0;
  int64_t Type = 0;
  int64_t Reference = 0;
  auto Fields() { return std::tie(AccessedAt, Type, Reference); }
};
// Part is not bound here, nor in `CacheTouchParams`, so neither statement can be told to act on
// one single part of a reference.
struct CacheAccessDeleteParams {
  int64_t Type = 0;
  int64_t Reference = 0;
  auto Fields() { return std::tie(Type, Reference); }
};
// Attributes is plain text by the time it arrives, so the caller must have serialized it; nothing
// here checks its form.
struct InsertLogParams {
  int64_t Ts = 0;
  int64_t Level = 0;
  std::string Message;
  std::string Attributes;
  auto Fields() { return std::tie(Ts, Level, Message, Attributes); }
};
struct ExcludeFaceFromClusterParams {
  int64_t FaceID = 0;
  int64_t ClusterID = 0;
  auto Fields() { return std::tie(FaceID, ClusterID); }
};
// `{3, 1}` binds 3 as the new state and 1 as the state being replaced. Both are `int64_t`, so
// reversed values compile and ask for the opposite change.
struct SwapNotUploadedBackupStateParams {
  int64_t State = 0;    // the new state
  int64_t State_2 = 0;  // the state to replace
  auto Fields() { return std::tie(State, State_2); }
};

// ---- the query set -------------------------------------------------------------

class Queries {
 public:
  // Leaves `runner_` null, which makes this a placeholder to be assigned later. The four helpers
  // dereference `runner_` without a test, so a real value must be in place before a query method
  // is called.
  Queries() = default;
  // Takes a share in the runner, so the runner lives at least as long as this object and its
  // copies. It is explicit so that a bare runner pointer does not turn into a query set unnoticed.
  explicit Queries(std::shared_ptr<DBTX> runner) : runner_(std::move(runner)) {}
  // The same queries on one open transaction.
  Queries WithTx(std::shared_ptr<TxState> tx) const;
  // Returns a reference to the member, valid only while this `Queries` exists. Copy the pointer
  // when it must last longer, above all when calling this on a temporary such as the result of
  // `WithTx`.
  const std::shared_ptr<DBTX>& runner() const { return runner_; }

  // settings
  Result<std::string> GetSetting(const ContextPtr& ctx, const std::string& key) const;
  Result<std::vector<Setting>> GetAllSettings(const ContextPtr& ctx) const;
  Result<std::vector<Setting>> GetDirtySettings(const ContextPtr& ctx) const;
  Error SetSetting(const ContextPtr& ctx, const SetSettingParams& arg) const;
  Error SetSettingToSync(const ContextPtr& ctx, const SetSettingToSyncParams& arg) const;
  Error SetOrUpdateRemoteSetting(const ContextPtr& ctx, const SetOrUpdateRemoteSettingParams& arg) const;
  Error SetSettinDirty(const ContextPtr& ctx, const SetSettinDirtyParams& arg) const;
  Error SetSettingCleanIfValue(const ContextPtr& ctx, const SetSettingCleanIfValueParams& arg) const;
  Error ClearSetting(const ContextPtr& ctx, const std::string& key) const;
  Error ClearAllSettings(const ContextPtr& ctx) const;

  // sync folders
  Result<SyncFolder> InsertSyncFolder(const ContextPtr& ctx, const InsertSyncFolderParams& arg) const;
  // A missing folder is the error kErrNoRows, not an empty record, so callers must tell that error
  // apart from a real database failure. `GetSyncFolders` differs: with no folders it succeeds with
  // an empty list.
  Result<SyncFolder> GetSyncFolder(const ContextPtr& ctx, int64_t id) const;
  Result<SyncFolder> GetSyncFolderByName(const ContextPtr& ctx, const std::string& directory) const;
  Result<std::vector<SyncFolder>> GetSyncFolders(const ContextPtr& ctx) const;
  // An `Error` result carries no row count, so an id that matches no folder looks the same as a
  // successful change. A caller that has to know must look the folder up.
  Error UpdateSyncFolderStatus(const ContextPtr& ctx, const UpdateSyncFolderStatusParams& arg) const;
  Error UpdateSyncFolderLastScan(const ContextPtr& ctx, const UpdateSyncFolderLastScanParams& arg) const;
  Error UpdateSyncFolderCounts(const ContextPtr& ctx, const UpdateSyncFolderCountsParams& arg) const;
  Error UpdateSyncFolderEnabled(const ContextPtr& ctx, const UpdateSyncFolderEnabledParams& arg) const;
  Error ResetLastScan(const ContextPtr& ctx) const;
  Error DeleteSyncFolder(const ContextPtr& ctx, int64_t id) const;
  Error DeleteSyncFolderByName(const ContextPtr& ctx, const std::string& directory) const;
  Error ClearSyncFolders(const ContextPtr& ctx) const;
  Error ClearAllSyncDirectories(const ContextPtr& ctx) const;

  // cache statistics
  Error CacheAccessPut(const ContextPtr& ctx, const CacheAccessPutParams& arg) const;
  Error CacheTouch(const ContextPtr& ctx, const CacheTouchParams& arg) const;
  Error CacheAccessDelete(const ContextPtr& ctx, const CacheAccessDeleteParams& arg) const;
  Error CacheDeleteAll(const ContextPtr& ctx) const;
  Result<std::vector<CacheAccessStat>> CacheEvictableKeys(const ContextPtr& ctx, int64_t limit) const;
  Result<std::vector<CacheAccessStat>> CacheGetAll(const ContextPtr& ctx) const;
  Result<std::vector<CacheAccessStat>> CacheGetAllByReference(const ContextPtr& ctx, int64_t reference) const;
  Result<int64_t> CacheTotalSize(const ContextPtr& ctx) const;

  // stored logs
  Error InsertLog(const ContextPtr& ctx, const InsertLogParams& arg) const;
  Result<std::vector<Log>> GetLogs(const ContextPtr& ctx, int64_t level) const;
  Error CleanUpLogs(const ContextPtr& ctx, int64_t cutoff) const;
  Error ClearLogs(const ContextPtr& ctx) const;

  // face-cluster exclusions
  Error ExcludeFaceFromCluster(const ContextPtr& ctx, const ExcludeFaceFromClusterParams& arg) const;
  Result<std::vector<int64_t>> GetExcludedFaceClusters(const ContextPtr& ctx, int64_t face_id) const;
  Error ClearExcludedFaceClustersForCluster(const ContextPtr& ctx, int64_t cluster_id) const;
  Error ClearExcludedFaceClusters(const ContextPtr& ctx) const;
  Result<std::vector<FaceClusterExclusion>> DumpFaceClusterExclusions(const ContextPtr& ctx) const;

  // media
  Error SwapNotUploadedBackupState(const ContextPtr& ctx, const SwapNotUploadedBackupStateParams& arg) const;

  // media: lookups, lists and counts
  Result<Medium> FindMediaById(const ContextPtr& ctx, int64_t id) const;
  Result<Medium> FindMediaByLocalReference(const ContextPtr& ctx, const OptText& local_reference) const;
  Result<Medium> FindMediaByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const;
  // Only the local id: for per-record look-ups of a pull that need no more.
  Result<int64_t> FindMediaIdByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const;
  // The nested result keeps two cases apart: an id without a row is an error, while a row without
  // metadata is a success holding an empty value. Test both before reading the blob.
  Result<OptBlob> GetMetaData(const ContextPtr& ctx, int64_t id) const;
  // Gives a list, unlike the lookups by id, because several rows may carry the same checksum. No
  // match is an empty list and not kErrNoRows, so test for emptiness.
  Result<std::vector<Medium>> FindMediaBySha1(const ContextPtr& ctx, const Blob& sha1) const;
  Result<std::vector<Medium>> FindMediaByXXH3(const ContextPtr& ctx, const OptInt& xxh3) const;
  Result<std::vector<Medium>> FindNonLocalBySha1(const ContextPtr& ctx, const Blob& sha1) const;
  Result<std::vector<Medium>> FindRemoteOnlyByFileName(const ContextPtr& ctx, const std::string& file_name) const;
  Result<std::vector<Medium>> GetMediaGridMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetMediaGridMediaWhereState(const ContextPtr& ctx, int64_t state) const;
  Result<std::vector<Medium>> GetMediaGridMediaWhereType(const ContextPtr& ctx, int64_t type) const;
  Result<std::vector<Medium>> GetMediaGridMediaWhereStateNotUploaded(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetLikedMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetHiddenMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetTrashedMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetLocalOnlyItems(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetFailedUploads(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetFailedMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetAllMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetAllMediaWithState(const ContextPtr& ctx, int64_t state) const;
  Result<std::vector<Medium>> GetUploads(const ContextPtr& ctx, const GetUploadsParams& arg) const;
  Result<std::vector<Medium>> GetUnfinishedItems(const ContextPtr& ctx, const GetUnfinishedItemsParams& arg) const;
  Result<std::vector<Medium>> GetDownloadableMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetLocallyModifiedMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetLocalAvailableMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetNotIndexedMediaItems(const ContextPtr& ctx, int64_t label_type) const;
  Result<std::vector<std::string>> GetAllLocalIdentifiers(const ContextPtr& ctx) const;
  Result<std::vector<int64_t>> GetCacheableMedia(const ContextPtr& ctx) const;
  Result<std::vector<GetMediaHashesRow>> GetMediaHashes(const ContextPtr& ctx) const;
  Result<std::vector<GetMediaIdAndSortOrderRow>> GetMediaIdAndSortOrder(const ContextPtr& ctx) const;
  Result<std::vector<GetItemsWithoutXxh3Row>> GetItemsWithoutXxh3(const ContextPtr& ctx) const;
  Result<int64_t> CountUnfinishedItems(const ContextPtr& ctx, int64_t error_count) const;
  Result<int64_t> CountUnfinishedItemsByType(const ContextPtr& ctx, const CountUnfinishedItemsByTypeParams& arg) const;
  Result<int64_t> GetMediaCount(const ContextPtr& ctx, int64_t type) const;
  Result<int64_t> GetUploadCount(const ContextPtr& ctx, int64_t error_count) const;

  // media: inserts, updates and deletes
  Result<Medium> InsertMediaUpload(const ContextPtr& ctx, const InsertMediaUploadParams& arg) const;
  Result<Medium> InsertNotImportedItem(const ContextPtr& ctx, const InsertNotImportedItemParams& arg) const;
  Result<Medium> InsertRemoteMedia(const ContextPtr& ctx, const InsertRemoteMediaParams& arg) const;
  // The same insert with the row's id and sort key given, the id from
  // NextMediaId, and the row it made, read back on the same connection: only
  // inside a transaction, where nothing else inserts in between.
  Error InsertRemoteMediaRow(const ContextPtr& ctx, const InsertRemoteMediaRowParams& arg) const;
  Result<int64_t> NextMediaId(const ContextPtr& ctx) const;
  Error SetMediaState(const ContextPtr& ctx, const SetMediaStateParams& arg) const;
  Error SetSortOrder(const ContextPtr& ctx, const SetSortOrderParams& arg) const;
  Error SetMediaSha1(const ContextPtr& ctx, const SetMediaSha1Params& arg) const;
  Error SetMediaXxh3(const ContextPtr& ctx, const SetMediaXxh3Params& arg) const;
  Error SetMediaLocalReference(const ContextPtr& ctx, const SetMediaLocalReferenceParams& arg) const;
  Error SetMediaErrorMessage(const ContextPtr& ctx, const SetMediaErrorMessageParams& arg) const;
  Error UploadIncrementError(const ContextPtr& ctx, const UploadIncrementErrorParams& arg) const;
  Error TombstoneMediaById(const ContextPtr& ctx, int64_t id) const;
  Error MarkForUpload(const ContextPtr& ctx, const MarkForUploadParams& arg) const;
  Error UpdateMediaItem(const ContextPtr& ctx, const UpdateMediaItemParams& arg) const;
  Error SetImportData(const ContextPtr& ctx, const SetImportDataParams& arg) const;
  // Shares its parameter record with `SetImportData`, so calling the wrong one of the two still
  // compiles; only the method name makes the choice.
  Error SetImportDataKeepChecksums(const ContextPtr& ctx, const SetImportDataParams& arg) const;
  Result<int64_t> SetRemoteMediaInformation(const ContextPtr& ctx, const SetRemoteMediaInformationParams& arg) const;
  Result<int64_t> UpdateMetaData(const ContextPtr& ctx, const UpdateMetaDataParams& arg) const;
  Error UpdateTimestamp(const ContextPtr& ctx, const UpdateTimestampParams& arg) const;
  Error EmptyTrash(const ContextPtr& ctx, const OptTime& updated_at) const;
  Error ResetUploadErrors(const ContextPtr& ctx) const;
  Error DeleteMediaById(const ContextPtr& ctx, int64_t id) const;
  Error DeleteMediaByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const;
  Error DeleteNotImportedItem(const ContextPtr& ctx, const OptText& local_reference) const;
  Result<int64_t> DeleteNotImportedMediaByCollection(const ContextPtr& ctx, const std::string& local_bucket) const;
  Result<int64_t> DeleteNotImportedMediaByType(const ContextPtr& ctx, int64_t type) const;
  Result<int64_t> RequeueInterruptedUploads(const ContextPtr& ctx) const;
  Error ClearTombstoneMedia(const ContextPtr& ctx) const;
  Error ClearAllMedias(const ContextPtr& ctx) const;

  // collections, received shares and users
  Result<Collection> FindCollectionById(const ContextPtr& ctx, int64_t id) const;
  Result<Collection> FindCollectionByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const;
  Result<std::vector<Collection>> FindCollectionByName(const ContextPtr& ctx, const std::string& name) const;
  Result<GetCollectionByIdRow> GetCollectionById(const ContextPtr& ctx, int64_t id) const;
  Result<std::vector<GetCollectionsRow>> GetCollections(const ContextPtr& ctx) const;
  Result<std::vector<GetWritableCollectionsRow>> GetWritableCollections(const ContextPtr& ctx) const;
  Result<std::vector<Collection>> GetDirtyCollections(const ContextPtr& ctx) const;
  Result<std::vector<Collection>> DumpCollections(const ContextPtr& ctx) const;
  Result<Collection> InsertLocalCollection(const ContextPtr& ctx, const InsertLocalCollectionParams& arg) const;
  Result<Collection> InsertRemoteCollection(const ContextPtr& ctx, const InsertRemoteCollectionParams& arg) const;
  Result<Collection> InsertReceivedShare(const ContextPtr& ctx, const InsertReceivedShareParams& arg) const;
  Result<int64_t> SetRemoteCollectionInfo(const ContextPtr& ctx, const SetRemoteCollectionInfoParams& arg) const;
  Result<int64_t> SetReceivedShareInfo(const ContextPtr& ctx, const SetReceivedShareInfoParams& arg) const;
  Error UpdateCollectionName(const ContextPtr& ctx, const UpdateCollectionNameParams& arg) const;
  Error UpdateCollectionCover(const ContextPtr& ctx, const UpdateCollectionCoverParams& arg) const;
  Error UpdateCollectionCoverRemote(const ContextPtr& ctx, const UpdateCollectionCoverRemoteParams& arg) const;
  Error MarkCollectionsDirtyByCoverMedia(const ContextPtr& ctx, const OptInt& media_id) const;
  Error DeleteRemoteCollection(const ContextPtr& ctx, int64_t id) const;
  Error DeleteLocalCollection(const ContextPtr& ctx, int64_t id) const;
  Error ClearLocalCollections(const ContextPtr& ctx) const;
  Result<User> InsertUser(const ContextPtr& ctx, const InsertUserParams& arg) const;
  Result<User> FindUserById(const ContextPtr& ctx, int64_t remote_id) const;
  Result<Medium> InsertReceivedShareMedia(const ContextPtr& ctx, const InsertReceivedShareMediaParams& arg) const;
  Result<std::vector<Collection>> GetNewLocalCollections(const ContextPtr& ctx) const;
  Error SetCollectionShareLink(const ContextPtr& ctx, const SetCollectionShareLinkParams& arg) const;

  // search labels and their media
  Result<SearchLabel> FindSearchLabelByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const;
  // Every label that has a server id, with its local id.
  Result<std::vector<SearchLabelRemoteIdRow>> GetSearchLabelRemoteIds(const ContextPtr& ctx) const;
  Result<SearchLabel> FindSearchLabelExactMatch(const ContextPtr& ctx,
                                                const FindSearchLabelExactMatchParams& arg) const;
  Result<std::vector<SearchLabel>> GetSearchLabelsLike(const ContextPtr& ctx,
                                                       const GetSearchLabelsLikeParams& arg) const;
  Result<std::vector<SearchLabel>> GetAutoCompleteForCategory(const ContextPtr& ctx,
                                                              const GetAutoCompleteForCategoryParams& arg) const;
  Result<std::vector<SearchLabel>> GetYearSearchLabels(const ContextPtr& ctx, int64_t limit) const;
  Result<std::vector<SearchLabel>> GetLocallyModifiedSearchLabels(const ContextPtr& ctx) const;
  Result<std::vector<SearchLabel>> GetNewLocalSearchLabels(const ContextPtr& ctx) const;
  Result<std::vector<SearchLabel>> SearchLabelDump(const ContextPtr& ctx) const;
  Result<SearchLabel> InsertSearchLabel(const ContextPtr& ctx, const InsertSearchLabelParams& arg) const;
  Error UpdateSearchLabel(const ContextPtr& ctx, const UpdateSearchLabelParams& arg) const;
  Error MarkSearchLabelForDeletion(const ContextPtr& ctx, int64_t id) const;
  // Takes the label as it was pushed, so that the statement can compare it with the stored row.
  // The result is only an `Error`, so a row that no longer matches is not reported, whereas
  // `SetRemoteSearchLabelInfoIfUnchanged` returns a number the caller can test.
  Error SetSearchLabelCleanIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed) const;
  Result<int64_t> SetRemoteSearchLabelInfo(const ContextPtr& ctx, const SetRemoteSearchLabelInfoParams& arg) const;
  // `pushed` carries the new remote id in its RemoteID.
  Result<int64_t> SetRemoteSearchLabelInfoIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed) const;
  Error DeleteSearchLabelIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed) const;
  Error DeleteSearchLabel(const ContextPtr& ctx, int64_t id) const;
  Error ResetIndexForLabelType(const ContextPtr& ctx, int64_t label_type) const;
  Error ResetIndexLabel(const ContextPtr& ctx) const;
  Result<std::vector<SearchLabel>> GetAllSearchLabelForMedia(const ContextPtr& ctx, int64_t media_id) const;
  Result<std::vector<SearchLabel>> GetSearchLabelForMedia(const ContextPtr& ctx,
                                                          const GetSearchLabelForMediaParams& arg) const;
  Result<std::vector<GetPendingSearchLabelsForMediaRow>> GetPendingSearchLabelsForMedia(const ContextPtr& ctx,
                                                                                        int64_t media_id) const;
  Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingSearchTagMedia(const ContextPtr& ctx) const;
  Result<int64_t> SearchLabelHasMedia(const ContextPtr& ctx, int64_t label_id) const;
  Result<std::vector<SearchLabelMedium>> DumpSearchLabelMedia(const ContextPtr& ctx) const;
  Result<std::vector<SearchLabelMediaDumpRow>> SearchLabelMediaDump(const ContextPtr& ctx) const;
  Error InsertMediaSearchTag(const ContextPtr& ctx, const InsertMediaSearchTagParams& arg) const;
  Error RemoveMediaSearchTag(const ContextPtr& ctx, const RemoveMediaSearchTagParams& arg) const;
  Error SetRemoteMediaSearchTagClean(const ContextPtr& ctx, const SetRemoteMediaSearchTagCleanParams& arg) const;
  Error MarkDeletedMediaSearchTagsForCategory(const ContextPtr& ctx,
                                              const MarkDeletedMediaSearchTagsForCategoryParams& arg) const;
  Error PurgeMediaSearchTagsForCategory(const ContextPtr& ctx, const PurgeMediaSearchTagsForCategoryParams& arg) const;
  Error DeleteMediaRelationsForLabelType(const ContextPtr& ctx, int64_t label_type) const;
  Error ResetIndexLabelMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetMediaForLabelId(const ContextPtr& ctx, int64_t label_id) const;
  Result<std::vector<Medium>> GetMediaWhereLabelLike(const ContextPtr& ctx, const Value& text) const;
  Result<std::vector<Medium>> GetMediaWhereTypeAndLabelStartsWith(
      const ContextPtr& ctx, const GetMediaWhereTypeAndLabelStartsWithParams& arg) const;
  Result<std::vector<SearchLabel>> GetSearchLabels(const ContextPtr& ctx, int64_t language) const;
  Result<int64_t> GetSearchLabelMediaCount(const ContextPtr& ctx, int64_t label_id) const;

  // collection memberships
  Result<CollectionMedium> FindCollectionMediaByCollectionIdMediaId(
      const ContextPtr& ctx, const FindCollectionMediaByCollectionIdMediaIdParams& arg) const;
  Result<CollectionMedium> GetCollectionMedia(const ContextPtr& ctx, const GetCollectionMediaParams& arg) const;
  Result<std::vector<int64_t>> GetCollectionForMedia(const ContextPtr& ctx, int64_t media_id) const;
  Result<std::vector<GetCollectionMediaCountRow>> GetCollectionMediaCount(const ContextPtr& ctx) const;
  Result<int64_t> GetCollectionMediaCountForId(const ContextPtr& ctx, int64_t collection_id) const;
  Result<std::vector<int64_t>> GetCoverMediaIds(const ContextPtr& ctx, const GetCoverMediaIdsParams& arg) const;
  Result<std::vector<GetAllCoverMediaIdsRow>> GetAllCoverMediaIds(const ContextPtr& ctx) const;
  Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMedia(const ContextPtr& ctx, int64_t state) const;
  Result<std::vector<CollectionMedium>> DumpCollectionMedia(const ContextPtr& ctx) const;
  Result<std::vector<Medium>> GetMediaForCollection(const ContextPtr& ctx, int64_t collection_id) const;
  Result<std::vector<GetMediaWithoutCollectionRow>> GetMediaWithoutCollection(const ContextPtr& ctx) const;
  Result<std::vector<GetCollectionMediaAssociationsRow>> GetCollectionMediaAssociations(const ContextPtr& ctx) const;
  Error AddMediaToCollection(const ContextPtr& ctx, const AddMediaToCollectionParams& arg) const;
  Result<CollectionMedium> InsertCollectionMediaRemoteInfo(const ContextPtr& ctx,
                                                           const InsertCollectionMediaRemoteInfoParams& arg) const;
  // The same row without reading it back.
  Error InsertCollectionMediaRemote(const ContextPtr& ctx, const InsertCollectionMediaRemoteInfoParams& arg) const;
  Error SetCollectionMediaRemoteInfo(const ContextPtr& ctx, const SetCollectionMediaRemoteInfoParams& arg) const;
  Error SetCollectionMediaState(const ContextPtr& ctx, const SetCollectionMediaStateParams& arg) const;
  Error RemoveMediaFromCollection(const ContextPtr& ctx, const RemoveMediaFromCollectionParams& arg) const;
  Error ResetCollectionMediaDirty(const ContextPtr& ctx, const ResetCollectionMediaDirtyParams& arg) const;
  Error DeleteCollectionMedia(const ContextPtr& ctx, const DeleteCollectionMediaParams& arg) const;
  Error ClearCollectionMedia(const ContextPtr& ctx) const;

  // created, unconfirmed uploads (query_pending.cpp)
  Result<int64_t> CountQueuedMedia(const ContextPtr& ctx, int64_t id) const;
  Error InsertPendingUpload(const ContextPtr& ctx, const InsertPendingUploadParams& arg) const;
  Result<int64_t> SetPendingUploadChecksums(const ContextPtr& ctx, const SetPendingUploadChecksumsParams& arg) const;
  // No pending row for the media id gives kErrNoRows, which a caller should expect as an ordinary
  // answer and not treat as a broken database.
  Result<GetPendingUploadRow> GetPendingUpload(const ContextPtr& ctx, int64_t media_id) const;
  Error ClearPendingUpload(const ContextPtr& ctx, int64_t media_id) const;
  Result<int64_t> CountPendingUploads(const ContextPtr& ctx) const;
  Result<int64_t> FindPendingUploadMediaId(const ContextPtr& ctx, const std::string& remote_id) const;

  // The four generic helpers behind every method; public so that tests and
  // benchmarks can run entries of their own the same way.
  template <typename P, typename... A>
  Error exec(const ContextPtr& ctx, const NamedQuery<void, P>& q, const A&... args) const {
    // The argument types `A` are deduced separately from the entry's `P`, so nothing here compares
    // them. `P` feeds the registry's count, while `args` is what really gets bound; the typed
    // method around this call has to keep the two in agreement.
    auto res = runner_->ExecContext(ctx, q.text, ArgRefs<A...>(args...));
    // The two types test in opposite ways: a `Result` is true on success, an `Error` is true on
    // failure, and a default `Error` means none. The affected row count is dropped here.
    return res ? Error() : res.error();
  }

  // Runs the statement as `exec` does but keeps the count. Use it when "nothing matched" matters
  // to the caller: an update that finds no row is a success with 0, not an error.
  template <typename P, typename... A>
  Result<int64_t> execrows(const ContextPtr& ctx, const NamedQuery<void, P>& q, const A&... args) const {
    auto res = runner_->ExecContext(ctx, q.text, ArgRefs<A...>(args...));
    if (!res) return utils::Unexpected(res.error());
    return res->rows_affected;
  }

  template <typename R, typename P, typename... A>
  Result<R> one(const ContextPtr& ctx, const NamedQuery<R, P>& q, const A&... args) const {
    // A `Row` is not a `Result`, so there is nothing to test yet; a failure of the query itself
    // shows up in the scan below. The argument pack built here ends with this statement, so the
    // runner cannot rely on it during the scan.
    Row row = runner_->QueryRowContext(ctx, q.text, ArgRefs<A...>(args...));
    // The braces zero a plain result such as `int64_t`, which would otherwise start indeterminate.
    // `R` must be default-constructible for this.
    R r{};
    // Failure to run, no row and failure to convert all leave through this one line. The error is
    // passed on unchanged, so callers can still recognize kErrNoRows.
    if (Error e = row.ScanRecord(r)) return utils::Unexpected(e);
    return r;
  }

  // Reads the whole result into memory before returning, in the order the rows arrive. It is all
  // or nothing: a failure at any step returns the error and discards the rows already gathered, so
  // a caller never sees a shortened list as a success.
  template <typename R, typename P, typename... A>
  Result<std::vector<R>> many(const ContextPtr& ctx, const NamedQuery<R, P>& q, const A&... args) const {
    auto rows = runner_->QueryContext(ctx, q.text, ArgRefs<A...>(args...));
    if (!rows) return utils::Unexpected(rows.error());
    std::vector<R> out;
    while (rows->Next()) {
      // A new record per row, since the last one was moved into the list. Reusing it could carry
      // old values into the next row.
      R r{};
      if (Error e = rows->ScanRecord(r)) return utils::Unexpected(e);
      out.push_back(std::move(r));
    }
    // `Next` returns false at the end of the rows and also when reading breaks off, so the loop's
    // end alone proves nothing. Without this check an interrupted read would pass for a complete,
    // shorter list.
    if (Error e = rows->Err()) return utils::Unexpected(e);
    // Comes after `Err` so that a read failure is reported ahead of a closing one. A failed close
    // fails the whole call, even though the rows were read.
    if (Error e = rows->Close()) return utils::Unexpected(e);
    return out;
  }

 private:
  // Shared by the copies of this object and never reassigned by the methods shown. The query
  // methods can be const although they write to the database, because constness covers the pointer
  // and not the runner behind it.
  std::shared_ptr<DBTX> runner_;
};

}  // namespace vantorelm::db
