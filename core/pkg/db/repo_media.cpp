// Media identity, duplicate detection, deletion and the resets; remote media
// rows, the media cursors, the login test and upload rows.
#include <algorithm>
#include <utility>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db {

namespace {

// Server ids are stored as their 64 bits read unsigned.
std::string RemoteIdText(api::ID id) { return std::to_string(static_cast<uint64_t>(id)); }

// The XXH3 hash is kept as the signed integer with the same bits.
OptInt Xxh3Column(const std::optional<uint64_t>& h) {
  // Hashes from 2^63 upwards become negative: all 64 bits set is stored as -1. A missing hash
  // stays empty and does not become 0, which is a possible hash value.
  if (!h) return std::nullopt;
  return static_cast<int64_t>(*h);
}

Result<api::MediaMetaData> DecodeBlob(const Blob& b) {
  // The span only views the blob's bytes, so the blob has to outlive the decoding.
  return api::Codec().Decode(std::span<const uint8_t>(b.data(), b.size()));
}

// Merges what exists only locally (label ids, faces) into the server's
// metadata; the server's entries keep their order and come first.
Result<Blob> MergeLocalMetaData(const Blob& local_blob, const Blob& remote_blob) {
  // Both sides must decode before anything is merged. An unreadable blob ends in an error, so the
  // caller writes nothing and the local entries are not lost.
  auto local = DecodeBlob(local_blob);
  if (!local) return utils::Unexpected(utils::Errorf("error decoding local metadata: {}", local.error()));
  auto remote = DecodeBlob(remote_blob);
  if (!remote) return utils::Unexpected(utils::Errorf("error decoding remote metadata: {}", remote.error()));
  // Local labels [3, 7] and server labels [7, 9] give [7, 9, 3]: the shared 7 is kept once and the
  // local 3 goes to the end.
  for (api::ID label : local->SearchLabels) {
    if (std::find(remote->SearchLabels.begin(), remote->SearchLabels.end(), label) == remote->SearchLabels.end()) {
      remote->SearchLabels.push_back(label);
    }
  }
  for (const auto& face : local->FaceEmbeddings) {
    // Faces are matched by Id alone. Where both sides know a face, the server's entry stays and
    // the local one is dropped, even if their contents differ.
    bool known = std::any_of(remote->FaceEmbeddings.begin(), remote->FaceEmbeddings.end(),
                             [&](const api::FaceEmbedding& f) { return f.Id == face.Id; });
    if (!known) remote->FaceEmbeddings.push_back(face);
  }
  // Everything apart from labels and faces is the server's, because the merge is built on its
  // decoded metadata.
  auto merged = EncodeMetaData(*remote);
  if (!merged) return utils::Unexpected(utils::Errorf("error encoding remote metadata: {}", merged.error()));
  return merged;
}

// Sort keys need a time, so a row without a timestamp is ordered by the zero time.
utils::Time TsOrZero(const OptTime& t) { return t ? *t : utils::Time(); }

// A new row's sort key needs its id: computed after the insert, stored in the
// same transaction, so no reader sees the row without it.
Error StoreSortOrder(const ContextPtr& ctx, const Db& tx, Medium& row) {
  // The key is set in the caller's row as well as in the table, so the row handed out agrees with
  // the stored one without being read again.
  row.SortOrder = utils::CalculateOrder(TsOrZero(row.Ts), row.ID);
  return tx.SetSortOrder(ctx, {row.SortOrder, row.ID});
}

}  // namespace

// ---- lookups -------------------------------------------------------------------------

std::optional<Medium> Repo::FindMediaById(const ContextPtr& ctx, int64_t id) {
  std::shared_lock lock(mutex_);
  auto m = q_.FindMediaById(ctx, id);
  // Any query error reads as not found here, not just a missing row.
  if (!m) return std::nullopt;
  OpenMediumKey(*m);
  return std::move(*m);
}

std::optional<Medium> Repo::FindMediaByRemoteId(const ContextPtr& ctx, api::ID remote_id) {
  std::shared_lock lock(mutex_);
  // The lock is taken here because the Tx variant takes none. Code already inside a transaction
  // calls that variant with its own handle and so sees its own uncommitted rows.
  return FindMediaByRemoteIdTx(ctx, q_, remote_id);
}

