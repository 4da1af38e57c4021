// Named queries on the table sync_folder.
#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace {

// One column list serves the RETURNING clause and the three SELECTs, so a SyncFolder is filled
// from the same nine columns in the same order everywhere. It is pasted in by joining string
// literals, so the texts around it must supply the blanks.
#define SYNC_FOLDER_COLUMNS \
  "id, directory, status, last_scan, image_count, video_count, live_photo_count, ignored_count, enabled"

// Only directory and enabled are bound. A new folder starts as 'NEW', never scanned (last_scan
// NULL) and with its four counts at 0. RETURNING makes the insert yield a row, hence :one.
constexpr NamedQuery<SyncFolder, InsertSyncFolderParams> kInsertSyncFolder{
    "-- name: InsertSyncFolder :one\n"
    "INSERT INTO sync_folder (directory, status, last_scan, image_count, video_count, live_photo_count, "
    "ignored_count, enabled)\n"
    "VALUES (?, 'NEW', NULL, 0, 0, 0, 0, ?)\n"
    "RETURNING " SYNC_FOLDER_COLUMNS "\n"};
constexpr NamedQuery<SyncFolder, int64_t> kGetSyncFolder{
    "-- name: GetSyncFolder :one\n"
    "SELECT " SYNC_FOLDER_COLUMNS " FROM sync_folder WHERE id = ?\n"};
// The directory is compared as stored: '/a/b' and '/a/b/' are different folders, so callers must
// use one spelling for insert, look-up and delete.
constexpr NamedQuery<SyncFolder, std::string> kGetSyncFolderByName{
    "-- name: GetSyncFolderByName :one\n"
    "SELECT " SYNC_FOLDER_COLUMNS " FROM sync_folder WHERE directory = ?\n"};
// Disabled folders are included, and without an ORDER BY the order of the rows is not guaranteed.
constexpr NamedQuery<SyncFolder> kGetSyncFolders{
    "-- name: GetSyncFolders :many\n"
    "SELECT " SYNC_FOLDER_COLUMNS " FROM sync_folder\n"};
// As in the other updates by id here, the new value is bound first and the id last. An unknown id
// changes nothing and raises no error.
constexpr NamedQuery<void, UpdateSyncFolderStatusParams> kUpdateSyncFolderStatus{
    "-- name: UpdateSyncFolderStatus :exec\n"
    "UPDATE sync_folder SET status = ? WHERE id = ?\n"};
constexpr NamedQuery<void, UpdateSyncFolderLastScanParams> kUpdateSyncFolderLastScan{
    "-- name: UpdateSyncFolderLastScan :exec\n"
    "UPDATE sync_folder SET last_scan = ? WHERE id = ?\n"};
// Counts are replaced, not added to: 10 images followed by a call with 12 leaves 12, not 22. All
// four must be passed each time.
constexpr NamedQuery<void, UpdateSyncFolderCountsParams> kUpdateSyncFolderCounts{
    "-- name: UpdateSyncFolderCounts :exec\n"
    "UPDATE sync_folder SET image_count = ?, video_count = ?, live_photo_count = ?, ignored_count = ? WHERE id = ?\n"};
constexpr NamedQuery<void, UpdateSyncFolderEnabledParams> kUpdateSyncFolderEnabled{
    "-- name: UpdateSyncFolderEnabled :exec\n"
    "UPDATE sync_folder SET enabled = ? WHERE id = ?\n"};
// Has no WHERE, so every folder, enabled or not, returns to the NULL of a fresh insert. Status and
// counts stay as they were.
constexpr NamedQuery<void> kResetLastScan{
    "-- name: ResetLastScan :exec\n"
    "UPDATE sync_folder SET last_scan = NULL\n"};
constexpr NamedQuery<void, int64_t> kDeleteSyncFolder{
    "-- name: DeleteSyncFolder :exec\n"
    "DELETE FROM sync_folder WHERE id = ?\n"};
