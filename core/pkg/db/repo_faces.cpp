// Face rows of the vector table: inserts, reads and the nearest-face searches.
#include <algorithm>
#include <random>
#include <unordered_set>

#include "core/pkg/db/face_rows.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/utils/embeddings.h"

namespace vantorelm::db {

namespace internal {

// Turns the current row into a FaceEmbedding. Scan fills its targets by position, so the SELECT
// must list the columns in exactly this order. On an error the face may be partly filled and must
// not be used.
Error ScanFace(Rows& rows, FaceEmbedding& face, StoredZeroCluster zero) {
  Blob blob;
  OptText representation;
  OptInt cluster;
  if (Error e = rows.Scan(blob, face.ID, face.MediaID, face.Model, face.MinX, face.MinY, face.Width, face.Height,
                          representation, cluster, face.State, face.IsCore)) {
    return utils::Errorf("failed to scan face embedding: {}", e);
  }
  auto floats = utils::DeserializeFloat32(std::span<const uint8_t>(blob.data(), blob.size()));
  if (!floats) return utils::Errorf("failed to deserialize embedding: {}", floats.error());
  face.Embedding = std::move(*floats);
  // A NULL representation and an empty one become the same value for callers.
  face.Representation = representation.value_or("");
  // The table marks "no cluster" with 0, and NULL is folded into that. With kAbsent a stored 0
  // becomes an empty ClusterID, with kKept it stays 0, and a stored 5 is 5 in both modes.
  int64_t c = cluster.value_or(0);
  if (c != 0 || zero == StoredZeroCluster::kKept) {
    face.ClusterID = c;
  } else {
    // Clears a cluster left over from earlier use of the same object.
    face.ClusterID.reset();
  }
  return {};
}

// Reads all remaining rows into memory. It is all or nothing: the first row that fails to scan or
// decode discards those already read.
Result<std::vector<FaceEmbedding>> ReadFaces(Rows& rows, StoredZeroCluster zero) {
  std::vector<FaceEmbedding> out;
  while (rows.Next()) {
    FaceEmbedding f;
    if (Error e = ScanFace(rows, f, zero)) return utils::Unexpected(e);
    out.push_back(std::move(f));
  }
  // Next returns false at the end of the data and also on a failure, so without this check a
  // broken read would pass for a complete, shorter list.
  if (Error e = rows.Err()) return utils::Unexpected(utils::Errorf("error iterating over face embeddings: {}", e));
  if (Error e = rows.Close()) return utils::Unexpected(utils::Errorf("error iterating over face embeddings: {}", e));
  return out;
}

// Each thread seeds its own generator once, so no lock is needed here. The mask clears the sign
// bit, which keeps ids between 0 and 2^63 - 1. Whether an id is already taken shows only when the
// row is inserted.
int64_t RandomFaceId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return static_cast<int64_t>(gen() & 0x7fffffffffffffffULL);
}

}  // namespace internal

namespace {

using internal::StoredZeroCluster;

// Rows per page of the nearest-face walk.
constexpr int64_t kClosestPage = 200;
// The vector table refuses a larger k.
constexpr int64_t kMaxKnn = 4096;

// Packs the floats into the blob form the vector column takes. The number of floats isn't checked
// here; the table refuses a vector of the wrong length when it is stored.
Result<Blob> EncodeVector(const std::vector<float>& v) {
  auto blob = SerializeFloat32(v);
  if (!blob) return utils::Unexpected(utils::Errorf("failed to write embedding to buffer: {}", blob.error()));
  return blob;
}

// Common body of the list readers. The condition is pasted into the SQL, so it must start with a
// space and contain placeholders, with the values passed in args. The caller must already hold
// mutex_.
Result<std::vector<FaceEmbedding>> ListFaces(const Db& q, const ContextPtr& ctx, const std::string& where,
                                             std::vector<Value> args) {
  auto rows = q.QueryContext(ctx, fmt::format("SELECT {} FROM face_embeddings{}", internal::kFaceColumns, where),
                             std::move(args));
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get all face embeddings: {}", rows.error()));
  // The rows are drained before returning, so no cursor outlives the caller's lock.
  return internal::ReadFaces(*rows, StoredZeroCluster::kAbsent);
}

// The vector table may report a taken id through its message text without a constraint code, so
// both are checked.
bool IsDuplicateFace(const Error& e) {
  return IsConstraintError(e) || e.message().find("UNIQUE constraint failed on face_embeddings") != std::string::npos;
}

}  // namespace

