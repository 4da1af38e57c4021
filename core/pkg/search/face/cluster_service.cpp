/*
 * Groups stored face embeddings into clusters and picks thumbnails for them. RunClustering counts
 * the faces, works out parameters unless they were set by hand, then extends the existing clusters
 * or builds them from nothing; both paths end in the thumbnail choice. Separately, a worker thread
 * takes ids of removed or hidden media from a queue and picks new thumbnails for the clusters that
 * showed them. builder_mu_ guards the builder, the override flag and the debug flag; queue_mu_
 * guards the queue, the closing flag and the count of running jobs. The destructor calls Close,
 * which lets the worker finish its queue before the members go away.
 */
#include "core/pkg/search/face/cluster_service.h"

#include <fmt/core.h>

#include <filesystem>

#include "core/pkg/db/repo.h"
#include "core/pkg/search/face/debug_images.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::face {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

namespace {

constexpr const char* kMinDensityKey = "dbScanMinDensity";
constexpr const char* kThresholdKey = "dbScanThreshold";
constexpr const char* kLastClusteredKey = "facesLastClustered";
constexpr const char* kSavingClustersText = "saving clusters...";

bool NearEdge(const utils::RelativeRectangle& r) {
  return r.Min.X <= kThumbnailEdgeMargin || r.Min.Y <= kThumbnailEdgeMargin || r.Max.X >= 1 - kThumbnailEdgeMargin ||
         r.Max.Y >= 1 - kThumbnailEdgeMargin;
}

double Width(const utils::RelativeRectangle& r) { return r.Max.X - r.Min.X; }

}  // namespace

std::optional<int64_t> ChooseThumbnailFace(const std::vector<FaceDetection>& faces, int64_t excluded_medium) {
  const FaceDetection* chosen = nullptr;
  for (const auto& f : faces) {
    if (f.MediaId == excluded_medium || f.Model < 0) continue;
    if (!chosen || (Width(f.Rectangle) > Width(chosen->Rectangle) && !NearEdge(f.Rectangle))) chosen = &f;
  }
  if (!chosen) return std::nullopt;
  return chosen->Id;
}

Result<std::unique_ptr<ClusterService>> NewClusterService(db::Repo& repo, media_cache::ThumbnailProvider& thumbnails,
                                                         platform::Platform& platform, utils::Logger logger,
                                                         const i18n::Translations& translations) {
  return std::unique_ptr<ClusterService>(new ClusterService(repo, thumbnails, platform, std::move(logger), translations));
}

ClusterService::ClusterService(db::Repo& repo, media_cache::ThumbnailProvider& thumbnails,
                               platform::Platform& platform, utils::Logger logger,
                               const i18n::Translations& translations)
    : repo_(repo), thumbnails_(thumbnails), platform_(platform), logger_(std::move(logger)), translations_(translations) {
  const auto bg = utils::Context::Background();
  const auto density = repo_.GetSettingInt(bg, kMinDensityKey);
  const auto threshold = repo_.GetSettingFloat(bg, kThresholdKey);
  // One stored value is enough to turn the dynamic parameters off; the other then takes its
  // default.
  params_overridden_ = density.has_value() || threshold.has_value();
  builder_ = std::make_shared<const DBScanClusterBuilder>(&repo_, logger_,
                                                          density ? static_cast<int>(*density) : kDefaultMinDensity,
                                                          threshold.value_or(kDefaultThreshold));
  debug_mode_ = repo_.IsFeatureEnabled(bg, "face_debug");
  // Started last, because the worker may use this object at once.
  worker_ = std::thread([this] { Work(); });
}

ClusterService::~ClusterService() { Close(); }

// The caller gets its own share of the builder, so a long run keeps the one it began with even if
// ReplaceBuilder swaps in another meanwhile.
std::shared_ptr<const DBScanClusterBuilder> ClusterService::Builder() const {
  std::lock_guard lock(builder_mu_);
  return builder_;
}

void ClusterService::ReplaceBuilder(int min_density, double threshold) {
  auto next = std::make_shared<const DBScanClusterBuilder>(&repo_, logger_, min_density, threshold);
  std::lock_guard lock(builder_mu_);
  builder_ = std::move(next);
}

