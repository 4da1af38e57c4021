// Named queries on collection memberships.
#include "core/pkg/db/query.h"
#include "core/pkg/db/query_columns.h"

namespace vantorelm::db {

namespace {

// State is not tested, so a removed membership is found as well and the caller must look at its
// state. The text matches GetCollectionMedia apart from the name, but each has its own parameter
// type.
constexpr NamedQuery<CollectionMedium, FindCollectionMediaByCollectionIdMediaIdParams>
    kFindCollectionMediaByCollectionIdMediaId{
        "-- name: FindCollectionMediaByCollectionIdMediaId :one\n"
        "SELECT " VDB_COLLECTION_MEDIA_COLUMNS " FROM collection_media WHERE collection_id = ? AND media_id = ?\n"};
constexpr NamedQuery<CollectionMedium, GetCollectionMediaParams> kGetCollectionMedia{
    "-- name: GetCollectionMedia :one\n"
    "SELECT " VDB_COLLECTION_MEDIA_COLUMNS " FROM collection_media WHERE collection_id = ? AND media_id = ?\n"};
// Only live memberships are listed, as a removed one keeps its row with state 1. The state of the
// item or the collection plays no part.
constexpr NamedQuery<int64_t, int64_t> kGetCollectionForMedia{
    "-- name: GetCollectionForMedia :many\n"
    "SELECT collection_id FROM collection_media WHERE media_id = ? AND state = 0\n"};
// Items waiting for or in upload count, trashed and deleted ones do not;
// hidden items count.
constexpr NamedQuery<GetCollectionMediaCountRow> kGetCollectionMediaCount{
    "-- name: GetCollectionMediaCount :many\n"
    "SELECT cm.collection_id, COUNT(*) AS media_count\n"
    "FROM collection_media cm\n"
    "JOIN media m ON m.id = cm.media_id\n"
    "WHERE cm.state = 0 AND m.state <= 1\n"
    "GROUP BY cm.collection_id\n"};
// This uses the same filter as GetCollectionMediaCount, and the two must change together to agree.
// Without GROUP BY the aggregate yields one row even when nothing matches, so an empty or unknown
// collection gives 0, whereas the grouped query has no row for it.
constexpr NamedQuery<int64_t, int64_t> kGetCollectionMediaCountForId{
    "-- name: GetCollectionMediaCountForId :one\n"
    "SELECT COUNT(*)\n"
    "FROM collection_media cm\n"
    "JOIN media m ON m.id = cm.media_id\n"
    "WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1\n"};
// There is no join to media, so trashed, deleted and hidden items can be returned as long as the
// membership is live. Sorting goes through VDB_INSTANT because times with different offsets do not
// sort correctly as text: 10:00 at +09:00 is earlier than 08:00 at -05:00.
constexpr NamedQuery<int64_t, GetCoverMediaIdsParams> kGetCoverMediaIds{
    "-- name: GetCoverMediaIds :many\n"
    "SELECT media_id FROM collection_media\n"
    "WHERE collection_id = ? AND state = 0\n"
    "ORDER BY " VDB_INSTANT("updated_at") " DESC\n"
    "LIMIT ?\n"};
// At most four cover candidates per collection: its most recently changed live
// memberships of visible items that are neither trashed nor deleted.
constexpr NamedQuery<GetAllCoverMediaIdsRow> kGetAllCoverMediaIds{
    "-- name: GetAllCoverMediaIds :many\n"
    "SELECT collection_id, media_id FROM (\n"
    "SELECT collection_media.collection_id, collection_media.media_id,\n"
    "ROW_NUMBER() OVER (PARTITION BY collection_media.collection_id ORDER BY " VDB_INSTANT("collection_media.updated_at") " DESC) AS rn\n"
    "FROM collection_media\n"
    "JOIN media ON media.id = collection_media.media_id\n"
    "WHERE collection_media.state = 0 AND media.state < 2 AND media.hidden = 0\n"
    ")\n"
    "WHERE rn <= 4\n"};
// A membership of an item that is not yet on the service waits until it is.
constexpr NamedQuery<GetDirtyCollectionMediaRow, int64_t> kGetDirtyCollectionMedia{
    "-- name: GetDirtyCollectionMedia :many\n"
    "SELECT " VDB_COLLECTION_MEDIA_COLUMNS_CM
    ", c.key AS collection_key, c.remote_id AS collection_remote_id, m.key AS media_key,\n"
    "m.remote_id AS media_remote_id\n"
    "FROM collection_media cm\n"
    "JOIN collection c ON c.id = cm.collection_id\n"
    "JOIN media m ON m.id = cm.media_id\n"
    "WHERE cm.dirty = 1 AND cm.state = ? AND m.state > 0\n"
    "ORDER BY " VDB_INSTANT("cm.updated_at") " DESC\n"};
// Rows in every state are returned, removed ones included, and in no promised order.
constexpr NamedQuery<CollectionMedium> kDumpCollectionMedia{
    "-- name: DumpCollectionMedia :many\n"
    "SELECT " VDB_COLLECTION_MEDIA_COLUMNS " FROM collection_media\n"};
// The filter on membership and item state is the one the counts use, so the list is as long as
// GetCollectionMediaCountForId reports. Hidden items are therefore included. The order comes from
// the item's own sort_order, not from the time it joined the collection.
constexpr NamedQuery<Medium, int64_t> kGetMediaForCollection{
    "-- name: GetMediaForCollection :many\n"
    "SELECT " VDB_MEDIA_COLUMNS_M
    " FROM media m\n"
    "JOIN collection_media cm ON cm.media_id = m.id\n"
    "WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1\n"
    "ORDER BY m.sort_order DESC\n"};
// Removed memberships do not count: only live ones keep an item out.
constexpr NamedQuery<GetMediaWithoutCollectionRow> kGetMediaWithoutCollection{
    "-- name: GetMediaWithoutCollection :many\n"
    "SELECT m.id, m.remote_id, m.state, m.type, m.file_name, m.hidden\n"
    "FROM media m\n"
    "LEFT JOIN collection_media cm ON cm.media_id = m.id AND cm.state = 0\n"
    "WHERE m.state IN (1, 2) AND cm.media_id IS NULL\n"};
// Each row is one pair, so an item in two collections appears twice. Both sides need a remote id,
// and the collection must itself be live, which the counts and cover queries do not check.
constexpr NamedQuery<GetCollectionMediaAssociationsRow> kGetCollectionMediaAssociations{
    "-- name: GetCollectionMediaAssociations :many\n"
    "SELECT m.id, m.remote_id, m.state, m.type, m.file_name, m.hidden, c.id AS collection_id, c.name AS "
    "collection_name\n"
    "FROM collection_media cm\n"
    "JOIN media m ON m.id = cm.media_id\n"
    "JOIN collection c ON c.id = cm.collection_id\n"
    "WHERE cm.state = 0 AND m.state IN (1, 2) AND m.remote_id IS NOT NULL AND c.state = 0 AND c.remote_id IS NOT "
    "NULL\n"};
// The column list leaves out state, so a new membership takes the column's default. Dirty is 1 so
// that GetDirtyCollectionMedia picks the row up. This is a plain insert without a conflict clause:
// a pair that still has a row is refused, even if that row is marked removed.
constexpr NamedQuery<void, AddMediaToCollectionParams> kAddMediaToCollection{
    "-- name: AddMediaToCollection :exec\n"
    "INSERT INTO collection_media (collection_id, media_id, version, updated_at, dirty)\n"
    "VALUES (?, ?, 0, ?, 1)\n"};
// Dirty is 0 because the row already reflects the remote side and must not be listed as a local
// change. State is given explicitly, so a membership can be stored as already removed. RETURNING
// hands back the stored row, which is why this insert runs through one and not exec.
constexpr NamedQuery<CollectionMedium, InsertCollectionMediaRemoteInfoParams> kInsertCollectionMediaRemoteInfo{
    "-- name: InsertCollectionMediaRemoteInfo :one\n"
    "INSERT INTO collection_media (collection_id, media_id, state, version, updated_at, dirty)\n"
    "VALUES (?, ?, ?, ?, ?, 0)\n"
    "RETURNING " VDB_COLLECTION_MEDIA_COLUMNS "\n"};
// This is the same insert with the same parameters, but without RETURNING, for callers that do not
// need the stored row.
constexpr NamedQuery<void, InsertCollectionMediaRemoteInfoParams> kInsertCollectionMediaRemote{
    "-- name: InsertCollectionMediaRemote :exec\n"
    "INSERT INTO collection_media (collection_id, media_id, state, version, updated_at, dirty)\n"
    "VALUES (?, ?, ?, ?, ?, 0)\n"};
// State, version and time are all overwritten and dirty is cleared, so a local change still
// pending on the pair is no longer listed. The new values are bound first, then the collection id,
// then the media id.
constexpr NamedQuery<void, SetCollectionMediaRemoteInfoParams> kSetCollectionMediaRemoteInfo{
    "-- name: SetCollectionMediaRemoteInfo :exec\n"
    "UPDATE collection_media SET state = ?, version = ?, updated_at = ?, dirty = 0\n"
    "WHERE collection_id = ? AND media_id = ?\n"};
// Here the media id is bound before the collection id, the reverse of RemoveMediaFromCollection.
// Both are plain integers, so a swapped pair compiles and simply matches no row. Dirty is set even
// when the new state equals the old one.
constexpr NamedQuery<void, SetCollectionMediaStateParams> kSetCollectionMediaState{
    "-- name: SetCollectionMediaState :exec\n"
    "UPDATE collection_media SET updated_at = ?, state = ?, dirty = 1 WHERE media_id = ? AND collection_id = ?\n"};
// Removal is an update, not a delete: the row stays with state 1 and dirty 1, so
// GetDirtyCollectionMedia can list it when asked for state 1. Deleting the row instead would lose
// the pending removal.
constexpr NamedQuery<void, RemoveMediaFromCollectionParams> kRemoveMediaFromCollection{
    "-- name: RemoveMediaFromCollection :exec\n"
    "UPDATE collection_media SET state = 1, dirty = 1, updated_at = ? WHERE collection_id = ? AND media_id = ?\n"};
// Only the flag changes; state and updated_at stay, so the order by time is not disturbed. The
// media id is bound first.
constexpr NamedQuery<void, ResetCollectionMediaDirtyParams> kResetCollectionMediaDirty{
    "-- name: ResetCollectionMediaDirty :exec\n"
    "UPDATE collection_media SET dirty = 0 WHERE media_id = ? AND collection_id = ?\n"};
// The row itself goes, whatever its state or dirty flag, and after that the pair can be inserted
// again. The media id is bound first here too.
constexpr NamedQuery<void, DeleteCollectionMediaParams> kDeleteCollectionMedia{
    "-- name: DeleteCollectionMedia :exec\n"
    "DELETE FROM collection_media WHERE media_id = ? AND collection_id = ?\n"};
// There is no condition, so memberships with unsent changes are deleted as well.
constexpr NamedQuery<void> kClearCollectionMedia{
    "-- name: ClearCollectionMedia :exec\n"
    "DELETE FROM collection_media\n"};

}  // namespace

// Both this list and the constants above are kept by hand, so a query added above must be entered
// here too.
std::vector<QueryInfo> CollectionMediaQueries() {
  return {Describe(kFindCollectionMediaByCollectionIdMediaId),
          Describe(kGetCollectionMedia),
          Describe(kGetCollectionForMedia),
          Describe(kGetCollectionMediaCount),
          Describe(kGetCollectionMediaCountForId),
          Describe(kGetCoverMediaIds),
          Describe(kGetAllCoverMediaIds),
          Describe(kGetDirtyCollectionMedia),
          Describe(kDumpCollectionMedia),
          Describe(kGetMediaForCollection),
          Describe(kGetMediaWithoutCollection),
          Describe(kGetCollectionMediaAssociations),
          Describe(kAddMediaToCollection),
          Describe(kInsertCollectionMediaRemoteInfo),
          Describe(kInsertCollectionMediaRemote),
          Describe(kSetCollectionMediaRemoteInfo),
          Describe(kSetCollectionMediaState),
          Describe(kRemoveMediaFromCollection),
          Describe(kResetCollectionMediaDirty),
          Describe(kDeleteCollectionMedia),
          Describe(kClearCollectionMedia)};
}

// The query is a :one query: a pair without a row comes back as the error kErrNoRows, not as an
// empty CollectionMedium.
Result<CollectionMedium> Queries::FindCollectionMediaByCollectionIdMediaId(
    const ContextPtr& ctx, const FindCollectionMediaByCollectionIdMediaIdParams& arg) const {
  return one(ctx, kFindCollectionMediaByCollectionIdMediaId, arg);
}
Result<CollectionMedium> Queries::GetCollectionMedia(const ContextPtr& ctx, const GetCollectionMediaParams& arg) const {
  return one(ctx, kGetCollectionMedia, arg);
}
Result<std::vector<int64_t>> Queries::GetCollectionForMedia(const ContextPtr& ctx, int64_t media_id) const {
  return many(ctx, kGetCollectionForMedia, media_id);
}
Result<std::vector<GetCollectionMediaCountRow>> Queries::GetCollectionMediaCount(const ContextPtr& ctx) const {
  return many(ctx, kGetCollectionMediaCount);
}
Result<int64_t> Queries::GetCollectionMediaCountForId(const ContextPtr& ctx, int64_t collection_id) const {
  return one(ctx, kGetCollectionMediaCountForId, collection_id);
}
Result<std::vector<int64_t>> Queries::GetCoverMediaIds(const ContextPtr& ctx, const GetCoverMediaIdsParams& arg) const {
  return many(ctx, kGetCoverMediaIds, arg);
}
Result<std::vector<GetAllCoverMediaIdsRow>> Queries::GetAllCoverMediaIds(const ContextPtr& ctx) const {
  return many(ctx, kGetAllCoverMediaIds);
}
// The state argument picks the kind of change: 0 lists pending additions and 1 pending removals.
// It is compared with the membership's state, not the item's.
Result<std::vector<GetDirtyCollectionMediaRow>> Queries::GetDirtyCollectionMedia(const ContextPtr& ctx,
                                                                                 int64_t state) const {
  return many(ctx, kGetDirtyCollectionMedia, state);
}
Result<std::vector<CollectionMedium>> Queries::DumpCollectionMedia(const ContextPtr& ctx) const {
  return many(ctx, kDumpCollectionMedia);
}
Result<std::vector<Medium>> Queries::GetMediaForCollection(const ContextPtr& ctx, int64_t collection_id) const {
  return many(ctx, kGetMediaForCollection, collection_id);
}
Result<std::vector<GetMediaWithoutCollectionRow>> Queries::GetMediaWithoutCollection(const ContextPtr& ctx) const {
  return many(ctx, kGetMediaWithoutCollection);
}
Result<std::vector<GetCollectionMediaAssociationsRow>> Queries::GetCollectionMediaAssociations(
    const ContextPtr& ctx) const {
  return many(ctx, kGetCollectionMediaAssociations);
}
// A pair that was removed earlier still holds its row, so this fails with a constraint error until
// DeleteCollectionMedia has run. An item or collection that does not exist is refused by the
// foreign keys.
Error Queries::AddMediaToCollection(const ContextPtr& ctx, const AddMediaToCollectionParams& arg) const {
  return exec(ctx, kAddMediaToCollection, arg);
}
Result<CollectionMedium> Queries::InsertCollectionMediaRemoteInfo(
    const ContextPtr& ctx, const InsertCollectionMediaRemoteInfoParams& arg) const {
  return one(ctx, kInsertCollectionMediaRemoteInfo, arg);
}
Error Queries::InsertCollectionMediaRemote(const ContextPtr& ctx,
                                           const InsertCollectionMediaRemoteInfoParams& arg) const {
  return exec(ctx, kInsertCollectionMediaRemote, arg);
}
Error Queries::SetCollectionMediaRemoteInfo(const ContextPtr& ctx,
                                            const SetCollectionMediaRemoteInfoParams& arg) const {
  return exec(ctx, kSetCollectionMediaRemoteInfo, arg);
}
Error Queries::SetCollectionMediaState(const ContextPtr& ctx, const SetCollectionMediaStateParams& arg) const {
  return exec(ctx, kSetCollectionMediaState, arg);
}
// Success does not show that a membership existed, because an update that matches no row is not an
// error.
Error Queries::RemoveMediaFromCollection(const ContextPtr& ctx, const RemoveMediaFromCollectionParams& arg) const {
  return exec(ctx, kRemoveMediaFromCollection, arg);
}
Error Queries::ResetCollectionMediaDirty(const ContextPtr& ctx, const ResetCollectionMediaDirtyParams& arg) const {
  return exec(ctx, kResetCollectionMediaDirty, arg);
}
Error Queries::DeleteCollectionMedia(const ContextPtr& ctx, const DeleteCollectionMediaParams& arg) const {
  return exec(ctx, kDeleteCollectionMedia, arg);
}
Error Queries::ClearCollectionMedia(const ContextPtr& ctx) const { return exec(ctx, kClearCollectionMedia); }

}  // namespace vantorelm::db
