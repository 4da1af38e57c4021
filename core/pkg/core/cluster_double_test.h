// A stand-in for the face-cluster service at its seam with the facade: it
// records each call as text, answers with the failure a test sets, and keeps
// the clustering parameters it is given.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/pkg/core/cluster_hook.h"

namespace vantorelm::core::testing {

// One mutex covers the call list, the failure and the parameters, so tests may read while the
// facade calls from other threads.
class RecordingClusterService : public FaceClusterService {
 public:
  utils::Error RunClustering(const utils::ContextPtr&, search::IndexObserver& observer) override {
    // Reports 3 pending and then 0 before the call is recorded, so an observer sees both even when
    // a failure is set.
    observer.SetPending("finding clusters for face...", 3);
    observer.SetPending("finding clusters for face...", 0);
    return Record("RunClustering");
  }
  utils::Error RebuildFaceClusters(const utils::ContextPtr&, search::IndexObserver&) override {
    return Record("RebuildFaceClusters");
  }
  // Changes the parameters and the list under one lock instead of using Record, which would lock
  // mu_ a second time. Threshold 0.7 and density 5 are stored as {5, 0.7} but recorded as
  // "SetClusterParams 0.7 5". A set failure is returned, yet the new values stay.
  utils::Error SetClusterParams(const utils::ContextPtr&, double threshold, int min_density) override {
    std::lock_guard lock(mu_);
    params_ = {min_density, threshold};
    calls_.push_back(fmt::format("SetClusterParams {} {}", threshold, min_density));
    return fail_;
  }
  // Leaves no entry in the call list.
  std::pair<int, double> GetClusterParams() override {
    std::lock_guard lock(mu_);
    return params_;
  }
  utils::Error RenameClusters(const utils::ContextPtr&, const std::string& name, int64_t id) override {
    return Record(fmt::format("RenameClusters {} {}", name, id));
  }
  utils::Error MergeClustersMultiple(const utils::ContextPtr&, const std::vector<int64_t>& ids) override {
    // Ids 4 and 7 are recorded as "MergeClustersMultiple 4,7", in the order given.
    return Record(fmt::format("MergeClustersMultiple {}", fmt::join(ids, ",")));
  }
  utils::Error MoveFaceToCluster(const utils::ContextPtr&, int64_t face, int64_t cluster) override {
    return Record(fmt::format("MoveFaceToCluster {} {}", face, cluster));
  }
  utils::Error RemoveFaceFromCluster(const utils::ContextPtr&, int64_t face, int64_t cluster) override {
    return Record(fmt::format("RemoveFaceFromCluster {} {}", face, cluster));
  }
  utils::Result<std::vector<db::FaceForMedium>> GetFacesForMedium(const utils::ContextPtr&, int64_t media) override {
    // The call is recorded even when it fails; otherwise the same two faces come back for whatever
    // medium is asked.
    if (auto err = Record(fmt::format("GetFacesForMedium {}", media))) return utils::Unexpected(err);
    return std::vector<db::FaceForMedium>{{11, 3, std::string("Ada")}, {12, std::nullopt, std::nullopt}};
  }
  utils::Error SetClusterHidden(const utils::ContextPtr&, int64_t cluster, bool hidden) override {
    return Record(fmt::format("SetClusterHidden {} {}", cluster, hidden));
  }
  utils::Error SetThumbnail(const utils::ContextPtr&, int64_t cluster, int64_t face) override {
    // Face 0 is recorded too, but its refusal takes the place of any failure set by the test.
    if (face == 0) {
      Record(fmt::format("SetThumbnail {} {}", cluster, face));
      return utils::NewError("faceId cannot be 0");
    }
    return Record(fmt::format("SetThumbnail {} {}", cluster, face));
  }

  // The error stays in force for later calls until another one, or an empty one, replaces it.
  void Fail(utils::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Hands over the calls since the last Take and leaves the list empty, so a test can check one
  // step at a time.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  utils::Error Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return fail_;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  utils::Error fail_;
  // Minimum density first, then threshold, as GetClusterParams returns them.
  std::pair<int, double> params_{2, 0.8};
};

}  // namespace vantorelm::core::testing
