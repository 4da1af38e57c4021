/*
 * Converts faces between local rows and the records inside media metadata, exchanging local person
 * ids for server ids on the way out and back again on the way in. The outgoing side loads all
 * persons once into a map and writes each medium's records itself. The incoming side resolves ids
 * one at a time, first in the shared cache and then in the database, and writes nothing: it sorts
 * faces into the accumulator, which the caller has to store. Persons must therefore be synced
 * before their faces in both directions, or the links between them are lost.
 */
#include "core/pkg/sync/face_sync.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/pkg/api/server_id.h"
#include "core/pkg/sync/remote_id.h"

namespace vantorelm::sync {
namespace {

using utils::ContextPtr;
using utils::Error;
using utils::Result;

constexpr char kRepresentationOrig[] = "orig";
constexpr char kRepresentation1920le[] = "1920le";

}  // namespace

// Returns a copy of the id, so the caller holds nothing that a later `Put` could change.
std::optional<int64_t> ClusterIdCache::Find(api::ID server_id) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(server_id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

// A second `Put` for the same server id overwrites the first.
void ClusterIdCache::Put(api::ID server_id, int64_t local_id) {
  std::lock_guard lock(mu_);
  ids_[server_id] = local_id;
}

FaceSync::FaceSync(db::Repo& repo, utils::Logger logger, ClusterIdCache& cluster_ids)
    : repo_(repo), logger_(logger), cluster_ids_(cluster_ids) {}

Error FaceSync::addFaceEmbeddingsToMedia(const ContextPtr& ctx) {
  auto media = repo_.GetPendingFaceEmbeddingMedia(ctx);
  if (!media) return utils::Errorf("could not get media with changed face embeddings: {}", media.error());
  if (media->empty()) {
    logger_.Debug("no media with pending face embeddings found");
    return {};
  }
  auto persons = repo_.GetAllClusters(ctx);
  if (!persons) return utils::Errorf("could not get all clusters: {}", persons.error());
  // Live persons with a server id; any other person is written as 0.
  std::unordered_map<int64_t, api::ID> server_ids;
  for (const db::Cluster& p : *persons) {
    // Persons not yet pushed, and those whose remote id doesn't parse, stay out of the map, so
    // `server_id` below answers 0 for them.
    if (!p.RemoteID) continue;
    if (auto id = ParseRemoteId(*p.RemoteID)) server_ids[p.ID] = *id;
  }
  auto server_id = [&](int64_t local) -> api::ID {
    auto it = server_ids.find(local);
    return it == server_ids.end() ? 0 : it->second;
  };

  for (const db::GetPendingSearchTagMediaRow& m : *media) {
    auto faces = repo_.GetPendingFaceEmbeddingsForMedia(ctx, m.ID);
    if (!faces) return utils::Errorf("could not get media face embeddings: {}", faces.error());
    if (faces->empty()) {
      logger_.Debug("no face embeddings to add to media", {{"media id", m.ID}});
      continue;
    }
    std::vector<api::FaceEmbedding> records;
    records.reserve(faces->size());
    for (const db::FaceEmbedding& f : *faces) {
      api::FaceEmbedding r;
      r.Embedding = f.Floats();
      r.Model = static_cast<int32_t>(f.Model);
      r.Representation =
          f.Representation == kRepresentation1920le ? api::kRepresentation1920le : api::kRepresentationOriginal;
      r.TopLeftX = static_cast<float>(f.MinX);
      r.TopLeftY = static_cast<float>(f.MinY);
      r.Width = static_cast<float>(f.Width);
      r.Height = static_cast<float>(f.Height);
      // Unset and 0 differ here: a face without a person leaves the field unset, while a face
      // whose person has no server id carries 0.
      if (f.ClusterID) r.ClusterId = server_id(*f.ClusterID);
      r.Id = f.ID;
      auto excluded = repo_.GetExcludedFaceClusters(ctx, f.ID);
      if (!excluded) {
        return utils::Errorf("could not get excluded clusters for face embedding {}: {}", f.ID, excluded.error());
      }
      // An exclusion from a person without server id isn't dropped but added as 0, so the list is
      // as long as the stored one.
      for (int64_t local : *excluded) r.ExcludedClusterIds.push_back(server_id(local));
      r.IsCorePoint = f.IsCore;
      records.push_back(std::move(r));
    }
    // Written only once all records of the medium are built: a failing exclusion lookup leaves
    // this medium's metadata untouched.
    if (Error e = repo_.SetFaceEmbeddingMetadata(ctx, m.ID, records)) {
      return utils::Errorf("could not update media metadata: {}", e);
    }
  }
  return {};
}

Error FaceSync::processRemoteFaceEmbeddings(const ContextPtr& ctx, const db::Medium& row,
                                            const std::vector<api::FaceEmbedding>& faces,
                                            SearchLabelMediaRelations& acc, bool first_run) {
  if (row.State != 0 && row.State != 1) return {};
  for (const api::FaceEmbedding& face : faces) {
    db::FaceEmbedding f;
    f.MediaID = row.ID;
    f.Embedding = face.Embedding;
    f.Model = face.Model;
    f.MinX = face.TopLeftX;
    f.MinY = face.TopLeftY;
    f.Width = face.Width;
    f.Height = face.Height;
    // Both known values are tested by name here. The outgoing side tests only for 1920le and sends
    // everything else as original.
    f.Representation = face.Representation == api::kRepresentationOriginal ? kRepresentationOrig
                       : face.Representation == api::kRepresentation1920le ? kRepresentation1920le
                                                                           : "";
    if (face.ClusterId) {
      auto local = getLocalCluster(ctx, *face.ClusterId);
      if (local) {
        // The face is stored even when its person can't be resolved; it then has no person.
        f.ClusterID = *local;
      } else {
        logger_.Warn("could not find cluster by remote id",
                     {{"remoteId", api::IdString(*face.ClusterId)}, {"err", local.error().message()}});
      }
    }
    std::vector<int64_t> excluded;
    for (api::ID remote : face.ExcludedClusterIds) {
      auto local = getLocalCluster(ctx, remote);
      if (!local) {
        logger_.Warn("could not find excluded cluster by remote id",
                     {{"remoteId", api::IdString(remote)}, {"err", local.error().message()}});
        continue;
      }
      excluded.push_back(*local);
    }
    // Keyed by the server's face id, which is also the local row id in both branches below. A face
    // with no resolved exclusion gets no entry.
    if (!excluded.empty()) acc.ClusterExclusions[face.Id] = std::move(excluded);
    f.IsCore = face.IsCorePoint;
    f.State = 0;

    // On the first run the lookup per face is spared and each one is queued as an insert.
    if (first_run) {
      f.ID = face.Id;
      acc.FacesToInsert.push_back(std::move(f));
      continue;
    }
    auto existing = repo_.GetFaceEmbeddingById(ctx, face.Id);
    // A missing row is the normal case for a new face; only other errors end the medium. Faces
    // queued before such an error remain in the accumulator.
    if (!existing && !utils::Is(existing.error(), utils::kErrNoRows)) {
      return utils::Errorf("could not query embedding by id: {}", existing.error());
    }
    if (existing && *existing) {
      f.ID = (*existing)->ID;
      acc.FacesToUpdate.push_back(std::move(f));
    } else {
      f.ID = face.Id;
      acc.FacesToInsert.push_back(std::move(f));
    }
  }
  return {};
}

// Tries the cache, then the database, and remembers only what was found. A person that arrives
// later is thus found by the next call instead of being hidden by a remembered miss.
Result<int64_t> FaceSync::getLocalCluster(const ContextPtr& ctx, api::ID server_id) {
  if (auto hit = cluster_ids_.Find(server_id)) return *hit;
  auto found = repo_.FindClusterByRemoteId(ctx, api::IdString(server_id));
  if (!found) return utils::Unexpected(found.error());
  // The query succeeded but found nobody; callers get this as an error too and log it in the same
  // way.
  if (!*found) {
    return utils::Unexpected(
        utils::NewError(fmt::format("cluster with remote id not found in local db: {}", api::IdString(server_id))));
  }
  cluster_ids_.Put(server_id, (*found)->ID);
  return (*found)->ID;
}

}  // namespace vantorelm::sync
