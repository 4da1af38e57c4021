// What the facade needs of the face-cluster service: the person operations of
// the search screen and the clustering runs of the index task.
//
// The container builds the service (when the build has one) and the facade
// holds it through this interface; without one the person operations fail
// with kErrNoClusterService and clustering is passed over. Progress of a run
// goes to the index observer it is given. Implementations are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/pkg/db/models.h"
#include "core/pkg/search/indexer.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::core {

inline constexpr const char* kErrNoClusterService = "face clustering is not available";

class FaceClusterService {
 public:
  virtual ~FaceClusterService() = default;
  // Extends the clusters (or builds them when there are none); fewer than 10
  // faces is a success that changes nothing.
  virtual utils::Error RunClustering(const utils::ContextPtr& ctx, search::IndexObserver& observer) = 0;
  // Resets every cluster and builds them again from scratch.
  virtual utils::Error RebuildFaceClusters(const utils::ContextPtr& ctx, search::IndexObserver& observer) = 0;
  // Stores both parameters, uses them from now on and resets the clusters.
  virtual utils::Error SetClusterParams(const utils::ContextPtr& ctx, double threshold, int min_density) = 0;
  // The minimum density and threshold in use now.
  virtual std::pair<int, double> GetClusterParams() = 0;
  virtual utils::Error RenameClusters(const utils::ContextPtr& ctx, const std::string& name, int64_t cluster_id) = 0;
  // At least one id; the first not named "Unnamed" (else the first) survives.
  virtual utils::Error MergeClustersMultiple(const utils::ContextPtr& ctx, const std::vector<int64_t>& ids) = 0;
  virtual utils::Error MoveFaceToCluster(const utils::ContextPtr& ctx, int64_t face_id, int64_t cluster_id) = 0;
  // Detaches the face and records that it must not join that cluster again.
  virtual utils::Error RemoveFaceFromCluster(const utils::ContextPtr& ctx, int64_t face_id, int64_t cluster_id) = 0;
  virtual utils::Result<std::vector<db::FaceForMedium>> GetFacesForMedium(const utils::ContextPtr& ctx,
                                                                          int64_t media_id) = 0;
  virtual utils::Error SetClusterHidden(const utils::ContextPtr& ctx, int64_t cluster_id, bool hidden) = 0;
  // Face id 0 is refused ("faceId cannot be 0").
  virtual utils::Error SetThumbnail(const utils::ContextPtr& ctx, int64_t cluster_id, int64_t face_id) = 0;
  // Finishes background work the service queued; the facade calls it before
  // the library closes.
  virtual void Close() {}
};

}  // namespace vantorelm::core
