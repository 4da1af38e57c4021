// Named queries that read the table media: lookups, lists and counts.
#include "core/pkg/db/query.h"
#include "core/pkg/db/query_columns.h"

namespace vantorelm::db {

namespace {

// Fetches media rows, ids, hashes and counts with fixed SQL. Each constant ties its text to a row
// type and a parameter type; its method passes it to one for a single row or to many for a list,
// and MediaReadQueries describes the same constants. Most filters turn on a numeric state, where
// -5 waits for upload, 1 is uploaded and 2 is the trash. The hidden and from_share conditions are
// written out per query, so the lists differ in what they leave out.
constexpr NamedQuery<Medium, int64_t> kFindMediaById{
    "-- name: FindMediaById :one\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE id = ?\n"};
// A NULL parameter finds no row, since = with NULL is never true in SQL; rows without a local
// reference cannot be reached this way.
constexpr NamedQuery<Medium, OptText> kFindMediaByLocalReference{
    "-- name: FindMediaByLocalReference :one\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE local_reference = ?\n"};
constexpr NamedQuery<Medium, OptText> kFindMediaByRemoteId{
    "-- name: FindMediaByRemoteId :one\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE remote_id = ?\n"};
constexpr NamedQuery<int64_t, OptText> kFindMediaIdByRemoteId{
    "-- name: FindMediaIdByRemoteId :one\n"
    "SELECT id FROM media WHERE remote_id = ?\n"};
// The row type is optional because meta_data can be NULL, a case kGetItemsWithoutXxh3 filters out.
constexpr NamedQuery<OptBlob, int64_t> kGetMetaData{
    "-- name: GetMetaData :one\n"
    "SELECT meta_data FROM media WHERE id = ?\n"};
// A list, because several items may share a checksum. State is not tested, so trashed items match
// too.
constexpr NamedQuery<Medium, Blob> kFindMediaBySha1{
    "-- name: FindMediaBySha1 :many\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE sha1 = ?\n"};
constexpr NamedQuery<Medium, OptInt> kFindMediaByXXH3{
    "-- name: FindMediaByXXH3 :many\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE xxh3 = ?\n"};
// Only remote_id is tested: an item that also has a local reference is returned as well, unlike in
// kFindRemoteOnlyByFileName.
constexpr NamedQuery<Medium, Blob> kFindNonLocalBySha1{
    "-- name: FindNonLocalBySha1 :many\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE sha1 = ? AND remote_id IS NOT NULL\n"};
// Needs a remote id and no local reference. The bound state >= 1 lets trashed items (2) and higher
// states through, but not items still waiting for upload.
constexpr NamedQuery<Medium, std::string> kFindRemoteOnlyByFileName{
    "-- name: FindRemoteOnlyByFileName :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE file_name = ? AND remote_id IS NOT NULL AND local_reference IS NULL AND state >= 1\n"};
// The bound state <= 1 takes in queued items (-5) as well as uploaded ones (1) and leaves out the
// trash (2). The benchmark repeats this text on the plain SQLite API, so change both together or
// its ratio compares two different queries.
constexpr NamedQuery<Medium> kGetMediaGridMedia{
    "-- name: GetMediaGridMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state <= 1 AND hidden = 0 AND from_share = FALSE\n"
    "ORDER BY sort_order DESC\n"};
// The given state replaces the bound of the general grid, so passing 2 lists trashed items that
// are not hidden.
constexpr NamedQuery<Medium, int64_t> kGetMediaGridMediaWhereState{
    "-- name: GetMediaGridMediaWhereState :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state = ? AND hidden = 0 AND from_share = FALSE\n"
    "ORDER BY sort_order DESC\n"};
constexpr NamedQuery<Medium, int64_t> kGetMediaGridMediaWhereType{
    "-- name: GetMediaGridMediaWhereType :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state <= 1 AND hidden = 0 AND type = ? AND from_share = FALSE\n"
    "ORDER BY sort_order DESC\n"};
// Unlike the other grid queries this one does not test from_share, so shared items below state 1
// are included.
constexpr NamedQuery<Medium> kGetMediaGridMediaWhereStateNotUploaded{
    "-- name: GetMediaGridMediaWhereStateNotUploaded :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state < 1 AND hidden = 0\n"
    "ORDER BY sort_order DESC\n"};
// Neither state nor hidden is tested: a liked item stays in this list when it is hidden or in the
// trash.
constexpr NamedQuery<Medium> kGetLikedMedia{
    "-- name: GetLikedMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE liked = 1 AND from_share = FALSE\n"
    "ORDER BY sort_order DESC\n"};
constexpr NamedQuery<Medium> kGetHiddenMedia{
    "-- name: GetHiddenMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE hidden = 1 AND from_share = FALSE\n"
    "ORDER BY sort_order DESC\n"};
// Hidden is not tested, so an item that is both hidden and trashed appears here and in
// kGetHiddenMedia.
constexpr NamedQuery<Medium> kGetTrashedMedia{
    "-- name: GetTrashedMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state = 2 AND from_share = FALSE\n"
    "ORDER BY sort_order DESC\n"};
// Goes by state and local reference; remote_id plays no part.
constexpr NamedQuery<Medium> kGetLocalOnlyItems{
    "-- name: GetLocalOnlyItems :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE local_reference IS NOT NULL AND state < 1\n"
    "ORDER BY sort_order DESC\n"};
// Any state qualifies: an item leaves this list only when its error_count is back at 0 or its row
// is gone.
constexpr NamedQuery<Medium> kGetFailedUploads{
    "-- name: GetFailedUploads :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE error_count > 0\n"
    "ORDER BY sort_order DESC\n"};
// Selects by state alone. An item waiting at -5 with an error_count of 0 is included.
constexpr NamedQuery<Medium> kGetFailedMedia{
    "-- name: GetFailedMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state < 1\n"
    "ORDER BY sort_order DESC\n"};
// No filter and no ORDER BY: the whole table is loaded, in an order callers must not rely on.
constexpr NamedQuery<Medium> kGetAllMedia{
    "-- name: GetAllMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media\n"};
constexpr NamedQuery<Medium, int64_t> kGetAllMediaWithState{
    "-- name: GetAllMediaWithState :many\n"
    "SELECT " VDB_MEDIA_COLUMNS " FROM media WHERE state = ?\n"};
// The error limit is exclusive: with 3, items with 0, 1 or 2 errors are returned and an item with
// 3 is held back.
constexpr NamedQuery<Medium, GetUploadsParams> kGetUploads{
    "-- name: GetUploads :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state = ? AND error_count < ?\n"
    "ORDER BY sort_order DESC\n"};
// Keyset paging: the next page starts after the largest id of the previous one,
// so items leaving the queue between pages shift nothing.
constexpr NamedQuery<Medium, GetUnfinishedItemsParams> kGetUnfinishedItems{
    "-- name: GetUnfinishedItems :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state = -5 AND error_count < ? AND type = ? AND id > ?\n"
    "ORDER BY id\n"
    "LIMIT ?\n"};
// State 2 is included, so trashed items with a remote id can be downloaded too.
constexpr NamedQuery<Medium> kGetDownloadableMedia{
    "-- name: GetDownloadableMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state IN (1, 2) AND remote_id IS NOT NULL\n"};
constexpr NamedQuery<Medium> kGetLocallyModifiedMedia{
    "-- name: GetLocallyModifiedMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE dirty = 1 AND remote_id IS NOT NULL\n"};
constexpr NamedQuery<Medium> kGetLocalAvailableMedia{
    "-- name: GetLocalAvailableMedia :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE local_reference IS NOT NULL\n"};
// Only live relations count: an item whose relations of the type were all
// removed is indexed again.
constexpr NamedQuery<Medium, int64_t> kGetNotIndexedMediaItems{
    "-- name: GetNotIndexedMediaItems :many\n"
    "SELECT " VDB_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE state > -6 AND state < 3 AND from_share = FALSE AND id NOT IN (\n"
    "SELECT search_label_media.media_id FROM search_label_media\n"
    "JOIN search_label ON search_label.id = search_label_media.label_id\n"
    "WHERE search_label_media.state = 0 AND search_label.label_type = ?\n"
    ")\n"};
// The IS NOT NULL test is what allows a plain std::string as row type instead of an optional one.
constexpr NamedQuery<std::string> kGetAllLocalIdentifiers{
    "-- name: GetAllLocalIdentifiers :many\n"
    "SELECT DISTINCT local_reference FROM media WHERE local_reference IS NOT NULL\n"};
// Has no lower bound on state, so an item below 1 counts as soon as it has a remote id.
constexpr NamedQuery<int64_t> kGetCacheableMedia{
    "-- name: GetCacheableMedia :many\n"
    "SELECT id FROM media WHERE remote_id IS NOT NULL AND state < 3\n"};
// The parentheses matter: AND binds tighter than OR, so without them a row with an xxh3 would pass
// in any state. Either hash may still be NULL in a returned row, but not both.
constexpr NamedQuery<GetMediaHashesRow> kGetMediaHashes{
    "-- name: GetMediaHashes :many\n"
    "SELECT id, sha1, xxh3 FROM media\n"
    "WHERE state IN (1, 2) AND (sha1 IS NOT NULL OR xxh3 IS NOT NULL)\n"};
constexpr NamedQuery<GetMediaIdAndSortOrderRow> kGetMediaIdAndSortOrder{
    "-- name: GetMediaIdAndSortOrder :many\n"
    "SELECT id, sort_order, ts FROM media\n"};
// The column list ends at xxh3, without the from_share and owner id that Medium carries, hence the
// separate row type.
constexpr NamedQuery<GetItemsWithoutXxh3Row> kGetItemsWithoutXxh3{
    "-- name: GetItemsWithoutXxh3 :many\n"
    "SELECT id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at,\n"
    "file_name, sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty, xxh3\n"
    "FROM media\n"
    "WHERE xxh3 IS NULL AND state IN (1, 2) AND meta_data IS NOT NULL\n"};
constexpr NamedQuery<int64_t, int64_t> kCountUnfinishedItems{
    "-- name: CountUnfinishedItems :one\n"
    "SELECT COUNT(*) FROM media WHERE state = -5 AND error_count < ?\n"};
// The first placeholder is the error limit, the second the type. In the benchmark's library of
// 100,000 items every fifth is queued and every third has type 0, so limit 3 and type 0 count
// every fifteenth item, 6,667 in all.
constexpr NamedQuery<int64_t, CountUnfinishedItemsByTypeParams> kCountUnfinishedItemsByType{
    "-- name: CountUnfinishedItemsByType :one\n"
    "SELECT COUNT(*) FROM media WHERE state = -5 AND error_count < ? AND type = ?\n"};
// Counts uploaded items only, hidden and shared ones included, so the number can exceed what the
// grid shows for the type.
constexpr NamedQuery<int64_t, int64_t> kGetMediaCount{
    "-- name: GetMediaCount :one\n"
    "SELECT COUNT(*) FROM media WHERE state = 1 AND type = ?\n"};
// SQLite 3.40 rates "remote_id IS NULL" on the unique key above the partial
// index and then looks up every row without a remote id; the partial index holds
// exactly the queue and answers the count alone.
constexpr NamedQuery<int64_t, int64_t> kGetUploadCount{
    "-- name: GetUploadCount :one\n"
    "SELECT COUNT(*) FROM media INDEXED BY idx_media_upload_pending\n"
    "WHERE remote_id IS NULL AND state = -5 AND error_count < ?\n"};

}  // namespace

// The list is kept by hand: a query left out here still runs through its method but is missing
// from the descriptions.
std::vector<QueryInfo> MediaReadQueries() {
  return {Describe(kFindMediaById),
          Describe(kFindMediaByLocalReference),
          Describe(kFindMediaByRemoteId),
          Describe(kFindMediaIdByRemoteId),
          Describe(kGetMetaData),
          Describe(kFindMediaBySha1),
          Describe(kFindMediaByXXH3),
          Describe(kFindNonLocalBySha1),
          Describe(kFindRemoteOnlyByFileName),
          Describe(kGetMediaGridMedia),
          Describe(kGetMediaGridMediaWhereState),
          Describe(kGetMediaGridMediaWhereType),
          Describe(kGetMediaGridMediaWhereStateNotUploaded),
          Describe(kGetLikedMedia),
          Describe(kGetHiddenMedia),
          Describe(kGetTrashedMedia),
          Describe(kGetLocalOnlyItems),
          Describe(kGetFailedUploads),
          Describe(kGetFailedMedia),
          Describe(kGetAllMedia),
          Describe(kGetAllMediaWithState),
          Describe(kGetUploads),
          Describe(kGetUnfinishedItems),
          Describe(kGetDownloadableMedia),
          Describe(kGetLocallyModifiedMedia),
          Describe(kGetLocalAvailableMedia),
          Describe(kGetNotIndexedMediaItems),
          Describe(kGetAllLocalIdentifiers),
          Describe(kGetCacheableMedia),
          Describe(kGetMediaHashes),
          Describe(kGetMediaIdAndSortOrder),
          Describe(kGetItemsWithoutXxh3),
          Describe(kCountUnfinishedItems),
          Describe(kCountUnfinishedItemsByType),
          Describe(kGetMediaCount),
          Describe(kGetUploadCount)};
}

Result<Medium> Queries::FindMediaById(const ContextPtr& ctx, int64_t id) const { return one(ctx, kFindMediaById, id); }
Result<Medium> Queries::FindMediaByLocalReference(const ContextPtr& ctx, const OptText& local_reference) const {
  return one(ctx, kFindMediaByLocalReference, local_reference);
}
Result<Medium> Queries::FindMediaByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const {
  return one(ctx, kFindMediaByRemoteId, remote_id);
}
// Selects the id alone, which spares loading the blobs of the full row when only the key is
// needed.
Result<int64_t> Queries::FindMediaIdByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const {
  return one(ctx, kFindMediaIdByRemoteId, remote_id);
}
Result<OptBlob> Queries::GetMetaData(const ContextPtr& ctx, int64_t id) const { return one(ctx, kGetMetaData, id); }
Result<std::vector<Medium>> Queries::FindMediaBySha1(const ContextPtr& ctx, const Blob& sha1) const {
  return many(ctx, kFindMediaBySha1, sha1);
}
// An empty xxh3 finds nothing, so items not yet hashed are never reported as duplicates of each
// other.
Result<std::vector<Medium>> Queries::FindMediaByXXH3(const ContextPtr& ctx, const OptInt& xxh3) const {
  return many(ctx, kFindMediaByXXH3, xxh3);
}
Result<std::vector<Medium>> Queries::FindNonLocalBySha1(const ContextPtr& ctx, const Blob& sha1) const {
  return many(ctx, kFindNonLocalBySha1, sha1);
}
Result<std::vector<Medium>> Queries::FindRemoteOnlyByFileName(const ContextPtr& ctx,
                                                              const std::string& file_name) const {
  return many(ctx, kFindRemoteOnlyByFileName, file_name);
}
Result<std::vector<Medium>> Queries::GetMediaGridMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetMediaGridMedia);
}
Result<std::vector<Medium>> Queries::GetMediaGridMediaWhereState(const ContextPtr& ctx, int64_t state) const {
  return many(ctx, kGetMediaGridMediaWhereState, state);
}
// The argument filters on type only; the state bound and the hidden and share conditions stay
// those of the general grid.
Result<std::vector<Medium>> Queries::GetMediaGridMediaWhereType(const ContextPtr& ctx, int64_t type) const {
  return many(ctx, kGetMediaGridMediaWhereType, type);
}
Result<std::vector<Medium>> Queries::GetMediaGridMediaWhereStateNotUploaded(const ContextPtr& ctx) const {
  return many(ctx, kGetMediaGridMediaWhereStateNotUploaded);
}
Result<std::vector<Medium>> Queries::GetLikedMedia(const ContextPtr& ctx) const { return many(ctx, kGetLikedMedia); }
Result<std::vector<Medium>> Queries::GetHiddenMedia(const ContextPtr& ctx) const { return many(ctx, kGetHiddenMedia); }
Result<std::vector<Medium>> Queries::GetTrashedMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetTrashedMedia);
}
Result<std::vector<Medium>> Queries::GetLocalOnlyItems(const ContextPtr& ctx) const {
  return many(ctx, kGetLocalOnlyItems);
}
Result<std::vector<Medium>> Queries::GetFailedUploads(const ContextPtr& ctx) const {
  return many(ctx, kGetFailedUploads);
}
Result<std::vector<Medium>> Queries::GetFailedMedia(const ContextPtr& ctx) const { return many(ctx, kGetFailedMedia); }
Result<std::vector<Medium>> Queries::GetAllMedia(const ContextPtr& ctx) const { return many(ctx, kGetAllMedia); }
Result<std::vector<Medium>> Queries::GetAllMediaWithState(const ContextPtr& ctx, int64_t state) const {
  return many(ctx, kGetAllMediaWithState, state);
}
Result<std::vector<Medium>> Queries::GetUploads(const ContextPtr& ctx, const GetUploadsParams& arg) const {
  return many(ctx, kGetUploads, arg);
}
// Start with id 0 and pass the last id of each page to get the next; ids must be positive for the
// first page to be complete. With a limit of 100, a page of fewer than 100 rows is the last. Items
// whose error_count has reached the limit are skipped, not removed from the queue.
Result<std::vector<Medium>> Queries::GetUnfinishedItems(const ContextPtr& ctx,
                                                        const GetUnfinishedItemsParams& arg) const {
  return many(ctx, kGetUnfinishedItems, arg);
}
Result<std::vector<Medium>> Queries::GetDownloadableMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetDownloadableMedia);
}
Result<std::vector<Medium>> Queries::GetLocallyModifiedMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetLocallyModifiedMedia);
}
Result<std::vector<Medium>> Queries::GetLocalAvailableMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetLocalAvailableMedia);
}
// Covers states -5 to 2, trash included. The join is needed because the label type is stored on
// search_label, not on the relation. NOT IN is never true once its subquery yields a NULL, so a
// single live relation of this type with a NULL media_id would empty the result.
Result<std::vector<Medium>> Queries::GetNotIndexedMediaItems(const ContextPtr& ctx, int64_t label_type) const {
  return many(ctx, kGetNotIndexedMediaItems, label_type);
}
Result<std::vector<std::string>> Queries::GetAllLocalIdentifiers(const ContextPtr& ctx) const {
  return many(ctx, kGetAllLocalIdentifiers);
}
Result<std::vector<int64_t>> Queries::GetCacheableMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetCacheableMedia);
}
Result<std::vector<GetMediaHashesRow>> Queries::GetMediaHashes(const ContextPtr& ctx) const {
  return many(ctx, kGetMediaHashes);
}
// Reads the whole table but only three columns, in no fixed order; the rows are not sorted by
// sort_order.
Result<std::vector<GetMediaIdAndSortOrderRow>> Queries::GetMediaIdAndSortOrder(const ContextPtr& ctx) const {
  return many(ctx, kGetMediaIdAndSortOrder);
}
Result<std::vector<GetItemsWithoutXxh3Row>> Queries::GetItemsWithoutXxh3(const ContextPtr& ctx) const {
  return many(ctx, kGetItemsWithoutXxh3);
}
// COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so an empty queue
// comes back as 0 and not as a missing row.
Result<int64_t> Queries::CountUnfinishedItems(const ContextPtr& ctx, int64_t error_count) const {
  return one(ctx, kCountUnfinishedItems, error_count);
}
Result<int64_t> Queries::CountUnfinishedItemsByType(const ContextPtr& ctx,
                                                    const CountUnfinishedItemsByTypeParams& arg) const {
  return one(ctx, kCountUnfinishedItemsByType, arg);
}
Result<int64_t> Queries::GetMediaCount(const ContextPtr& ctx, int64_t type) const {
  return one(ctx, kGetMediaCount, type);
}
// Counts all types together and, unlike CountUnfinishedItems, requires remote_id to be NULL.
// INDEXED BY is binding in SQLite: if idx_media_upload_pending is dropped, renamed or given a
// condition this WHERE does not imply, the statement fails to prepare instead of falling back to
// another plan. A migration touching that index must therefore keep this query in step. In the
// benchmark's library of 100,000 items, a limit of 3 gives 20,000.
Result<int64_t> Queries::GetUploadCount(const ContextPtr& ctx, int64_t error_count) const {
  return one(ctx, kGetUploadCount, error_count);
}

}  // namespace vantorelm::db
