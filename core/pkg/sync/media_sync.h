// The media half of the remote sync: the pull of media records that changed on
// the service into the library (keys and metadata opened, label links and
// faces that travel inside the metadata, date labels of items whose capture
// time changed) and the push of locally changed media with the resolution of
// the conflicts that the service reports.
//
// `MediaSync` is owned by the remote sync service and runs on its caller's
// thread. A pull keeps its state (first-run flag, default collection key,
// label-id cache, statistics) for one run. A page is written as one
// transaction (rows, tombstones, updates, date labels, label links and the
// cursor, through `db::MediaPage`), so a run killed mid-page finds the page
// whole or not at all; local edits of other threads wait for the page's
// commit. Outside code never runs while the page holds the repository's lock:
// before an observer hears of a record, before the face hook and the face
// writers, and before the progress callback, the records so far are committed
// (a first pull without progress callback and faces thus commits once per
// page). A pull that ends early drops what its page wrote since the last
// commit and fetches the page again, finding the rows that were committed.
// Not safe for concurrent pulls of one instance; the face hook may be replaced
// only while no pull runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/pkg/api/api.h"
#include "core/pkg/cache/cache.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/search/index_service.h"
#include "core/pkg/sync/observers.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::sync {

// Pages of every pull hold this many records.
inline constexpr int32_t kSyncPageSize = 2000;

// What one media pull did.
struct RemoteSyncStats {
  int64_t Updated = 0;        // known items with another version
  int64_t Deleted = 0;        // known items that the service deleted
  int64_t Added = 0;          // items without a local row
  int64_t ItemsReceived = 0;  // records over all pages
  int64_t Failed = 0;         // records that could not be opened, decoded or stored
  int64_t FacesAdded = 0;
  int64_t LabelsAdded = 0;

  // Something was added, deleted or updated.
  bool HasChanges() const { return Updated > 0 || Deleted > 0 || Added > 0; }
  std::string String() const;
};

// One pulled record with its key and metadata opened.
struct Media {
  api::ID Id = 0;
  utils::Time UpdatedAt;
  api::MediaStatus Status = 0;
  int16_t Version = 0;
  int32_t Format = 0;
  float AspectRatio = 0;
  utils::Time Timestamp;     // the service epoch plus the record's seconds
  crypto::ByteString MetaData;  // plain metadata message
  crypto::ByteString Key;       // plain media key
  api::MediaType Type = api::kMediaTypePhoto;
  bool Liked = false;
  bool Hidden = false;
};

// The bytes of an optional wire value; absent reads as empty.
inline crypto::ByteView BytesOf(const api::Bytes& b) { return b ? crypto::ByteView(*b) : crypto::ByteView(); }

// The decrypted form of a wire record that carries the media fields (a pulled
// item, an item of a received share), given its opened metadata and key.
template <typename Record>
Media OpenedMedia(const Record& record, crypto::ByteString meta, crypto::ByteString key) {
  Media m;
  m.Id = record.Id;
  m.UpdatedAt = record.UpdatedAt;
  m.Status = record.Status;
  m.Version = record.Version;
  m.Format = record.Format;
  m.AspectRatio = record.AspectRatio;
  m.Timestamp = record.GetTimeStamp();
  m.MetaData = std::move(meta);
  m.Key = std::move(key);
  m.Type = record.Type;
  m.Liked = record.Liked;
  m.Hidden = record.Hidden;
  return m;
}

// Opens the record's media key with the default collection key and its
// metadata with the media key. Failures name the record's server id.
utils::Result<Media> DecryptMediaFromApi(crypto::ByteView default_collection_key, const api::MediaWithKey& record);
// The same with the default collection key set up once for a whole pull.
utils::Result<Media> DecryptMediaFromApi(crypto::BlobOpener& default_collection, const api::MediaWithKey& record);

// What one page of the pull writes in bulk once its records are processed.
struct SearchLabelMediaRelations {
  std::vector<db::LabelMediumRelation> ToInsert;
  std::vector<db::LabelMediumRelation> ToDelete;
  std::vector<db::FaceEmbedding> FacesToInsert;
  std::vector<db::FaceEmbedding> FacesToUpdate;
  // Face id to the local persons the face is excluded from.
  std::map<int64_t, std::vector<int64_t>> ClusterExclusions;
};

