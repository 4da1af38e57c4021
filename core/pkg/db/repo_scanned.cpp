// Items found by a folder scan, the upload queue and small maintenance steps.
#include <mutex>

#include "core/pkg/db/repo.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {

// Looks for the SQLite code on the error itself, then in each joined error, then down the chain of
// causes. Only the code counts: an error that merely has the words "UNIQUE constraint failed" in
// its message gives false.
bool IsConstraintError(const Error& err) {
  if (!err) return false;
  if (const SqliteError* d = err.Detail<SqliteError>(); d && d->code == SQLITE_CONSTRAINT) return true;
  for (const Error& j : err.joined()) {
    if (IsConstraintError(j)) return true;
  }
  // The recursion ends at the empty error after the last cause, which the first check answers with
  // false.
  return IsConstraintError(err.cause());
}

// The sort key is computed from the time and the row id, and the id exists only after the insert,
// so it takes a second statement to store it. A failure in either one leaves no row behind.
Result<Medium> Repo::InsertNotImported(const ContextPtr& ctx, const std::string& local_reference,
                                       const utils::Time& ts, int64_t type, int64_t state,
                                       const std::string& local_bucket, const Blob& meta_data) {
  std::unique_lock lock(mutex_);
  // One transaction: a row left with sort key 0 would be taken for a known
  // item on the next scan and never get its key.
  return TxR<Medium>(ctx, q_, [&](Db& tx) -> Result<Medium> {
    auto m = tx.InsertNotImportedItem(
        ctx, InsertNotImportedItemParams{local_reference, std::nullopt, "", local_bucket, type, state, ts, meta_data});
    // A reference that is already stored fails here, and callers can tell that case apart with
    // IsConstraintError.
    if (!m) return m;
    int64_t key = utils::CalculateOrder(ts, m->ID);
    if (Error e = tx.SetSortOrder(ctx, SetSortOrderParams{key, m->ID})) return utils::Unexpected(e);
    // The row was read before the update, so the key is copied in by hand to make the returned
    // item match the database.
    m->SortOrder = key;
    OpenMediumKey(*m);
    return m;
  });
}

// Includes items that are already uploaded but still have a local reference.
Result<std::vector<std::string>> Repo::GetAllKnownLocalIdentifiers(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetAllLocalIdentifiers(ctx);
}

// Unknown references and items past the not-imported states are passed over without an error. No
// transaction spans the loop, so when one deletion fails the earlier ones stay done.
Error Repo::DeleteNotImported(const ContextPtr& ctx, const std::vector<std::string>& local_references) {
  std::unique_lock lock(mutex_);
  for (const std::string& ref : local_references) {
    if (Error e = q_.DeleteNotImportedItem(ctx, ref)) return e;
  }
  return {};
}

// Returns the number of deleted rows. Items whose upload has begun, states -4 to -2, are kept.
Result<int64_t> Repo::DeleteNotImportedByType(const ContextPtr& ctx, int64_t type) {
  std::unique_lock lock(mutex_);
  return q_.DeleteNotImportedMediaByType(ctx, type);
}

// The bucket must match exactly, and an empty name selects the items stored with an empty bucket.
Result<int64_t> Repo::DeleteNotImportedByCollection(const ContextPtr& ctx, const std::string& local_bucket) {
  std::unique_lock lock(mutex_);
  return q_.DeleteNotImportedMediaByCollection(ctx, local_bucket);
}

// Takes every item in states -4 to -2 for interrupted and puts it back to -5, so call it before
// uploads start, not while one runs.
Result<int64_t> Repo::RequeueInterruptedUploads(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return q_.RequeueInterruptedUploads(ctx);
}

// Pages by id: start with after_id 0, then pass the last id of the page before, until a page comes
// back empty. Items that leave the queue between two calls therefore don't shift the later pages.
Result<std::vector<Medium>> Repo::GetUnfinishedItems(const ContextPtr& ctx, int64_t type, int64_t after_id,
                                                     int64_t page_size, int64_t error_limit) {
  std::shared_lock lock(mutex_);
  auto media = q_.GetUnfinishedItems(ctx, GetUnfinishedItemsParams{error_limit, type, after_id, page_size});
  if (media) OpenMediumKeys(*media);
  return media;
}