std::pair<int, double> ClusterService::GetClusterParams() {
  auto b = Builder();
  return {b->MinDensity(), b->Threshold()};
}

void ClusterService::SetDebugMode(bool debug) {
  std::lock_guard lock(builder_mu_);
  debug_mode_ = debug;
}

Error ClusterService::RunClustering(const ContextPtr& ctx, IndexObserver& observer) {
  auto n = repo_.CountFaceEmbeddings(ctx);
  if (!n) return utils::Errorf("could not count face embeddings: {}", n.error());
  // Too few faces counts as success, but the time of the last clustering is left as it was.
  if (*n < kMinFacesForClustering) {
    logger_.Info("not enough faces for clustering, skipping for now...",
                 {{"count", *n}, {"min", kMinFacesForClustering}});
    return {};
  }
  auto c = repo_.CountFaceClusters(ctx);
  if (!c) return utils::Errorf("could not count face clusters: {}", c.error());
  bool overridden = false;
  {
    std::lock_guard lock(builder_mu_);
    overridden = params_overridden_;
  }
  // Parameters set by hand win. Otherwise they are worked out again on each run, because they
  // depend on the face count.
  if (!overridden) {
    const double threshold = DefaultThreshold(*n);
    const int density = DefaultMinDensity(*n);
    ReplaceBuilder(density, threshold);
    logger_.Info("using dynamic clustering parameters",
                 {{"countFaces", *n}, {"threshold", threshold}, {"minDensity", int64_t{density}}});
  }
  const auto builder = Builder();
  Error err = *c > 0 ? Extend(ctx, *builder, observer) : BuildFromScratch(ctx, *builder, observer);
  if (err) return utils::Errorf("could not run clustering: {}", err);
  return repo_.SetSetting(ctx, kLastClusteredKey, utils::Time::Now().Local().FormatRFC3339());
}

// Works with the builder as it stands: neither the minimum face count nor the dynamic parameters
// of RunClustering apply here, and the last-clustered time is not written.
Error ClusterService::RebuildFaceClusters(const ContextPtr& ctx, IndexObserver& observer) {
  if (auto err = repo_.ResetFaceClusters(ctx)) return utils::Errorf("could not reset face clusters: {}", err);
  return BuildFromScratch(ctx, *Builder(), observer);
}

// Both settings are stored before the builder changes, so a failed write leaves the running
// parameters alone. Clusters made with the old values are reset but not rebuilt here; once their
// count is 0, the next RunClustering with enough faces takes the build path.
Error ClusterService::SetClusterParams(const ContextPtr& ctx, double threshold, int min_density) {
  if (auto err = repo_.SetSetting(ctx, kThresholdKey, fmt::format("{:.6f}", threshold))) {
    return utils::Errorf("could not set cluster threshold: {}", err);
  }
  if (auto err = repo_.SetSetting(ctx, kMinDensityKey, fmt::format("{}", min_density))) {
    return utils::Errorf("could not set cluster min density: {}", err);
  }
  ReplaceBuilder(min_density, threshold);
  {
    std::lock_guard lock(builder_mu_);
    params_overridden_ = true;
  }
  if (auto err = repo_.ResetFaceClusters(ctx)) return utils::Errorf("could not reset face clusters: {}", err);
  return {};
}

// Needs the cluster's final Id, which names the folder: Id 12 goes to clusters/12 under the cache
// directory. A failed write is logged and not returned, so it does not stop the clustering.
void ClusterService::WriteClusterDebugFiles(const ContextPtr& ctx, const std::string& cache_dir,
                                            const Cluster& cluster) {
  const std::string folder = (std::filesystem::path(cache_dir) / "clusters" / std::to_string(cluster.Id)).string();
  if (auto err = writeClusterToFiles(ctx, cluster.Faces, folder, thumbnails_)) {
    logger_.Error("could not write cluster to files", {{"err", err.message()}, {"clusterId", cluster.Id}});
  }
}

