// Media lists, state moves, upload errors, the sync counts, the access
// statistics of the file cache and the stored log records.
#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

using MediaList = Result<std::vector<Medium>>;

}  // namespace

// The clock is assigned without taking the lock, so it has to be in place before other threads use
// the repo. An empty function brings back the system time, since Now() tests now_ before calling
// it.
void Repo::SetClock(std::function<utils::Time()> now) { now_ = std::move(now); }

utils::Time Repo::Now() const { return now_ ? now_() : utils::Time::Now(); }

// ---- lists ----------------------------------------------------------------------------

namespace {

// Runs one list query under the lock and hands out plain keys.
template <typename Lock>
MediaList Listed(Repo& repo, const std::function<MediaList()>& query) {
  // The caller picks the lock type. The lock stays held until the keys are opened, so the query
  // and the key step count as one step to writers.
  Lock lock(repo.mutex());
  MediaList list = query();
  // A failed query skips the key step and hands its error on unchanged.
  if (list) repo.OpenMediumKeys(*list);
  return list;
}

}  // namespace

// Alone among these lists it takes the lock exclusively: it waits for running readers and keeps
// others out until it is done. The rest share the lock and can run side by side.
MediaList Repo::GetDownloadableMedia(const ContextPtr& ctx) {
  return Listed<std::unique_lock<RwLock>>(*this, [&] { return q_.GetDownloadableMedia(ctx); });
}
MediaList Repo::GetUploads(const ContextPtr& ctx) {
  // -5 is the state AddUpload gives a new row. GetUploadCount and GetSyncStats pass the same error
  // limit, so changing the constant moves the list and both counts together.
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetUploads(ctx, {-5, kUploadErrorLimit}); });
}
MediaList Repo::GetLocalAvailableMedia(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetLocalAvailableMedia(ctx); });
}
MediaList Repo::GetMediaGridMedia(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetMediaGridMedia(ctx); });
}
MediaList Repo::GetMediaGridMediaWhereType(const ContextPtr& ctx, int64_t media_type) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetMediaGridMediaWhereType(ctx, media_type); });
}
MediaList Repo::GetMediaGridMediaWhereState(const ContextPtr& ctx, UploadState state) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetMediaGridMediaWhereState(ctx, state); });
}
MediaList Repo::GetMediaGridMediaWhereStateNotUploaded(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetMediaGridMediaWhereStateNotUploaded(ctx); });
}
MediaList Repo::GetIgnoredMedia(const ContextPtr& ctx) {
  // -6 is the state AddIgnoredUpload writes.
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetAllMediaWithState(ctx, -6); });
}
MediaList Repo::GetNotUploaded(const ContextPtr& ctx) {
  // This asks for the same state as GetUploads but passes no error limit.
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetAllMediaWithState(ctx, -5); });
}
MediaList Repo::GetFailedUploads(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetFailedUploads(ctx); });
}
MediaList Repo::GetLocallyModifiedMedia(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetLocallyModifiedMedia(ctx); });
}
MediaList Repo::GetLikedMedia(const ContextPtr& ctx) { return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetLikedMedia(ctx); }); }
MediaList Repo::GetTrashedMedia(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetTrashedMedia(ctx); });
}
MediaList Repo::GetHiddenMedia(const ContextPtr& ctx) { return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetHiddenMedia(ctx); }); }
MediaList Repo::GetLocalOnlyItems(const ContextPtr& ctx) {
  return Listed<std::shared_lock<RwLock>>(*this, [&] { return q_.GetLocalOnlyItems(ctx); });
}

// ---- states and upload errors --------------------------------------------------------------

Error Repo::IncrementUploadError(const ContextPtr& ctx, int64_t media_id, const std::string& message) {
  std::unique_lock lock(mutex_);
  return q_.UploadIncrementError(ctx, {message, media_id});
}

Error Repo::SetErrorMessage(const ContextPtr& ctx, const std::string& message, int64_t media_id) {
  std::unique_lock lock(mutex_);
  return q_.SetMediaErrorMessage(ctx, {message, media_id});
}

