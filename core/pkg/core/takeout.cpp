// The facade's side of the Google Takeout import.
#include "core/pkg/core/takeout.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/pkg/crypto/crypto.h"

namespace vantorelm::core {

namespace {

std::string LowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

utils::Error VantorelmCore::addLocalMediaItemInternal(const CoreContext& ctx, const std::string& local_reference,
                                                      const std::string& file_name, const std::string& date_time,
                                                      int64_t media_type, const std::vector<std::string>& names,
                                                      const std::optional<api::MediaMetaData>& meta_data) {
  return guardedIntake(ctx, LocalIntake{local_reference, date_time, media_type, names, file_name, meta_data});
}

utils::Error VantorelmCore::markImportedLiked(const CoreContext& ctx, const std::string& local_reference) {
  auto row = repo_->FindMediaByLocalReference(ctx.ctx(), local_reference);
  // A skipped item (its type's backup is off) has no row.
  if (!row || row->Liked) return {};
  row->Liked = true;
  if (utils::Error err = repo_->UpdateMediaItem(ctx.ctx(), *row)) {
    return utils::Errorf("failed to mark imported item liked {}: {}", local_reference, err);
  }
  return {};
}

utils::Error VantorelmCore::InsertNewCollections(const utils::ContextPtr& ctx,
                                                 const std::vector<CollectionDescription>& albums) {
  // Items join albums found by name ignoring case, so an album is new only
  // when no album of that name exists in any letter case; a name that the
  // export lists twice is created once.
  std::vector<db::InsertLocalCollectionParams> fresh;
  std::set<std::string> seen;
  for (const CollectionDescription& album : albums) {
    if (!seen.insert(LowerAscii(album.Name)).second) continue;
    auto existing = repo_->FindCollectionByName(ctx, album.Name);
    if (!existing) return utils::Errorf("failed to insert new collections: {}", existing.error());
    if (!existing->empty()) continue;
    auto key = crypto::NewKey();
    if (!key) return utils::Errorf("failed to insert new collections: {}", key.error());
    fresh.push_back(db::InsertLocalCollectionParams{album.Name, album.CreationTime, db::Blob(key->begin(), key->end())});
  }
  if (fresh.empty()) return {};
  if (utils::Error err = repo_->InsertNewCollectionsBulk(ctx, fresh)) {
    return utils::Errorf("failed to insert new collections: {}", err);
  }
  return {};
}

utils::Error TakeoutImporter::ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>& albums) {
  std::vector<VantorelmCore::CollectionDescription> descriptions;
  descriptions.reserve(albums.size());
  for (const takeout::AlbumInfo& a : albums) descriptions.push_back({a.Name, a.CreationTime});
  return core_.InsertNewCollections(utils::Context::Background(), descriptions);
}

utils::Error TakeoutImporter::ImportTakeout(const std::optional<api::MediaMetaData>& record,
                                            const platform::LocalMediaItem& item,
                                            const std::vector<std::string>& albums, int64_t) {
  CoreContext ctx;
  if (utils::Error err =
          core_.addLocalMediaItemInternal(ctx, item.LocalReference, "", item.DateAdded, item.Type, albums, record)) {
    return err;
  }
  // The sidecar's favourite mark: the intake stores no like, and the upload's
  // import keeps the one the row holds.
  if (item.Liked) return core_.markImportedLiked(ctx, item.LocalReference);
  return {};
}

}  // namespace vantorelm::core
