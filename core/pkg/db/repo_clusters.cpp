// Face clusters (persons): creation, lists with media counts, edits, merges,
// removals and exclusions.
#include "core/pkg/db/face_rows.h"
#include "core/pkg/db/query_columns.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::db {

namespace {

// The order must match the Scan call in ScanCluster, which assigns by position; a column added
// here needs a field there.
constexpr const char* kClusterColumns = "id, name, thumbnail_id, merged_with, hidden, remote_id, state";

Error ScanCluster(Rows& rows, Cluster& c) {
  return rows.Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.Hidden, c.RemoteID, c.State);
}

// Clusters from `sql` (kClusterColumns); `wrap_scan` wraps a row that can't
// be read as "failed to scan rows".
Result<std::vector<Cluster>> ReadClusters(const Db& q, const ContextPtr& ctx, std::string_view sql,
                                          std::vector<Value> args, bool wrap_scan) {
  auto rows = q.QueryContext(ctx, sql, std::move(args));
  if (!rows) return utils::Unexpected(rows.error());
  std::vector<Cluster> out;
  // Next() returns false both at the end of the rows and on a failure, so Err() has to be asked
  // after the loop or a broken read would pass for a short list.
  while (rows->Next()) {
    Cluster c;
    if (Error e = ScanCluster(*rows, c)) {
      return utils::Unexpected(wrap_scan ? utils::Errorf("failed to scan rows: {}", e) : e);
    }
    out.push_back(std::move(c));
  }
  if (Error e = rows->Err()) return utils::Unexpected(e);
  if (Error e = rows->Close()) return utils::Unexpected(e);
  return out;
}

// Reads the seven columns of kCountedSelect in their order. The hidden column isn't among them, so
// Cluster.Hidden keeps its default, which fits a query that admits only visible clusters.
Result<std::vector<ClusterWithCount>> ReadCounted(Rows& rows) {
  std::vector<ClusterWithCount> out;
  while (rows.Next()) {
    ClusterWithCount c;
    if (Error e = rows.Scan(c.Cluster.ID, c.Cluster.Name, c.Cluster.ThumbnailID, c.Cluster.MergedWith,
                            c.Cluster.RemoteID, c.Cluster.State, c.Count)) {
      return utils::Unexpected(utils::Errorf("failed to scan cluster: {}", e));
    }
    out.push_back(std::move(c));
  }
  if (Error e = rows.Err()) return utils::Unexpected(utils::Errorf("error iterating over clusters: {}", e));
  if (Error e = rows.Close()) return utils::Unexpected(utils::Errorf("error iterating over clusters: {}", e));
  return out;
}

// Live, visible clusters joined with the visible media of their faces; the
// vector table is the outer loop, so it is scanned once.
constexpr const char* kCountedSelect =
    "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.remote_id, c.state, COUNT(DISTINCT m.id) AS count "
    "FROM face_embeddings f CROSS JOIN clusters c ON c.id = f.cluster_id CROSS JOIN media m ON m.id = f.media_id "
    "WHERE c.state = 0 AND c.hidden = 0 AND m.state <= 1 AND m.hidden = 0";

// Drops the affected row count, so a statement that matches no row counts as success. Methods
// built on this don't report an unknown id.
Error ExecOne(const Db& q, const ContextPtr& ctx, std::string_view sql, std::vector<Value> args) {
  auto res = q.ExecContext(ctx, sql, std::move(args));
  return res ? Error() : res.error();
}

// Merging a cluster into itself would leave it marked as merged, pointing at itself, and gone from
// the lists of live clusters; the merge methods refuse before they write.
Error SelfMerge(int64_t id) { return utils::Errorf("cannot merge cluster {} into itself", id); }

// Moves all faces of the source to the target and marks them dirty, since their assignment has
// changed. A source without faces is no error.
Error MoveFaces(const Db& tx, const ContextPtr& ctx, int64_t target, int64_t source) {
  if (Error e = ExecOne(tx, ctx, "UPDATE face_embeddings SET cluster_id = ?, dirty = 1 WHERE cluster_id = ?",
                        {target, source})) {
    return utils::Errorf("failed to merge clusters: {}", e);
  }
  return {};
}

