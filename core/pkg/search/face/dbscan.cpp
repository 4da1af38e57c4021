/*
 * Converts face rows to clustering points, derives density and threshold from the face count, and
 * groups faces in two ways. The full build passes its own copy of the points to the in-memory
 * core, which marks core points in place and returns index lists that are then copied into
 * clusters. The extension takes one face at a time, asks the repository for close faces and stores
 * the chosen cluster before the next face, so later faces can join what earlier ones opened.
 * Distances are squared in memory but plain towards the repository.
 */
#include "core/pkg/search/face/dbscan.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>

#include "core/pkg/db/repo.h"
#include "core/pkg/search/face/dbscan_internal.h"
#include "core/pkg/utils/embeddings.h"

namespace vantorelm::face {

using utils::ContextPtr;
using utils::Result;

double FaceDetection::DistanceTo(const Point& other) const {
  // The only kind of point there is; another kind would be a programming error.
  const auto& o = static_cast<const FaceDetection&>(other);
  return utils::SquaredEuclideanDistance(Embedding, o.Embedding);
}

FaceDetection NewFaceDetection(const db::FaceEmbedding& row) {
  FaceDetection f;
  f.Id = row.ID;
  f.MediaId = row.MediaID;
  f.Rectangle.Min = {row.MinX, row.MinY};
  f.Rectangle.Max = {row.MinX + row.Width, row.MinY + row.Height};
  f.Model = row.Model;
  f.Representation = row.Representation;
  if (const auto* floats = std::get_if<std::vector<float>>(&row.Embedding)) {
    f.Embedding = *floats;
  } else if (const auto* blob = std::get_if<db::Blob>(&row.Embedding)) {
    auto decoded = utils::DeserializeFloat32(std::span<const uint8_t>(blob->data(), blob->size()));
    // A blob that does not decode leaves the embedding empty instead of failing the row; one such
    // point is enough to make the full build measure pair by pair.
    if (decoded) f.Embedding = std::move(*decoded);
  }
  f.CorePoint = false;
  return f;
}

std::vector<FaceDetection> NewFaceDetections(const std::vector<db::FaceEmbedding>& rows) {
  std::vector<FaceDetection> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(NewFaceDetection(r));
  return out;
}

int DefaultMinDensity(int64_t n) {
  if (n < 1) return kDefaultMinDensity;
  // log10 rather than ln(n) / ln(10): the quotient falls just short of the
  // integer at powers of ten (1000 would give 2.9999999999999996 and so 3).
  const int density = static_cast<int>(std::floor(std::log10(static_cast<double>(n)))) + 1;
  // The sum is the number of decimal digits, 99 giving 2 and 100 giving 3, so the lower bound
  // matters only for 1 to 9.
  return std::max(kDefaultMinDensity, density);
}

double DefaultThreshold(int64_t n) {
  if (n < 1) return kDefaultThreshold;
  // One face gives 1 / 5 + 0.6 = 0.8, the default; 1024 faces give 1 / 15 + 0.6, about 0.667. The
  // value falls towards 0.6 without reaching it.
  return 1.0 / (5.0 + std::log2(static_cast<double>(n))) + 0.6;
}

DBScanClusterBuilder::DBScanClusterBuilder(db::Repo* repo, utils::Logger logger, int min_density, double threshold)
    : repo_(repo),
      logger_(std::move(logger)),
      min_density_(min_density),
      threshold_(threshold),
      threshold_squared_(threshold * threshold) {}

Result<std::vector<Cluster>> DBScanClusterBuilder::BuildCluster(const ContextPtr& ctx, std::vector<FaceDetection> faces,
                                                                IndexObserver& observer) const {
  auto found = internal::RunDbscan(ctx, faces, min_density_, threshold_squared_, observer, logger_, {});
  if (!found) return utils::Unexpected(found.error());
  std::vector<Cluster> out;
  out.reserve(found->size());
  for (const auto& members : *found) {
    Cluster c;
    c.isNew = true;
    c.Faces.reserve(members.size());
    // The indexes refer to `faces`, whose core flags the run has just set, so the vector must keep
    // its order until here.
    for (size_t idx : members) c.Faces.push_back(faces[idx]);
    out.push_back(std::move(c));
  }
  return out;
}

Result<Placement> DBScanClusterBuilder::ExtendWithFaceDetection(const ContextPtr& ctx, const FaceDetection& face,
                                                                bool deferred, const i18n::Translations& translations,
                                                                FaceRecognizerModelType model) const {
  auto close = repo_->GetClosestFaces(ctx, face.Id, face.Embedding, threshold_, model);
  if (!close) return utils::Unexpected(close.error());
  Placement p;
  // The face itself is not among its close faces, so this asks for one
  // neighbour more than the full build does.
  p.core = static_cast<int64_t>(close->size()) >= min_density_;
  if (!p.core && !deferred) {
    p.defer_later = true;
    return p;
  }
  for (const auto& c : *close) {
    // A core face may follow any clustered neighbour, a border face only a core one; the first
    // match in the repository's order wins.
    if (c.ClusterID.value_or(0) > 0 && (p.core || c.IsCore)) {
      p.cluster_id = *c.ClusterID;
      break;
    }
  }
  if (p.cluster_id == 0) {
    auto nearest = repo_->GetClosestFaceWithCluster(ctx, face.Id, face.Embedding, threshold_, model);
    if (!nearest) return utils::Unexpected(utils::Errorf("failed to get closest faces with cluster from db: {}", nearest.error()));
    // Success can still mean that no face was found, hence the second check before the distance is
    // read.
    if (*nearest && (*nearest)->Distance <= threshold_) p.cluster_id = (*nearest)->ClusterID.value_or(0);
  }
  // Only a core face opens a cluster; another face leaves with id 0 and its row untouched.
  if (p.cluster_id == 0 && p.core) {
    auto created = repo_->InsertCluster(ctx, translations.GetTranslation("Unnamed"));
    if (!created) return utils::Unexpected(utils::Errorf("could not insert cluster: {}", created.error()));
    p.cluster_id = created->ID;
    p.is_new = true;
  }
  if (p.cluster_id != 0) {
    if (auto err = repo_->SetClusterForFaceEmbedding(ctx, face.Id, p.cluster_id, p.core)) {
      return utils::Unexpected(utils::Errorf("could not set cluster for face embedding: {}", err));
    }
  }
  return p;
}

Result<std::vector<Cluster>> DBScanClusterBuilder::ExtendClustering(const ContextPtr& ctx,
                                                                    const std::vector<FaceDetection>& faces,
                                                                    const i18n::Translations& translations,
                                                                    IndexObserver& observer,
                                                                    FaceRecognizerModelType model) const {
  std::vector<Cluster> out;
  if (faces.empty()) return out;
  logger_.Info("Continue face clustering with", {{"faces", static_cast<int64_t>(faces.size())}});
  int64_t remaining = static_cast<int64_t>(faces.size());
  // Maps a cluster id to its index in `out`; an index stays valid when the vector grows, a pointer
  // to the entry might not.
  std::map<int64_t, size_t> entry_of;
  auto add = [&](const FaceDetection& face, const Placement& p) {
    auto [it, inserted] = entry_of.try_emplace(p.cluster_id, out.size());
    if (inserted) {
      Cluster c;
      c.Id = p.cluster_id;
      // The face that opened a cluster is the first one added to it, so the entry keeps its flag
      // although later faces arrive with `is_new` false.
      c.isNew = p.is_new;
      out.push_back(std::move(c));
    }
    FaceDetection placed = face;
    placed.CorePoint = p.core;
    out[it->second].Faces.push_back(std::move(placed));
  };

  std::vector<const FaceDetection*> deferred;
  for (const auto& face : faces) {
    observer.SetPending(kFindingClustersText, remaining);
    if (auto err = ctx->Err()) return utils::Unexpected(err);
    auto p = ExtendWithFaceDetection(ctx, face, false, translations, model);
    if (!p) return utils::Unexpected(utils::Errorf("failed to extend with face detection: {}", p.error()));
    if (p->defer_later) {
      // A deferred face is not settled, so `remaining` does not drop for it until the second pass.
      deferred.push_back(&face);
      continue;
    }
    if (p->cluster_id > 0) add(face, *p);
    --remaining;
  }
  // By now the core faces of the first pass are stored, so a border face can join one that came
  // after it in the input.
  for (const FaceDetection* face : deferred) {
    observer.SetPending(kFindingClustersText, remaining);
    auto p = ExtendWithFaceDetection(ctx, *face, true, translations, model);
    if (!p) return utils::Unexpected(utils::Errorf("failed to extend with deferred face detection: {}", p.error()));
    if (p->cluster_id != 0) add(*face, *p);
    --remaining;
  }
  return out;
}

}  // namespace vantorelm::face
