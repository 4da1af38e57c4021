// Named queries on collections, received shares (with their media) and users.
#include "core/pkg/db/query.h"
#include "core/pkg/db/query_columns.h"

namespace vantorelm::db {

namespace {

// The id is the local key. State is not checked, so a collection marked deleted (state = 1) is
// still found.
constexpr NamedQuery<Collection, int64_t> kFindCollectionById{
    "-- name: FindCollectionById :one\n"
    "SELECT " VDB_COLLECTION_COLUMNS " FROM collection WHERE id = ?\n"};
// The parameter may be NULL, and in SQL remote_id = NULL is never true. An empty remote id
// therefore finds nothing, rather than some local collection that has no remote id yet.
constexpr NamedQuery<Collection, OptText> kFindCollectionByRemoteId{
    "-- name: FindCollectionByRemoteId :one\n"
    "SELECT " VDB_COLLECTION_COLUMNS " FROM collection WHERE remote_id = ?\n"};
// SQLite's LOWER folds only A to Z: "holiday" finds "HOLIDAY", but "ÄRGER" does not find "ärger".
// Deleted and ad hoc collections match as well, and the rows come in no promised order.
constexpr NamedQuery<Collection, std::string> kFindCollectionByName{
    "-- name: FindCollectionByName :many\n"
    "SELECT " VDB_COLLECTION_COLUMNS " FROM collection WHERE LOWER(name) = LOWER(?)\n"};
// The LEFT JOIN keeps a collection whose owner_id is NULL; its two name columns are then NULL. An
// inner join would lose the user's own collections.
constexpr NamedQuery<GetCollectionByIdRow, int64_t> kGetCollectionById{
    "-- name: GetCollectionById :one\n"
    "SELECT " VDB_COLLECTION_COLUMNS_C
    ", user.first_name, user.last_name\n"
    "FROM collection c\n"
    "LEFT JOIN user ON user.remote_id = c.owner_id\n"
    "WHERE c.id = ?\n"};
// Deleted and ad hoc collections are left out. The highest id, so the latest row added, comes
// first.
constexpr NamedQuery<GetCollectionsRow> kGetCollections{
    "-- name: GetCollections :many\n"
    "SELECT " VDB_COLLECTION_COLUMNS_C
    ", user.first_name, user.last_name\n"
    "FROM collection c\n"
    "LEFT JOIN user ON user.remote_id = c.owner_id\n"
    "WHERE c.state = 0 AND c.is_adhoc = FALSE\n"
    "ORDER BY c.id DESC\n"};
// A received share counts as writable only with permission 1. With a NULL permission the test is
// FALSE OR NULL, which is NULL, so the row is dropped just as for permission 0.
constexpr NamedQuery<GetWritableCollectionsRow> kGetWritableCollections{
    "-- name: GetWritableCollections :many\n"
    "SELECT " VDB_COLLECTION_COLUMNS_C
    ", user.first_name, user.last_name\n"
    "FROM collection c\n"
    "LEFT JOIN user ON user.remote_id = c.owner_id\n"
    "WHERE c.state = 0 AND c.is_adhoc = FALSE AND (NOT c.received_share OR c.permission = 1)\n"
    "ORDER BY c.id DESC\n"};
// There is no filter on state, because a deleted collection must still be listed for its deletion
// to be pushed. Ordering by instant puts 10:00 at +09:00 (01:00Z) ahead of 09:00Z.
constexpr NamedQuery<Collection> kGetDirtyCollections{
    "-- name: GetDirtyCollections :many\n"
    "SELECT " VDB_COLLECTION_COLUMNS " FROM collection WHERE dirty = 1 ORDER BY " VDB_INSTANT("updated_at") "\n"};
constexpr NamedQuery<Collection> kDumpCollections{
    "-- name: DumpCollections :many\n"
    "SELECT " VDB_COLLECTION_COLUMNS " FROM collection\n"};
// The row starts dirty and without a remote_id, so both GetDirtyCollections and
// GetNewLocalCollections return it until SetRemoteCollectionInfo stores a remote id and clears the
// flag.
constexpr NamedQuery<Collection, InsertLocalCollectionParams> kInsertLocalCollection{
    "-- name: InsertLocalCollection :one\n"
    "INSERT INTO collection (name, updated_at, key, dirty)\n"
    "VALUES (?, ?, ?, 1)\n"
    "RETURNING " VDB_COLLECTION_COLUMNS "\n"};
// dirty is not listed, so the row takes the table's default and starts clean: what was just pulled
// need not be pushed back. A remote_id already in use, or a cover that is not in media, makes the
// insert fail.
constexpr NamedQuery<Collection, InsertRemoteCollectionParams> kInsertRemoteCollection{
    "-- name: InsertRemoteCollection :one\n"
    "INSERT INTO collection (name, remote_id, cover_media_id, key, updated_at, version, is_adhoc)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "RETURNING " VDB_COLLECTION_COLUMNS "\n"};
// Thirteen columns but eleven placeholders: received_share and dirty are fixed in the text, so a
// caller can't store a share as an own or a changed collection. The owner must already be in user,
// so InsertUser comes first.
constexpr NamedQuery<Collection, InsertReceivedShareParams> kInsertReceivedShare{
    "-- name: InsertReceivedShare :one\n"
    "INSERT INTO collection (name, remote_id, cover_media_id, key, updated_at, version, is_adhoc, owner_id, "
    "permission,\n"
    "share_id, share_link, received_share, dirty)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, TRUE, 0)\n"
    "RETURNING " VDB_COLLECTION_COLUMNS "\n"};
// The row is found by its local id while remote_id is among the values written; this is how a
// collection made on the device gets its remote id.
constexpr NamedQuery<void, SetRemoteCollectionInfoParams> kSetRemoteCollectionInfo{
    "-- name: SetRemoteCollectionInfo :execrows\n"
    "UPDATE collection SET name = ?, cover_media_id = ?, updated_at = ?, version = ?, remote_id = ?, dirty = 0\n"
    "WHERE id = ?\n"};
// Also stores the permission, so a share can change between read-only and writable. That in turn
// decides whether UpdateCollectionCover may touch it.
constexpr NamedQuery<void, SetReceivedShareInfoParams> kSetReceivedShareInfo{
    "-- name: SetReceivedShareInfo :execrows\n"
    "UPDATE collection SET name = ?, cover_media_id = ?, updated_at = ?, version = ?, remote_id = ?, permission = ?,\n"
    "dirty = 0\n"
    "WHERE id = ?\n"};
// A received share keeps its owner's name, whatever the permission.
constexpr NamedQuery<void, UpdateCollectionNameParams> kUpdateCollectionName{
    "-- name: UpdateCollectionName :exec\n"
    "UPDATE collection SET name = ?, updated_at = ?, dirty = 1 WHERE id = ? AND NOT received_share\n"};
// Unlike the name, the cover of a share with permission 1 may be changed. For other shares no row
// matches, so updated_at and dirty keep their values too.
constexpr NamedQuery<void, UpdateCollectionCoverParams> kUpdateCollectionCover{
    "-- name: UpdateCollectionCover :exec\n"
    "UPDATE collection SET cover_media_id = ?, updated_at = ?, dirty = 1\n"
    "WHERE id = ? AND (NOT received_share OR permission = 1)\n"};
// Leaves dirty and updated_at alone, so setting a cover this way does not queue the collection for
// a push.
constexpr NamedQuery<void, UpdateCollectionCoverRemoteParams> kUpdateCollectionCoverRemote{
    "-- name: UpdateCollectionCoverRemote :exec\n"
    "UPDATE collection SET cover_media_id = ? WHERE id = ?\n"};
// Collections without a remote_id are skipped, and so are those already dirty. A NULL media id
// matches nothing, not even collections without a cover. updated_at stays, so the collection keeps
// its place in the push order.
constexpr NamedQuery<void, OptInt> kMarkCollectionsDirtyByCoverMedia{
    "-- name: MarkCollectionsDirtyByCoverMedia :exec\n"
    "UPDATE collection SET dirty = 1 WHERE cover_media_id = ? AND remote_id IS NOT NULL AND dirty = 0\n"};
// Only marks the row: state = 1 hides it from GetCollections, and dirty = 1 keeps it in
// GetDirtyCollections. Since updated_at is untouched, the deletion is ordered by the collection's
// last earlier change.
constexpr NamedQuery<void, int64_t> kDeleteRemoteCollection{
    "-- name: DeleteRemoteCollection :exec\n"
    "UPDATE collection SET state = 1, dirty = 1 WHERE id = ?\n"};
constexpr NamedQuery<void, int64_t> kDeleteLocalCollection{
    "-- name: DeleteLocalCollection :exec\n"
    "DELETE FROM collection WHERE id = ?\n"};
// Takes every row, including unpushed changes and received shares. Rows in user remain.
constexpr NamedQuery<void> kClearLocalCollections{
    "-- name: ClearLocalCollections :exec\n"
    "DELETE FROM collection\n"};
// On a known remote_id the names are overwritten; "excluded" is the row that could not be
// inserted. RETURNING yields a row on both paths, which the :one form needs. DO NOTHING would
// return none for a known user.
constexpr NamedQuery<User, InsertUserParams> kInsertUser{
    "-- name: InsertUser :one\n"
    "INSERT INTO user (remote_id, first_name, last_name)\n"
    "VALUES (?, ?, ?)\n"
    "ON CONFLICT (remote_id) DO UPDATE SET first_name = excluded.first_name, last_name = excluded.last_name\n"
    "RETURNING remote_id, first_name, last_name\n"};
constexpr NamedQuery<User, int64_t> kFindUserById{
    "-- name: FindUserById :one\n"
    "SELECT remote_id, first_name, last_name FROM user WHERE remote_id = ?\n"};
// from_share is fixed to TRUE, so sixteen placeholders fill seventeen columns. Columns not named
// here, such as dirty, local_reference and local_bucket, take the table's defaults.
constexpr NamedQuery<Medium, InsertReceivedShareMediaParams> kInsertReceivedShareMedia{
    "-- name: InsertReceivedShareMedia :one\n"
    "INSERT INTO media (sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
    "format,\n"
    "liked, hidden, sort_order, owner_id, from_share)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, TRUE)\n"
    "RETURNING " VDB_MEDIA_COLUMNS "\n"};
// What makes a collection new is the missing remote_id, not the dirty flag. One that was deleted
// before it ever got a remote id is returned too.
constexpr NamedQuery<Collection> kGetNewLocalCollections{
    "-- name: GetNewLocalCollections :many\n"
    "SELECT " VDB_COLLECTION_COLUMNS " FROM collection WHERE remote_id IS NULL ORDER BY " VDB_INSTANT("updated_at") "\n"};
// A NULL link removes the stored one. Neither dirty nor updated_at changes.
constexpr NamedQuery<void, SetCollectionShareLinkParams> kSetCollectionShareLink{
    "-- name: SetCollectionShareLink :exec\n"
    "UPDATE collection SET share_link = ? WHERE id = ?\n"};

}  // namespace

// The list is kept by hand and holds each query constant above once, in the same order. A query
// added above must be added here as well, or it will be missing from the result.
std::vector<QueryInfo> CollectionQueries() {
  return {Describe(kFindCollectionById),
          Describe(kFindCollectionByRemoteId),
          Describe(kFindCollectionByName),
          Describe(kGetCollectionById),
          Describe(kGetCollections),
          Describe(kGetWritableCollections),
          Describe(kGetDirtyCollections),
          Describe(kDumpCollections),
          Describe(kInsertLocalCollection),
          Describe(kInsertRemoteCollection),
          Describe(kInsertReceivedShare),
          Describe(kSetRemoteCollectionInfo),
          Describe(kSetReceivedShareInfo),
          Describe(kUpdateCollectionName),
          Describe(kUpdateCollectionCover),
          Describe(kUpdateCollectionCoverRemote),
          Describe(kMarkCollectionsDirtyByCoverMedia),
          Describe(kDeleteRemoteCollection),
          Describe(kDeleteLocalCollection),
          Describe(kClearLocalCollections),
          Describe(kInsertUser),
          Describe(kFindUserById),
          Describe(kInsertReceivedShareMedia),
          Describe(kGetNewLocalCollections),
          Describe(kSetCollectionShareLink)};
}

// The helper called has to agree with the tag in the query's name line: one, many, exec or
// execrows. With one, an id that matches no row comes back as the error kErrNoRows.
Result<Collection> Queries::FindCollectionById(const ContextPtr& ctx, int64_t id) const {
  return one(ctx, kFindCollectionById, id);
}
Result<Collection> Queries::FindCollectionByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const {
  return one(ctx, kFindCollectionByRemoteId, remote_id);
}
Result<std::vector<Collection>> Queries::FindCollectionByName(const ContextPtr& ctx, const std::string& name) const {
  return many(ctx, kFindCollectionByName, name);
}
Result<GetCollectionByIdRow> Queries::GetCollectionById(const ContextPtr& ctx, int64_t id) const {
  return one(ctx, kGetCollectionById, id);
}
Result<std::vector<GetCollectionsRow>> Queries::GetCollections(const ContextPtr& ctx) const {
  return many(ctx, kGetCollections);
}
Result<std::vector<GetWritableCollectionsRow>> Queries::GetWritableCollections(const ContextPtr& ctx) const {
  return many(ctx, kGetWritableCollections);
}
Result<std::vector<Collection>> Queries::GetDirtyCollections(const ContextPtr& ctx) const {
  return many(ctx, kGetDirtyCollections);
}
Result<std::vector<Collection>> Queries::DumpCollections(const ContextPtr& ctx) const {
  return many(ctx, kDumpCollections);
}
Result<Collection> Queries::InsertLocalCollection(const ContextPtr& ctx, const InsertLocalCollectionParams& arg) const {
  return one(ctx, kInsertLocalCollection, arg);
}
Result<Collection> Queries::InsertRemoteCollection(const ContextPtr& ctx,
                                                   const InsertRemoteCollectionParams& arg) const {
  return one(ctx, kInsertRemoteCollection, arg);
}
Result<Collection> Queries::InsertReceivedShare(const ContextPtr& ctx, const InsertReceivedShareParams& arg) const {
  return one(ctx, kInsertReceivedShare, arg);
}
// Returns the number of rows changed, so a caller can tell an unknown id (0) from a stored update
// (1). A remote_id held by another collection gives an error instead.
Result<int64_t> Queries::SetRemoteCollectionInfo(const ContextPtr& ctx,
                                                 const SetRemoteCollectionInfoParams& arg) const {
  return execrows(ctx, kSetRemoteCollectionInfo, arg);
}
Result<int64_t> Queries::SetReceivedShareInfo(const ContextPtr& ctx, const SetReceivedShareInfoParams& arg) const {
  return execrows(ctx, kSetReceivedShareInfo, arg);
}
// A rename of a received share changes no row and still returns no error, as exec does not report
// the count.
Error Queries::UpdateCollectionName(const ContextPtr& ctx, const UpdateCollectionNameParams& arg) const {
  return exec(ctx, kUpdateCollectionName, arg);
}
// As with the name, a refused change is not reported; a caller that must know has to read the
// collection again.
Error Queries::UpdateCollectionCover(const ContextPtr& ctx, const UpdateCollectionCoverParams& arg) const {
  return exec(ctx, kUpdateCollectionCover, arg);
}
Error Queries::UpdateCollectionCoverRemote(const ContextPtr& ctx, const UpdateCollectionCoverRemoteParams& arg) const {
  return exec(ctx, kUpdateCollectionCoverRemote, arg);
}
Error Queries::MarkCollectionsDirtyByCoverMedia(const ContextPtr& ctx, const OptInt& media_id) const {
  return exec(ctx, kMarkCollectionsDirtyByCoverMedia, media_id);
}
Error Queries::DeleteRemoteCollection(const ContextPtr& ctx, int64_t id) const {
  return exec(ctx, kDeleteRemoteCollection, id);
}
Error Queries::DeleteLocalCollection(const ContextPtr& ctx, int64_t id) const {
  return exec(ctx, kDeleteLocalCollection, id);
}
Error Queries::ClearLocalCollections(const ContextPtr& ctx) const { return exec(ctx, kClearLocalCollections); }
Result<User> Queries::InsertUser(const ContextPtr& ctx, const InsertUserParams& arg) const {
  return one(ctx, kInsertUser, arg);
}
Result<User> Queries::FindUserById(const ContextPtr& ctx, int64_t remote_id) const {
  return one(ctx, kFindUserById, remote_id);
}
Result<Medium> Queries::InsertReceivedShareMedia(const ContextPtr& ctx,
                                                 const InsertReceivedShareMediaParams& arg) const {
  return one(ctx, kInsertReceivedShareMedia, arg);
}
Result<std::vector<Collection>> Queries::GetNewLocalCollections(const ContextPtr& ctx) const {
  return many(ctx, kGetNewLocalCollections);
}
Error Queries::SetCollectionShareLink(const ContextPtr& ctx, const SetCollectionShareLinkParams& arg) const {
  return exec(ctx, kSetCollectionShareLink, arg);
}

}  // namespace vantorelm::db