Error ClusterService::Extend(const ContextPtr& ctx, const DBScanClusterBuilder& builder, IndexObserver& observer) {
  auto rows = repo_.GetUnclusteredFaceEmbeddings(ctx, model_type_);
  if (!rows) return utils::Errorf("could not get unclustered face embeddings: {}", rows.error());
  auto clusters = builder.ExtendClustering(ctx, NewFaceDetections(*rows), translations_, observer, model_type_);
  if (!clusters) return clusters.error();
  bool debug = false;
  {
    std::lock_guard lock(builder_mu_);
    debug = debug_mode_;
  }
  if (debug) {
    auto cache_dir = platform_.CacheDirectory();
    if (!cache_dir) return utils::Errorf("could not get cache directory: {}", cache_dir.error());
    for (const auto& c : *clusters) WriteClusterDebugFiles(ctx, *cache_dir, c);
  }
  // Unlike in BuildFromScratch, a failed thumbnail fails the run here.
  return SetThumbnailsOfNewClusters(ctx, *clusters);
}

Error ClusterService::BuildFromScratch(const ContextPtr& ctx, const DBScanClusterBuilder& builder,
                                       IndexObserver& observer) {
  auto rows = repo_.GetAllFaceEmbeddingsForClustering(ctx, model_type_);
  if (!rows) return utils::Errorf("could not get face embeddings: {}", rows.error());
  auto clusters = builder.BuildCluster(ctx, NewFaceDetections(*rows), observer);
  rows->clear();
  if (!clusters) return utils::Errorf("could not build clusters: {}", clusters.error());
  bool debug = false;
  {
    std::lock_guard lock(builder_mu_);
    debug = debug_mode_;
  }
  std::string cache_dir;
  if (debug) {
    auto dir = platform_.CacheDirectory();
    if (!dir) return utils::Errorf("could not get cache directory: {}", dir.error());
    cache_dir = *dir;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(cache_dir) / "clusters", ec);
    if (ec) return utils::Errorf("could not remove cache directory: {}", utils::NewError(ec.message()));
  }
  const int64_t k = static_cast<int64_t>(clusters->size());
  logger_.Debug("Found clusters", {{"count", k}});
  // Reported once before the loop so that a result of 0 clusters is shown too; the loop then
  // counts down what is left, 3, 2, 1 for three clusters.
  observer.SetPending(kSavingClustersText, k);
  for (int64_t i = 0; i < k; ++i) {
    observer.SetPending(kSavingClustersText, k - i);
    Cluster& cluster = (*clusters)[static_cast<size_t>(i)];
    auto row = repo_.InsertCluster(ctx, translations_.GetTranslation("Unnamed"));
    if (!row) return utils::Errorf("could not insert cluster: {}", row.error());
    // The id is known only after the insert, and the face links, the debug folder and the
    // thumbnail choice below all use it.
    cluster.Id = row->ID;
    for (const auto& face : cluster.Faces) {
      if (auto err = repo_.SetClusterForFaceEmbedding(ctx, face.Id, cluster.Id, face.CorePoint)) {
        return utils::Errorf("could not update face embedding cluster: {}", err);
      }
    }
    if (debug) WriteClusterDebugFiles(ctx, cache_dir, cluster);
  }
  if (auto err = SetThumbnailsOfNewClusters(ctx, *clusters)) {
    // The clusters and their faces are stored by now, so a failed thumbnail is logged and the
    // build still succeeds.
    logger_.Error("could not set thumbnail media for clusters", {{"err", err}});
  }
  return {};
}

// Clusters not marked new are left alone. Passing 0 as the excluded medium rules out no face that
// has a nonzero medium id.
Error ClusterService::SetThumbnailsOfNewClusters(const ContextPtr& ctx, const std::vector<Cluster>& clusters) {
  for (const auto& c : clusters) {
    if (!c.isNew || c.Id == 0) continue;
    if (auto err = SetThumbnailAmong(ctx, c.Id, c.Faces, 0)) return err;
  }
  return {};
}

Error ClusterService::SetThumbnailAmong(const ContextPtr& ctx, int64_t cluster_id,
                                        const std::vector<FaceDetection>& faces, int64_t excluded_medium) {
  auto face = ChooseThumbnailFace(faces, excluded_medium);
  // Without an eligible face the call succeeds and writes nothing, so the cluster keeps what it
  // had.
  if (!face) return {};
  return SetThumbnail(ctx, cluster_id, *face);
}