// Progress of a pull: items added, label links added, faces added.
using MediaPullProgress = std::function<void(int32_t added, int32_t labels, int32_t faces)>;

// Maps the faces of one pulled item's metadata into the page's accumulator.
using RemoteFaceEmbeddingsFn =
    std::function<utils::Error(const utils::ContextPtr& ctx, const db::Medium& row,
                               const std::vector<api::FaceEmbedding>& faces, SearchLabelMediaRelations& acc,
                               bool first_run)>;

class MediaSync {
 public:
  // Every reference must outlive the instance.
  MediaSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger, cache::AccessCache& cache,
            search::IndexService& index);

  // Pulls every page from "remoteMediaCursor" on. The observer and the
  // progress callback may be empty. A failed page request, a failed page
  // write or an ended context returns no statistics; the cursor then stays at
  // the last page that was stored completely.
  utils::Result<RemoteSyncStats> SyncRemoteMediaChanges(const utils::ContextPtr& ctx, MediaObserver* observer,
                                                        const MediaPullProgress& progress);

  // Pushes the rows with a local change in batches of 1000 and settles each
  // batch's conflicts by update time. Nothing to push: success, no request.
  // An ended context stops before the next batch and is no failure; the rows
  // not sent stay dirty.
  utils::Error syncLocalMediaChanges(const utils::ContextPtr& ctx);

  // The bulk writers of a page, each in its own transaction; empty lists do
  // nothing.
  utils::Error StoreSearchLabelMediaRelations(const utils::ContextPtr& ctx, const SearchLabelMediaRelations& rel);
  utils::Error StoreFaceEmbeddings(const utils::ContextPtr& ctx, const std::vector<db::FaceEmbedding>& faces);
  utils::Error UpdateFaceEmbeddings(const utils::ContextPtr& ctx, const std::vector<db::FaceEmbedding>& faces);

  // The face step of the pull (runs only with the feature flag "face_sync"
  // and metadata that carries faces). Until face data sync exists it adds
  // nothing.
  void SetRemoteFaceEmbeddings(RemoteFaceEmbeddingsFn fn) { remote_faces_ = std::move(fn); }

 private:
  struct Run;
  class HeldLog;
  utils::Error processRecord(const utils::ContextPtr& ctx, Run& run, MediaObserver* observer,
                             const api::MediaWithKey& record);
  utils::Error linkLabels(const utils::ContextPtr& ctx, Run& run, const db::Medium& row,
                          const api::MediaMetaData& md);
  // On a first pull, the local ids of every label with a server id, once.
  utils::Error loadLabelIds(const utils::ContextPtr& ctx, Run& run);
  utils::Result<int64_t> resolveLabel(const utils::ContextPtr& ctx, Run& run, api::ID remote_label, int64_t media_id);
  utils::Error storePage(const utils::ContextPtr& ctx, Run& run, const std::string& cursor);
  // Commits the page's writes so far, lets the held log lines out and runs
  // what waited for the commit; a failure is kept in the run.
  utils::Error commitPage(Run& run);
  // Drops the page's writes since its last commit.
  void dropPage(Run& run);
  // The failure that ends the pull after a record (a failed commit, a page
  // whose transaction SQLite ended), the page then dropped; empty otherwise.
  utils::Error pageFailure(Run& run);
  void report(const Run& run);
  utils::Error insertFaceClusterExclusions(const utils::ContextPtr& ctx,
                                           const std::map<int64_t, std::vector<int64_t>>& exclusions);
  utils::Error resolveConflicts(const utils::ContextPtr& ctx, std::span<const db::Medium> rows,
                                const api::PushMediaConflictResponse& conflicts);

  const api::ApiClient& client_;
  db::Repo& repo_;
  utils::Logger logger_;
  cache::AccessCache& cache_;
  search::IndexService& index_;
  RemoteFaceEmbeddingsFn remote_faces_;
};

}  // namespace vantorelm::sync