// Keeps the source row as a trace of the merge. State 2 takes it out of the lists that ask for
// state 0, while merged_with and the dirty flag let GetLocallyUpdatedClusters hand the merge on if
// the row has a remote id.
Error MarkMerged(const Db& tx, const ContextPtr& ctx, int64_t target, int64_t source) {
  if (Error e = ExecOne(tx, ctx,
                        "UPDATE clusters SET merged_with = ?, dirty = 1, state = 2, updated_at = CURRENT_TIMESTAMP "
                        "WHERE id = ?",
                        {target, source})) {
    return utils::Errorf("failed to delete source cluster after merge: {}", e);
  }
  return {};
}

}  // namespace

// Takes the lock exclusively, as the other writing methods do; readers share it. These methods
// lock for themselves, so one must not call another while holding mutex_.
Result<Cluster> Repo::InsertCluster(const ContextPtr& ctx, const std::string& name) {
  std::unique_lock lock(mutex_);
  auto rows = q_.QueryContext(
      ctx, "INSERT INTO clusters (name) VALUES (?) RETURNING id, name, thumbnail_id, merged_with, remote_id, state",
      {name});
  if (!rows) return utils::Unexpected(rows.error());
  // An INSERT with RETURNING should give one row. If none comes, the cursor's own error is
  // preferred and kErrNoRows stands in when there is none.
  if (!rows->Next()) return utils::Unexpected(rows->Err() ? rows->Err() : utils::kErrNoRows);
  Cluster c;
  if (Error e = rows->Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.RemoteID, c.State)) {
    return utils::Unexpected(e);
  }
  // Draining the cursor ends the statement, which commits the insert.
  while (rows->Next()) {
  }
  if (Error e = rows->Err()) return utils::Unexpected(e);
  if (Error e = rows->Close()) return utils::Unexpected(e);
  return c;
}

// Inserts the list in one transaction through one prepared statement, so a failing row undoes
// those before it. Rows are stored clean, and the database assigns the ids: the ID in each passed
// cluster is ignored.
Error Repo::InsertClustersBulk(const ContextPtr& ctx, const std::vector<Cluster>& clusters) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(ctx,
                                "INSERT INTO clusters (name, thumbnail_id, merged_with, hidden, remote_id, state, "
                                "dirty) VALUES (?, ?, ?, ?, ?, ?, 0)");
    if (!st) return st.error();
    for (const Cluster& c : clusters) {
      // Turns an empty optional into SQL NULL. A missing remote_id has to be NULL, because the
      // queries for new and updated clusters test for exactly that.
      auto opt = [](const auto& o) -> Value { return o ? Value(*o) : Value(); };
      auto res = st->Exec(ctx, ValueArgs({c.Name, opt(c.ThumbnailID), opt(c.MergedWith),
                                          int64_t{c.Hidden ? 1 : 0}, opt(c.RemoteID), c.State}));
      if (!res) return res.error();
    }
    return {};
  });
}

// Includes hidden clusters; only those whose state isn't 0, such as merged ones, are left out.
Result<std::vector<Cluster>> Repo::GetAllClusters(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return ReadClusters(q_, ctx, fmt::format("SELECT {} FROM clusters WHERE state = 0", kClusterColumns), {}, false);
}

// Live clusters that have no remote id yet. SetRemoteClusterInfo takes a cluster out of this list
// by storing one.
Result<std::vector<Cluster>> Repo::GetNewClusters(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return ReadClusters(q_, ctx,
                      fmt::format("SELECT {} FROM clusters WHERE remote_id IS NULL AND state = 0", kClusterColumns),
                      {}, true);
}

// Changed clusters that already have a remote id. There is no filter on state, so a cluster merged
// away (state 2) is returned too and its merge can be passed on. Dirty clusters without a remote
// id belong to GetNewClusters.
Result<std::vector<Cluster>> Repo::GetLocallyUpdatedClusters(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(
      ctx, fmt::format("SELECT {} FROM clusters WHERE dirty = 1 AND remote_id IS NOT NULL", kClusterColumns));
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get dirty clusters: {}", rows.error()));
  std::vector<Cluster> out;
  while (rows->Next()) {
    Cluster c;
    if (Error e = ScanCluster(*rows, c)) return utils::Unexpected(utils::Errorf("failed to scan cluster: {}", e));
    out.push_back(std::move(c));
  }
  if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("error iterating over clusters: {}", e));
  if (Error e = rows->Close()) return utils::Unexpected(utils::Errorf("error iterating over clusters: {}", e));
  return out;
}