// Stores one newly recognised face as unclustered, not core and dirty, under a random id. A taken
// id is returned as an error here, unlike in the bulk insert.
Error Repo::InsertFaceRecognition(const ContextPtr& ctx, int64_t media_id, const utils::RelativeRectangle& box,
                                  const std::vector<float>& embedding, int64_t model,
                                  const std::string& representation) {
  // Encoding needs no database, so it runs before the exclusive lock is taken.
  auto blob = EncodeVector(embedding);
  if (!blob) return blob.error();
  std::unique_lock lock(mutex_);
  // The box arrives as two corners and is stored as one corner plus a size: from (0.1, 0.2) to
  // (0.4, 0.6) gives width 0.3 and height 0.4.
  auto res = q_.ExecContext(
      ctx,
      "INSERT INTO face_embeddings (id, media_id, embedding, model, topleft_x, topleft_y, width, height, "
      "representation, cluster_id, state, dirty, core) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 1, 0) RETURNING *",
      {internal::RandomFaceId(), media_id, std::move(*blob), model, box.Min.X, box.Min.Y, box.Max.X - box.Min.X,
       box.Max.Y - box.Min.Y, representation});
  return res ? Error() : res.error();
}

// An unknown id is a success holding an empty optional, so callers have to test the result first
// and then the optional inside it.
Result<std::optional<FaceEmbedding>> Repo::GetFaceEmbeddingById(const ContextPtr& ctx, int64_t id) {
  std::shared_lock lock(mutex_);
  auto rows = q_.QueryContext(ctx, fmt::format("SELECT {} FROM face_embeddings WHERE id = ?", internal::kFaceColumns),
                              {id});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get face embedding by id: {}", rows.error()));
  // Only the first row matters; a read that yields none is "not found".
  if (!rows->Next()) return std::optional<FaceEmbedding>();
  FaceEmbedding f;
  if (Error e = internal::ScanFace(*rows, f, StoredZeroCluster::kAbsent)) return utils::Unexpected(e);
  return std::optional<FaceEmbedding>(std::move(f));
}

// No condition: faces of all models come back together, and their vectors aren't necessarily
// comparable with one another.
Result<std::vector<FaceEmbedding>> Repo::GetAllFaceEmbeddings(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  return ListFaces(q_, ctx, "", {});
}

// Includes faces that already have a cluster; only the model narrows the list.
Result<std::vector<FaceEmbedding>> Repo::GetAllFaceEmbeddingsForClustering(const ContextPtr& ctx, int64_t model) {
  std::shared_lock lock(mutex_);
  return ListFaces(q_, ctx, " WHERE model = ?", {model});
}

// Comparing with 0 is enough because the writers in this file store 0, not NULL, for a face
// without a cluster.
Result<std::vector<FaceEmbedding>> Repo::GetUnclusteredFaceEmbeddings(const ContextPtr& ctx, int64_t model) {
  std::shared_lock lock(mutex_);
  return ListFaces(q_, ctx, " WHERE cluster_id = 0 AND model = ?", {model});
}

