// Edits of a medium's metadata blob, each one read-modify-write in one
// transaction together with the label relations and sort key that depend on it.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "core/pkg/db/repo.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {

namespace {

// Label types are matched by number in the mark and purge statements, so changing a value here
// would make them hit the relations of another type.
constexpr int64_t kLabelTypeDate = 0;
constexpr int64_t kLabelTypePlace = 1;
constexpr int64_t kLabelTypeKeyword = 6;

// `n` is the affected-row count; RefuseShared passes 0 so that a refusal up front reads exactly
// like a write that matched no row.
Error NotOneRow(int64_t n) { return utils::Errorf("expected 1 row got {} when updating metadata", n); }

// An absent blob and an empty one both count as no metadata; callers need no second test.
bool HasMetaData(const OptBlob& blob) { return blob && !blob->empty(); }

// The blob check has to come first: the inner value of `md` is dereferenced without a test of its
// own, and a medium without a record must end in an error before that.
Result<api::MediaMetaData> Decode(const Medium& m) {
  if (!HasMetaData(m.MetaData)) return utils::Unexpected(utils::NewError("media has no metadata"));
  auto md = m.GetMetaData();
  if (!md) return utils::Unexpected(utils::Errorf("failed to decode metadata: {}", md.error()));
  return std::move(**md);
}

// Callers encode only after their last change to the record, and an error returned from here makes
// the surrounding transaction undo the statements already run.
Result<Blob> Encode(const api::MediaMetaData& md) {
  auto blob = EncodeMetaData(md);
  if (!blob) return utils::Unexpected(utils::Errorf("failed to encode metadata: {}", blob.error()));
  return blob;
}

// UpdateMetaData with the exactly-one-row rule (a received share's row is
// never changed, so it fails here with 0).
Error WriteMetaData(const Db& tx, const ContextPtr& ctx, int64_t id, Blob blob) {
  auto n = tx.UpdateMetaData(ctx, UpdateMetaDataParams{std::move(blob), id});
  if (!n) return n.error();
  if (*n != 1) return NotOneRow(*n);
  return {};
}

// The timestamp statement skips received shares without saying so; refuse them
// up front so the caller learns that nothing changed.
Error RefuseShared(const Medium& m) { return m.FromShare ? NotOneRow(0) : Error(); }

// Exact comparison, element by element, with no tolerance: {1, 2, 3} and {1, 2, 3.001} are
// different vectors. Sizes must agree before the loop may index `b`, and two empty vectors count
// as equal.
bool SameVector(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;  // NaN equals nothing
  }
  return true;
}

Result<api::ID> ParseRemoteId(const std::string& text) {
  // strtoull sets errno on overflow but does not reset it on success, so a stale ERANGE would
  // reject a good id.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Each test covers what the others miss. For empty text `end` equals the start, which the end
  // test would accept. "-1" would be negated into 18446744073709551615 without an error. "12a"
  // stops at the 'a', short of the end, and a number above 64 bits shows only in errno.
  if (text.empty() || text[0] == '-' || end != text.c_str() + text.size() || errno == ERANGE) {
    return utils::Unexpected(utils::Errorf("invalid search label remote id: {}", text));
  }
  return static_cast<api::ID>(v);
}

}  // namespace