// Counts media and not faces: two faces of one person in the same photo add 1. The joins are inner
// ones, so a cluster without visible media isn't listed at all, not even with a count of 0.
Result<std::vector<ClusterWithCount>> Repo::GetClustersWithCount(const ContextPtr& ctx, int64_t limit) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx, fmt::format("{} GROUP BY c.id ORDER BY count DESC LIMIT ?", kCountedSelect),
                              {limit});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get all clusters: {}", rows.error()));
  return ReadCounted(*rows);
}

// Same list, narrowed by name. The extra condition is appended to kCountedSelect, which therefore
// has to end inside its WHERE clause. SQLite's LIKE ignores ASCII case by default, so "ann" also
// finds "Anna".
Result<std::vector<ClusterWithCount>> Repo::GetClustersWithCountWhereLike(const ContextPtr& ctx,
                                                                          const std::string& prefix, int64_t limit) {
  std::shared_lock lock(mutex_);
  // SQLite 3.40 has no CONCAT(); "||" means the same here.
  auto rows = q_.QueryContext(
      ctx, fmt::format("{} AND c.name LIKE ? || '%' GROUP BY c.id ORDER BY count DESC LIMIT ?", kCountedSelect),
      {prefix, limit});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get clusters: {}", rows.error()));
  return ReadCounted(*rows);
}

namespace {

// Runs `sql` once for each pushed row, in one transaction, with the row's id
// and what was pushed: "IS" compares the optional columns with NULL as a
// value.
Error ForEachPushedCluster(const Db& q, const ContextPtr& ctx, std::string_view where_unchanged_sql,
                           const std::vector<Cluster>& pushed, std::string_view step) {
  // Nothing to do for an empty list, so no transaction is opened.
  if (pushed.empty()) return {};
  return Tx(ctx, q, [&](Db& tx) -> Error {
    // The statement hits a row only if it still looks as it did when it was pushed. Suppose
    // cluster 5 was pushed as "Ann" and has been renamed to "Anna" since: no row matches, and the
    // newer state is left for the next push. With "=" in place of "IS", a NULL thumbnail would
    // never match.
    auto st = tx.PrepareContext(ctx, fmt::format("{} WHERE id = ? AND name = ? AND hidden = ? AND thumbnail_id IS ? "
                                                 "AND merged_with IS ? AND state = ?",
                                                 where_unchanged_sql));
    if (!st) return utils::Errorf("failed to prepare statement: {}", st.error());
    for (const Cluster& c : pushed) {
      auto res = st->Exec(ctx, ArgRefs(c.ID, c.Name, c.Hidden, c.ThumbnailID, c.MergedWith, c.State));
      // `step` only completes the message, for example "failed to mark clean cluster 5". A row
      // that changed in the meantime isn't a failure and doesn't get here.
      if (!res) return utils::Errorf("failed to {} cluster {}: {}", step, c.ID, res.error());
    }
    return {};
  });
}

}  // namespace

// Takes the clusters as they were read for the push. Passing freshly read ones would defeat the
// comparison and clear the flag of a change that was never sent.
Error Repo::MarkClustersCleanIfUnchanged(const ContextPtr& ctx, const std::vector<Cluster>& pushed) {
  std::unique_lock lock(mutex_);
  return ForEachPushedCluster(q_, ctx, "UPDATE clusters SET dirty = 0", pushed, "mark clean");
}

// Leaves the dirty flag as it is. Storing the id moves the cluster from the new ones to those that
// GetLocallyUpdatedClusters returns when dirty.
Error Repo::SetRemoteClusterInfo(const ContextPtr& ctx, const std::string& remote_id, int64_t cluster_id) {
  std::unique_lock lock(mutex_);
  return ExecOne(q_, ctx, "UPDATE clusters SET remote_id = ? WHERE id = ?", {remote_id, cluster_id});
}

