// The persons of the library: running face clustering and storing its
// result, thumbnails of clusters, and the user's edits (merge, rename, hide,
// move or remove a face).
//
// The dependency container builds one `ClusterService`; the facade's index
// task and face operations call it, and the observer hub hands it media
// events, whose thumbnail work runs on one worker thread the service owns.
// Every write goes through the repository and is marked dirty for the person
// sync. The service takes no lock around a sequence of repository calls, so
// clustering, edits and media events may interleave; each call is safe for
// concurrent use. `Close` (or destruction) finishes the queued media events and
// joins the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/pkg/core/cluster_hook.h"
#include "core/pkg/db/models.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/platform/platform.h"
#include "core/pkg/search/face/dbscan.h"
#include "core/pkg/sync/observers.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::db {
class Repo;
}

namespace vantorelm::face {

// Faces with fewer stored faces than this are not clustered yet.
inline constexpr int64_t kMinFacesForClustering = 10;

// Faces this close to an edge of the picture make poor thumbnails.
inline constexpr double kThumbnailEdgeMargin = 0.05;

// The thumbnail face among `faces`, leaving out faces on `excluded_medium`
// (0 for none) and low-quality faces: the first eligible face, replaced by a
// later one that is strictly wider and not near the edge. None when no face is
// eligible.
std::optional<int64_t> ChooseThumbnailFace(const std::vector<FaceDetection>& faces, int64_t excluded_medium);

class ClusterService : public core::FaceClusterService, public sync::MediaObserver {
 public:
  ~ClusterService() override;
  ClusterService(const ClusterService&) = delete;
  ClusterService& operator=(const ClusterService&) = delete;

  // Clusters the faces of model 1: from scratch while the library has no
  // cluster row, else by extension. Below 10 stored faces nothing happens.
  utils::Error RunClustering(const utils::ContextPtr& ctx, IndexObserver& observer) override;
  // Resets every cluster and builds anew with the current parameters.
  utils::Error RebuildFaceClusters(const utils::ContextPtr& ctx, IndexObserver& observer) override;
  // Stores the parameters, keeps them from now on and resets the clusters, so
  // the next run extends from unclustered faces.
  utils::Error SetClusterParams(const utils::ContextPtr& ctx, double threshold, int min_density) override;
  // (minimum density, threshold) of the current builder.
  std::pair<int, double> GetClusterParams() override;
  void SetDebugMode(bool debug);

  // Merges the other clusters into the first one whose name is not the
  // translation of "Unnamed" (the first id when all are). Fails for an empty
  // list or an unknown id.
  utils::Error MergeClustersMultiple(const utils::ContextPtr& ctx, const std::vector<int64_t>& cluster_ids) override;
  utils::Error MergeClusters(const utils::ContextPtr& ctx, int64_t source_id, int64_t target_id);
  utils::Error RenameClusters(const utils::ContextPtr& ctx, const std::string& name, int64_t cluster_id) override;
  utils::Error MoveFaceToCluster(const utils::ContextPtr& ctx, int64_t face_id, int64_t cluster_id) override;
  // Takes the face out of the cluster and keeps it out of that cluster in
  // every later clustering.
  utils::Error RemoveFaceFromCluster(const utils::ContextPtr& ctx, int64_t face_id, int64_t cluster_id) override;
  utils::Result<std::vector<db::FaceForMedium>> GetFacesForMedium(const utils::ContextPtr& ctx, int64_t medium_id) override;
  utils::Error SetClusterHidden(const utils::ContextPtr& ctx, int64_t cluster_id, bool hidden) override;
  // A face id of 0 fails and writes nothing. The face's crop is prepared in
  // the cache; a failure of that is only logged.
  utils::Error SetThumbnail(const utils::ContextPtr& ctx, int64_t cluster_id, int64_t face_id) override;

  // Media events: a removed or newly hidden medium gets its clusters'
  // thumbnails replaced on the worker thread; the others change nothing.
  std::string Identifier() override { return "face_cluster_service"; }
  void MediaAdded(const db::Medium&) override {}
  void MediaHideChanged(int64_t id, bool hidden) override;
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t id) override;
  void MediaStateUpdated(int64_t, int64_t) override {}

  // Replaces the thumbnails of clusters whose thumbnail face lies on the
  // medium (what a media event does, on the caller's thread).
  utils::Error ResetThumbnailsForMedium(const utils::ContextPtr& ctx, int64_t medium_id);

  // Handles the queued media events, then stops the worker; later events are
  // dropped with a log line. Safe to call more than once.
  void Close() override;
  // Blocks until every media event queued so far has been handled (tests).
  void WaitForMediaEvents();

 private:
  friend utils::Result<std::unique_ptr<ClusterService>> NewClusterService(db::Repo& repo,
                                                                         media_cache::ThumbnailProvider& thumbnails,
                                                                         platform::Platform& platform,
                                                                         utils::Logger logger,
                                                                         const i18n::Translations& translations);
  ClusterService(db::Repo& repo, media_cache::ThumbnailProvider& thumbnails, platform::Platform& platform,
                 utils::Logger logger, const i18n::Translations& translations);

  std::shared_ptr<const DBScanClusterBuilder> Builder() const;
  void ReplaceBuilder(int min_density, double threshold);
  utils::Error Extend(const utils::ContextPtr& ctx, const DBScanClusterBuilder& builder, IndexObserver& observer);
  utils::Error BuildFromScratch(const utils::ContextPtr& ctx, const DBScanClusterBuilder& builder,
                                IndexObserver& observer);
  utils::Error SetThumbnailsOfNewClusters(const utils::ContextPtr& ctx, const std::vector<Cluster>& clusters);
  utils::Error SetThumbnailAmong(const utils::ContextPtr& ctx, int64_t cluster_id,
                                 const std::vector<FaceDetection>& faces, int64_t excluded_medium);
  void WriteClusterDebugFiles(const utils::ContextPtr& ctx, const std::string& cache_dir, const Cluster& cluster);
  void Enqueue(int64_t medium_id);
  void Work();

  db::Repo& repo_;
  media_cache::ThumbnailProvider& thumbnails_;
  platform::Platform& platform_;
  utils::Logger logger_;
  const i18n::Translations& translations_;
  const FaceRecognizerModelType model_type_ = kModelYolov5Facenet;

  mutable std::mutex builder_mu_;
  std::shared_ptr<const DBScanClusterBuilder> builder_;
  bool params_overridden_ = false;
  bool debug_mode_ = false;

  // The media-event worker: one thread over a queue of medium ids.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<int64_t> queue_;
  size_t in_flight_ = 0;
  bool closing_ = false;
  std::thread worker_;
};

// Reads "dbScanMinDensity" and "dbScanThreshold" (defaults 2 and 0.8 for a
// missing one; either present keeps the parameters fixed) and the feature flag
// "face_debug". Every reference must outlive the service.
utils::Result<std::unique_ptr<ClusterService>> NewClusterService(db::Repo& repo,
                                                                media_cache::ThumbnailProvider& thumbnails,
                                                                platform::Platform& platform, utils::Logger logger,
                                                                const i18n::Translations& translations);

}  // namespace vantorelm::face
