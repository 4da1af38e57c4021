// Face clustering: grouping stored faces into persons by the distance between
// their embeddings.
//
// `DBScanClusterBuilder` offers two ways. `BuildCluster` runs DBSCAN over every
// given face in memory (the cluster service uses it when no cluster exists yet
// and for a rebuild); `ExtendClustering` places faces that are not in a cluster
// yet one by one through the library's nearest-face search and stores each
// decision as it goes. The builder is immutable and safe to share between
// threads; one run is driven by one thread, and the extension holds no lock
// between its repository calls, so other writers of the face table may
// interleave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/db/models.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/resize.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {
class Repo;
}

namespace vantorelm::face {

// Progress of a clustering run: the same contract as the index service's
// observer (a text and how many items are left).
using IndexObserver = search::IndexObserver;

// The parameters used before any face count is known.
inline constexpr int kDefaultMinDensity = 2;
inline constexpr double kDefaultThreshold = 0.8;

// The progress text of both clustering ways.
inline constexpr const char* kFindingClustersText = "finding clusters for face...";

// A clustering point.
class Point {
 public:
  virtual ~Point() = default;
  // The squared Euclidean distance between the two embeddings.
  virtual double DistanceTo(const Point& other) const = 0;
  virtual bool IsCorePoint() const = 0;
  // The point's identity (the face id).
  virtual int64_t Name() const = 0;
  virtual void SetCorePoint(bool core) = 0;
};

// A stored face as a clustering point.
struct FaceDetection : public Point {
  int64_t Id = 0;
  int64_t MediaId = 0;
  utils::RelativeRectangle Rectangle;
  // Not stored with the face: 0 for faces read back from the library.
  float Confidence = 0;
  FaceRecognizerModelType Model = 0;
  std::string Representation;
  std::vector<float> Embedding;
  bool CorePoint = false;

  double DistanceTo(const Point& other) const override;
  bool IsCorePoint() const override { return CorePoint; }
  int64_t Name() const override { return Id; }
  void SetCorePoint(bool core) override { CorePoint = core; }
};

// A face row as a clustering point: the box from its corner and size, the
// decoded vector, not core. A row that still holds its undecoded blob is
// decoded here; the repository hands out decoded rows, so that is a fallback.
FaceDetection NewFaceDetection(const db::FaceEmbedding& row);
std::vector<FaceDetection> NewFaceDetections(const std::vector<db::FaceEmbedding>& rows);

// One cluster found or extended by a run (not the library row).
struct Cluster {
  std::vector<FaceDetection> Faces;
  // The library cluster id; 0 until a full build's result is stored.
  int64_t Id = 0;
  // The cluster did not exist in the library before this run.
  bool isNew = false;
};

// The dynamic parameters for `n` stored faces (every face row, any model):
// minimum density max(2, floor(log10 n) + 1) and threshold
// 1 / (5 + log2 n) + 0.6. A count below 1 gives the defaults.
int DefaultMinDensity(int64_t n);
double DefaultThreshold(int64_t n);

// The decision about one face of an extension.
struct Placement {
  // Not core in the first pass: try again after the others were placed.
  bool defer_later = false;
  // The face's cluster was created for it.
  bool is_new = false;
  // 0 when the face stays unclustered.
  int64_t cluster_id = 0;
  bool core = false;
};

class DBScanClusterBuilder {
 public:
  // `repo` is used by the extension only and may be null for full builds; it
  // must outlive the builder.
  DBScanClusterBuilder(db::Repo* repo, utils::Logger logger, int min_density, double threshold);

  int MinDensity() const { return min_density_; }
  double Threshold() const { return threshold_; }

  // The full build over `faces` in their order: clusters in the order they
  // were found, each new with id 0, its faces carrying the core flag DBSCAN
  // gave them. A face without enough neighbours is in no cluster. Ends with
  // the context's error when it ends.
  utils::Result<std::vector<Cluster>> BuildCluster(const utils::ContextPtr& ctx, std::vector<FaceDetection> faces,
                                                   IndexObserver& observer) const;

  // Places unclustered faces and stores each placement. One entry per library
  // cluster that received faces in this call, with its id and only the faces
  // placed now; order unspecified. Placements stored before a failure stay.
  utils::Result<std::vector<Cluster>> ExtendClustering(const utils::ContextPtr& ctx,
                                                       const std::vector<FaceDetection>& faces,
                                                       const i18n::Translations& translations,
                                                       IndexObserver& observer, FaceRecognizerModelType model) const;

  // Places one face: core faces join the cluster of a close clustered face (or
  // a new one); in the deferred pass a non-core face joins the cluster of a
  // close core face, else stays unclustered.
  utils::Result<Placement> ExtendWithFaceDetection(const utils::ContextPtr& ctx, const FaceDetection& face,
                                                   bool deferred, const i18n::Translations& translations,
                                                   FaceRecognizerModelType model) const;

 private:
  db::Repo* repo_;
  utils::Logger logger_;
  int min_density_;
  double threshold_;
  double threshold_squared_;
};

}  // namespace vantorelm::face