// Folds the pending label relations into the blob's SearchLabels and settles each relation in the
// same transaction. An error at any relation, or at the final write, rolls back the relations
// handled before it, so blob and relations can't drift apart.
Error Repo::SetSearchLabelsMetadata(const ContextPtr& ctx, int64_t media_id) {
  // Held across the read, the change and the write: two edits interleaving here would each store a
  // whole blob, and the later one would drop the other's change.
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto m = tx.FindMediaById(ctx, media_id);
    if (!m) return utils::Errorf("failed to get meta data: {}", m.error());
    auto md = Decode(*m);
    if (!md) return md.error();
    auto pending = tx.GetPendingSearchLabelsForMedia(ctx, media_id);
    if (!pending) return utils::Errorf("failed to get pending search labels: {}", pending.error());
    // Leaving before the write keeps the medium's row untouched, dirty flag included. The metadata
    // was decoded above, so a medium without any fails even when nothing is pending.
    if (pending->empty()) return {};
    for (const GetPendingSearchLabelsForMediaRow& p : *pending) {
      // A label without a remote id becomes "" and is rejected by ParseRemoteId, which fails the
      // whole call.
      auto id = ParseRemoteId(p.RemoteID.value_or(""));
      if (!id) return id.error();
      auto& labels = md->SearchLabels;
      // Relation state 1 means marked deleted, 0 means live; any other value aborts the
      // transaction.
      if (p.RelationState == 1) {
        // An id missing from the blob is no error, and the relation row is removed either way.
        if (auto it = std::find(labels.begin(), labels.end(), *id); it != labels.end()) labels.erase(it);
        if (Error e = tx.RemoveMediaSearchTag(ctx, RemoveMediaSearchTagParams{media_id, p.ID})) {
          return utils::Errorf("failed to remove media search tag: {}", e);
        }
      } else if (p.RelationState == 0) {
        // A keyword label with empty text is kept out of the blob, yet its relation is still set
        // clean below. The find keeps an id that is already listed from being added twice.
        bool empty_keyword = p.LabelType == kLabelTypeKeyword && p.Text.empty();
        if (!empty_keyword && std::find(labels.begin(), labels.end(), *id) == labels.end()) labels.push_back(*id);
        if (Error e = tx.SetRemoteMediaSearchTagClean(ctx, SetRemoteMediaSearchTagCleanParams{media_id, p.ID})) {
          return utils::Errorf("failed to set remote media search tag clean: {}", e);
        }
      } else {
        return utils::Errorf("invalid label state: {}", p.RelationState);
      }
    }
    auto blob = Encode(*md);
    if (!blob) return blob.error();
    // One write after the loop covers all relations. For a received share it matches 0 rows, and
    // the resulting error also restores the relations changed above.
    return WriteMetaData(tx, ctx, media_id, std::move(*blob));
  });
}

// Applies the given time, place or both to each medium and returns how many received-share items
// were skipped. All ids share one transaction: a missing medium or a bad blob at the third id
// undoes the first two. An empty list returns 0.
Result<int64_t> Repo::BulkUpdateMetadata(const ContextPtr& ctx, const std::vector<int64_t>& media_ids,
                                         const std::optional<utils::Time>& ts,
                                         const std::optional<api::GpsCoordinates>& position) {
  std::unique_lock lock(mutex_);
  if (!ts && !position) return utils::Unexpected(utils::NewError("Nothing to update"));
  return TxR<int64_t>(ctx, q_, [&](Db& tx) -> Result<int64_t> {
    int64_t skipped = 0;
    for (int64_t id : media_ids) {
      auto m = tx.FindMediaById(ctx, id);
      if (!m) return utils::Unexpected(utils::Errorf("failed to get medium: {}", m.error()));
      // A received share's item belongs to its owner: one of them in a
      // selection must not cost the user the edit of all the others.
      if (m->FromShare) {
        logger_.Info("skipping a received-share item in a bulk metadata edit", {{"media id", id}});
        ++skipped;
        continue;
      }
      auto md = Decode(*m);
      if (!md) return utils::Unexpected(md.error());
      // No position means leave the place alone, so coordinates can't be cleared here; SetGPS does
      // that when given nullopt.
      if (position) {
        md->GpsCoords = *position;
        // The relations are marked rather than deleted, because SetSearchLabelsMetadata needs the
        // row in state 1 to know which id to take out of the blob.
        if (Error e = tx.MarkDeletedMediaSearchTagsForCategory(
                ctx, MarkDeletedMediaSearchTagsForCategoryParams{id, kLabelTypePlace})) {
          return utils::Unexpected(utils::Errorf("failed to mark deleted media search tags: {}", e));
        }
      }
      if (ts) {
        md->Timestamp = *ts;
        auto blob = Encode(*md);
        if (!blob) return utils::Unexpected(blob.error());
        // The blob already holds a new position if one was given, so this single statement stores
        // both edits. The sort key is derived from the time and the id and has to change along
        // with them.
        if (Error e = tx.UpdateTimestamp(
                ctx, UpdateTimestampParams{*ts, std::move(*blob), utils::CalculateOrder(*ts, id), id})) {
          return utils::Unexpected(utils::Errorf("failed to update timestamp: {}", e));
        }
        // Date relations are deleted outright here, whereas SetTimestamp only marks them.
        if (Error e = tx.PurgeMediaSearchTagsForCategory(
                ctx, PurgeMediaSearchTagsForCategoryParams{id, kLabelTypeDate})) {
          return utils::Unexpected(utils::Errorf("failed to purge media search tags for category: {}", e));
        }
      } else {
        // With a place-only edit the capture time stands, so the sort key needs no update and the
        // blob alone is written.
        auto blob = Encode(*md);
        if (!blob) return utils::Unexpected(blob.error());
        if (Error e = WriteMetaData(tx, ctx, id, std::move(*blob))) return utils::Unexpected(e);
      }
    }
    return skipped;
  });
}