Error ClusterService::SetThumbnail(const ContextPtr& ctx, int64_t cluster_id, int64_t face_id) {
  if (face_id == 0) return utils::NewError("faceId cannot be 0");
  if (auto err = repo_.SetFaceClusterThumbnail(ctx, face_id, cluster_id, true)) {
    return utils::Errorf("could not set cluster thumbnail: {}", err);
  }
  logger_.Debug("set cluster thumbnail", {{"clusterId", cluster_id}, {"faceId", face_id}});
  auto crop = thumbnails_.GetFaceThumbnailPath(ctx, face_id, "1920le");
  if (!crop) {
    logger_.Warn("failed to pre-cache thumbnail for cluster",
                 {{"clusterId", cluster_id}, {"faceId", face_id}, {"err", crop.error()}});
  }
  return {};
}

// The first cluster with a name of its own becomes the target; if none has one, the first in the
// list does. For ids 4, 7 and 9, where 7 is the first named, 4 and 9 merge into 7. The search
// stops there, so ids after the target are not looked up here.
Error ClusterService::MergeClustersMultiple(const ContextPtr& ctx, const std::vector<int64_t>& cluster_ids) {
  if (cluster_ids.empty()) return utils::NewError("no clusters to merge");
  const std::string unnamed = translations_.GetTranslation("Unnamed");
  size_t target = 0;
  for (size_t i = 0; i < cluster_ids.size(); ++i) {
    auto found = repo_.FindClusterById(ctx, cluster_ids[i]);
    if (!found) return utils::Errorf("could not find cluster: {}", found.error());
    if (!*found) return utils::NewError(fmt::format("cluster with ID {} not found", cluster_ids[i]));
    if ((*found)->Name != unnamed) {
      target = i;
      break;
    }
  }
  std::vector<int64_t> sources;
  for (size_t i = 0; i < cluster_ids.size(); ++i) {
    if (i != target) sources.push_back(cluster_ids[i]);
  }
  if (auto err = repo_.MergeClustersMultiple(ctx, sources, cluster_ids[target])) {
    return utils::Errorf("could not merge clusters: {}", err);
  }
  return {};
}

// The target goes first in the repository call, the reverse of this method's own order.
Error ClusterService::MergeClusters(const ContextPtr& ctx, int64_t source_id, int64_t target_id) {
  if (auto err = repo_.MergeClusters(ctx, target_id, source_id)) return utils::Errorf("could not merge clusters: {}", err);
  return {};
}

Error ClusterService::RenameClusters(const ContextPtr& ctx, const std::string& name, int64_t cluster_id) {
  if (auto err = repo_.RenameCluster(ctx, name, cluster_id, true)) return utils::Errorf("could not rename clusters: {}", err);
  return {};
}

// The last argument is the core-point flag, as in BuildFromScratch: a face placed by hand does not
// become a core point.
Error ClusterService::MoveFaceToCluster(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id) {
  if (auto err = repo_.SetClusterForFaceEmbedding(ctx, face_id, cluster_id, false)) {
    return utils::Errorf("could not set cluster for face embedding: {}", err);
  }
  return {};
}

// Cluster 0 stands for no cluster. The exclusion is recorded after the face is detached, so a
// failed detach leaves none behind.
Error ClusterService::RemoveFaceFromCluster(const ContextPtr& ctx, int64_t face_id, int64_t cluster_id) {
  if (auto err = repo_.SetClusterForFaceEmbedding(ctx, face_id, 0, false)) {
    return utils::Errorf("could not remove face from cluster: {}", err);
  }
  if (auto err = repo_.ExcludeFaceFromCluster(ctx, face_id, cluster_id)) {
    return utils::Errorf("could not exclude face from cluster: {}", err);
  }
  return {};
}

Result<std::vector<db::FaceForMedium>> ClusterService::GetFacesForMedium(const ContextPtr& ctx, int64_t medium_id) {
  auto faces = repo_.GetFacesForMedium(ctx, medium_id);
  if (!faces) return utils::Unexpected(utils::Errorf("could not get faces for medium {}: {}", medium_id, faces.error()));
  return faces;
}

