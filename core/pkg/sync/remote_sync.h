// The remote sync service keeps the library in step with the service in two
// phases that the facade's sync task runs one after the other, with the repair
// of anonymous uploads between them:
//
// - `SyncLocalChanges`: pull the search labels and persons, then push what
//   changed locally (labels and persons, label and face lists of media
//   metadata, media, collections and memberships);
// - `SyncRemoteChanges`: pull media, collections, memberships, received shares
//   and their media, each from its own cursor.
//
// The first step that fails ends its phase with that step's own error (the
// caller logs it); what earlier steps stored stays stored. Every step runs on
// the caller's thread. The steps of collection sync, label and person sync,
// received-share sync and face data sync live in their own files and are
// reached through `RemoteSyncSteps`. `SetPendingShareLink` may be called from
// any thread, also while a sync runs; everything else one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/search/index_service.h"
#include "core/pkg/sync/collection_sync.h"
#include "core/pkg/sync/face_sync.h"
#include "core/pkg/sync/label_sync.h"
#include "core/pkg/sync/media_sync.h"
#include "core/pkg/sync/observers.h"
#include "core/pkg/sync/share_sync.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::viewmodels {
class OnboardingViewModel;
}

namespace vantorelm::sync {

// A running count reported by a step.
using CountProgress = std::function<void(int32_t n)>;

// The steps that other parts of the sync engine provide, in the order the
// phases call them. An empty function is a step that does nothing and
// succeeds. The service fills every step with its own `LabelSync`,
// `FaceSync`, `CollectionSync` and `ShareSync`; tests may replace them.
struct RemoteSyncSteps {
  // Search labels and persons.
  std::function<utils::Error(const utils::ContextPtr&, const CountProgress&)> SyncRemoteSearchLabels;
  std::function<utils::Error(const utils::ContextPtr&)> SyncLocalSearchLabels;
  std::function<utils::Error(const utils::ContextPtr&)> addLocallyChangedSearchLabelsToMedia;
  // Face data into media metadata, only with the feature flag "face_sync".
  std::function<utils::Error(const utils::ContextPtr&)> addFaceEmbeddingsToMedia;
  // Collections and memberships.
  std::function<utils::Error(const utils::ContextPtr&)> syncLocalCollectionChanges;
  std::function<utils::Error(const utils::ContextPtr&, CollectionObserver*, const CountProgress&)>
      SyncRemoteCollections;
  // The number of membership records received.
  std::function<utils::Result<int32_t>(const utils::ContextPtr&, CollectionObserver*, const CountProgress&)>
      SyncRemoteCollectionMedia;
  // Received shares and their media.
  std::function<utils::Result<ReceivedSharesResult>(const utils::ContextPtr&, CollectionObserver*,
                                                    const CountProgress&)>
      syncRemoteReceivedShares;
  std::function<utils::Error(const utils::ContextPtr&, CollectionObserver*, const ShareCovers&, const CountProgress&)>
      syncRemoteShareMedia;
};

// Whether the local-changes phase stops after the label pull (the first
// synchronisation of a new account).
enum class LocalChanges { kPushToo, kPullOnly };

class RemoteSyncService {
 public:
  // Every reference must outlive the service.
  RemoteSyncService(const api::ApiClient& client, db::Repo& repo, utils::Logger logger, cache::AccessCache& cache,
                    search::IndexService& index);

  // The steps of the other sync parts as the service calls them; tests
  // replace some of them through SetSteps.
  const RemoteSyncSteps& steps() const { return steps_; }
  void SetSteps(RemoteSyncSteps steps) { steps_ = std::move(steps); }
  MediaSync& media() { return media_; }
  CollectionSync& collections() { return collections_; }
  LabelSync& labels() { return labels_; }
  FaceSync& faces() { return faces_; }
  ShareSync& shares() { return shares_; }

  // The view model may be null: no progress is reported.
  utils::Error SyncLocalChanges(const utils::ContextPtr& ctx, viewmodels::OnboardingViewModel* ovm,
                                LocalChanges mode);
  // The statistics of the media pull; the first failing step's error instead.
  utils::Result<RemoteSyncStats> SyncRemoteChanges(const utils::ContextPtr& ctx, MediaObserver* media_observer,
                                                   CollectionObserver* collection_observer,
                                                   viewmodels::OnboardingViewModel* ovm);
  // Gives media that the service lists as anonymous uploads their key sealed
  // under the default collection key, all in one request. `progress` hears the
  // position of each record prepared. Any record that can't be opened or
  // sealed ends the repair before anything is sent.
  utils::Error RepairAnonymousUploads(const utils::ContextPtr& ctx, const std::function<void(int32_t)>& progress);

  // Remembers the link of a share just received until the share pull stores
  // it; a second link for the same share replaces the first.
  void SetPendingShareLink(const std::string& share_id, const std::string& link);
  // Takes the pending link of a share out of the map; empty when none.
  std::optional<std::string> TakePendingShareLink(const std::string& share_id);

  // Pulls the received shares and their media, as right after a share was
  // accepted (no progress). `observer` may be null.
  utils::Error SyncReceivedShares(const utils::ContextPtr& ctx, CollectionObserver* observer) {
    return shares_.SyncReceivedShares(ctx, observer);
  }

  // Server person id to local person id, filled by the face data sync.
  std::optional<int64_t> CachedClusterId(int64_t server_id) { return cluster_ids_.Find(server_id); }
  void CacheClusterId(int64_t server_id, int64_t local_id) { cluster_ids_.Put(server_id, local_id); }

 private:
  const api::ApiClient& client_;
  db::Repo& repo_;
  utils::Logger logger_;
  std::mutex pending_share_links_mu_;
  std::unordered_map<std::string, std::string> pending_share_links_;
  ClusterIdCache cluster_ids_;

  MediaSync media_;
  CollectionSync collections_;
  LabelSync labels_;
  FaceSync faces_;
  ShareSync shares_;
  RemoteSyncSteps steps_;
};

}  // namespace vantorelm::sync
