// Named queries of the table pending_upload: the creates the service
// answered for queued rows whose uploads are not confirmed yet.
#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace {

// COUNT(*) gives a row even when nothing matches, so a missing id and a row in another state both
// read as 0 instead of as an absent result.
constexpr NamedQuery<int64_t, int64_t> kCountQueuedMedia{
    "-- name: CountQueuedMedia :one\n"
    "SELECT COUNT(*) FROM media WHERE id = ? AND state = -5\n"};
// A row that conflicts is deleted and written anew, so nothing of an earlier create survives.
// checksums restarts as NULL and takes no placeholder: the five bound values are media_id,
// remote_id, key, sha1 and meta_data.
constexpr NamedQuery<void, InsertPendingUploadParams> kInsertPendingUpload{
    "-- name: InsertPendingUpload :exec\n"
    "INSERT OR REPLACE INTO pending_upload (media_id, remote_id, key, checksums, sha1, meta_data)\n"
    "VALUES (?, ?, ?, NULL, ?, ?)\n"};
// Matching remote_id as well ties the checksums to one create. If the row of media 7 now holds
// remote id 'b', a call with 7 and 'a' changes 0 rows, and the returned row count shows it.
constexpr NamedQuery<void, SetPendingUploadChecksumsParams> kSetPendingUploadChecksums{
    "-- name: SetPendingUploadChecksums :execrows\n"
    "UPDATE pending_upload SET checksums = ? WHERE media_id = ? AND remote_id = ?\n"};
// checksums is NULL here until SetPendingUploadChecksums has run for the row.
constexpr NamedQuery<GetPendingUploadRow, int64_t> kGetPendingUpload{
    "-- name: GetPendingUpload :one\n"
    "SELECT remote_id, key, checksums, sha1, meta_data FROM pending_upload WHERE media_id = ?\n"};
// Deleting a media_id that has no row is no error in SQLite, so clearing twice does no harm.
constexpr NamedQuery<void, int64_t> kClearPendingUpload{
    "-- name: ClearPendingUpload :exec\n"
    "DELETE FROM pending_upload WHERE media_id = ?\n"};
constexpr NamedQuery<int64_t> kCountPendingUploads{
    "-- name: CountPendingUploads :one\n"
    "SELECT COUNT(*) FROM pending_upload\n"};
// Goes the opposite way to GetPendingUpload: from the remote id back to the local media_id.
constexpr NamedQuery<int64_t, std::string> kFindPendingUploadMediaId{
    "-- name: FindPendingUploadMediaId :one\n"
    "SELECT media_id FROM pending_upload WHERE remote_id = ?\n"};

}  // namespace

// A query left out of this list still runs, but AllNamedQueries does not show it and the plan
// tests cannot find it by name.
std::vector<QueryInfo> PendingUploadQueries() {
  return {Describe(kCountQueuedMedia),  Describe(kInsertPendingUpload), Describe(kSetPendingUploadChecksums),
          Describe(kGetPendingUpload),  Describe(kClearPendingUpload),  Describe(kCountPendingUploads),
          Describe(kFindPendingUploadMediaId)};
}

Result<int64_t> Queries::CountQueuedMedia(const ContextPtr& ctx, int64_t id) const {
  return one(ctx, kCountQueuedMedia, id);
}
Error Queries::InsertPendingUpload(const ContextPtr& ctx, const InsertPendingUploadParams& arg) const {
  return exec(ctx, kInsertPendingUpload, arg);
}
Result<int64_t> Queries::SetPendingUploadChecksums(const ContextPtr& ctx,
                                                   const SetPendingUploadChecksumsParams& arg) const {
  return execrows(ctx, kSetPendingUploadChecksums, arg);
}
Result<GetPendingUploadRow> Queries::GetPendingUpload(const ContextPtr& ctx, int64_t media_id) const {
  return one(ctx, kGetPendingUpload, media_id);
}
Error Queries::ClearPendingUpload(const ContextPtr& ctx, int64_t media_id) const {
  return exec(ctx, kClearPendingUpload, media_id);
}
Result<int64_t> Queries::CountPendingUploads(const ContextPtr& ctx) const { return one(ctx, kCountPendingUploads); }
Result<int64_t> Queries::FindPendingUploadMediaId(const ContextPtr& ctx, const std::string& remote_id) const {
  return one(ctx, kFindPendingUploadMediaId, remote_id);
}

}  // namespace vantorelm::db
