// Named queries on search labels and their media relations.
#include "core/pkg/db/query.h"
#include "core/pkg/db/query_columns.h"

namespace vantorelm::db {

namespace {

// An absent remote id binds as NULL, and "remote_id = NULL" is true for no row in SQL. A lookup
// without an id therefore finds nothing, rather than some label that was not uploaded yet.
constexpr NamedQuery<SearchLabel, OptText> kFindSearchLabelByRemoteId{
    "-- name: FindSearchLabelByRemoteId :one\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS " FROM search_label WHERE remote_id = ?\n"};
// Labels without a remote id are left out, so each row pairs a local id with an id the service
// knows.
constexpr NamedQuery<SearchLabelRemoteIdRow> kGetSearchLabelRemoteIds{
    "-- name: GetSearchLabelRemoteIds :many\n"
    "SELECT id, remote_id FROM search_label WHERE remote_id IS NOT NULL ORDER BY id\n"};
// The language has to match exactly, with no fallback to language 0 as in the list queries.
// Neither state nor visible is checked, so a label marked for deletion or an invisible one is
// found too.
constexpr NamedQuery<SearchLabel, FindSearchLabelExactMatchParams> kFindSearchLabelExactMatch{
    "-- name: FindSearchLabelExactMatch :one\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS " FROM search_label WHERE language = ? AND text = ? AND label_type = ?\n"};
// The caller's text goes into the pattern as it is (its % and _ stay wildcards);
// an absent text matches every label.
constexpr NamedQuery<SearchLabel, GetSearchLabelsLikeParams> kGetSearchLabelsLike{
    "-- name: GetSearchLabelsLike :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS
    " FROM search_label\n"
    "WHERE (language = ? OR language = 0) AND text LIKE '%' || COALESCE(?, '') || '%' AND state = 0\n"
    "ORDER BY autocomplete_order\n"};
// Neither state nor visible is checked here, unlike in kGetSearchLabels, so labels marked for
// deletion still turn up. SQLite reads a negative LIMIT as no limit, and 0 gives no rows.
constexpr NamedQuery<SearchLabel, GetAutoCompleteForCategoryParams> kGetAutoCompleteForCategory{
    "-- name: GetAutoCompleteForCategory :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS
    " FROM search_label\n"
    "WHERE label_type = ? AND (language = ? OR language = 0)\n"
    "ORDER BY autocomplete_order\n"
    "LIMIT ?\n"};
// GLOB has to match the whole text, so "2023" passes while "2023-05" and "199" do not. Since each
// match is exactly four digits, sorting the text in descending order also sorts the years from
// newest to oldest. The state is not checked: a year marked for deletion stays in the list.
constexpr NamedQuery<SearchLabel, int64_t> kGetYearSearchLabels{
    "-- name: GetYearSearchLabels :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS
    " FROM search_label\n"
    "WHERE label_type = 0 AND visible = TRUE AND text GLOB '[0-9][0-9][0-9][0-9]'\n"
    "ORDER BY text DESC\n"
    "LIMIT ?\n"};
// Date labels (type 0) are never uploaded.
constexpr NamedQuery<SearchLabel> kGetLocallyModifiedSearchLabels{
    "-- name: GetLocallyModifiedSearchLabels :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS
    " FROM search_label WHERE dirty = 1 AND remote_id IS NOT NULL AND label_type != 0\n"};
// The missing remote id alone marks a label as new; dirty and state are not looked at. A label
// marked for deletion before its first upload is therefore still selected, and the caller can tell
// it by its state.
constexpr NamedQuery<SearchLabel> kGetNewLocalSearchLabels{
    "-- name: GetNewLocalSearchLabels :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS " FROM search_label WHERE remote_id IS NULL AND label_type != 0\n"};
// Returns the whole table with no filter and no ORDER BY, so callers must not count on the row
// order.
constexpr NamedQuery<SearchLabel> kSearchLabelDump{
    "-- name: SearchLabelDump :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS " FROM search_label\n"};
// An existing label (same language, type and text) keeps its id, dirty flag,
// state and remote id; it takes the new rank and stays visible once visible.
constexpr NamedQuery<SearchLabel, InsertSearchLabelParams> kInsertSearchLabel{
    "-- name: InsertSearchLabel :one\n"
    "INSERT INTO search_label (language, label_type, text, autocomplete_order, visible, dirty)\n"
    "VALUES (?, ?, ?, ?, ?, 1)\n"
    "ON CONFLICT DO UPDATE SET autocomplete_order = excluded.autocomplete_order,\n"
    "visible = (excluded.visible OR search_label.visible)\n"
    "RETURNING " VDB_SEARCH_LABEL_COLUMNS "\n"};
// The numbered placeholders tie the parameter order to the statement: language, type, text, rank,
// visible, then the id as ?6. The row turns dirty even when the new values equal the old ones.
// State is left alone, so editing a label marked for deletion does not bring it back. The update
// fails when the new language, type and text already belong to another label.
constexpr NamedQuery<void, UpdateSearchLabelParams> kUpdateSearchLabel{
    "-- name: UpdateSearchLabel :exec\n"
    "UPDATE search_label SET language = ?1, label_type = ?2, text = ?3, autocomplete_order = ?4, visible = ?5, dirty = "
    "1\n"
    "WHERE id = ?6\n"};
// The row stays in the table with state 1. Setting dirty as well is what brings an uploaded label
// into kGetLocallyModifiedSearchLabels, so that the deletion can be pushed before the row goes.
constexpr NamedQuery<void, int64_t> kMarkSearchLabelForDeletion{
    "-- name: MarkSearchLabelForDeletion :exec\n"
    "UPDATE search_label SET state = 1, dirty = 1 WHERE id = ?\n"};
// Only while the row still holds what was pushed: a change made while the
// request was on its way stays dirty for the next push. The pushed row binds
// whole, in its field order; its dirty mark (?6) and remote id (?8) take no
// part.
constexpr NamedQuery<void, SearchLabel> kSetSearchLabelCleanIfUnchanged{
    "-- name: SetSearchLabelCleanIfUnchanged :exec\n"
    "UPDATE search_label SET dirty = 0\n"
    "WHERE id = ?1 AND language = ?2 AND label_type = ?3 AND text = ?4 AND autocomplete_order = ?5 AND state = ?7\n"
    "  AND visible = ?9\n"};
// The remote id always: the service holds the created record now. The
// settle itself only while the row still holds what was pushed (bound whole,
// with ?8 the new remote id in place of the row's, ?6 taking no part): an
// edit or a deletion made while the request was on its way stays dirty for
// the next push.
constexpr NamedQuery<void, SearchLabel> kSetRemoteSearchLabelInfoIfUnchanged{
    "-- name: SetRemoteSearchLabelInfoIfUnchanged :execrows\n"
    "UPDATE search_label SET remote_id = ?8,\n"
    "  dirty = CASE WHEN language = ?2 AND label_type = ?3 AND text = ?4 AND autocomplete_order = ?5 AND state = ?7\n"
    "    AND visible = ?9 THEN 0 ELSE dirty END,\n"
    "  state = CASE WHEN language = ?2 AND label_type = ?3 AND text = ?4 AND autocomplete_order = ?5 AND state = ?7\n"
    "    AND visible = ?9 THEN 0 ELSE state END\n"
    "WHERE id = ?1\n"};
// As the clean settle: a deletion pushed is carried out only on a row that
// still holds what was pushed.
constexpr NamedQuery<void, SearchLabel> kDeleteSearchLabelIfUnchanged{
    "-- name: DeleteSearchLabelIfUnchanged :exec\n"
    "DELETE FROM search_label\n"
    "WHERE id = ?1 AND language = ?2 AND label_type = ?3 AND text = ?4 AND autocomplete_order = ?5 AND state = ?7\n"
    "  AND visible = ?9\n"};
// The unconditional form: it clears dirty and state whatever the row holds by now, so a deletion
// marked in the meantime is cancelled. Use kSetRemoteSearchLabelInfoIfUnchanged where such a
// change has to survive.
constexpr NamedQuery<void, SetRemoteSearchLabelInfoParams> kSetRemoteSearchLabelInfo{
    "-- name: SetRemoteSearchLabelInfo :execrows\n"
    "UPDATE search_label SET remote_id = ?, dirty = 0, state = 0 WHERE id = ?\n"};
// A relation in search_label_media still references its label, even one marked as removed with
// state 1. While such a row exists, this delete fails with a constraint error.
constexpr NamedQuery<void, int64_t> kDeleteSearchLabel{
    "-- name: DeleteSearchLabel :exec\n"
    "DELETE FROM search_label WHERE id = ?\n"};
// One label of the type that still has a relation makes the whole statement fail, and then no
// label is deleted. Run kDeleteMediaRelationsForLabelType for the same type first.
constexpr NamedQuery<void, int64_t> kResetIndexForLabelType{
    "-- name: ResetIndexForLabelType :exec\n"
    "DELETE FROM search_label WHERE label_type = ?\n"};
// Needs an empty relation table, or at least one that references no label, so
// kResetIndexLabelMedia comes first.
constexpr NamedQuery<void> kResetIndexLabel{
    "-- name: ResetIndexLabel :exec\n"
    "DELETE FROM search_label\n"};
// Takes every relation of the item, including removed ones, and every label, including invisible
// ones and those with empty text. kGetSearchLabelForMedia is the filtered counterpart.
constexpr NamedQuery<SearchLabel, int64_t> kGetAllSearchLabelForMedia{
    "-- name: GetAllSearchLabelForMedia :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS_SL
    " FROM search_label sl\n"
    "JOIN search_label_media slm ON slm.label_id = sl.id\n"
    "WHERE slm.media_id = ?\n"};
// The state tested here is that of the relation, not of the label. A label that is itself marked
// for deletion keeps showing on an item as long as the relation has state 0.
constexpr NamedQuery<SearchLabel, GetSearchLabelForMediaParams> kGetSearchLabelForMedia{
    "-- name: GetSearchLabelForMedia :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS_SL
    " FROM search_label sl\n"
    "JOIN search_label_media slm ON slm.label_id = sl.id\n"
    "WHERE slm.media_id = ? AND slm.state = 0 AND (sl.language = ? OR sl.language = 0) AND sl.visible = TRUE\n"
    "AND sl.text != ''\n"};
// relation_state tells the caller which way to push: 0 for a relation that was added, 1 for one
// that was removed. Labels without a remote id are held back because the service has no id for
// them yet; their relations stay dirty and appear here once the label has been uploaded.
constexpr NamedQuery<GetPendingSearchLabelsForMediaRow, int64_t> kGetPendingSearchLabelsForMedia{
    "-- name: GetPendingSearchLabelsForMedia :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS_SL
    ", slm.state AS relation_state FROM search_label sl\n"
    "JOIN search_label_media slm ON slm.label_id = sl.id\n"
    "WHERE slm.media_id = ? AND slm.dirty = 1 AND sl.label_type != 0 AND sl.remote_id IS NOT NULL\n"};
// IN yields an item once, however many dirty relations it has. The label's remote id is not
// required here, so an item can be listed while kGetPendingSearchLabelsForMedia returns nothing
// for it.
constexpr NamedQuery<GetPendingSearchTagMediaRow> kGetPendingSearchTagMedia{
    "-- name: GetPendingSearchTagMedia :many\n"
    "SELECT id, meta_data FROM media WHERE id IN (\n"
    "SELECT slm.media_id FROM search_label_media slm\n"
    "JOIN search_label sl ON sl.id = slm.label_id\n"
    "WHERE slm.dirty = 1 AND sl.label_type != 0\n"
    ")\n"};
// EXISTS gives 1 or 0, so there is a result row even for an unknown label. Relations marked as
// removed count as well, which fits the rule that they too block deleting the label.
constexpr NamedQuery<int64_t, int64_t> kSearchLabelHasMedia{
    "-- name: SearchLabelHasMedia :one\n"
    "SELECT EXISTS (SELECT 1 FROM search_label_media WHERE label_id = ?)\n"};
// Shows the relations as stored, with removed ones and those to date labels included.
constexpr NamedQuery<SearchLabelMedium> kDumpSearchLabelMedia{
    "-- name: DumpSearchLabelMedia :many\n"
    "SELECT media_id, label_id, dirty, state FROM search_label_media\n"};
// The LEFT JOINs keep items without labels. For those GROUP_CONCAT gives NULL, which COALESCE
// turns into an empty string. The order of the joined texts is not fixed, so an item may read
// "fresh, 2024" or "2024, fresh". Removed relations are part of the list.
constexpr NamedQuery<SearchLabelMediaDumpRow> kSearchLabelMediaDump{
    "-- name: SearchLabelMediaDump :many\n"
    "SELECT m.id AS media_id, m.local_reference, COALESCE(GROUP_CONCAT(sl.text, ', '), '') AS labels\n"
    "FROM media m\n"
    "LEFT JOIN search_label_media slm ON slm.media_id = m.id\n"
    "LEFT JOIN search_label sl ON sl.id = slm.label_id\n"
    "GROUP BY m.id\n"};
// There is no conflict clause, so inserting a pair that is already there is an error rather than
// an update. An unknown media or label id fails too. The state is left to the column's default.
constexpr NamedQuery<void, InsertMediaSearchTagParams> kInsertMediaSearchTag{
    "-- name: InsertMediaSearchTag :exec\n"
    "INSERT INTO search_label_media (media_id, label_id, dirty) VALUES (?, ?, ?)\n"};
// Drops the row outright and so leaves nothing to push. A removal that the service has to hear
// about goes through kMarkDeletedMediaSearchTagsForCategory instead.
constexpr NamedQuery<void, RemoveMediaSearchTagParams> kRemoveMediaSearchTag{
    "-- name: RemoveMediaSearchTag :exec\n"
    "DELETE FROM search_label_media WHERE media_id = ? AND label_id = ?\n"};
// Clears the dirty mark and nothing else: a removed relation stays in the table with state 1 until
// it is purged. Unlike the label settle, this does not check whether the relation changed during
// the request.
constexpr NamedQuery<void, SetRemoteMediaSearchTagCleanParams> kSetRemoteMediaSearchTagClean{
    "-- name: SetRemoteMediaSearchTagClean :exec\n"
    "UPDATE search_label_media SET dirty = 0 WHERE media_id = ? AND label_id = ?\n"};
// The rows stay, so they drop out of the live lists (state 0) and enter the pending ones (dirty
// 1). Relations that were already removed and pushed turn dirty again. Date labels (type 0) are
// marked as well, but the pending queries skip them.
constexpr NamedQuery<void, MarkDeletedMediaSearchTagsForCategoryParams> kMarkDeletedMediaSearchTagsForCategory{
    "-- name: MarkDeletedMediaSearchTagsForCategory :exec\n"
    "UPDATE search_label_media SET state = 1, dirty = 1\n"
    "WHERE media_id = ? AND label_id IN (SELECT id FROM search_label WHERE label_type = ?)\n"};
// The hard counterpart of the marking above: it takes the item's relations to labels of this type
// whatever their state, including ones not pushed yet.
constexpr NamedQuery<void, PurgeMediaSearchTagsForCategoryParams> kPurgeMediaSearchTagsForCategory{
    "-- name: PurgeMediaSearchTagsForCategory :exec\n"
    "DELETE FROM search_label_media\n"
    "WHERE media_id = ? AND label_id IN (SELECT id FROM search_label WHERE label_type = ?)\n"};
// The subquery finds the relations through search_label, so this has to run while the labels of
// the type still exist, that is before kResetIndexForLabelType.
constexpr NamedQuery<void, int64_t> kDeleteMediaRelationsForLabelType{
    "-- name: DeleteMediaRelationsForLabelType :exec\n"
    "DELETE FROM search_label_media WHERE label_id IN (SELECT id FROM search_label WHERE label_type = ?)\n"};
// Leaves the labels themselves in place; after it kResetIndexLabel no longer meets a reference.
constexpr NamedQuery<void> kResetIndexLabelMedia{
    "-- name: ResetIndexLabelMedia :exec\n"
    "DELETE FROM search_label_media\n"};
// Removed relations, hidden items and items with a state above 2 are left out; a negative state
// passes. VDB_INSTANT makes the order follow the point in time instead of the stored text, which
// would misplace captures from different time zones.
constexpr NamedQuery<Medium, int64_t> kGetMediaForLabelId{
    "-- name: GetMediaForLabelId :many\n"
    "SELECT DISTINCT " VDB_MEDIA_COLUMNS_M
    " FROM media m\n"
    "JOIN search_label_media slm ON slm.media_id = m.id\n"
    "WHERE slm.label_id = ? AND slm.state = 0 AND m.state <= 2 AND m.hidden = 0\n"
    "ORDER BY " VDB_INSTANT("m.ts") " DESC\n"};
// DISTINCT matters here: an item labelled "Berlin" and "Bern" matches "ber" twice but is returned
// once. An absent text becomes '' and thus the pattern '%%', which matches every label. As in
// kGetSearchLabelsLike, % and _ in the text act as wildcards.
constexpr NamedQuery<Medium, Value> kGetMediaWhereLabelLike{
    "-- name: GetMediaWhereLabelLike :many\n"
    "SELECT DISTINCT " VDB_MEDIA_COLUMNS_M
    " FROM media m\n"
    "JOIN search_label_media slm ON slm.media_id = m.id\n"
    "JOIN search_label sl ON sl.id = slm.label_id\n"
    "WHERE sl.text LIKE '%' || COALESCE(?, '') || '%' AND slm.state = 0 AND m.state <= 2 AND m.hidden = 0\n"
    "ORDER BY " VDB_INSTANT("m.ts") " DESC\n"};
// The pattern has no leading %, so the text is anchored at the start: "ber" finds "Berlin", "erl"
// does not. An absent text takes all labels of the type.
constexpr NamedQuery<Medium, GetMediaWhereTypeAndLabelStartsWithParams> kGetMediaWhereTypeAndLabelStartsWith{
    "-- name: GetMediaWhereTypeAndLabelStartsWith :many\n"
    "SELECT DISTINCT " VDB_MEDIA_COLUMNS_M
    " FROM media m\n"
    "JOIN search_label_media slm ON slm.media_id = m.id\n"
    "JOIN search_label sl ON sl.id = slm.label_id\n"
    "WHERE sl.label_type = ? AND sl.text LIKE COALESCE(?, '') || '%' AND slm.state = 0 AND m.state <= 2 AND m.hidden = "
    "0\n"
    "ORDER BY " VDB_INSTANT("m.ts") " DESC\n"};
// Leaves out invisible labels, which kGetSearchLabelsLike keeps. There is no ORDER BY, so a caller
// that needs an order has to sort.
constexpr NamedQuery<SearchLabel, int64_t> kGetSearchLabels{
    "-- name: GetSearchLabels :many\n"
    "SELECT " VDB_SEARCH_LABEL_COLUMNS
    " FROM search_label WHERE (language = ? OR language = 0) AND visible = TRUE AND state = 0\n"};
// Counts the stored relations, removed ones included, so the number can exceed what
// kGetMediaForLabelId returns for the same label.
constexpr NamedQuery<int64_t, int64_t> kGetSearchLabelMediaCount{
    "-- name: GetSearchLabelMediaCount :one\n"
    "SELECT COUNT(*) FROM search_label_media WHERE label_id = ?\n"};

}  // namespace

// The list is kept by hand, and nothing ties it to the constants above: a query missing here still
// runs through its method but is unknown to whoever reads this list. Add each new query in both
// places.
std::vector<QueryInfo> SearchLabelQueries() {
  return {Describe(kFindSearchLabelByRemoteId),
          Describe(kGetSearchLabelRemoteIds),
          Describe(kFindSearchLabelExactMatch),
          Describe(kGetSearchLabelsLike),
          Describe(kGetAutoCompleteForCategory),
          Describe(kGetYearSearchLabels),
          Describe(kGetLocallyModifiedSearchLabels),
          Describe(kGetNewLocalSearchLabels),
          Describe(kSearchLabelDump),
          Describe(kInsertSearchLabel),
          Describe(kUpdateSearchLabel),
          Describe(kMarkSearchLabelForDeletion),
          Describe(kSetSearchLabelCleanIfUnchanged),
          Describe(kSetRemoteSearchLabelInfo),
          Describe(kSetRemoteSearchLabelInfoIfUnchanged),
          Describe(kDeleteSearchLabelIfUnchanged),
          Describe(kDeleteSearchLabel),
          Describe(kResetIndexForLabelType),
          Describe(kResetIndexLabel),
          Describe(kGetAllSearchLabelForMedia),
          Describe(kGetSearchLabelForMedia),
          Describe(kGetPendingSearchLabelsForMedia),
          Describe(kGetPendingSearchTagMedia),
          Describe(kSearchLabelHasMedia),
          Describe(kDumpSearchLabelMedia),
          Describe(kSearchLabelMediaDump),
          Describe(kInsertMediaSearchTag),
          Describe(kRemoveMediaSearchTag),
          Describe(kSetRemoteMediaSearchTagClean),
          Describe(kMarkDeletedMediaSearchTagsForCategory),
          Describe(kPurgeMediaSearchTagsForCategory),
          Describe(kDeleteMediaRelationsForLabelType),
          Describe(kResetIndexLabelMedia),
          Describe(kGetMediaForLabelId),
          Describe(kGetMediaWhereLabelLike),
          Describe(kGetMediaWhereTypeAndLabelStartsWith),
          Describe(kGetSearchLabels),
          Describe(kGetSearchLabelMediaCount)};
}

// Finding no label is reported as the kErrNoRows error, not as an empty label, so callers have to
// tell it from a real failure.
Result<SearchLabel> Queries::FindSearchLabelByRemoteId(const ContextPtr& ctx, const OptText& remote_id) const {
  return one(ctx, kFindSearchLabelByRemoteId, remote_id);
}
Result<std::vector<SearchLabelRemoteIdRow>> Queries::GetSearchLabelRemoteIds(const ContextPtr& ctx) const {
  return many(ctx, kGetSearchLabelRemoteIds);
}
// A miss comes back as kErrNoRows. A caller that also accepts language 0 has to ask a second time
// with it.
Result<SearchLabel> Queries::FindSearchLabelExactMatch(const ContextPtr& ctx,
                                                       const FindSearchLabelExactMatchParams& arg) const {
  return one(ctx, kFindSearchLabelExactMatch, arg);
}
Result<std::vector<SearchLabel>> Queries::GetSearchLabelsLike(const ContextPtr& ctx,
                                                              const GetSearchLabelsLikeParams& arg) const {
  return many(ctx, kGetSearchLabelsLike, arg);
}
Result<std::vector<SearchLabel>> Queries::GetAutoCompleteForCategory(
    const ContextPtr& ctx, const GetAutoCompleteForCategoryParams& arg) const {
  return many(ctx, kGetAutoCompleteForCategory, arg);
}
// The limit goes to SQLite unchecked, so a negative value returns every matching year.
Result<std::vector<SearchLabel>> Queries::GetYearSearchLabels(const ContextPtr& ctx, int64_t limit) const {
  return many(ctx, kGetYearSearchLabels, limit);
}
// Together with GetNewLocalSearchLabels this splits the labels to upload: those here have a remote
// id and are to be changed or deleted on the service, those there still have to be created.
Result<std::vector<SearchLabel>> Queries::GetLocallyModifiedSearchLabels(const ContextPtr& ctx) const {
  return many(ctx, kGetLocallyModifiedSearchLabels);
}
Result<std::vector<SearchLabel>> Queries::GetNewLocalSearchLabels(const ContextPtr& ctx) const {
  return many(ctx, kGetNewLocalSearchLabels);
}
Result<std::vector<SearchLabel>> Queries::SearchLabelDump(const ContextPtr& ctx) const {
  return many(ctx, kSearchLabelDump);
}
// Uses one() because RETURNING yields the stored row for a fresh insert and for a conflict alike.
// After a conflict the result carries the existing id and flags, so read them from it instead of
// assuming a new, dirty label. A label that was clean stays clean even though its rank may have
// changed.
Result<SearchLabel> Queries::InsertSearchLabel(const ContextPtr& ctx, const InsertSearchLabelParams& arg) const {
  return one(ctx, kInsertSearchLabel, arg);
}
// Only an error comes back, so an unknown id looks the same as a successful update.
Error Queries::UpdateSearchLabel(const ContextPtr& ctx, const UpdateSearchLabelParams& arg) const {
  return exec(ctx, kUpdateSearchLabel, arg);
}
Error Queries::MarkSearchLabelForDeletion(const ContextPtr& ctx, int64_t id) const {
  return exec(ctx, kMarkSearchLabelForDeletion, id);
}
// Pass the row as it was read for the request, not a fresh copy; a fresh copy would match an edit
// made meanwhile and clear its dirty mark. If the row has changed, nothing is updated and no error
// is given.
Error Queries::SetSearchLabelCleanIfUnchanged(const ContextPtr& ctx, const SearchLabel& arg) const {
  return exec(ctx, kSetSearchLabelCleanIfUnchanged, arg);
}
// The count is 0 when no label has this id, and that is not an error.
Result<int64_t> Queries::SetRemoteSearchLabelInfo(const ContextPtr& ctx,
                                                  const SetRemoteSearchLabelInfoParams& arg) const {
  return execrows(ctx, kSetRemoteSearchLabelInfo, arg);
}
// The caller puts the new remote id into the pushed row before the call. The WHERE clause tests
// the id alone, so a count of 1 says that the label still exists, not that it was settled; 0 means
// the row is gone.
Result<int64_t> Queries::SetRemoteSearchLabelInfoIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed) const {
  return execrows(ctx, kSetRemoteSearchLabelInfoIfUnchanged, pushed);
}
// If the row was changed since the push, nothing is deleted and no error tells so. If it is
// unchanged but still has relations, the constraint makes the call fail.
Error Queries::DeleteSearchLabelIfUnchanged(const ContextPtr& ctx, const SearchLabel& pushed) const {
  return exec(ctx, kDeleteSearchLabelIfUnchanged, pushed);
}
Error Queries::DeleteSearchLabel(const ContextPtr& ctx, int64_t id) const { return exec(ctx, kDeleteSearchLabel, id); }
Error Queries::ResetIndexForLabelType(const ContextPtr& ctx, int64_t label_type) const {
  return exec(ctx, kResetIndexForLabelType, label_type);
}
Error Queries::ResetIndexLabel(const ContextPtr& ctx) const { return exec(ctx, kResetIndexLabel); }
Result<std::vector<SearchLabel>> Queries::GetAllSearchLabelForMedia(const ContextPtr& ctx, int64_t media_id) const {
  return many(ctx, kGetAllSearchLabelForMedia, media_id);
}
Result<std::vector<SearchLabel>> Queries::GetSearchLabelForMedia(const ContextPtr& ctx,
                                                                 const GetSearchLabelForMediaParams& arg) const {
  return many(ctx, kGetSearchLabelForMedia, arg);
}
Result<std::vector<GetPendingSearchLabelsForMediaRow>> Queries::GetPendingSearchLabelsForMedia(const ContextPtr& ctx,
                                                                                               int64_t media_id) const {
  return many(ctx, kGetPendingSearchLabelsForMedia, media_id);
}
Result<std::vector<GetPendingSearchTagMediaRow>> Queries::GetPendingSearchTagMedia(const ContextPtr& ctx) const {
  return many(ctx, kGetPendingSearchTagMedia);
}
// Gives 0 or 1 as an integer, so test the value and not just whether the call succeeded.
Result<int64_t> Queries::SearchLabelHasMedia(const ContextPtr& ctx, int64_t label_id) const {
  return one(ctx, kSearchLabelHasMedia, label_id);
}
Result<std::vector<SearchLabelMedium>> Queries::DumpSearchLabelMedia(const ContextPtr& ctx) const {
  return many(ctx, kDumpSearchLabelMedia);
}
Result<std::vector<SearchLabelMediaDumpRow>> Queries::SearchLabelMediaDump(const ContextPtr& ctx) const {
  return many(ctx, kSearchLabelMediaDump);
}
Error Queries::InsertMediaSearchTag(const ContextPtr& ctx, const InsertMediaSearchTagParams& arg) const {
  return exec(ctx, kInsertMediaSearchTag, arg);
}
Error Queries::RemoveMediaSearchTag(const ContextPtr& ctx, const RemoveMediaSearchTagParams& arg) const {
  return exec(ctx, kRemoveMediaSearchTag, arg);
}
// Call this after the service has confirmed the relation; until then dirty is what keeps the item
// in GetPendingSearchTagMedia.
Error Queries::SetRemoteMediaSearchTagClean(const ContextPtr& ctx,
                                            const SetRemoteMediaSearchTagCleanParams& arg) const {
  return exec(ctx, kSetRemoteMediaSearchTagClean, arg);
}
Error Queries::MarkDeletedMediaSearchTagsForCategory(const ContextPtr& ctx,
                                                     const MarkDeletedMediaSearchTagsForCategoryParams& arg) const {
  return exec(ctx, kMarkDeletedMediaSearchTagsForCategory, arg);
}
Error Queries::PurgeMediaSearchTagsForCategory(const ContextPtr& ctx,
                                               const PurgeMediaSearchTagsForCategoryParams& arg) const {
  return exec(ctx, kPurgeMediaSearchTagsForCategory, arg);
}
Error Queries::DeleteMediaRelationsForLabelType(const ContextPtr& ctx, int64_t label_type) const {
  return exec(ctx, kDeleteMediaRelationsForLabelType, label_type);
}
Error Queries::ResetIndexLabelMedia(const ContextPtr& ctx) const { return exec(ctx, kResetIndexLabelMedia); }
Result<std::vector<Medium>> Queries::GetMediaForLabelId(const ContextPtr& ctx, int64_t label_id) const {
  return many(ctx, kGetMediaForLabelId, label_id);
}
// The text is a Value rather than a string so that it can also be absent, which reaches the query
// as NULL and matches every label.
Result<std::vector<Medium>> Queries::GetMediaWhereLabelLike(const ContextPtr& ctx, const Value& text) const {
  return many(ctx, kGetMediaWhereLabelLike, text);
}
Result<std::vector<Medium>> Queries::GetMediaWhereTypeAndLabelStartsWith(
    const ContextPtr& ctx, const GetMediaWhereTypeAndLabelStartsWithParams& arg) const {
  return many(ctx, kGetMediaWhereTypeAndLabelStartsWith, arg);
}
Result<std::vector<SearchLabel>> Queries::GetSearchLabels(const ContextPtr& ctx, int64_t language) const {
  return many(ctx, kGetSearchLabels, language);
}
Result<int64_t> Queries::GetSearchLabelMediaCount(const ContextPtr& ctx, int64_t label_id) const {
  return one(ctx, kGetSearchLabelMediaCount, label_id);
}

}  // namespace vantorelm::db