Error Repo::ResetUploadErrors(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return q_.ResetUploadErrors(ctx);
}

Error Repo::SetMediaState(const ContextPtr& ctx, int64_t media_id, UploadState state) {
  std::unique_lock lock(mutex_);
  return q_.SetMediaState(ctx, {state, media_id});
}

Error Repo::MarkForUpload(const ContextPtr& ctx, int64_t media_id) {
  std::unique_lock lock(mutex_);
  // The values are the waiting state -5, the row's id and the ignored state -6, in that order; the
  // two states must match those written by AddUpload and AddIgnoredUpload.
  return q_.MarkForUpload(ctx, {-5, media_id, -6});
}

Error Repo::TombstoneMedia(const ContextPtr& ctx, int64_t media_id) {
  std::unique_lock lock(mutex_);
  return q_.TombstoneMediaById(ctx, media_id);
}

Error Repo::ClearTombstoneMedia(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return q_.ClearTombstoneMedia(ctx);
}

Error Repo::DeleteMedia(const ContextPtr& ctx, int64_t media_id) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = tx.DeleteMediaById(ctx, media_id)) return e;
    // Face rows are deleted explicitly in the same transaction, so a failure here also takes back
    // the media delete. The local id is known beforehand, so the media row can go first, unlike in
    // DeleteMediaByRemoteId.
    auto res = tx.ExecContext(ctx, "DELETE FROM face_embeddings WHERE media_id = ?;", {media_id});
    return res ? Error() : res.error();
  });
}

Error Repo::EmptyTrash(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  // The time comes from Now(), so a clock installed with SetClock also decides what this call
  // works with.
  return q_.EmptyTrash(ctx, Now());
}

Error Repo::UpdateMediaItem(const ContextPtr& ctx, const Medium& m) {
  std::unique_lock lock(mutex_);
  // Timestamp, metadata and format are not among the values written. TakeRemoteMediaChange stores
  // those with statements of its own before it makes this same update.
  return q_.UpdateMediaItem(ctx, {m.Version, m.Liked, m.Hidden, m.State, m.UpdatedAt, m.Dirty, m.ID});
}

// A count by state and type steps through every index entry it counts, and
// photos on the service are most of a library (42 M instructions at 100,000).
// A whole table SQLite counts page by page; so photos are all rows less those in
// another state or of another type, which a library holds few of. One statement
// reads all parts from one snapshot.
constexpr const char* kSyncCountsSql =
    "SELECT (SELECT COUNT(*) FROM media),\n"
    "       (SELECT COUNT(*) FROM media WHERE state < 1) + (SELECT COUNT(*) FROM media WHERE state > 1) +\n"
    "       (SELECT COUNT(*) FROM media WHERE state = 1 AND type < 0) +\n"
    "       (SELECT COUNT(*) FROM media WHERE state = 1 AND type > 2),\n"
    "       (SELECT COUNT(*) FROM media WHERE state = 1 AND type = 1),\n"
    "       (SELECT COUNT(*) FROM media WHERE state = 1 AND type = 2)";

Result<SyncStats> Repo::GetSyncStats(const ContextPtr& ctx) {
  // The shared lock spans both queries, so no writer going through the repo can slip in between
  // the type counts and the upload count.
  std::shared_lock lock(mutex_);
  SyncStats stats;
  auto rows = q_.QueryContext(ctx, kSyncCountsSql);
  if (!rows) return utils::Unexpected(rows.error());
  // Next() returns false both on an error and on an empty result. A stored error wins; without one
  // the missing row is itself reported as an error.
  if (!rows->Next()) return utils::Unexpected(rows->Err() ? rows->Err() : utils::kErrNoRows);
  int64_t all = 0, others = 0;
  if (Error e = rows->Scan(all, others, stats.MediaCount.Videos, stats.MediaCount.LivePhotos)) {
    return utils::Unexpected(e);
  }
  rows->Close();
  // With 1000 rows, 50 of them in another state or of another type, 200 videos and 30 live photos,
  // this leaves 1000 - 50 - 200 - 30 = 720 photos. A new media type needs its own count or a place
  // in the second column, or it would be taken for a photo.
  stats.MediaCount.Photos = all - others - stats.MediaCount.Videos - stats.MediaCount.LivePhotos;
  // The query object is asked directly because the lock is already held; the repo's own
  // GetUploadCount would take it a second time.
  auto waiting = q_.GetUploadCount(ctx, kUploadErrorLimit);
  if (!waiting) return utils::Unexpected(waiting.error());
  stats.NotUploaded = *waiting;
  return stats;
}