std::optional<Medium> Repo::FindMediaByRemoteIdTx(const ContextPtr& ctx, const Db& db, api::ID remote_id) {
  // The text form must match the stored one: an id of -1 is looked up as 18446744073709551615, not
  // as -1.
  auto m = db.FindMediaByRemoteId(ctx, RemoteIdText(remote_id));
  if (!m) return std::nullopt;
  OpenMediumKey(*m);
  return std::move(*m);
}

std::optional<Medium> Repo::FindMediaByLocalReference(const ContextPtr& ctx, const std::string& local_reference) {
  auto m = LookupMediaByLocalReference(ctx, local_reference);
  // A database error and a missing row both end as an empty optional. Callers that must tell them
  // apart use LookupMediaByLocalReference.
  return m ? std::move(*m) : std::nullopt;
}

Result<std::optional<Medium>> Repo::LookupMediaByLocalReference(const ContextPtr& ctx,
                                                                const std::string& local_reference) {
  std::shared_lock lock(mutex_);
  auto m = q_.FindMediaByLocalReference(ctx, local_reference);
  if (!m) {
    // Only the no-rows error means the reference is unknown and gives an empty optional; every
    // other error is passed on.
    if (utils::Is(m.error(), utils::kErrNoRows)) return std::optional<Medium>();
    return utils::Unexpected(m.error());
  }
  OpenMediumKey(*m);
  return std::optional<Medium>(std::move(*m));
}

namespace {

// A failed query becomes an empty list, which is acceptable for plain lookups only. The duplicate
// checks below keep the error, because to them an empty list means the hash is free and may be
// stored.
std::vector<Medium> OrEmpty(Result<std::vector<Medium>> r) { return r ? std::move(*r) : std::vector<Medium>(); }

}  // namespace

std::vector<Medium> Repo::FindMediaBySha1(const ContextPtr& ctx, const Blob& sha1) {
  std::shared_lock lock(mutex_);
  auto list = OrEmpty(q_.FindMediaBySha1(ctx, sha1));
  OpenMediumKeys(list);
  return list;
}

std::vector<Medium> Repo::FindMediaByXXH3(const ContextPtr& ctx, uint64_t xxh3) {
  std::shared_lock lock(mutex_);
  // The hash goes through the same conversion as on storing; without it a hash with its top bit
  // set would not match its own row.
  auto list = OrEmpty(q_.FindMediaByXXH3(ctx, Xxh3Column(xxh3)));
  OpenMediumKeys(list);
  return list;
}

std::vector<Medium> Repo::FindNonLocalBySha1(const ContextPtr& ctx, const Blob& sha1) {
  std::shared_lock lock(mutex_);
  auto list = OrEmpty(q_.FindNonLocalBySha1(ctx, sha1));
  OpenMediumKeys(list);
  return list;
}

std::vector<Medium> Repo::FindRemoteOnlyByFileName(const ContextPtr& ctx, const std::string& file_name) {
  std::shared_lock lock(mutex_);
  auto list = OrEmpty(q_.FindRemoteOnlyByFileName(ctx, file_name));
  OpenMediumKeys(list);
  return list;
}

Result<std::vector<GetMediaHashesRow>> Repo::GetMediaHashes(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return q_.GetMediaHashes(ctx);
}

Error Repo::SetMediaLocalReferenceById(const ContextPtr& ctx, int64_t id, const OptText& local_reference) {
  std::unique_lock lock(mutex_);
  return q_.SetMediaLocalReference(ctx, {local_reference, id});
}

// ---- duplicate-detecting hash setters --------------------------------------------------

namespace {

// No row: store the hash; only the item itself: nothing to do; else the
// duplicates (possibly with the item itself among them).
Result<DuplicateCheck> Classify(std::vector<Medium> found, int64_t id, const std::function<Error()>& store) {
  DuplicateCheck out;
  // The store callback runs in this case alone. It relies on the caller holding the exclusive lock
  // since the search, or another item could take the same hash in between.
  if (found.empty()) {
    if (Error e = store()) return utils::Unexpected(e);
    out.unique = true;
    return out;
  }
  // The item already carries this hash, so repeating the call writes nothing and still reports it
  // as unique.
  if (found.size() == 1 && found[0].ID == id) {
    out.unique = true;
    return out;
  }
  // The hash is not stored for the item in this case. For id 9, rows 4 and 9 are both returned, so
  // the caller has to skip the item itself when it handles the duplicates.
  out.duplicates = std::move(found);
  return out;
}

}  // namespace

