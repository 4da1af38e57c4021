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
#include "core/pkg/db/sql.h"

namespace vantorelm::db {

enum class QueryKind { kExec, kExecRows, kOne, kMany };

// One entry: its text, typed by its result `R` (void for :exec/:execrows) and
// its argument `P` (void for none, a plain value, or a parameter record).
template <typename R, typename P = void>
struct NamedQuery {
  std::string_view text;
};

// What the registry tells about an entry (for checks against the schema).
struct QueryInfo {
  std::string_view name;
  QueryKind kind;
  std::string_view text;
  int param_count;                        // values the method binds
  int column_count;                       // columns its result scans (0 for exec kinds)
  std::vector<std::string_view> columns;  // expected names; empty when unnamed
};

namespace internal {

template <typename T>
constexpr int ValueCount() {
  if constexpr (std::is_void_v<T>) {
    return 0;
  } else if constexpr (HasFields<T>) {
    return static_cast<int>(std::tuple_size_v<decltype(std::declval<T&>().Fields())>);
  } else {
    return 1;
  }
}

template <typename T>
std::vector<std::string_view> ColumnsOf() {
  if constexpr (requires { T::kColumns; }) {
    return std::vector<std::string_view>(T::kColumns.begin(), T::kColumns.end());
  } else {
    return {};
  }
}

// Name and kind from the first line; aborts on a malformed entry (a
// programming fault caught by the registry test).
QueryInfo ParseHeader(std::string_view text);

}  // namespace internal

template <typename R, typename P>
QueryInfo Describe(const NamedQuery<R, P>& q) {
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
std::vector<QueryInfo> SyncFolderQueries();
std::vector<QueryInfo> CacheQueries();
std::vector<QueryInfo> LogQueries();
std::vector<QueryInfo> FaceClusterQueries();
std::vector<QueryInfo> MediaQueries();

// ---- parameter records ---------------------------------------------------------

struct SetSettingParams {
  std::string Key;
  std::string Value;
  auto Fields() { return std::tie(Key, Value); }
};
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
  bool Dirty = false;
  std::string Key;
  auto Fields() { return std::tie(Dirty, Key); }
};
struct InsertSyncFolderParams {
  std::string Directory;
  bool Enabled = false;
  auto Fields() { return std::tie(Directory, Enabled); }
};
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
struct CacheAccessPutParams {
  int64_t Type = 0;
  int64_t Reference = 0;
  int64_t Part = 0;
  int64_t Size = 0;
  int64_t AccessedAt = 0;
  std::string Extension;
  auto Fields() { return std::tie(Type, Reference, Part, Size, AccessedAt, Extension); }
};
struct CacheTouchParams {
  int64_t AccessedAt = 0;
  int64_t Type = 0;
  int64_t Reference = 0;
  auto Fields() { return std::tie(AccessedAt, Type, Reference); }
};
struct CacheAccessDeleteParams {
  int64_t Type = 0;
  int64_t Reference = 0;
  auto Fields() { return std::tie(Type, Reference); }
};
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
struct SwapNotUploadedBackupStateParams {
  int64_t State = 0;    // the new state
  int64_t State_2 = 0;  // the state to replace
  auto Fields() { return std::tie(State, State_2); }
};

// ---- the query set -------------------------------------------------------------

class Queries {
 public:
  Queries() = default;
  explicit Queries(std::shared_ptr<DBTX> runner) : runner_(std::move(runner)) {}
  // The same queries on one open transaction.
  Queries WithTx(std::shared_ptr<TxState> tx) const;
  const std::shared_ptr<DBTX>& runner() const { return runner_; }

  // settings
  Result<std::string> GetSetting(const ContextPtr& ctx, const std::string& key) const;
  Result<std::vector<Setting>> GetAllSettings(const ContextPtr& ctx) const;
  Result<std::vector<Setting>> GetDirtySettings(const ContextPtr& ctx) const;
  Error SetSetting(const ContextPtr& ctx, const SetSettingParams& arg) const;
  Error SetSettingToSync(const ContextPtr& ctx, const SetSettingToSyncParams& arg) const;
  Error SetOrUpdateRemoteSetting(const ContextPtr& ctx, const SetOrUpdateRemoteSettingParams& arg) const;
  Error SetSettinDirty(const ContextPtr& ctx, const SetSettinDirtyParams& arg) const;
  Error ClearSetting(const ContextPtr& ctx, const std::string& key) const;
  Error ClearAllSettings(const ContextPtr& ctx) const;

  // sync folders
  Result<SyncFolder> InsertSyncFolder(const ContextPtr& ctx, const InsertSyncFolderParams& arg) const;
  Result<SyncFolder> GetSyncFolder(const ContextPtr& ctx, int64_t id) const;
  Result<SyncFolder> GetSyncFolderByName(const ContextPtr& ctx, const std::string& directory) const;
  Result<std::vector<SyncFolder>> GetSyncFolders(const ContextPtr& ctx) const;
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

  // The four generic helpers behind every method; public so that tests and
  // benchmarks can run entries of their own the same way.
  template <typename P, typename... A>
  Error exec(const ContextPtr& ctx, const NamedQuery<void, P>& q, const A&... args) const {
    auto res = runner_->ExecContext(ctx, q.text, ArgRefs<A...>(args...));
    return res ? Error() : res.error();
  }

  template <typename P, typename... A>
  Result<int64_t> execrows(const ContextPtr& ctx, const NamedQuery<void, P>& q, const A&... args) const {
    auto res = runner_->ExecContext(ctx, q.text, ArgRefs<A...>(args...));
    if (!res) return utils::Unexpected(res.error());
    return res->rows_affected;
  }

  template <typename R, typename P, typename... A>
  Result<R> one(const ContextPtr& ctx, const NamedQuery<R, P>& q, const A&... args) const {
    Row row = runner_->QueryRowContext(ctx, q.text, ArgRefs<A...>(args...));
    R r{};
    if (Error e = row.ScanRecord(r)) return utils::Unexpected(e);
    return r;
  }

  template <typename R, typename P, typename... A>
  Result<std::vector<R>> many(const ContextPtr& ctx, const NamedQuery<R, P>& q, const A&... args) const {
    auto rows = runner_->QueryContext(ctx, q.text, ArgRefs<A...>(args...));
    if (!rows) return utils::Unexpected(rows.error());
    std::vector<R> out;
    while (rows->Next()) {
      R r{};
      if (Error e = rows->ScanRecord(r)) return utils::Unexpected(e);
      out.push_back(std::move(r));
    }
    if (Error e = rows->Err()) return utils::Unexpected(e);
    if (Error e = rows->Close()) return utils::Unexpected(e);
    return out;
  }

 private:
  std::shared_ptr<DBTX> runner_;
};

}  // namespace vantorelm::db