Result<int64_t> Repo::GetUploadCount(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetUploadCount(ctx, kUploadErrorLimit);
}

// ---- cache access statistics ------------------------------------------------------------------

namespace {

// Whole microseconds since the cache statistics epoch, truncated toward zero.
int64_t CacheAccessTime(const utils::Time& now) {
  // A moment 2.0000019 seconds after the epoch gives 2000001. A moment before the epoch gives a
  // negative number.
  return std::chrono::duration_cast<std::chrono::microseconds>(now.Sub(CacheStatisticsEpoch())).count();
}

}  // namespace

Error Repo::CachePut(const ContextPtr& ctx, int64_t type, int64_t reference, int64_t part, int64_t size,
                     const std::string& extension) {
  std::unique_lock lock(mutex_);
  // The access time is set on insertion too, so a new entry starts out as just used and needs no
  // CacheTouch of its own.
  return q_.CacheAccessPut(ctx, {type, reference, part, size, CacheAccessTime(Now()), extension});
}

Error Repo::CacheDelete(const ContextPtr& ctx, int64_t type, int64_t reference) {
  std::unique_lock lock(mutex_);
  // No part is given, so the delete cannot single out one part of a reference.
  return q_.CacheAccessDelete(ctx, {type, reference});
}

Error Repo::CacheTouch(const ContextPtr& ctx, int64_t type, int64_t reference) {
  std::unique_lock lock(mutex_);
  // Recording a read is still a write to the table, hence the exclusive lock.
  return q_.CacheTouch(ctx, {CacheAccessTime(Now()), type, reference});
}

Result<std::vector<CacheAccessStat>> Repo::CacheGetEvictableKeys(const ContextPtr& ctx, int64_t limit) {
  // The lock ends with the call, so an entry in the list may be touched or deleted before the
  // caller acts on it.
  std::shared_lock lock(mutex_);
  return q_.CacheEvictableKeys(ctx, limit);
}

Result<int64_t> Repo::CacheGetTotalSize(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.CacheTotalSize(ctx);
}

Result<std::vector<CacheAccessStat>> Repo::CacheGetAllByReference(const ContextPtr& ctx, int64_t reference) {
  std::shared_lock lock(mutex_);
  return q_.CacheGetAllByReference(ctx, reference);
}

Error Repo::CacheDeleteAll(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  // Only the statistics are cleared here, not the cached files. The account reset calls the same
  // query directly, as it already holds the lock.
  return q_.CacheDeleteAll(ctx);
}

// ---- log records ----------------------------------------------------------------------------

Error Repo::InsertLog(const ContextPtr& ctx, utils::Time time, int level, std::string_view message,
                      std::string_view attributes) {
  std::unique_lock lock(mutex_);
  // The views are copied into strings, so the parameters own their text. Log times count from the
  // Unix epoch, not from the cache statistics epoch, and the two must not be compared.
  return q_.InsertLog(ctx, {time.UnixMicro(), level, std::string(message), std::string(attributes)});
}

Result<std::vector<Log>> Repo::GetLogs(const ContextPtr& ctx, int64_t min_level) {
  std::shared_lock lock(mutex_);
  return q_.GetLogs(ctx, min_level);
}

Error Repo::ClearLogs(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return q_.ClearLogs(ctx);
}

}  // namespace vantorelm::db
