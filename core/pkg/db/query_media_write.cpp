// Named queries that insert, update and delete rows of the table media.
#include "core/pkg/db/query.h"
#include "core/pkg/db/query_columns.h"

namespace vantorelm::db {

namespace {

// The parameters bind to the placeholders in the order of the columns. RETURNING hands back the
// stored row with its id and defaults, which saves a second read. The sort order is not among the
// columns and keeps its default until a later update sets it.
constexpr NamedQuery<Medium, InsertMediaUploadParams> kInsertMediaUpload{
    "-- name: InsertMediaUpload :one\n"
    "INSERT INTO media (local_reference, local_size, file_name, local_bucket, type, state, sha1, xxh3, ts, meta_data,\n"
    "liked)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "RETURNING " VDB_MEDIA_COLUMNS "\n"};
// Leaves out both checksums and the liked flag: the checksums stay NULL until SetMediaSha1,
// SetMediaXxh3 or SetImportData stores them.
constexpr NamedQuery<Medium, InsertNotImportedItemParams> kInsertNotImportedItem{
    "-- name: InsertNotImportedItem :one\n"
    "INSERT INTO media (local_reference, local_size, file_name, local_bucket, type, state, ts, meta_data)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
    "RETURNING " VDB_MEDIA_COLUMNS "\n"};
// Sets no local columns, so the new row has no local reference. A remote id that is already stored
// makes the insert fail.
constexpr NamedQuery<Medium, InsertRemoteMediaParams> kInsertRemoteMedia{
    "-- name: InsertRemoteMedia :one\n"
    "INSERT INTO media (sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
    "format,\n"
    "liked, hidden)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "RETURNING " VDB_MEDIA_COLUMNS "\n"};
// The same insert with the row's id and sort key given and without RETURNING,
// which makes SQLite gather the rows in a temporary table of their own: the
// pull inserts a row per record and knows the row it stored.
constexpr NamedQuery<void, InsertRemoteMediaRowParams> kInsertRemoteMediaRow{
    "-- name: InsertRemoteMediaRow :exec\n"
    "INSERT INTO media (id, sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
    "format,\n"
    "liked, hidden, sort_order)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"};
// The id the next insert would get: past every id the table ever held, as
// its AUTOINCREMENT promises.
constexpr NamedQuery<int64_t> kNextMediaId{
    "-- name: NextMediaId :one\n"
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'media'), 0),\n"
    "           coalesce((SELECT max(id) FROM media), 0)) + 1\n"};
// A row already in the state is left unwritten: the state is a column of four
// indexes, and the import sets the state the scan gave the row in most cases.
constexpr NamedQuery<void, SetMediaStateParams> kSetMediaState{
    "-- name: SetMediaState :exec\n"
    "UPDATE media SET state = ?1 WHERE id = ?2 AND state IS NOT ?1\n"};
// Neither this nor the next four updates touch dirty or updated_at.
constexpr NamedQuery<void, SetSortOrderParams> kSetSortOrder{
    "-- name: SetSortOrder :exec\n"
    "UPDATE media SET sort_order = ? WHERE id = ?\n"};
constexpr NamedQuery<void, SetMediaSha1Params> kSetMediaSha1{
    "-- name: SetMediaSha1 :exec\n"
    "UPDATE media SET sha1 = ? WHERE id = ?\n"};
constexpr NamedQuery<void, SetMediaXxh3Params> kSetMediaXxh3{
    "-- name: SetMediaXxh3 :exec\n"
    "UPDATE media SET xxh3 = ? WHERE id = ?\n"};
// The column is unique: a path held by another row makes the statement fail, and the row keeps its
// old reference.
constexpr NamedQuery<void, SetMediaLocalReferenceParams> kSetMediaLocalReference{
    "-- name: SetMediaLocalReference :exec\n"
    "UPDATE media SET local_reference = ? WHERE id = ?\n"};
// Leaves error_count alone, so a row can hold a message with a count of 0.
constexpr NamedQuery<void, SetMediaErrorMessageParams> kSetMediaErrorMessage{
    "-- name: SetMediaErrorMessage :exec\n"
    "UPDATE media SET error_message = ? WHERE id = ?\n"};
// The count is raised inside the statement, so no caller has to read it first and two calls cannot
// overwrite each other's step. The message is replaced: "first" then "second" leaves a count of 2
// and "second".
constexpr NamedQuery<void, UploadIncrementErrorParams> kUploadIncrementError{
    "-- name: UploadIncrementError :exec\n"
    "UPDATE media SET error_count = error_count + 1, error_message = ? WHERE id = ?\n"};
// State 3 with dirty 0 is exactly what ClearTombstoneMedia deletes, so the row is gone for good at
// the next clearing.
constexpr NamedQuery<void, int64_t> kTombstoneMediaById{
    "-- name: TombstoneMediaById :exec\n"
    "UPDATE media SET state = 3, dirty = 0 WHERE id = ?\n"};
// Only while the row is still in the expected state: a row that another
// operation moved meanwhile stays as it is.
constexpr NamedQuery<void, MarkForUploadParams> kMarkForUpload{
    "-- name: MarkForUpload :exec\n"
    "UPDATE media SET state = ?, error_count = 0 WHERE id = ? AND state = ?\n"};
// State and dirty are taken from the caller as given, with no check of the current state.
constexpr NamedQuery<void, UpdateMediaItemParams> kUpdateMediaItem{
    "-- name: UpdateMediaItem :exec\n"
    "UPDATE media SET version = ?, liked = ?, hidden = ?, state = ?, updated_at = ?, dirty = ? WHERE id = ?\n"};
// Overwrites both checksums, so an absent value in the parameters erases a stored one.
// SetImportDataKeepChecksums is the variant that leaves them.
constexpr NamedQuery<void, SetImportDataParams> kSetImportData{
    "-- name: SetImportData :exec\n"
    "UPDATE media SET meta_data = ?, sha1 = ?, ts = ?, sort_order = ?, updated_at = ?, liked = ?, xxh3 = ?\n"
    "WHERE id = ?\n"};
// The same when the row holds both checksums already (the duplicate checks
// stored them): SQLite rewrites the index entry of every column an UPDATE
// sets, even to its own value, and a checksum's entry sits at a random place
// of a large index.
constexpr NamedQuery<void, SetImportDataParams> kSetImportDataKeepChecksums{
    "-- name: SetImportDataKeepChecksums :exec\n"
    "UPDATE media SET meta_data = ?1, ts = ?3, sort_order = ?4, updated_at = ?5, liked = ?6\n"
    "WHERE id = ?8\n"};
// Sets what the service knows about the item and leaves the local reference, size and bucket as
// they are, so an uploaded item stays tied to its file. The sixteenth value is the id.
constexpr NamedQuery<void, SetRemoteMediaInformationParams> kSetRemoteMediaInformation{
    "-- name: SetRemoteMediaInformation :execrows\n"
    "UPDATE media SET file_name = ?, sha1 = ?, xxh3 = ?, ts = ?, sort_order = ?, remote_id = ?, key = ?, meta_data = "
    "?,\n"
    "type = ?, state = ?, updated_at = ?, version = ?, format = ?, liked = ?, hidden = ?\n"
    "WHERE id = ?\n"};
// Items from a share belong to their owner: they are never edited here.
constexpr NamedQuery<void, UpdateMetaDataParams> kUpdateMetaData{
    "-- name: UpdateMetaData :execrows\n"
    "UPDATE media SET meta_data = ?, dirty = 1 WHERE id = ? AND from_share = FALSE\n"};
// Time, metadata and sort order change in one statement, so the list position cannot lag behind
// the time. A row from a share is skipped without an error.
constexpr NamedQuery<void, UpdateTimestampParams> kUpdateTimestamp{
    "-- name: UpdateTimestamp :exec\n"
    "UPDATE media SET ts = ?, meta_data = ?, sort_order = ?, dirty = 1 WHERE id = ? AND from_share = FALSE\n"};
// A trashed row that is dirty stays in state 2. The rows moved get dirty 1, which keeps
// ClearTombstoneMedia from deleting them until the flag is cleared.
constexpr NamedQuery<void, OptTime> kEmptyTrash{
    "-- name: EmptyTrash :exec\n"
    "UPDATE media SET state = 3, updated_at = ?, dirty = 1\n"
    "WHERE state = 2 AND dirty = 0 AND from_share = FALSE\n"};
// Runs after every sync: rows that are already clean are left unwritten, so a
// large library does not rewrite every page each time.
constexpr NamedQuery<void> kResetUploadErrors{
    "-- name: ResetUploadErrors :exec\n"
    "UPDATE media SET error_count = 0, error_message = NULL\n"
    "WHERE error_count != 0 OR error_message IS NOT NULL\n"};
// Works in any state. It names only the table media; label relations, memberships and covers are
// not handled in this text.
constexpr NamedQuery<void, int64_t> kDeleteMediaById{
    "-- name: DeleteMediaById :exec\n"
    "DELETE FROM media WHERE id = ?\n"};
// With an absent id this compares with NULL, which is never true, so nothing is deleted. Written
// with IS, it would delete every row without a remote id.
constexpr NamedQuery<void, OptText> kDeleteMediaByRemoteId{
    "-- name: DeleteMediaByRemoteId :exec\n"
    "DELETE FROM media WHERE remote_id = ?\n"};
// The state condition protects items that are uploaded, trashed or tombstoned (1, 2, 3). It does
// not look at whether an upload is running, as the two deletes below do. An absent reference
// matches no row.
constexpr NamedQuery<void, OptText> kDeleteNotImportedItem{
    "-- name: DeleteNotImportedItem :exec\n"
    "DELETE FROM media WHERE local_reference = ? AND state < 1\n"};
// The macro is a piece of SQL joined into the literal. It keeps rows whose upload is running,
// which are also below state 1 and would otherwise vanish under the uploader.
constexpr NamedQuery<void, std::string> kDeleteNotImportedMediaByCollection{
    "-- name: DeleteNotImportedMediaByCollection :execrows\n"
    "DELETE FROM media WHERE local_bucket = ? AND state < 1 AND " VDB_STATE_NOT_BEING_UPLOADED "\n"};
// The same two conditions, chosen by type: queued (-5) and not queued (-6) items both go.
constexpr NamedQuery<void, int64_t> kDeleteNotImportedMediaByType{
    "-- name: DeleteNotImportedMediaByType :execrows\n"
    "DELETE FROM media WHERE type = ? AND state < 1 AND " VDB_STATE_NOT_BEING_UPLOADED "\n"};
// Puts every row in an uploading state back to -5, the queued state. It cannot tell an abandoned
// upload from a running one, so it must only run while no upload is active. The error count is
// kept.
constexpr NamedQuery<void> kRequeueInterruptedUploads{
    "-- name: RequeueInterruptedUploads :execrows\n"
    "UPDATE media SET state = -5 WHERE " VDB_STATE_BEING_UPLOADED "\n"};
// The dirty condition spares tombstones that still carry a change, such as those EmptyTrash has
// just made.
constexpr NamedQuery<void> kClearTombstoneMedia{
    "-- name: ClearTombstoneMedia :exec\n"
    "DELETE FROM media WHERE state = 3 AND dirty = 0\n"};
constexpr NamedQuery<void> kClearAllMedias{
    "-- name: ClearAllMedias :exec\n"
    "DELETE FROM media\n"};

}  // namespace

// Lists the queries of this file in the order of their definition. Nothing ties the two together,
// so a new constant above has to be added here by hand.
std::vector<QueryInfo> MediaWriteQueries() {
  return {Describe(kInsertMediaUpload),
          Describe(kInsertNotImportedItem),
          Describe(kInsertRemoteMedia),
          Describe(kInsertRemoteMediaRow),
          Describe(kNextMediaId),
          Describe(kSetMediaState),
          Describe(kSetSortOrder),
          Describe(kSetMediaSha1),
          Describe(kSetMediaXxh3),
          Describe(kSetMediaLocalReference),
          Describe(kSetMediaErrorMessage),
          Describe(kUploadIncrementError),
          Describe(kTombstoneMediaById),
          Describe(kMarkForUpload),
          Describe(kUpdateMediaItem),
          Describe(kSetImportData),
          Describe(kSetImportDataKeepChecksums),
          Describe(kSetRemoteMediaInformation),
          Describe(kUpdateMetaData),
          Describe(kUpdateTimestamp),
          Describe(kEmptyTrash),
          Describe(kResetUploadErrors),
          Describe(kDeleteMediaById),
          Describe(kDeleteMediaByRemoteId),
          Describe(kDeleteNotImportedItem),
          Describe(kDeleteNotImportedMediaByCollection),
          Describe(kDeleteNotImportedMediaByType),
          Describe(kRequeueInterruptedUploads),
          Describe(kClearTombstoneMedia),
          Describe(kClearAllMedias)};
}

// The wrappers below follow the tag in the query's first line: one() returns the row, exec() only
// an error, and execrows() the number of rows changed. A query whose tag changes needs another
// helper and return type here.
Result<Medium> Queries::InsertMediaUpload(const ContextPtr& ctx, const InsertMediaUploadParams& arg) const {
  return one(ctx, kInsertMediaUpload, arg);
}
Result<Medium> Queries::InsertNotImportedItem(const ContextPtr& ctx, const InsertNotImportedItemParams& arg) const {
  return one(ctx, kInsertNotImportedItem, arg);
}
Result<Medium> Queries::InsertRemoteMedia(const ContextPtr& ctx, const InsertRemoteMediaParams& arg) const {
  return one(ctx, kInsertRemoteMedia, arg);
}
// Hands back no row, so the id in the parameters is the caller's only handle on what was stored;
// NextMediaId supplies a free one.
Error Queries::InsertRemoteMediaRow(const ContextPtr& ctx, const InsertRemoteMediaRowParams& arg) const {
  return exec(ctx, kInsertRemoteMediaRow, arg);
}
// Takes the larger of the recorded sequence and the highest id, plus one: a sequence of 12 with a
// highest id of 9 gives 13, an empty new table gives 1. Nothing is reserved, so an insert made in
// between can take the same id.
Result<int64_t> Queries::NextMediaId(const ContextPtr& ctx) const { return one(ctx, kNextMediaId); }
// Success does not mean that a row changed: an unknown id and a row already in the state look the
// same to the caller.
Error Queries::SetMediaState(const ContextPtr& ctx, const SetMediaStateParams& arg) const {
  return exec(ctx, kSetMediaState, arg);
}
Error Queries::SetSortOrder(const ContextPtr& ctx, const SetSortOrderParams& arg) const {
  return exec(ctx, kSetSortOrder, arg);
}
Error Queries::SetMediaSha1(const ContextPtr& ctx, const SetMediaSha1Params& arg) const {
  return exec(ctx, kSetMediaSha1, arg);
}
Error Queries::SetMediaXxh3(const ContextPtr& ctx, const SetMediaXxh3Params& arg) const {
  return exec(ctx, kSetMediaXxh3, arg);
}
Error Queries::SetMediaLocalReference(const ContextPtr& ctx, const SetMediaLocalReferenceParams& arg) const {
  return exec(ctx, kSetMediaLocalReference, arg);
}
Error Queries::SetMediaErrorMessage(const ContextPtr& ctx, const SetMediaErrorMessageParams& arg) const {
  return exec(ctx, kSetMediaErrorMessage, arg);
}
Error Queries::UploadIncrementError(const ContextPtr& ctx, const UploadIncrementErrorParams& arg) const {
  return exec(ctx, kUploadIncrementError, arg);
}
Error Queries::TombstoneMediaById(const ContextPtr& ctx, int64_t id) const {
  return exec(ctx, kTombstoneMediaById, id);
}
// Gives no sign when the row was not in the expected state; a caller that needs to know has to
// read the row again.
Error Queries::MarkForUpload(const ContextPtr& ctx, const MarkForUploadParams& arg) const {
  return exec(ctx, kMarkForUpload, arg);
}
Error Queries::UpdateMediaItem(const ContextPtr& ctx, const UpdateMediaItemParams& arg) const {
  return exec(ctx, kUpdateMediaItem, arg);
}
Error Queries::SetImportData(const ContextPtr& ctx, const SetImportDataParams& arg) const {
  return exec(ctx, kSetImportData, arg);
}

// Takes the same parameters as SetImportData. The text uses numbered placeholders and passes over
// ?2 and ?7, the sha1 and xxh3, so their values are bound but never stored.
Error Queries::SetImportDataKeepChecksums(const ContextPtr& ctx, const SetImportDataParams& arg) const {
  return exec(ctx, kSetImportDataKeepChecksums, arg);
}
// Returns 1 for a known id and 0 for an unknown one. A remote id held by another row is an error
// and leaves the row unchanged.
Result<int64_t> Queries::SetRemoteMediaInformation(const ContextPtr& ctx,
                                                   const SetRemoteMediaInformationParams& arg) const {
  return execrows(ctx, kSetRemoteMediaInformation, arg);
}
// 0 means that the id is unknown or that the item comes from a share.
Result<int64_t> Queries::UpdateMetaData(const ContextPtr& ctx, const UpdateMetaDataParams& arg) const {
  return execrows(ctx, kUpdateMetaData, arg);
}
Error Queries::UpdateTimestamp(const ContextPtr& ctx, const UpdateTimestampParams& arg) const {
  return exec(ctx, kUpdateTimestamp, arg);
}
// The time given becomes updated_at of each row moved, so the whole batch carries the same one.
Error Queries::EmptyTrash(const ContextPtr& ctx, const OptTime& updated_at) const {
  return exec(ctx, kEmptyTrash, updated_at);
}
Error Queries::ResetUploadErrors(const ContextPtr& ctx) const { return exec(ctx, kResetUploadErrors); }
Error Queries::DeleteMediaById(const ContextPtr& ctx, int64_t id) const { return exec(ctx, kDeleteMediaById, id); }
Error Queries::DeleteMediaByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const {
  return exec(ctx, kDeleteMediaByRemoteId, remote_id);
}
Error Queries::DeleteNotImportedItem(const ContextPtr& ctx, const OptText& local_reference) const {
  return exec(ctx, kDeleteNotImportedItem, local_reference);
}
// Returns how many rows were deleted; 0 is a normal result when the bucket holds only uploaded
// items.
Result<int64_t> Queries::DeleteNotImportedMediaByCollection(const ContextPtr& ctx,
                                                            const std::string& local_bucket) const {
  return execrows(ctx, kDeleteNotImportedMediaByCollection, local_bucket);
}
// Returns the number of uploads put back into the queue.
Result<int64_t> Queries::RequeueInterruptedUploads(const ContextPtr& ctx) const {
  return execrows(ctx, kRequeueInterruptedUploads);
}

Result<int64_t> Queries::DeleteNotImportedMediaByType(const ContextPtr& ctx, int64_t type) const {
  return execrows(ctx, kDeleteNotImportedMediaByType, type);
}
// Meant to follow the push of tombstones: only those whose dirty flag is back to 0 are removed.
Error Queries::ClearTombstoneMedia(const ContextPtr& ctx) const { return exec(ctx, kClearTombstoneMedia); }
// Deletes rows of every state, including dirty ones whose changes then exist nowhere else in this
// table.
Error Queries::ClearAllMedias(const ContextPtr& ctx) const { return exec(ctx, kClearAllMedias); }

}  // namespace vantorelm::db