// A single statement, so it runs without a transaction. It doesn't read the medium and therefore
// also works on one without metadata.
Error Repo::PurgeTimeTagsForMedium(const ContextPtr& ctx, int64_t media_id) {
  std::unique_lock lock(mutex_);
  return q_.PurgeMediaSearchTagsForCategory(ctx, PurgeMediaSearchTagsForCategoryParams{media_id, kLabelTypeDate});
}

// Merges `faces` into the stored list: matches are replaced, others appended, and stored entries
// that match nothing stay.
Error Repo::SetFaceEmbeddingMetadata(const ContextPtr& ctx, int64_t media_id,
                                     const std::vector<api::FaceEmbedding>& faces) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto blob = tx.GetMetaData(ctx, media_id);
    if (!blob) return utils::Errorf("failed to get metadata: {}", blob.error());
    // Only the blob was fetched; this otherwise default Medium exists to pass it through Decode.
    // Its FromShare says nothing about the row, so received shares are caught by WriteMetaData
    // instead.
    Medium holder;
    holder.MetaData = std::move(*blob);
    auto md = Decode(holder);
    if (!md) return md.error();
    for (const api::FaceEmbedding& f : faces) {
      auto& stored = md->FaceEmbeddings;
      // The first entry with the same id or the same vector wins. The search runs on the list as
      // already changed, so a later face can replace one that an earlier face of the same call put
      // there.
      auto it = std::find_if(stored.begin(), stored.end(), [&](const api::FaceEmbedding& s) {
        return s.Id == f.Id || SameVector(s.Embedding, f.Embedding);
      });
      if (it != stored.end()) {
        // The vector itself stays out of the log; its size says enough.
        logger_.Debug("face embedding already exists in media metadata, updating...",
                      {{"media id", media_id}, {"embedding", utils::Bytes{f.Embedding.size() * sizeof(float)}}});
        *it = f;
      } else {
        stored.push_back(f);
      }
    }
    auto out = Encode(*md);
    if (!out) return out.error();
    if (Error e = WriteMetaData(tx, ctx, media_id, std::move(*out))) return e;
    // Comes after the blob write and in its transaction, so the face rows stay dirty if the blob
    // could not be stored.
    auto res = tx.ExecContext(ctx, "UPDATE face_embeddings SET dirty = 0 WHERE media_id = $1;", {media_id});
    if (!res) return utils::Errorf("error setting face embeddings clean for media {}: {}", media_id, res.error());
    return {};
  });
}