// Has three outcomes: an error, an empty optional when no cluster has this remote id, or the
// cluster. Merged and hidden clusters are found too, and updated_at is read in addition to the
// usual columns.
Result<std::optional<Cluster>> Repo::FindClusterByRemoteId(const ContextPtr& ctx, const std::string& remote_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx, fmt::format("SELECT {}, updated_at FROM clusters WHERE remote_id = ?",
                                               kClusterColumns),
                              {remote_id});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get cluster by remote id: {}", rows.error()));
  if (!rows->Next()) {
    // Next() also returns false on a failure, which must not be reported as "not found".
    if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("failed to get cluster by remote id: {}", e));
    return std::optional<Cluster>();
  }
  Cluster c;
  if (Error e = rows->Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.Hidden, c.RemoteID, c.State, c.UpdatedAt)) {
    return utils::Unexpected(utils::Errorf("failed to get cluster by remote id: {}", e));
  }
  return std::optional<Cluster>(std::move(c));
}

// Looks up by local id with the same three outcomes as FindClusterByRemoteId, but without
// updated_at, so that field isn't filled here.
Result<std::optional<Cluster>> Repo::FindClusterById(const ContextPtr& ctx, int64_t cluster_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx, fmt::format("SELECT {} FROM clusters WHERE id = ?", kClusterColumns), {cluster_id});
  if (!rows) return utils::Unexpected(rows.error());
  if (!rows->Next()) {
    if (Error e = rows->Err()) return utils::Unexpected(e);
    return std::optional<Cluster>();
  }
  Cluster c;
  if (Error e = ScanCluster(*rows, c)) return utils::Unexpected(e);
  return std::optional<Cluster>(std::move(c));
}

// Assigns one face to a cluster and marks the face dirty, not the cluster.
Error Repo::SetClusterForFaceEmbedding(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id, bool core) {
  std::unique_lock lock(mutex_);
  return ExecOne(q_, ctx, "UPDATE face_embeddings SET cluster_id = ?, core = ?, dirty = 1 WHERE id = ?",
                 {cluster_id, int64_t{core ? 1 : 0}, face_id});
}

Error Repo::ExcludeFaceFromCluster(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id) {
  std::unique_lock lock(mutex_);
  return q_.ExcludeFaceFromCluster(ctx, {face_id, cluster_id});
}

// Maps each face id to the clusters it must not belong to: {5: [1, 2]} writes the pairs (5, 1) and
// (5, 2). A pair that is already stored is skipped, so the same exclusions can be sent again; any
// other failure undoes the whole batch.
Error Repo::ExcludeFacesFromClusterBulk(const ContextPtr& ctx,
                                        const std::map<int64_t, std::vector<int64_t>>& exclusions) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(
        ctx, "INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (?, ?) ON CONFLICT DO NOTHING");
    if (!st) return utils::Errorf("failed to prepare statement: {}", st.error());
    for (const auto& [face, clusters] : exclusions) {
      for (int64_t cluster : clusters) {
        auto res = st->Exec(ctx, ValueArgs({face, cluster}));
        if (!res) return utils::Errorf("failed to exclude face from cluster: {}", res.error());
      }
    }
    return {};
  });
}

// The flag is written as given and not merged with the stored one: passing false also clears a
// flag set by an earlier change.
Error Repo::SetHideCluster(const ContextPtr& ctx, int64_t cluster_id, bool hidden, bool dirty) {
  std::unique_lock lock(mutex_);
  if (Error e = ExecOne(q_, ctx, "UPDATE clusters SET hidden = ?, dirty = ? WHERE id = ?",
                        {int64_t{hidden ? 1 : 0}, int64_t{dirty ? 1 : 0}, cluster_id})) {
    return utils::Errorf("failed to hide cluster: {}", e);
  }
  return {};
}

// Leaves out faces whose medium is hidden or has a state above 1, so the result can be shorter
// than the number of faces assigned to the cluster.
Result<std::vector<FaceEmbedding>> Repo::GetFacesForCluster(const ContextPtr& ctx, int64_t cluster_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(
      ctx,
      "SELECT f.embedding, f.id, f.media_id, f.model, f.topleft_x, f.topleft_y, f.width, f.height, "
      "f.representation, f.cluster_id, f.state, f.core FROM face_embeddings f CROSS JOIN media m ON m.id = f.media_id "
      "WHERE f.cluster_id = ? AND m.state <= 1 AND m.hidden = 0",
      {cluster_id});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get faces for cluster: {}", rows.error()));
  return internal::ReadFaces(*rows, internal::StoredZeroCluster::kKept);
}