Result<DuplicateCheck> Repo::SetSha1OrFindDuplicates(const ContextPtr& ctx, int64_t id, const Blob& sha1) {
  // One exclusive lock covers the search and the store, so two items with equal content cannot
  // both find the hash unused.
  std::unique_lock lock(mutex_);
  auto found = q_.FindMediaBySha1(ctx, sha1);
  if (!found) return utils::Unexpected(utils::Errorf("error finding media by sha1: {}", found.error()));
  OpenMediumKeys(*found);
  auto res = Classify(std::move(*found), id, [&] { return q_.SetMediaSha1(ctx, {sha1, id}); });
  if (!res) return utils::Unexpected(utils::Errorf("error setting sha1: {}", res.error()));
  return res;
}

Result<DuplicateCheck> Repo::SetXxh3OrFindDuplicates(const ContextPtr& ctx, int64_t id, uint64_t xxh3) {
  std::unique_lock lock(mutex_);
  auto found = q_.FindMediaByXXH3(ctx, Xxh3Column(xxh3));
  if (!found) return utils::Unexpected(utils::Errorf("error finding media by xxh3: {}", found.error()));
  OpenMediumKeys(*found);
  auto res = Classify(std::move(*found), id, [&] { return q_.SetMediaXxh3(ctx, {Xxh3Column(xxh3), id}); });
  if (!res) return utils::Unexpected(utils::Errorf("error setting xxh3: {}", res.error()));
  return res;
}

// ---- deletion and resets ----------------------------------------------------------------

Error Repo::DeleteMediaByRemoteId(const ContextPtr& ctx, const std::string& remote_id) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // Faces go first because the subselect finds their media id through the media row, which the
    // next statement removes. An unknown remote id makes the subselect NULL, which matches no
    // face.
    auto res = tx.ExecContext(ctx, "DELETE FROM face_embeddings WHERE media_id = (SELECT id FROM media WHERE remote_id = ?);",
                              {remote_id});
    if (!res) return res.error();
    return tx.DeleteMediaByRemoteId(ctx, remote_id);
  });
}

Error Repo::Clear(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  {
    // The cache lock is taken inside the main lock, the same order as in the account reset, and is
    // released before the database work starts. Emptying the cache first keeps old settings from
    // being read out of it after the clear.
    std::unique_lock cache(cache_mu_);
    settingsCache_.clear();
    cachedAccountId_.reset();
  }
  if (Error e = q_.ClearAllSettings(ctx)) return e;
  for (const char* key : {"backupCamera", "backupVideos"}) {
    // A failed write is only logged and the clear goes on; the cache receives the value in either
    // case.
    if (Error e = q_.SetSetting(ctx, {key, "true"})) {
      logger_.Error("failed to restore setting default after clear", {{"key", key}, {"error", e.message()}});
    }
    CacheStore(key, "true");
  }
  // The main lock is already held, so the variant that takes none is called.
  return resetAccountUnlocked(ctx);
}

Error Repo::ResetAccount(const ContextPtr& ctx) {
  // Run alone (the local-testing reset) it would otherwise interleave with
  // writers and could meet a face table that is being rebuilt.
  std::unique_lock lock(mutex_);
  return resetAccountUnlocked(ctx);
}

// The caller must hold the exclusive lock. The steps do not share a transaction: the first error
// ends the reset and the steps before it stay done.
Error Repo::resetAccountUnlocked(const ContextPtr& ctx) {
  const std::function<Error()> steps[] = {
      [&] { return q_.ClearAllSyncDirectories(ctx); },
      [&] { return q_.ClearAllMedias(ctx); },
      [&] { return q_.ResetIndexLabelMedia(ctx); },
      [&] { return q_.ResetIndexLabel(ctx); },
      [&] { return q_.ClearLogs(ctx); },
      [&] { return q_.CacheDeleteAll(ctx); },
      [&] { return q_.ClearCollectionMedia(ctx); },
      [&] { return q_.ClearLocalCollections(ctx); },
  };
  for (const auto& step : steps) {
    if (Error e = step()) return e;
  }
  for (const char* key : {"remoteSearchLabelCursor", "remoteMediaCursor", "remoteCollectionMediaCursor",
                          "remoteCollectionCursor", "veryFirstQueryTime", "initialRemoteMediaCursor",
                          "initialRemoteHasNext"}) {
    // The stored value goes first and the cached copy after it, so a cursor that could not be
    // cleared keeps its cache entry and both still agree.
    if (Error e = q_.ClearSetting(ctx, key)) return e;
    // Run alone, the reset must not leave the old cursors readable.
    std::unique_lock cache(cache_mu_);
    settingsCache_.erase(key);
  }
  for (const char* key : {"remoteStorageUsedByMe", "remoteStorageUsed", "remoteStorageAvailable"}) {
    // The storage figures are set to zero instead of removed, so a later read finds a number and
    // not a missing setting.
    if (Error e = SetSettingTx(ctx, q_, key, "0")) return e;
  }
  // One transaction, so a failed re-create can't leave the library without
  // its face table.
  return Tx(ctx, q_, [&](Db& tx) { return ClearFaceEmbeddingsTx(ctx, tx, false); });
}