constexpr NamedQuery<void, std::string> kDeleteSyncFolderByName{
    "-- name: DeleteSyncFolderByName :exec\n"
    "DELETE FROM sync_folder WHERE directory = ?\n"};
constexpr NamedQuery<void> kClearSyncFolders{
    "-- name: ClearSyncFolders :exec\n"
    "DELETE FROM sync_folder\n"};
// Runs the same DELETE as kClearSyncFolders under a second name; a change to what clearing means
// has to be made in both.
constexpr NamedQuery<void> kClearAllSyncDirectories{
    "-- name: ClearAllSyncDirectories :exec\n"
    "DELETE FROM sync_folder\n"};

#undef SYNC_FOLDER_COLUMNS

}  // namespace

std::vector<QueryInfo> SyncFolderQueries() {
  return {Describe(kInsertSyncFolder),        Describe(kGetSyncFolder),          Describe(kGetSyncFolderByName),
          Describe(kGetSyncFolders),          Describe(kUpdateSyncFolderStatus), Describe(kUpdateSyncFolderLastScan),
          Describe(kUpdateSyncFolderCounts),  Describe(kUpdateSyncFolderEnabled), Describe(kResetLastScan),
          Describe(kDeleteSyncFolder),        Describe(kDeleteSyncFolderByName), Describe(kClearSyncFolders),
          Describe(kClearAllSyncDirectories)};
}

// Gives back the stored row with its new id, which the later updates need, without a second query.
Result<SyncFolder> Queries::InsertSyncFolder(const ContextPtr& ctx, const InsertSyncFolderParams& arg) const {
  return one(ctx, kInsertSyncFolder, arg);
}
Result<SyncFolder> Queries::GetSyncFolder(const ContextPtr& ctx, int64_t id) const {
  return one(ctx, kGetSyncFolder, id);
}
Result<SyncFolder> Queries::GetSyncFolderByName(const ContextPtr& ctx, const std::string& directory) const {
  return one(ctx, kGetSyncFolderByName, directory);
}
Result<std::vector<SyncFolder>> Queries::GetSyncFolders(const ContextPtr& ctx) const {
  return many(ctx, kGetSyncFolders);
}
Error Queries::UpdateSyncFolderStatus(const ContextPtr& ctx, const UpdateSyncFolderStatusParams& arg) const {
  return exec(ctx, kUpdateSyncFolderStatus, arg);
}
Error Queries::UpdateSyncFolderLastScan(const ContextPtr& ctx, const UpdateSyncFolderLastScanParams& arg) const {
  return exec(ctx, kUpdateSyncFolderLastScan, arg);
}
Error Queries::UpdateSyncFolderCounts(const ContextPtr& ctx, const UpdateSyncFolderCountsParams& arg) const {
  return exec(ctx, kUpdateSyncFolderCounts, arg);
}
// Touches the flag alone, so a folder switched off and on again keeps its last_scan and counts.
Error Queries::UpdateSyncFolderEnabled(const ContextPtr& ctx, const UpdateSyncFolderEnabledParams& arg) const {
  return exec(ctx, kUpdateSyncFolderEnabled, arg);
}
Error Queries::ResetLastScan(const ContextPtr& ctx) const { return exec(ctx, kResetLastScan); }
Error Queries::DeleteSyncFolder(const ContextPtr& ctx, int64_t id) const { return exec(ctx, kDeleteSyncFolder, id); }
// Needs no id, so a caller who knows only the path can delete without a look-up first.
Error Queries::DeleteSyncFolderByName(const ContextPtr& ctx, const std::string& directory) const {
  return exec(ctx, kDeleteSyncFolderByName, directory);
}
Error Queries::ClearSyncFolders(const ContextPtr& ctx) const { return exec(ctx, kClearSyncFolders); }
Error Queries::ClearAllSyncDirectories(const ContextPtr& ctx) const { return exec(ctx, kClearAllSyncDirectories); }

}  // namespace vantorelm::db