// thumbnail_id holds a face id and not a media id, so the subquery first finds the medium's faces
// and the outer query the clusters that use one of them.
Result<std::vector<int64_t>> Repo::GetClustersWhereMediumIsThumbnail(const ContextPtr& ctx, int64_t media_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(
      ctx, "SELECT id FROM clusters WHERE thumbnail_id IN (SELECT id FROM face_embeddings WHERE media_id = ?)",
      {media_id});
  if (!rows) {
    return utils::Unexpected(utils::Errorf("failed to get clusters where medium is thumbnail: {}", rows.error()));
  }
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t id = 0;
    if (Error e = rows->Scan(id)) return utils::Unexpected(utils::Errorf("failed to scan cluster id: {}", e));
    out.push_back(id);
  }
  if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("error iterating over clusters: {}", e));
  return out;
}

// The left join keeps faces that have no cluster; their cluster id and name come back as NULL.
// Unlike GetFacesForCluster, this doesn't check whether the medium is visible.
Result<std::vector<FaceForMedium>> Repo::GetFacesForMedium(const ContextPtr& ctx, int64_t media_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx,
                              "SELECT f.id, c.id, c.name FROM face_embeddings f LEFT JOIN clusters c "
                              "ON c.id = f.cluster_id WHERE f.media_id = ?",
                              {media_id});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get faces for medium: {}", rows.error()));
  std::vector<FaceForMedium> out;
  while (rows->Next()) {
    FaceForMedium f;
    if (Error e = rows->Scan(f.ID, f.ClusterID, f.ClusterName)) {
      return utils::Unexpected(utils::Errorf("failed to scan face for medium: {}", e));
    }
    out.push_back(std::move(f));
  }
  if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("error iterating over faces for medium: {}", e));
  return out;
}

// The thumbnail is given as a face id. As in SetHideCluster, the dirty argument replaces the
// stored flag.
Error Repo::SetFaceClusterThumbnail(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id, bool dirty) {
  std::unique_lock lock(mutex_);
  if (Error e = ExecOne(q_, ctx,
                        "UPDATE clusters SET thumbnail_id = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                        {face_id, int64_t{dirty ? 1 : 0}, cluster_id})) {
    return utils::Errorf("failed to set cluster thumbnail: {}", e);
  }
  return {};
}

// Has the same effect as SetFaceClusterThumbnail with dirty = false: the new thumbnail is stored
// and the row ends clean, even if it was dirty before.
Error Repo::UpdateClusterThumbnailNoDirty(const ContextPtr& ctx, int64_t cluster_id, int64_t face_id) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = ExecOne(tx, ctx,
                          "UPDATE clusters SET thumbnail_id = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP "
                          "WHERE id = ?",
                          {face_id, int64_t{0}, cluster_id})) {
      return utils::Errorf("failed to set cluster thumbnail: {}", e);
    }
    return {};
  });
}

Result<std::vector<int64_t>> Repo::GetExcludedFaceClusters(const ContextPtr& ctx, int64_t face_id) {
  std::shared_lock lock(mutex_);
  return q_.GetExcludedFaceClusters(ctx, face_id);
}

// Merging 7 into 3 gives the faces of 7 the cluster id 3, then sets merged_with = 3 and state = 2
// on row 7. Both steps share a transaction; otherwise a failure between them would leave a live
// cluster that has lost its faces.
Error Repo::MergeClusters(const ContextPtr& ctx, int64_t target_id, int64_t source_id) {
  if (target_id == source_id) return SelfMerge(source_id);
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = MoveFaces(tx, ctx, target_id, source_id)) return e;
    return MarkMerged(tx, ctx, target_id, source_id);
  });
}

Error Repo::MergeClustersMultiple(const ContextPtr& ctx, const std::vector<int64_t>& source_ids, int64_t target_id) {
  // The whole list is checked before the first write, so a target among its own sources is refused
  // without touching anything.
  for (int64_t s : source_ids) {
    if (s == target_id) return SelfMerge(s);
  }
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // A source listed twice does no harm: the second round finds no faces to move and sets the
    // same values on the row again. An empty list changes nothing.
    for (int64_t s : source_ids) {
      if (Error e = MoveFaces(tx, ctx, target_id, s)) return e;
      if (Error e = MarkMerged(tx, ctx, target_id, s)) return e;
    }
    return {};
  });
}