// Overwrites the import's fields in the record and returns the row as stored. Unlike the other
// edits it accepts a medium without metadata and then starts from an empty record.
Result<Medium> Repo::SetImportInfo(const ContextPtr& ctx, int64_t media_id, const ImportInfo& info) {
  std::unique_lock lock(mutex_);
  return TxR<Medium>(ctx, q_, [&](Db& tx) -> Result<Medium> {
    auto m = tx.FindMediaById(ctx, media_id);
    if (!m) return utils::Unexpected(utils::Errorf("failed to get medium for metadata: {}", m.error()));
    api::MediaMetaData md;
    // Starting from the stored record preserves what the import doesn't carry, such as search
    // labels and face embeddings.
    if (HasMetaData(m->MetaData)) {
      auto stored = Decode(*m);
      if (!stored) return utils::Unexpected(stored.error());
      md = std::move(*stored);
    }
    md.MediaType = info.Type;
    md.Name = info.Name;
    // The record's size field has 32 bits, so larger sizes keep only their low half: 4294967297 is
    // stored as 1.
    md.FileSize = static_cast<uint32_t>(static_cast<uint64_t>(info.FileSize));
    md.Height = info.Height;
    md.Width = info.Width;
    md.GpsCoords = info.Position;
    md.Device = info.Device;
    md.Timestamp = info.Ts;
    md.XXH3Hash = info.Xxh3;
    md.SHA1Hash = info.Sha1;
    md.PhotoMetaData = info.Photo;
    md.VideoMetaData = info.Video;
    md.Description = info.Description;
    auto blob = Encode(md);
    if (!blob) return utils::Unexpected(blob.error());
    // The hash goes into a signed column, so one with the top bit set is stored as a negative
    // number: 0xFFFFFFFFFFFFFFFF becomes -1. The blob keeps the unsigned form.
    const SetImportDataParams p{std::move(*blob),
                                info.Sha1,
                                info.Ts,
                                utils::CalculateOrder(info.Ts, media_id),
                                utils::Time::Now().UTC(),
                                info.Liked ? 1 : 0,
                                static_cast<int64_t>(info.Xxh3),
                                media_id};
    // Compared with the converted values in `p`, the form the row holds. Both checksums must
    // match; if one is absent or different, the statement that writes both is used.
    const bool has_checksums = m->Sha1 == p.Sha1 && m->Xxh3 == p.Xxh3;
    if (Error e = has_checksums ? tx.SetImportDataKeepChecksums(ctx, p) : tx.SetImportData(ctx, p)) {
      return utils::Unexpected(utils::Errorf("failed to set import data: {}", e));
    }
    // Read back inside the transaction so the caller gets the new sort key, checksums and blob
    // rather than the row fetched at the start.
    auto updated = tx.FindMediaById(ctx, media_id);
    if (!updated) return utils::Unexpected(updated.error());
    OpenMediumKey(*updated);
    return updated;
  });
}

namespace {

// The single edits of time or place: mark the medium's relations of that
// label type deleted, change the record and write time, blob and sort key.
// `edit` returns the capture time to store.
Error EditTimeOrPlace(const Db& tx, const ContextPtr& ctx, int64_t media_id, int64_t label_type,
                      const std::function<utils::Time(api::MediaMetaData&)>& edit) {
  // Marks the relations before any check on the medium, so this must run inside the caller's
  // transaction: the errors below rely on its rollback to restore them.
  if (Error e = tx.MarkDeletedMediaSearchTagsForCategory(
          ctx, MarkDeletedMediaSearchTagsForCategoryParams{media_id, label_type})) {
    return e;
  }
  auto m = tx.FindMediaById(ctx, media_id);
  if (!m) return m.error();
  if (!HasMetaData(m->MetaData)) return utils::NewError("media has no metadata");
  if (Error e = RefuseShared(*m)) return e;
  auto md = m->GetMetaData();
  if (!md) return md.error();
  // `edit` changes the decoded record in place, which is why encoding has to follow it.
  const utils::Time ts = edit(**md);
  auto blob = Encode(**md);
  if (!blob) return blob.error();
  return tx.UpdateTimestamp(ctx,
                            UpdateTimestampParams{ts, std::move(*blob), utils::CalculateOrder(ts, media_id), media_id});
}

}  // namespace

Error Repo::SetTimestamp(const ContextPtr& ctx, int64_t media_id, const utils::Time& ts) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) {
    return EditTimeOrPlace(tx, ctx, media_id, kLabelTypeDate, [&](api::MediaMetaData& md) {
      md.Timestamp = ts;
      return ts;
    });
  });
}

Error Repo::SetGPS(const ContextPtr& ctx, int64_t media_id, const std::optional<api::GpsCoordinates>& position) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) {
    // The stored time is returned unchanged, since UpdateTimestamp always writes a time and a sort
    // key. A null position clears the coordinates.
    return EditTimeOrPlace(tx, ctx, media_id, kLabelTypePlace, [&](api::MediaMetaData& md) {
      md.GpsCoords = position;
      return md.Timestamp;
    });
  });
}

}  // namespace vantorelm::db