Error Repo::ResetFaceClusters(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // The face embeddings themselves stay; they only lose their cluster, with cluster_id 0 for
    // none. Both tables are marked dirty in the same transaction, so no reader finds reset
    // clusters with faces still assigned to them.
    for (const char* sql : {"UPDATE clusters SET state = 1, dirty = 1;", "UPDATE face_embeddings SET cluster_id = 0, dirty = 1;"}) {
      auto res = tx.ExecContext(ctx, sql);
      if (!res) return res.error();
    }
    return tx.ClearExcludedFaceClusters(ctx);
  });
}

Result<std::vector<int64_t>> Repo::GetRemoteClusters(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  // Clusters without a server id are filtered out in the query, so each value can be scanned into
  // a plain integer.
  auto rows = q_.QueryContext(ctx, "SELECT remote_id FROM clusters WHERE remote_id IS NOT NULL");
  if (!rows) return utils::Unexpected(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (Error e = rows->Scan(id)) {
      rows->Close();
      return utils::Unexpected(e);
    }
    out.push_back(id);
  }
  // The loop ends both at the last row and on an error, so the error is read afterwards. It is
  // fetched before closing and takes precedence over a close error; in either case the partial
  // list is discarded.
  Error err = rows->Err();
  Error close = rows->Close();
  if (err) return utils::Unexpected(err);
  if (close) return utils::Unexpected(close);
  return out;
}

Error Repo::ClearFaceEmbeddings(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return ClearFaceEmbeddingsTx(ctx, tx, true); });
}

// The caller supplies the lock and the transaction. With full set, the media rows and clusters
// survive and are cleaned; the account reset passes false because it has already deleted all
// media, so there is no metadata to strip.
Error Repo::ClearFaceEmbeddingsTx(const ContextPtr& ctx, const Db& db, bool full) {
  if (full) {
    auto media = db.GetAllMedia(ctx);
    if (!media) return utils::Errorf("error getting all media: {}", media.error());
    // Metadata holds a second copy of the faces. Left in place, it would be carried on by the next
    // merge with the server's metadata. One blob that fails to decode stops the whole clearing,
    // and the transaction takes back the rows done so far.
    for (const auto& m : *media) {
      if (!m.MetaData) continue;
      auto md = DecodeBlob(*m.MetaData);
      if (!md) return utils::Errorf("error decoding metadata: {}", md.error());
      md->FaceEmbeddings.clear();
      auto blob = EncodeMetaData(*md);
      if (!blob) return utils::Errorf("error encoding metadata: {}", blob.error());
      auto n = db.UpdateMetaData(ctx, {*blob, m.ID});
      if (!n) return utils::Errorf("error updating metadata: {}", n.error());
    }
  }
  // The table is dropped and built again from the schema text, not emptied. SQLite treats both
  // statements as part of the transaction, so a failed create brings the old table back. The drop
  // itself fails if the table does not exist.
  if (auto r = db.ExecContext(ctx, "DROP TABLE face_embeddings;"); !r) {
    return utils::Errorf("error clearing face embeddings: {}", r.error());
  }
  if (auto r = db.ExecContext(ctx, FaceEmbeddingsSql()); !r) {
    return utils::Errorf("error recreating face embeddings table: {}", r.error());
  }
  // A full clearing keeps the cluster rows and marks them as changed, whereas the account reset
  // removes them.
  if (auto r = db.ExecContext(ctx, full ? "UPDATE clusters SET state = 1, dirty = 1;" : "DELETE FROM clusters;"); !r) {
    return utils::Errorf("error clearing face clusters: {}", r.error());
  }
  // Label type 4 is person, as the error texts say. Its media relations and its index state are
  // both reset, since they were derived from the faces just removed.
  if (Error e = db.DeleteMediaRelationsForLabelType(ctx, 4)) {
    return utils::Errorf("error deleting media relations for label type person: {}", e);
  }
  if (Error e = db.ResetIndexForLabelType(ctx, 4)) {
    return utils::Errorf("error resetting index for label type person: {}", e);
  }
  return db.ClearExcludedFaceClusters(ctx);
}