// With an error limit of 3, an item with two errors counts and one with three doesn't.
Result<int64_t> Repo::CountUnfinishedItems(const ContextPtr& ctx, int64_t error_limit) {
  std::shared_lock lock(mutex_);
  return q_.CountUnfinishedItems(ctx, error_limit);
}

Result<int64_t> Repo::CountUnfinishedItemsByType(const ContextPtr& ctx, int64_t type, int64_t error_limit) {
  std::shared_lock lock(mutex_);
  return q_.CountUnfinishedItemsByType(ctx, CountUnfinishedItemsByTypeParams{error_limit, type});
}

Error Repo::CleanupLogs(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  // Log times are stored in microseconds, so the cutoff, 72 hours back, has to be in the same
  // unit.
  int64_t cutoff = utils::Time::Now().Add(-std::chrono::hours(72)).UnixMicro();
  return q_.CleanUpLogs(ctx, cutoff);
}

Error Repo::ResetIndex(const ContextPtr& ctx) {
  static const std::string kCursor = "remoteSearchLabelCursor";
  std::unique_lock lock(mutex_);
  // The cursor goes first: if a later step fails, no old position is left standing over a partly
  // emptied index.
  if (Error e = q_.ClearSetting(ctx, kCursor)) return e;
  // Settings are read through a cache, so without this line GetSetting would go on returning the
  // old cursor.
  CacheStore(kCursor, std::nullopt);
  // Relations are removed before the labels they refer to.
  if (Error e = q_.ResetIndexLabelMedia(ctx)) return e;
  return q_.ResetIndexLabel(ctx);
}

// Labels in language 0 are returned along with those in the requested language, sorted by their
// autocomplete order.
Result<std::vector<SearchLabel>> Repo::GetAutocompletesForCategory(const ContextPtr& ctx, int64_t language,
                                                                   int64_t label_type, int64_t limit) {
  std::shared_lock lock(mutex_);
  return q_.GetAutoCompleteForCategory(ctx, GetAutoCompleteForCategoryParams{label_type, language, limit});
}

// Items are stored one at a time, so those ahead of a refused or failing one remain.
Error Repo::InsertMedias(const ContextPtr& ctx, const std::vector<Medium>& media) {
  for (const Medium& m : media) {
    // Refused before anything of it is written: a copy without these can't be
    // placed in the library or synced.
    const char* missing = !m.RemoteID                              ? "remote id"
                          : !m.Ts                                  ? "capture time"
                          : !m.UpdatedAt                           ? "update time"
                          : (!m.MetaData || m.MetaData->empty())   ? "metadata"
                                                                   : nullptr;
    if (missing) return utils::Errorf("cannot copy medium {}: no {}", m.ID, missing);
    // The file name and both hashes are taken from the decoded metadata and not from the item's
    // own columns.
    auto md = m.GetMetaData();
    if (!md) return md.error();
    RemoteMediaInfo info;
    info.RemoteID = *m.RemoteID;
    info.FileName = (*md)->Name;
    info.Ts = m.Ts;
    info.Sha1 = (*md)->SHA1Hash.value_or(Blob{});
    info.Xxh3 = (*md)->XXH3Hash;
    info.Key = m.Key.value_or(Blob{});
    info.MetaData = *m.MetaData;
    info.Type = m.Type;
    info.State = m.State;
    info.UpdatedAt = m.UpdatedAt;
    info.Version = m.Version;
    info.Format = m.Format;
    info.Liked = m.Liked == 1;
    info.Hidden = m.Hidden == 1;
    if (auto row = InsertRemoteMedia(ctx, info); !row) return row.error();
  }
  return {};
}

}  // namespace vantorelm::db
