// Removal of duplicate media: media of equal content (the same XXH3 or SHA-1)
// are folded onto one kept medium, which takes over their albums; the others
// go to the trash. The kept medium is a live one whenever the group has one,
// so a trashed copy seen first never takes a live item down with it, and
// every duplicate's albums go to the final kept medium of its group, never to
// a medium that is itself trashed as a duplicate.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/core/core.h"

namespace vantorelm::core {
namespace {

constexpr int64_t kStateTrash = 2;

std::string LowerHex(const db::Blob& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

// Moves one duplicate to the trash as the media actions do: media of a share
// owned by another account are left alone, the row is marked dirty with the
// current time and the hub hears of the removal.
utils::Error VantorelmCore::trashDuplicate(const utils::ContextPtr& ctx, int64_t id) {
  bool changed = false;
  db::Medium row;
  auto trash = [](db::Medium& r) {
    if (r.State == kStateTrash) return false;
    r.State = kStateTrash;
    return true;
  };
  if (utils::Error err = modifyItem(ctx, id, trash, &changed, &row)) return err;
  if (changed) observer_->MediaRemoved(id);
  return {};
}

utils::Error VantorelmCore::deduplicate(const utils::ContextPtr& ctx, AsyncTaskObserver& observer) {
  auto rows = repo_->GetMediaHashes(ctx);
  if (!rows) return rows.error();
  observer.SetTotal(static_cast<int>(rows->size()));
  observer.SetMessage("Identifying duplicates");

  std::map<int64_t, int64_t> by_xxh3;
  std::map<std::string, int64_t> by_sha1;
  std::map<int64_t, int64_t> kept_of;  // duplicate id -> the id it was folded onto
  std::vector<int64_t> duplicates;
  // The final kept medium of a chain of folds.
  auto resolve = [&](int64_t id) {
    for (auto it = kept_of.find(id); it != kept_of.end(); it = kept_of.find(id)) id = it->second;
    return id;
  };
  auto is_trashed = [&](int64_t id) {
    auto m = repo_->FindMediaById(ctx, id);
    return m && m->State == kStateTrash;
  };
  int handled = 0;
  for (const auto& row : *rows) {
    std::optional<int64_t> original;
    if (row.Xxh3) {
      if (auto it = by_xxh3.find(*row.Xxh3); it != by_xxh3.end()) {
        original = it->second;
        logger_.Debug("duplicate found", {{"id", row.ID}, {"xxh3", *row.Xxh3}, {"originalID", it->second}});
      } else {
        by_xxh3[*row.Xxh3] = row.ID;
      }
    }
    if (row.Sha1 && !row.Sha1->empty()) {
      const std::string hex = LowerHex(*row.Sha1);
      if (auto it = by_sha1.find(hex); it != by_sha1.end()) {
        original = it->second;
        logger_.Debug("duplicate found", {{"id", row.ID}, {"sha1", hex}, {"originalID", it->second}});
      } else {
        by_sha1[hex] = row.ID;
      }
    }
    if (original) {
      int64_t kept = resolve(*original);
      int64_t dup = row.ID;
      if (kept != dup) {
        // A trashed kept medium gives way to a live duplicate.
        if (is_trashed(kept) && !is_trashed(dup)) std::swap(kept, dup);
        kept_of[dup] = kept;
        duplicates.push_back(dup);
      }
    }
    observer.SetFinished(++handled);
  }
  logger_.Info("found duplicates", {{"count", static_cast<int64_t>(duplicates.size())}});

  // Albums are gathered once every fold is known, so each goes to the end of
  // its chain.
  std::map<int64_t, std::vector<db::CollectionId>> albums_of_kept;
  for (int64_t dup : duplicates) {
    auto albums = repo_->GetCollectionsForMedium(ctx, db::MediaId(dup));
    if (!albums) return albums.error();
    if (albums->empty()) continue;
    auto& list = albums_of_kept[resolve(dup)];
    list.insert(list.end(), albums->begin(), albums->end());
  }
  observer.SetMessage("Merging collections");
  observer.SetTotal(static_cast<int>(albums_of_kept.size()));
  handled = 0;
  for (auto& [kept, albums] : albums_of_kept) {
    std::sort(albums.begin(), albums.end());
    albums.erase(std::unique(albums.begin(), albums.end()), albums.end());
    for (db::CollectionId album : albums) {
      utils::Error err = repo_->AddMediaToCollection(ctx, album, db::MediaId(kept));
      if (err && !db::IsConstraintError(err)) return err;
      if (err) {
        auto existing = repo_->GetCollectionMedia(ctx, album, db::MediaId(kept));
        if (!existing || existing->State != 1) {
          logger_.Debug("media is already part of the album, skipping...",
                        {{"collectionId", album.value}, {"mediaId", kept}, {"err", err}});
          continue;
        }
        if (utils::Error set = repo_->SetCollectionMediaState(ctx, album, db::MediaId(kept), 0)) return set;
      }
      observer_->OnMediaAdded(album.value, kept);
    }
    observer.SetFinished(++handled);
  }

  observer.SetMessage("Deleting duplicates");
  observer.SetTotal(static_cast<int>(duplicates.size()));
  handled = 0;
  for (int64_t dup : duplicates) {
    if (utils::Error err = trashDuplicate(ctx, dup)) return err;
    observer.SetFinished(++handled);
  }
  logger_.Info("deduplication finished");
  return {};
}

}  // namespace vantorelm::core