// ---- cursors and the login test ------------------------------------------------------------

namespace {

// A setting that cannot be read and one that is absent both become an empty string.
std::string ValueOrEmpty(const Result<std::optional<std::string>>& v) { return v && *v ? **v : std::string(); }

}  // namespace

std::string Repo::GetUpdateMediaCursor(const ContextPtr& ctx) { return ValueOrEmpty(GetSetting(ctx, "remoteMediaCursor")); }

std::string Repo::GetInitialMediaCursor(const ContextPtr& ctx) {
  return ValueOrEmpty(GetSetting(ctx, "initialRemoteMediaCursor"));
}

Error Repo::SetUpdateMediaCursor(const ContextPtr& ctx, const std::string& cursor) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return SetSettingTx(ctx, tx, "remoteMediaCursor", cursor); });
}

Error Repo::SetInitialMediaCursor(const ContextPtr& ctx, const std::string& cursor) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return SetSettingTx(ctx, tx, "initialRemoteMediaCursor", cursor); });
}

bool Repo::IsLoggedIn(const ContextPtr& ctx) {
  for (const char* key : {"email", "accountId", "defaultCollectionId", "defaultCollectionKey"}) {
    auto v = GetSetting(ctx, key);
    // Only the presence of all four settings is tested, not their content, and no server is asked.
    // A setting that fails to read counts as not logged in.
    if (!v || !*v) return false;
  }
  return true;
}

// ---- remote media rows ------------------------------------------------------------------------

Result<Medium> Repo::InsertRemoteMedia(const ContextPtr& ctx, const RemoteMediaInfo& info) {
  std::unique_lock lock(mutex_);
  return TxR<Medium>(ctx, q_, [&](Db& tx) { return InsertRemoteMediaTx(ctx, tx, info); });
}

Result<Medium> Repo::InsertRemoteMediaTx(const ContextPtr& ctx, const Db& tx, const RemoteMediaInfo& info,
                                         int64_t* next_id) {
  // next_id carries the id from one insert to the next within a transaction; null or 0 means the
  // table is asked. It is set to 0 at once, so after any early return the next call asks again.
  // Given 42, the row gets id 42 and 43 is handed back.
  int64_t known_id = next_id ? std::exchange(*next_id, 0) : 0;
  auto key = SealKeyColumn(info.Key);
  if (!key) return utils::Unexpected(key.error());
  InsertRemoteMediaParams p;
  p.Sha1 = info.Sha1;
  p.Xxh3 = Xxh3Column(info.Xxh3);
  p.FileName = info.FileName;
  p.Ts = info.Ts;
  p.RemoteID = info.RemoteID;
  p.Key = *key;
  p.MetaData = info.MetaData;
  p.Type = info.Type;
  p.State = info.State;
  p.UpdatedAt = info.UpdatedAt;
  p.Version = info.Version;
  p.Format = info.Format;
  p.Liked = info.Liked ? 1 : 0;
  p.Hidden = info.Hidden ? 1 : 0;
  // A pull inserts one row per record. Inside its transaction (both callers
  // hold one) the id is known before the insert, so the row goes in whole
  // with its sort key in one statement, which needs no savepoint of its own.
  auto id = known_id ? Result<int64_t>(known_id) : tx.NextMediaId(ctx);
  if (!id) return utils::Unexpected(id.error());
  const int64_t order = utils::CalculateOrder(TsOrZero(p.Ts), *id);
  // The sort key is computed before the parameters are moved in here, because it reads their
  // timestamp.
  InsertRemoteMediaRowParams whole{*id, std::move(p), order};
  if (Error e = tx.InsertRemoteMediaRow(ctx, whole)) return utils::Unexpected(e);
  // The explicit id moved the AUTOINCREMENT counter to it.
  if (next_id) *next_id = *id + 1;
  // The row as stored: what went in, and the table's defaults for the rest
  // (reading it back cost a fifth of the insert). The key is answered plain.
  InsertRemoteMediaParams& in = whole.Media;
  // Fields not set below keep the defaults of Medium, so these must agree with the column defaults
  // of the table. Moving values out of the parameters is fine at this point because the insert is
  // finished.
  Medium row;
  row.ID = *id;
  row.Sha1 = std::move(in.Sha1);
  row.Ts = in.Ts;
  row.RemoteID = std::move(in.RemoteID);
  // The parameters hold the sealed key, so the plain one is taken from the input.
  row.Key = OptBlob(info.Key);
  row.MetaData = std::move(in.MetaData);
  row.Type = in.Type;
  row.State = in.State;
  row.UpdatedAt = in.UpdatedAt;
  row.FileName = std::move(in.FileName);
  row.SortOrder = order;
  row.Version = in.Version;
  row.Format = in.Format;
  row.Liked = in.Liked;
  row.Hidden = in.Hidden;
  row.Xxh3 = in.Xxh3;
  return row;
}