Error ClusterService::SetClusterHidden(const ContextPtr& ctx, int64_t cluster_id, bool hidden) {
  if (auto err = repo_.SetHideCluster(ctx, cluster_id, hidden, true)) {
    return utils::Errorf("could not hide face embedding: {}", err);
  }
  logger_.Debug("hid face embedding", {{"clusterId", cluster_id}});
  return {};
}

// Faces of the medium itself are ruled out, since they may still be listed for the cluster. The
// loop stops at the first cluster that fails, leaving the later ones untouched.
Error ClusterService::ResetThumbnailsForMedium(const ContextPtr& ctx, int64_t medium_id) {
  auto clusters = repo_.GetClustersWhereMediumIsThumbnail(ctx, medium_id);
  if (!clusters) return utils::Errorf("could not get clusters where medium is thumbnail: {}", clusters.error());
  for (int64_t id : *clusters) {
    auto one = [&]() -> Error {
      auto found = repo_.FindClusterById(ctx, id);
      if (!found) return utils::Errorf("could not find cluster: {}", found.error());
      if (!*found) return utils::NewError(fmt::format("cluster with ID {} not found", id));
      auto faces = repo_.GetFacesForCluster(ctx, id);
      if (!faces) return utils::Errorf("could not get faces for cluster: {}", faces.error());
      if (faces->empty()) return utils::NewError(fmt::format("no faces found for cluster {}", id));
      if (auto err = SetThumbnailAmong(ctx, id, NewFaceDetections(*faces), medium_id)) {
        return utils::Errorf("could not set thumbnail media for cluster: {}", err);
      }
      return {};
    };
    if (auto err = one()) return utils::Errorf("could not reset thumbnail for cluster {}: {}", id, err);
    logger_.Info("reset thumbnail for cluster", {{"clusterId", id}, {"mediumId", medium_id}});
  }
  return {};
}

void ClusterService::MediaRemoved(int64_t id) { Enqueue(id); }

void ClusterService::MediaHideChanged(int64_t id, bool hidden) {
  if (hidden) Enqueue(id);
}

void ClusterService::Enqueue(int64_t medium_id) {
  {
    std::lock_guard lock(queue_mu_);
    if (!closing_) {
      queue_.push_back(medium_id);
      // The worker and WaitForMediaEvents share this condition variable; waking just one thread
      // could pick a waiter whose condition does not hold and leave the worker asleep.
      queue_cv_.notify_all();
      return;
    }
  }
  logger_.Warn("cluster service closed, not resetting thumbnails for medium", {{"mediumId", medium_id}});
}

void ClusterService::Work() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Tests the queue and not closing_, so jobs queued before Close are still carried out.
    if (queue_.empty()) return;  // closing with nothing left
    const int64_t medium_id = queue_.front();
    queue_.pop_front();
    // Raised under the same lock as the pop; otherwise WaitForMediaEvents could see an empty queue
    // while this job is still to run.
    ++in_flight_;
    lock.unlock();
    // The lock is released during the repository work, so Enqueue does not block on it. An
    // exception that left this thread function would end the process.
    utils::RunRecovered([&] {
      if (auto err = ResetThumbnailsForMedium(utils::Context::Background(), medium_id)) {
        logger_.Error("could not reset thumbnails for clusters with medium as thumbnail",
                      {{"err", err}, {"mediumId", medium_id}});
      }
    });
    lock.lock();
    --in_flight_;
    queue_cv_.notify_all();
  }
}

// Must not be called from within a job: that job counts as in flight, so the wait would not end.
void ClusterService::WaitForMediaEvents() {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, [this] { return queue_.empty() && in_flight_ == 0; });
}

// May be called again: the thread is moved out under the lock, so a later call finds nothing to
// join. The join comes after the lock is released, because the worker needs that lock to finish
// the queue.
void ClusterService::Close() {
  std::thread worker;
  {
    std::lock_guard lock(queue_mu_);
    closing_ = true;
    queue_cv_.notify_all();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace vantorelm::face