// Inserts the faces in one transaction. A face whose id is taken is logged and skipped, while
// another failure rolls back the whole batch, including faces inserted before it. The dirty flag
// applies to the batch as a whole, and an empty list is a success.
Error Repo::InsertFaceEmbeddingsBulk(const ContextPtr& ctx, const std::vector<FaceEmbedding>& faces, bool dirty) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    // Prepared once and run again for each face, so the SQL is parsed a single time.
    auto st = tx.PrepareContext(
        ctx,
        "INSERT INTO face_embeddings (id, media_id, embedding, model, topleft_x, topleft_y, width, height, "
        "representation, cluster_id, state, dirty, core) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return st.error();
    for (const FaceEmbedding& f : faces) {
      auto blob = EncodeVector(f.Floats());
      if (!blob) return blob.error();
      // ID 0 means "not assigned yet". The drawn id isn't written back to the caller's face.
      int64_t id = f.ID != 0 ? f.ID : internal::RandomFaceId();
      // An empty ClusterID is written as 0, the reverse of what ScanFace does in kAbsent mode, so
      // a face survives being read and written back.
      auto res = st->Exec(ctx, ValueArgs({id, f.MediaID, std::move(*blob), f.Model, f.MinX, f.MinY, f.Width,
                                          f.Height, f.Representation, f.ClusterID.value_or(0), f.State,
                                          int64_t{dirty ? 1 : 0}, int64_t{f.IsCore ? 1 : 0}}));
      if (res) continue;
      // The stored row stays as it is, even if the incoming face carries other data, and the
      // transaction goes on with the next one.
      if (IsDuplicateFace(res.error())) {
        logger_.Warn("face embedding already exists (incomplete sync?), skipping");
        continue;
      }
      return utils::Errorf("failed to insert face embedding: {}", res.error());
    }
    return {};
  });
}

// Overwrites the stored fields of existing faces in one transaction. Fields left at their defaults
// are written too, so pass complete faces. The media id and the dirty flag aren't in the statement
// and keep their values. An id without a row changes nothing and isn't an error.
Error Repo::UpdateFaceEmbeddings(const ContextPtr& ctx, const std::vector<FaceEmbedding>& faces) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(
        ctx,
        "UPDATE face_embeddings SET embedding = ?, model = ?, topleft_x = ?, topleft_y = ?, width = ?, height = ?, "
        "representation = ?, cluster_id = ?, state = ?, core = ? WHERE id = ?");
    if (!st) return utils::Errorf("failed to prepare statement: {}", st.error());
    for (const FaceEmbedding& f : faces) {
      auto blob = EncodeVector(f.Floats());
      if (!blob) return blob.error();
      // The id comes last because its placeholder stands in the WHERE clause, behind the assigned
      // columns.
      auto res = st->Exec(ctx, ValueArgs({std::move(*blob), f.Model, f.MinX, f.MinY, f.Width, f.Height,
                                          f.Representation, f.ClusterID.value_or(0), f.State,
                                          int64_t{f.IsCore ? 1 : 0}, f.ID}));
      if (!res) return utils::Errorf("failed to update face embedding: {}", res.error());
    }
    return {};
  });
}

// Clears the flag that the inserts set. Ids without a row and repeated ids do no harm, but a
// failing statement undoes the whole batch.
Error Repo::MarkFaceEmbeddingsClean(const ContextPtr& ctx, const std::vector<int64_t>& ids) {
  std::unique_lock lock(mutex_);
  return Tx(ctx, q_, [&](Db& tx) -> Error {
    auto st = tx.PrepareContext(ctx, "UPDATE face_embeddings SET dirty = 0 WHERE id = ?");
    if (!st) return utils::Errorf("failed to prepare statement: {}", st.error());
    for (int64_t id : ids) {
      auto res = st->Exec(ctx, ValueArgs({id}));
      if (!res) return utils::Errorf("failed to mark face embedding clean: {}", res.error());
    }
    return {};
  });
}