Error Repo::SetRemoteMediaInfo(const ContextPtr& ctx, const RemoteMediaInfo& info, int64_t id, DirtyRow dirty) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) { return SetRemoteMediaInfoTx(ctx, tx, info, id, dirty); });
}

Error Repo::SetRemoteMediaInfoTx(const ContextPtr& ctx, const Db& tx, const RemoteMediaInfo& info, int64_t id,
                                 DirtyRow dirty) {
  auto key = SealKeyColumn(info.Key);
  if (!key) return key.error();
  int64_t order = utils::CalculateOrder(TsOrZero(info.Ts), id);
  // The row is read before the update: its dirty flag, local metadata and missing server id decide
  // what happens below. An unknown id ends here with an error.
  auto local = tx.FindMediaById(ctx, id);
  if (!local) return utils::Errorf("error getting local metadata: {}", local.error());
  SetRemoteMediaInformationParams p;
  // Name, hashes, server id, key and type come from the server whether or not the row has a local
  // edit.
  p.FileName = info.FileName;
  p.Sha1 = info.Sha1;
  p.Xxh3 = Xxh3Column(info.Xxh3);
  p.RemoteID = info.RemoteID;
  p.Key = *key;
  p.Type = info.Type;
  p.ID = id;
  if (dirty == DirtyRow::kKeep && local->Dirty == 1) {
    // A local edit not pushed yet: writing the server's values here would
    // lose it and later push the server's own values back as a change.
    p.Ts = local->Ts;
    // The kept sort key belongs to the kept timestamp; the order computed above from the server's
    // time would not fit it.
    p.SortOrder = local->SortOrder;
    p.MetaData = local->MetaData;
    p.State = local->State;
    p.UpdatedAt = local->UpdatedAt;
    p.Version = local->Version;
    p.Format = local->Format;
    p.Liked = local->Liked;
    p.Hidden = local->Hidden;
    // A row waiting in state -5 and liked locally, whose record arrives with state 1 and no like,
    // ends up in state 1 and still liked.
    if (local->State < 1) {
      // The row was not on the service yet (its upload is being adopted):
      // the edits kept are its own, the state and version are the service's.
      p.State = info.State;
      p.UpdatedAt = info.UpdatedAt;
      p.Version = info.Version;
      p.Format = info.Format;
    }
  } else {
    Blob meta = info.MetaData;
    // Without local metadata there is nothing to merge, and the server's blob is stored byte for
    // byte without being decoded.
    if (local->MetaData && !local->MetaData->empty()) {
      auto merged = MergeLocalMetaData(*local->MetaData, info.MetaData);
      if (!merged) return merged.error();
      meta = std::move(*merged);
    }
    p.Ts = info.Ts;
    p.SortOrder = order;
    p.MetaData = std::move(meta);
    p.State = info.State;
    p.UpdatedAt = info.UpdatedAt;
    p.Version = info.Version;
    p.Format = info.Format;
    p.Liked = info.Liked ? 1 : 0;
    p.Hidden = info.Hidden ? 1 : 0;
  }
  auto n = tx.SetRemoteMediaInformation(ctx, p);
  if (!n) return n.error();
  // Any count other than one is an error, which makes the surrounding transaction take the update
  // back.
  if (*n != 1) return utils::Errorf("expected 1 row got {} when updating remote media info", *n);
  // The row now carries its confirmed record: a create still waiting beside
  // it is settled.
  if (Error e = tx.ClearPendingUpload(ctx, id)) return e;
  // An item confirmed just now, by its upload or by the pull that adopted it:
  // the albums it covers were pushed without a cover the service knows and
  // go out again with its server id.
  if (!local->RemoteID) {
    // The test uses the row as read before the update, when the server id was still absent. Later
    // updates of a confirmed item therefore leave its albums alone.
    if (Error e = tx.MarkCollectionsDirtyByCoverMedia(ctx, id)) return e;
  }
  return {};
}

