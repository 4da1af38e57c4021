// The face half of the remote sync: faces travel inside media metadata.
//
// A medium's faces (with the server id of their person and of the persons
// they are excluded from) go into its metadata record before the media push
// (`addFaceEmbeddingsToMedia`), and the face records of pulled metadata become
// face rows and exclusions of the page being pulled
// (`processRemoteFaceEmbeddings`). Both run only while the feature flag
// "face_sync" is set; the driver and the media pull check it. Persons
// themselves travel as label records (label_sync.h). Server person ids map to
// local ones through the service's `ClusterIdCache`, which keeps every hit for
// the life of the service (misses are not kept). One thread at a time per
// call; the cache is safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/pkg/api/metadata.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/sync/media_sync.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// Server person id to local person id. Safe for concurrent use.
class ClusterIdCache {
 public:
  std::optional<int64_t> Find(api::ID server_id) const;
  void Put(api::ID server_id, int64_t local_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<api::ID, int64_t> ids_;
};

class FaceSync {
 public:
  // Both references must outlive the object.
  FaceSync(db::Repo& repo, utils::Logger logger, ClusterIdCache& cluster_ids);

  // Writes every medium's pending faces into its metadata (the medium becomes
  // locally modified, its faces clean). A person without a server id is
  // written as 0. The first failure ends the step; media done before keep
  // their new metadata.
  utils::Error addFaceEmbeddingsToMedia(const utils::ContextPtr& ctx);

  // Adds the face records of one pulled medium to the page's accumulator:
  // faces known locally to update, others to insert, exclusions by face id.
  // Only media in state 0 or 1 take faces. Unknown persons are logged per
  // face and left out; only a failing face lookup fails.
  utils::Error processRemoteFaceEmbeddings(const utils::ContextPtr& ctx, const db::Medium& row,
                                           const std::vector<api::FaceEmbedding>& faces,
                                           SearchLabelMediaRelations& acc, bool first_run);

  // The local id of the person with that server id; fails when there is none.
  utils::Result<int64_t> getLocalCluster(const utils::ContextPtr& ctx, api::ID server_id);

 private:
  db::Repo& repo_;
  utils::Logger logger_;
  ClusterIdCache& cluster_ids_;
};

}  // namespace vantorelm::sync