// Deletes the source row where MergeClusters keeps it in state 2, so no cluster change is left to
// push for it. The moved faces are still marked dirty by MoveFaces.
Error Repo::MergeClustersRemote(const ContextPtr& ctx, int64_t target_id, int64_t source_id) {
  if (target_id == source_id) return SelfMerge(source_id);
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = MoveFaces(tx, ctx, target_id, source_id)) return e;
    if (Error e = ExecOne(tx, ctx, "DELETE FROM clusters WHERE id = ?", {source_id})) {
      return utils::Errorf("failed to delete source cluster after merge: {}", e);
    }
    return {};
  });
}

// Deletes the cluster and its exclusion entries together, so no entry is left naming a cluster
// that is gone. An unknown id isn't an error.
Error Repo::RemoveCluster(const ContextPtr& ctx, int64_t cluster_id) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    if (Error e = ExecOne(tx, ctx, "DELETE FROM clusters WHERE id = ?", {cluster_id})) {
      return utils::Errorf("failed to delete cluster: {}", e);
    }
    if (Error e = tx.ClearExcludedFaceClustersForCluster(ctx, cluster_id)) {
      return utils::Errorf("failed to clear excluded face clusters for cluster {}: {}", cluster_id, e);
    }
    return {};
  });
}

// One transaction for the whole list: if one delete fails, the earlier ones are undone. Ids
// without a row are passed over silently.
Error Repo::RemoveClusters(const ContextPtr& ctx, const std::vector<int64_t>& ids) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(ctx, "DELETE FROM clusters WHERE id = ?");
    if (!st) return utils::Errorf("failed to prepare delete statement: {}", st.error());
    for (int64_t id : ids) {
      auto res = st->Exec(ctx, ValueArgs({id}));
      if (!res) return utils::Errorf("failed to delete cluster with id {}: {}", id, res.error());
    }
    return {};
  });
}

// Uses the same comparison as MarkClustersCleanIfUnchanged, so a cluster edited since it was read
// for the push survives and keeps its dirty flag.
Error Repo::RemoveClustersIfUnchanged(const ContextPtr& ctx, const std::vector<Cluster>& pushed) {
  std::unique_lock lock(mutex_);
  return ForEachPushedCluster(q_, ctx, "DELETE FROM clusters", pushed, "delete");
}

// Also renews updated_at, which hiding a cluster doesn't. The dirty argument replaces the stored
// flag, so false leaves the row clean.
Error Repo::RenameCluster(const ContextPtr& ctx, const std::string& name, int64_t cluster_id, bool dirty) {
  std::unique_lock lock(mutex_);
  return ExecOne(q_, ctx, "UPDATE clusters SET name = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {name, int64_t{dirty ? 1 : 0}, cluster_id});
}

// Lists the visible media that show the person, newest first. The IN subquery returns a medium
// once even if several of its faces belong to the cluster. "ts IS NULL" is 0 for dated media and 1
// for undated ones, which puts the undated at the end.
Result<std::vector<Medium>> Repo::GetMediaForCluster(const ContextPtr& ctx, int64_t cluster_id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(
      ctx,
      "SELECT id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at, "
      "file_name, sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty "
      "FROM media WHERE state <= 1 AND hidden = 0 "
      "AND id IN (SELECT media_id FROM face_embeddings WHERE cluster_id = ?) "
      "ORDER BY ts IS NULL, " VDB_INSTANT("ts") " DESC",
      {cluster_id});
  if (!rows) return utils::Unexpected(rows.error());
  std::vector<Medium> out;
  while (rows->Next()) {
    Medium m;
    // The 21 fields are filled by position and must stay in the order of the SELECT list above.
    if (Error e = rows->Scan(m.ID, m.Sha1, m.Ts, m.RemoteID, m.LocalReference, m.LocalSize, m.Key, m.MetaData, m.Type,
                             m.State, m.UpdatedAt, m.FileName, m.SortOrder, m.ErrorCount, m.Version, m.Format,
                             m.ErrorMessage, m.LocalBucket, m.Liked, m.Hidden, m.Dirty)) {
      return utils::Unexpected(e);
    }
    out.push_back(std::move(m));
  }
  if (Error e = rows->Err()) return utils::Unexpected(e);
  if (Error e = rows->Close()) return utils::Unexpected(e);
  // The key column can hold sealed bytes, so the keys are opened here before the media are handed
  // out; a method that returned the rows directly would pass on the sealed form.
  OpenMediumKeys(out);
  return out;
}

}  // namespace vantorelm::db