Error Repo::TakeRemoteMediaChange(const ContextPtr& ctx, const Medium& m) {
  std::unique_lock lock(mutex_);
  // The timestamp may have changed, so the sort key is computed again and written with it;
  // otherwise the row would keep its old place in the order.
  const int64_t order = utils::CalculateOrder(TsOrZero(m.Ts), m.ID);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = tx.UpdateTimestamp(ctx, {m.Ts, m.MetaData, order, m.ID})) return e;
    if (auto r = tx.ExecContext(ctx, "UPDATE media SET format = ? WHERE id = ?", {m.Format, m.ID}); !r) {
      return r.error();
    }
    return tx.UpdateMediaItem(ctx, {m.Version, m.Liked, m.Hidden, m.State, m.UpdatedAt, m.Dirty, m.ID});
  });
}

Result<bool> Repo::MarkMediaPushed(const ContextPtr& ctx, const Medium& sent) {
  // An empty optional is bound as SQL NULL.
  auto opt = [](const auto& v) -> Value { return v ? Value(*v) : Value(); };
  std::unique_lock lock(mutex_);
  // The flag is cleared only if the row still holds what was sent. If the like was removed during
  // the push, liked no longer matches, no row changes and the new edit stays marked for pushing.
  // The optional columns use IS because NULL = NULL is not true in SQL.
  auto r = q_.ExecContext(ctx,
                          "UPDATE media SET dirty = 0 WHERE id = ? AND dirty = 1 AND version = ? AND liked = ? "
                          "AND hidden = ? AND state = ? AND updated_at IS ? AND ts IS ? AND meta_data IS ?",
                          {sent.ID, sent.Version, sent.Liked, sent.Hidden, sent.State, opt(sent.UpdatedAt),
                           opt(sent.Ts), opt(sent.MetaData)});
  if (!r) return utils::Unexpected(r.error());
  // False is not an error: the row was edited meanwhile, is already clean or is gone.
  return r->rows_affected == 1;
}

// ---- upload rows ----------------------------------------------------------------------------------

Result<Medium> Repo::insertUpload(const ContextPtr& ctx, const UploadItem& item, int64_t state, bool liked) {
  std::unique_lock lock(mutex_);
  return TxR<Medium>(ctx, q_, [&](Db& tx) -> Result<Medium> {
    InsertMediaUploadParams p;
    p.LocalReference = item.LocalReference;
    p.LocalSize = item.LocalSize;
    p.FileName = item.FileName;
    p.LocalBucket = item.LocalBucket;
    p.Type = item.Type;
    p.State = state;
    p.Sha1 = item.Sha1;
    p.Xxh3 = Xxh3Column(item.Xxh3);
    p.Ts = item.Ts;
    p.MetaData = item.MetaData;
    p.Liked = liked ? 1 : 0;
    auto row = tx.InsertMediaUpload(ctx, p);
    if (!row) return row;
    // The insert has supplied the id the sort key depends on. If storing the key fails, the error
    // also undoes the insert.
    if (Error e = StoreSortOrder(ctx, tx, *row)) return utils::Unexpected(e);
    OpenMediumKey(*row);
    return row;
  });
}

Result<Medium> Repo::AddUpload(const ContextPtr& ctx, const UploadItem& item) {
  // State -5 marks the row as waiting for upload, which is what GetUploads asks for.
  return insertUpload(ctx, item, -5, item.Liked);
}

Result<Medium> Repo::AddIgnoredUpload(const ContextPtr& ctx, const UploadItem& item) {
  // An ignored item gets state -6 and is never stored as liked, whatever the item says.
  return insertUpload(ctx, item, -6, false);
}

}  // namespace vantorelm::db