// The walk pages outward from the query vector. Each page starts AT the
// distance of the last face returned (not above it), and the faces already
// returned at exactly that distance are skipped and make room in the page: so
// identical vectors (distance 0) and ties across a page boundary come back
// exactly once. The face itself and excluded clusters are filtered here rather
// than in the statement, so that a page of only such faces still moves the
// bound on instead of ending the walk.
Result<std::vector<FaceEmbeddingWithDistance>> Repo::GetClosestFaces(const ContextPtr& ctx, int64_t face_id,
                                                                     const std::vector<float>& embedding,
                                                                     double max_distance, int64_t model) {
  auto blob = EncodeVector(embedding);
  if (!blob) return utils::Unexpected(blob.error());
  // Held for the entire walk, so no writer that takes this mutex can change the table between two
  // pages.
  std::shared_lock lock(mutex_);
  auto excluded_list = q_.GetExcludedFaceClusters(ctx, face_id);
  if (!excluded_list) return utils::Unexpected(utils::Errorf("failed to get closest faces: {}", excluded_list.error()));
  const std::unordered_set<int64_t> excluded(excluded_list->begin(), excluded_list->end());

  std::vector<FaceEmbeddingWithDistance> out;
  // Starting at 0 with an inclusive comparison lets faces identical to the query into the first
  // page.
  double lower = 0;
  // Ids already read at exactly the distance lower, including those that were filtered out of the
  // result.
  std::unordered_set<int64_t> seen_at_lower;
  for (;;) {
    // Known ties come back in the next page and would use up its room. With 8 of them at the
    // bound, k becomes 208, which leaves space for 200 new rows.
    const int64_t k = std::min<int64_t>(kClosestPage + static_cast<int64_t>(seen_at_lower.size()), kMaxKnn);
    // The blob is copied into the arguments, not moved, because the next page binds it again. The
    // loop below relies on ascending distance to move the bound.
    auto rows = q_.QueryContext(ctx,
                                "SELECT embedding, id, cluster_id, distance, core FROM face_embeddings "
                                "WHERE embedding MATCH ? AND k = ? AND model = ? AND distance >= ? AND distance <= ? "
                                "ORDER BY distance",
                                {*blob, k, model, lower, max_distance});
    if (!rows) return utils::Unexpected(utils::Errorf("failed to get closest faces: {}", rows.error()));
    // raw counts the rows delivered and tells whether the page was full; fresh counts those not
    // met before. If a full page holds nothing fresh, the bound can't move and the same query
    // would repeat forever, so that ends the walk too.
    int64_t raw = 0;
    int64_t fresh = 0;
    while (rows->Next()) {
      ++raw;
      Blob vec;
      int64_t id = 0;
      OptInt cluster;
      double distance = 0;
      bool core = false;
      if (Error e = rows->Scan(vec, id, cluster, distance, core)) {
        return utils::Unexpected(utils::Errorf("failed to scan face embedding: {}", e));
      }
      // Already handled on an earlier page. Both conditions are tested because the set speaks only
      // for the current bound.
      if (distance <= lower && seen_at_lower.contains(id)) continue;
      ++fresh;
      // The bound has moved outward, so the next query can no longer deliver the old ties and
      // their ids can go.
      if (distance > lower) {
        lower = distance;
        seen_at_lower.clear();
      }
      // Must come before the filter below. A filtered face that wasn't remembered would count as
      // fresh when it turned up again at the same bound.
      seen_at_lower.insert(id);
      if (id == face_id || excluded.contains(cluster.value_or(0))) continue;
      auto floats = utils::DeserializeFloat32(std::span<const uint8_t>(vec.data(), vec.size()));
      if (!floats) return utils::Unexpected(utils::Errorf("failed to deserialize embedding: {}", floats.error()));
      // Cluster 0 is passed on as 0 here, not as an empty value as in the list readers.
      out.push_back({std::move(*floats), id, cluster.value_or(0), distance, core});
    }
    if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("error iterating over face embeddings: {}", e));
    if (Error e = rows->Close()) return utils::Unexpected(utils::Errorf("failed to close rows: {}", e));
    // A short page means nothing qualifying lies beyond it.
    if (fresh == 0 || raw < k) break;
  }
  return out;
}

