// Memberships of media in collections, and the covers and counts built on them.
#include <mutex>

#include "core/pkg/db/repo.h"

namespace vantorelm::db {

// Writers here hold mutex_ exclusively and readers share it, for the whole query. A method that
// called another of them while holding the lock would lock mutex_ twice on one thread, which a
// standard shared mutex does not allow.
Error Repo::AddMediaToCollection(const ContextPtr& ctx, CollectionId collection, MediaId media) {
  std::unique_lock lock(mutex_);
  return q_.AddMediaToCollection(ctx, AddMediaToCollectionParams{collection.value, media.value, Now()});
}

Error Repo::RemoveMediaFromCollection(const ContextPtr& ctx, CollectionId collection, MediaId media) {
  std::unique_lock lock(mutex_);
  // The parameter structs are filled by position and their order varies: time, collection, media
  // here, but time, state, media, collection in SetCollectionMediaState. Check the struct before
  // copying a call.
  return q_.RemoveMediaFromCollection(ctx, RemoveMediaFromCollectionParams{Now(), collection.value, media.value});
}

Error Repo::SetCollectionMediaState(const ContextPtr& ctx, CollectionId collection, MediaId media, int64_t state) {
  std::unique_lock lock(mutex_);
  return q_.SetCollectionMediaState(ctx,
                                    SetCollectionMediaStateParams{Now(), state, media.value, collection.value});
}

std::optional<CollectionMedium> Repo::GetCollectionMedia(const ContextPtr& ctx, CollectionId collection,
                                                         MediaId media) {
  std::shared_lock lock(mutex_);
  auto row = q_.GetCollectionMedia(ctx, GetCollectionMediaParams{collection.value, media.value});
  // A failed query also ends up as nullopt, so callers cannot tell an error from a missing
  // membership.
  if (!row) return std::nullopt;
  return std::move(*row);
}

bool Repo::IsMediaInCollection(const ContextPtr& ctx, CollectionId collection, MediaId media) {
  std::shared_lock lock(mutex_);
  auto row = q_.FindCollectionMediaByCollectionIdMediaId(
      ctx, FindCollectionMediaByCollectionIdMediaIdParams{collection.value, media.value});
  // A row alone does not prove membership, as removed ones can remain with state 1. Only state 0
  // counts, and a failed lookup reads as false.
  return row && row->State == 0;
}

// Takes the medium before the collection, the reverse of the methods above, as does
// ResetCollectionMediaDirty.
Error Repo::DeleteCollectionMediaFromDb(const ContextPtr& ctx, MediaId media, CollectionId collection) {
  std::unique_lock lock(mutex_);
  return q_.DeleteCollectionMedia(ctx, DeleteCollectionMediaParams{media.value, collection.value});
}

Error Repo::ResetCollectionMediaDirty(const ContextPtr& ctx, MediaId media, CollectionId collection) {
  std::unique_lock lock(mutex_);
  return q_.ResetCollectionMediaDirty(ctx, ResetCollectionMediaDirtyParams{media.value, collection.value});
}

namespace {

// Takes no lock itself: both callers hold the shared lock while it runs the query and opens the
// keys. It gets the Db as an argument because, as a free function, it works outside the class.
// Each row's two key columns are replaced in place by their opened form; a query error is passed
// on untouched.
Result<std::vector<GetDirtyCollectionMediaRow>> DirtyMemberships(Repo& repo, const Db& q, const ContextPtr& ctx,
                                                                 int64_t state) {
  auto rows = q.GetDirtyCollectionMedia(ctx, state);
  if (!rows) return rows;
  for (auto& r : *rows) {
    r.CollectionKey = repo.OpenKeyColumn(r.CollectionKey);
    r.MediaKey = repo.OpenKeyColumn(r.MediaKey);
  }
  return rows;
}

}  // namespace

Result<std::vector<GetDirtyCollectionMediaRow>> Repo::GetDirtyCollectionMediaAdds(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  // State 0 selects memberships that were added, state 1 in the next method those that were
  // removed.
  return DirtyMemberships(*this, q_, ctx, 0);
}

Result<std::vector<GetDirtyCollectionMediaRow>> Repo::GetDirtyCollectionMediaRemoves(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return DirtyMemberships(*this, q_, ctx, 1);
}

// The time comes from the caller instead of Now(), so the stored stamp is the one passed in.
// Version and state are both int64_t, and the struct takes state first while this signature takes
// version first; a swap would compile unnoticed.
Error Repo::SetCollectionMediaRemoteInfo(const ContextPtr& ctx, CollectionId collection, MediaId media,
                                         const utils::Time& updated_at, int64_t version, int64_t state) {
  std::unique_lock lock(mutex_);
  return q_.SetCollectionMediaRemoteInfo(
      ctx, SetCollectionMediaRemoteInfoParams{state, version, updated_at, collection.value, media.value});
}

Result<CollectionMedium> Repo::InsertCollectionMediaRemoteInfo(const ContextPtr& ctx, CollectionId collection,
                                                               MediaId media, const utils::Time& updated_at,
                                                               int64_t version, int64_t state) {
  std::unique_lock lock(mutex_);
  return q_.InsertCollectionMediaRemoteInfo(
      ctx, InsertCollectionMediaRemoteInfoParams{collection.value, media.value, state, version, updated_at});
}

Result<std::vector<Medium>> Repo::GetMediaForCollection(const ContextPtr& ctx, CollectionId collection) {
  std::shared_lock lock(mutex_);
  auto media = q_.GetMediaForCollection(ctx, collection.value);
  // Keys are opened only when the query succeeded, since dereferencing a failed result is not
  // allowed.
  if (media) OpenMediumKeys(*media);
  return media;
}

Result<std::vector<CollectionId>> Repo::GetCollectionsForMedium(const ContextPtr& ctx, MediaId media) {
  std::shared_lock lock(mutex_);
  auto ids = q_.GetCollectionForMedia(ctx, media.value);
  // The error has to be rewrapped because the query's result holds plain integers while this one
  // holds typed ids.
  if (!ids) return utils::Unexpected(ids.error());
  std::vector<CollectionId> out;
  for (int64_t id : *ids) out.emplace_back(id);
  return out;
}

Result<std::vector<MediaId>> Repo::GetCoverMediaIds(const ContextPtr& ctx, CollectionId collection, int64_t limit) {
  std::shared_lock lock(mutex_);
  auto ids = q_.GetCoverMediaIds(ctx, GetCoverMediaIdsParams{collection.value, limit});
  if (!ids) return utils::Unexpected(ids.error());
  // Ids keep the order in which the query returned them, and limit is applied by the query, not
  // here.
  std::vector<MediaId> out;
  for (int64_t id : *ids) out.emplace_back(id);
  return out;
}

Result<std::map<int64_t, std::vector<int64_t>>> Repo::GetAllCoverMediaIds(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.GetAllCoverMediaIds(ctx);
  if (!rows) return utils::Unexpected(rows.error());
  std::map<int64_t, std::vector<int64_t>> out;
  // Groups the flat rows by collection, keeping row order inside each list: (1, 10), (2, 20), (1,
  // 11) become 1 with 10 and 11, and 2 with 20. A collection without rows gets no entry at all.
  for (const auto& r : *rows) out[r.CollectionID].push_back(r.MediaID);
  return out;
}

Result<std::map<int64_t, int64_t>> Repo::GetCollectionMediaCount(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.GetCollectionMediaCount(ctx);
  if (!rows) return utils::Unexpected(rows.error());
  std::map<int64_t, int64_t> out;
  // Assigns rather than adds, so it relies on one row per collection; with two, the last would
  // win. Callers must treat an absent key as a collection the query did not report.
  for (const auto& r : *rows) out[r.CollectionID] = r.MediaCount;
  return out;
}

Result<int64_t> Repo::GetCollectionMediaCountForId(const ContextPtr& ctx, CollectionId collection) {
  std::shared_lock lock(mutex_);
  return q_.GetCollectionMediaCountForId(ctx, collection.value);
}

Result<std::vector<GetCollectionMediaAssociationsRow>> Repo::GetCollectionMediaAssociations(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetCollectionMediaAssociations(ctx);
}

Result<std::vector<GetMediaWithoutCollectionRow>> Repo::GetMediaWithoutCollection(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetMediaWithoutCollection(ctx);
}

// Hands back bare integers, unlike GetCoverMediaIds, which wraps its ids as MediaId.
Result<std::vector<int64_t>> Repo::GetCacheableMedia(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetCacheableMedia(ctx);
}

}  // namespace vantorelm::db