// Finds the nearest core face of the same model that belongs to a cluster, leaving out the face
// itself and clusters it was excluded from. One query is enough, since only the first row in
// distance order is used. No match gives an empty optional.
Result<std::optional<FaceEmbeddingWithDistance>> Repo::GetClosestFaceWithCluster(const ContextPtr& ctx,
                                                                                 int64_t face_id,
                                                                                 const std::vector<float>& embedding,
                                                                                 double max_distance, int64_t model) {
  auto blob = EncodeVector(embedding);
  if (!blob) return utils::Unexpected(blob.error());
  std::shared_lock lock(mutex_);
  // The face id is bound twice: once to drop the face itself and once to look up its exclusions.
  auto rows = q_.QueryContext(
      ctx,
      "SELECT embedding, id, cluster_id, distance FROM face_embeddings WHERE embedding MATCH ? AND k = 50 "
      "AND model = ? AND distance <= ? AND cluster_id != 0 AND core = TRUE AND id != ? "
      "AND cluster_id NOT IN (SELECT cluster_id FROM face_cluster_exclusions WHERE face_id = ?) ORDER BY distance",
      {std::move(*blob), model, max_distance, face_id, face_id});
  if (!rows) return utils::Unexpected(utils::Errorf("failed to get closest faces: {}", rows.error()));
  // No row can mean no match or a failed read, and Err tells them apart.
  if (!rows->Next()) {
    if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("failed to get closest faces: {}", e));
    return std::optional<FaceEmbeddingWithDistance>();
  }
  Blob vec;
  FaceEmbeddingWithDistance f;
  OptInt cluster;
  if (Error e = rows->Scan(vec, f.ID, cluster, f.Distance)) {
    return utils::Unexpected(utils::Errorf("failed to scan face embedding: {}", e));
  }
  // The condition cluster_id != 0 also rejects NULL, so the fallback to 0 doesn't come into play.
  f.ClusterID = cluster.value_or(0);
  auto floats = utils::DeserializeFloat32(std::span<const uint8_t>(vec.data(), vec.size()));
  if (!floats) return utils::Unexpected(utils::Errorf("failed to deserialize embedding: {}", floats.error()));
  f.Embedding = std::move(*floats);
  if (Error e = rows->Err()) return utils::Unexpected(utils::Errorf("error iterating over face embeddings: {}", e));
  return std::optional<FaceEmbeddingWithDistance>(std::move(f));
}

namespace {

// Takes no lock and adds no context to errors; both are left to the callers. The statement must
// return a single integer column.
Result<int64_t> CountRows(const Db& q, const ContextPtr& ctx, std::string_view sql) {
  auto rows = q.QueryContext(ctx, sql);
  if (!rows) return utils::Unexpected(rows.error());
  // A COUNT(*) query returns a row even for an empty table, so getting none points to a failed
  // read. kErrNoRows covers the case where no error was recorded.
  if (!rows->Next()) return utils::Unexpected(rows->Err() ? rows->Err() : utils::kErrNoRows);
  int64_t n = 0;
  if (Error e = rows->Scan(n)) return utils::Unexpected(e);
  return n;
}

}  // namespace

// Counts across all models, clustered or not.
Result<int64_t> Repo::CountFaceEmbeddings(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto n = CountRows(q_, ctx, "SELECT COUNT(*) FROM face_embeddings");
  if (!n) return utils::Unexpected(utils::Errorf("failed to count face embeddings: {}", n.error()));
  return n;
}

// Counts the rows of the clusters table without a condition, so hidden clusters are included.
Result<int64_t> Repo::CountFaceClusters(const ContextPtr& ctx) {
  std::shared_lock lock(mutex_);
  auto n = CountRows(q_, ctx, "SELECT COUNT(*) FROM clusters");
  if (!n) return utils::Unexpected(utils::Errorf("failed to count face clusters: {}", n.error()));
  return n;
}

}  // namespace vantorelm::db
