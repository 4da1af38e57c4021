#include "core/pkg/sync/media_sync.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/pkg/api/metadata_codec.h"
#include "core/pkg/db/media_page.h"

namespace vantorelm::sync {

namespace {

using Clock = std::chrono::steady_clock;

std::string Millis(Clock::time_point since) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

constexpr int64_t kLabelTypeDate = 0;
constexpr int64_t kLabelTypeKeyword = 6;
constexpr int64_t kUnknownLabel = -1;

int32_t Clamp32(int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)); }

}  // namespace

std::string RemoteSyncStats::String() const {
  return fmt::format("Added: {}, Deleted: {}, Updated: {}, Recieved: {}, Failed: {}, Faces: {}, Labels: {}", Added,
                     Deleted, Updated, ItemsReceived, Failed, FacesAdded, LabelsAdded);
}

namespace {

// The record opened with its media key, as the default collection key opened it.
utils::Result<Media> OpenWithMediaKey(const api::MediaWithKey& record, utils::Result<crypto::ByteString> key) {
  if (!key) return utils::Unexpected(utils::Errorf("error decrypting collectionKey for media {}: {}", record.Id, key.error()));
  auto meta = crypto::Decrypt(BytesOf(record.CryMeta), *key);
  if (!meta) return utils::Unexpected(utils::Errorf("error decrypting metadata for media {}: {}", record.Id, meta.error()));
  return OpenedMedia(record, std::move(*meta), std::move(*key));
}

}  // namespace

utils::Result<Media> DecryptMediaFromApi(crypto::ByteView default_collection_key, const api::MediaWithKey& record) {
  return OpenWithMediaKey(record, crypto::Decrypt(BytesOf(record.CryKey), default_collection_key));
}

utils::Result<Media> DecryptMediaFromApi(crypto::BlobOpener& default_collection, const api::MediaWithKey& record) {
  return OpenWithMediaKey(record, default_collection.Decrypt(BytesOf(record.CryKey)));
}

// Holds log lines back while a page holds the repository's lock: the process's
// log handler stores warnings and errors in the library, which would take the
// lock again on this thread. `Release` passes on what was held.
class MediaSync::HeldLog : public utils::LogHandler {
 public:
  explicit HeldLog(utils::Logger target) : target_(std::move(target)) {}
  bool Enabled(int level) const override { return target_.Enabled(level); }
  void Handle(const utils::LogRecord& record) override {
    std::lock_guard lock(mu_);
    held_.push_back(record);
  }
  void Release() {
    std::vector<utils::LogRecord> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (const utils::LogRecord& r : held) target_.LogAttrsVec(r.level, r.message, r.attrs);
  }

 private:
  utils::Logger target_;
  std::mutex mu_;
  std::vector<utils::LogRecord> held_;
};

// The state of one pull, kept for all its pages.
struct MediaSync::Run {
  Run(db::Repo& repo, const utils::Logger& logger)
      : held(std::make_shared<HeldLog>(logger)), log(held), page(repo) {}
  ~Run() {
    page.Rollback();
    held->Release();
  }

  bool first_run = false;
  db::Blob default_key;
  // Set up once for the pull's records; none when the key can't be (each
  // record then fails as it would with the key itself).
  std::optional<crypto::BlobOpener> default_opener;
  RemoteSyncStats stats;
  SearchLabelMediaRelations acc;  // the current page's
  std::unordered_map<api::ID, int64_t> label_ids;  // server label id to local id, -1 when unknown
  bool label_ids_loaded = false;
  bool face_sync = false;
  const MediaPullProgress* progress = nullptr;
  std::shared_ptr<HeldLog> held;
  utils::Logger log;  // the sync's logger, held back until the page's next commit
  // The current page's writes, and what waits for them to be committed:
  // observer calls and cache purges, which may use the repository.
  db::MediaPage page;
  std::vector<std::function<void()>> after_commit;
  utils::Error failed;  // a commit that failed: the pull ends with it
};

MediaSync::MediaSync(const api::ApiClient& client, db::Repo& repo, utils::Logger logger, cache::AccessCache& cache,
                     search::IndexService& index)
    : client_(client), repo_(repo), logger_(logger), cache_(cache), index_(index) {}

utils::Result<RemoteSyncStats> MediaSync::SyncRemoteMediaChanges(const utils::ContextPtr& ctx, MediaObserver* observer,
                                                                 const MediaPullProgress& progress) {
  Run run(repo_, logger_);
  run.default_key = repo_.GetDefaultCollectionKey(ctx);
  if (auto opener = crypto::BlobOpener::New(run.default_key)) run.default_opener = std::move(*opener);
  run.face_sync = repo_.IsFeatureEnabled(ctx, "face_sync");
  if (progress) run.progress = &progress;
  const auto start = Clock::now();
  auto stored_cursor = repo_.GetSetting(ctx, "remoteMediaCursor");
  if (!stored_cursor) return utils::Unexpected(utils::Errorf("could not read the media cursor: {}", stored_cursor.error()));
  std::string cursor = stored_cursor->value_or("");
  run.first_run = cursor.empty();

  bool first_page = true;
  while (true) {
    api::PageRequest request{cursor, kSyncPageSize, "updatedAt", api::kSortAscending};
    auto page = client_.SyncMedia(ctx, request);
    if (!page) return utils::Unexpected(page.error());
    if (first_page) {
      logger_.Debug("/sync/media", {{"duration", Millis(start)},
                                    {"count", static_cast<int64_t>(page->Result.size())},
                                    {"nextCursor", page->NextCursor}});
      first_page = false;
    }
    run.stats.ItemsReceived += static_cast<int64_t>(page->Result.size());
    if (utils::Error e = loadLabelIds(ctx, run)) return utils::Unexpected(e);
    for (const api::MediaWithKey& record : page->Result) {
      // An ended context stops the pull here: what the page wrote since its
      // last commit is dropped and its cursor is not stored, so the next run
      // fetches the page again.
      if (utils::Error e = ctx->Err()) {
        dropPage(run);
        return utils::Unexpected(utils::Errorf("media pull stopped: {}", e));
      }
      utils::Error e = processRecord(ctx, run, observer, record);
      if (utils::Error failed = pageFailure(run)) return utils::Unexpected(failed);
      if (e) {
        run.log.Error("failed to process remote media item", {{"id", fmt::format("{}", record.Id)}, {"err", e.message()}});
        ++run.stats.Failed;
      }
      // Whoever hears of a record may read it at once.
      if (!run.after_commit.empty()) {
        if (utils::Error failed = commitPage(run)) return utils::Unexpected(failed);
      }
    }
    if (utils::Error e = ctx->Err()) {
      dropPage(run);
      return utils::Unexpected(utils::Errorf("media pull stopped: {}", e));
    }
    if (utils::Error e = storePage(ctx, run, page->NextCursor)) return utils::Unexpected(e);
    run.acc = SearchLabelMediaRelations{};
    if (!page->HasNext) break;
    // A service that answers more pages without moving its cursor would keep
    // this loop going for ever.
    if (page->NextCursor.empty() || page->NextCursor == cursor) {
      return utils::Unexpected(utils::NewError("media pull: the service announced more pages without a new cursor"));
    }
    cursor = page->NextCursor;
  }
  logger_.Info("remote sync took", {{"duration", Millis(start)}, {"stats", run.stats.String()}});
  return run.stats;
}

utils::Error MediaSync::commitPage(Run& run) {
  utils::Error e = run.page.Commit();
  run.held->Release();
  std::vector<std::function<void()>> effects;
  effects.swap(run.after_commit);
  if (e) {
    run.failed = utils::Errorf("could not store the media page: {}", e);
    return run.failed;
  }
  for (const auto& fn : effects) fn();
  return {};
}

void MediaSync::dropPage(Run& run) {
  run.page.Rollback();
  run.after_commit.clear();
  run.held->Release();
}

utils::Error MediaSync::pageFailure(Run& run) {
  utils::Error failed = run.failed;
  if (!failed && run.page.Broken()) failed = utils::Errorf("could not store the media page: {}", run.page.Broken());
  if (failed) dropPage(run);
  return failed;
}

void MediaSync::report(const Run& run) {
  if (run.progress) {
    (*run.progress)(Clamp32(run.stats.Added), Clamp32(run.stats.LabelsAdded), Clamp32(run.stats.FacesAdded));
  }
}

utils::Error MediaSync::processRecord(const utils::ContextPtr& ctx, Run& run, MediaObserver* observer,
                                      const api::MediaWithKey& record) {
  if (BytesOf(record.CryKey).empty()) return {};
  auto media = run.default_opener ? DecryptMediaFromApi(*run.default_opener, record)
                                  : DecryptMediaFromApi(run.default_key, record);
  if (!media) return media.error();

  std::optional<db::Medium> row;
  // A local item whose upload this record confirms (the run that sent it
  // stopped before storing the answer) takes the record instead of a second row.
  bool adopted = false;
  if (!run.first_run) row = run.page.FindMediaByRemoteId(ctx, media->Id);
  // Asked for every record (one seek on the unique id), not by a count taken
  // when the pull began: an upload beside the pull may confirm a record after
  // that count, and the pull must then adopt its row, not add a second one.
  if (!row && media->Status != api::kMediaStatusDeleted) {
    auto pending = run.page.FindMediaByPendingRemoteId(ctx, media->Id);
    if (!pending) {
      // Not a failed record but a failed page: its cursor must not move past
      // a record that may belong to a local row.
      run.failed = utils::Errorf("could not look up the pending upload of media {}: {}", media->Id, pending.error());
      return run.failed;
    }
    row = std::move(*pending);
    adopted = row.has_value();
  }

  if (media->Status == api::kMediaStatusDeleted && row) {
    if (utils::Error e = run.page.TombstoneMedia(ctx, row->ID)) return e;
    run.after_commit.push_back([this, ctx, observer, id = row->ID] {
      (void)cache_.DeleteAllReps(ctx, id);
      if (observer) observer->MediaRemoved(id);
    });
    ++run.stats.Deleted;
    return {};
  }

  api::Codec codec;
  auto md = codec.Decode(media->MetaData);
  if (!md) return utils::Errorf("error decoding metadata for media {}: {}", media->Id, md.error());

  db::RemoteMediaInfo info;
  info.RemoteID = fmt::format("{}", media->Id);
  info.FileName = md->Name;
  info.Ts = media->Timestamp;
  if (md->SHA1Hash) info.Sha1 = db::Blob(md->SHA1Hash->begin(), md->SHA1Hash->end());
  info.Xxh3 = md->XXH3Hash;
  info.Key = media->Key;
  info.MetaData = media->MetaData;
  info.Type = media->Type;
  info.State = media->Status;
  info.UpdatedAt = media->UpdatedAt;
  info.Version = media->Version;
  info.Format = media->Format;
  info.Liked = media->Liked;
  info.Hidden = media->Hidden;

  if (row) {
    if (adopted || static_cast<int16_t>(row->Version) != media->Version) {
      ++run.stats.Updated;
      if (utils::Error e = run.page.SetRemoteMediaInfo(ctx, info, row->ID, db::Repo::DirtyRow::kKeep)) return e;
      // A dirty row kept its own values (the push settles the conflict), so
      // nothing changed that an observer could show.
      if (observer && row->Dirty != 1) {
        // A new version in the state the row holds already (the record of an
        // upload this device just confirmed) is no state change to show.
        run.after_commit.push_back([observer, id = row->ID, status = media->Status,
                                    state_changed = row->State != static_cast<int64_t>(media->Status),
                                    liked = (row->Liked == 1) != media->Liked ? std::optional(media->Liked) : std::nullopt,
                                    hidden = (row->Hidden == 1) != media->Hidden ? std::optional(media->Hidden)
                                                                                 : std::nullopt] {
          if (status == api::kMediaStatusTrashed) {
            observer->MediaRemoved(id);
          } else if (state_changed) {
            observer->MediaStateUpdated(id, status);
          }
          if (liked) observer->MediaLikeChanged(id, *liked);
          if (hidden) observer->MediaHideChanged(id, *hidden);
        });
      }
    }
  } else {
    ++run.stats.Added;
    auto inserted = run.page.InsertRemoteMedia(ctx, info);
    if (inserted) {
      row = std::move(*inserted);
      if (!run.first_run && observer && row->State < 2) {
        run.after_commit.push_back([observer, added = *row] { observer->MediaAdded(added); });
      }
    } else if (run.first_run && db::IsConstraintError(inserted.error())) {
      run.log.Debug("skipping insert of media item that has already been synced in login sync",
                    {{"id", info.RemoteID}, {"err", inserted.error().message()}});
      row = run.page.FindMediaByRemoteId(ctx, media->Id);
      if (!row) return utils::Errorf("could not find media item after initial sync: {}", inserted.error());
    } else {
      return inserted.error();
    }
  }

  if (media->Status == api::kMediaStatusDeleted) return {};

  if (utils::Error e = linkLabels(ctx, run, *row, *md)) return e;
  if (run.face_sync && !md->FaceEmbeddings.empty() && remote_faces_) {
    // The face step reads the library itself.
    if (utils::Error e = commitPage(run)) return e;
    if (utils::Error e = remote_faces_(ctx, *row, md->FaceEmbeddings, run.acc, run.first_run)) return e;
  }

  // A dirty row keeps its own capture time until the push settles it.
  if (row->Dirty != 1 && (!row->Ts || *row->Ts != media->Timestamp)) {
    row->Ts = media->Timestamp;
    if (utils::Error e = run.page.PurgeTimeTagsForMedium(ctx, row->ID)) {
      return utils::Errorf("could not purge location tags for medium: {}", e);
    }
    auto labels = index_.TimeIndexLabels(ctx, *row, run.log);
    if (!labels) return labels.error();
    if (utils::Error e = run.page.InsertSearchLabelsForMedia(ctx, row->ID, *labels)) {
      return utils::Errorf("failed to store search labels: {}", e);
    }
  }
  return {};
}

utils::Error MediaSync::loadLabelIds(const utils::ContextPtr& ctx, Run& run) {
  // A first pull links every record's labels, which the label pull stored
  // just before: one read of them all costs less than a look-up per label.
  // A label missing here is still looked up on its own (and warned about).
  if (!run.first_run || run.label_ids_loaded) return {};
  run.label_ids_loaded = true;
  auto rows = run.page.GetSearchLabelRemoteIds(ctx);
  if (!rows) return utils::Errorf("could not read the search labels' server ids: {}", rows.error());
  for (const db::SearchLabelRemoteIdRow& row : *rows) {
    const std::string& text = row.RemoteID.value_or("");
    api::ID remote = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), remote);
    // Only the id's own spelling is the one a record names; the first label
    // of an id wins, as with the look-up of one.
    if (ec != std::errc() || end != text.data() + text.size() || fmt::format("{}", remote) != text) continue;
    run.label_ids.emplace(remote, row.ID);
  }
  return {};
}

utils::Result<int64_t> MediaSync::resolveLabel(const utils::ContextPtr& ctx, Run& run, api::ID remote_label,
                                               int64_t media_id) {
  if (auto it = run.label_ids.find(remote_label); it != run.label_ids.end()) return it->second;
  int64_t id = kUnknownLabel;
  auto label = run.page.FindSearchLabelByRemoteId(ctx, fmt::format("{}", remote_label));
  if (label) {
    id = label->ID;
  } else if (utils::Is(label.error(), utils::kErrNoRows)) {
    run.log.Warn("search label with remote id not found in local db",
                 {{"remoteId", fmt::format("{}", remote_label)}, {"mediaId", media_id}});
  } else {
    return utils::Unexpected(label.error());
  }
  run.label_ids[remote_label] = id;
  return id;
}

utils::Error MediaSync::linkLabels(const utils::ContextPtr& ctx, Run& run, const db::Medium& row,
                                   const api::MediaMetaData& md) {
  if (row.State != 0 && row.State != 1) return {};
  if (run.first_run) {
    for (api::ID remote : md.SearchLabels) {
      auto id = resolveLabel(ctx, run, remote, row.ID);
      if (!id) return utils::Errorf("could not look up search label by remote id: {}", id.error());
      if (*id > 0) run.acc.ToInsert.push_back({*id, row.ID});
    }
    return {};
  }
  auto existing = run.page.GetAllSearchLabelsForMedia(ctx, row.ID);
  if (!existing) return utils::Errorf("could not get existing labels for medium: {}", existing.error());
  std::unordered_map<int64_t, const db::SearchLabel*> linked;
  for (const db::SearchLabel& l : *existing) linked.emplace(l.ID, &l);
  for (api::ID remote : md.SearchLabels) {
    auto id = resolveLabel(ctx, run, remote, row.ID);
    if (!id) return utils::Errorf("could not find search label by remote id: {}", id.error());
    if (*id <= 0) continue;
    if (!linked.contains(*id)) run.acc.ToInsert.push_back({*id, row.ID});
    linked.erase(*id);
  }
  for (const auto& [id, label] : linked) {
    // Date labels come from the local date indexer and the empty keyword
    // label marks an item as indexed; neither travels in the metadata.
    if (label->LabelType == kLabelTypeDate) continue;
    if (label->LabelType == kLabelTypeKeyword && label->Text.empty()) continue;
    run.acc.ToDelete.push_back({id, row.ID});
  }
  return {};
}

utils::Error MediaSync::storePage(const utils::ContextPtr& ctx, Run& run, const std::string& cursor) {
  SearchLabelMediaRelations& acc = run.acc;
  // The progress callback is outside code and the face writers take the
  // repository's lock themselves: the page's records go in first. Without
  // either, the records, their links and the cursor are one commit.
  const bool faces = !acc.FacesToInsert.empty() || !acc.FacesToUpdate.empty() || !acc.ClusterExclusions.empty();
  if (run.progress || faces) {
    if (utils::Error e = commitPage(run)) return e;
  }
  report(run);
  if (!acc.FacesToInsert.empty()) {
    if (utils::Error e = StoreFaceEmbeddings(ctx, acc.FacesToInsert)) return e;
    run.stats.FacesAdded += static_cast<int64_t>(acc.FacesToInsert.size());
  }
  report(run);
  if (utils::Error e = UpdateFaceEmbeddings(ctx, acc.FacesToUpdate)) return e;
  if (utils::Error e = insertFaceClusterExclusions(ctx, acc.ClusterExclusions)) return e;

  // The page's links and its cursor go in together: a run that ends before
  // this commit fetches the page again, and one that ends after it has
  // everything of the page.
  if (utils::Error e = ctx->Err()) {
    dropPage(run);
    return utils::Errorf("media pull stopped: {}", e);
  }
  const auto start = Clock::now();
  if (!acc.ToInsert.empty()) run.log.Info("inserting search label relations...");
  if (utils::Error e = run.page.StoreLinksAndCursor(ctx, run.log, acc.ToInsert, acc.ToDelete, cursor)) {
    dropPage(run);
    return e;
  }
  if (utils::Error e = commitPage(run)) return e;
  run.stats.LabelsAdded += static_cast<int64_t>(acc.ToInsert.size());
  if (!acc.ToDelete.empty()) {
    logger_.Info("search label media insertions took",
                 {{"duration", Millis(start)},
                  {"inserted", static_cast<int64_t>(acc.ToInsert.size())},
                  {"removed", static_cast<int64_t>(acc.ToDelete.size())}});
  }
  report(run);
  return {};
}

utils::Error MediaSync::StoreSearchLabelMediaRelations(const utils::ContextPtr& ctx,
                                                       const SearchLabelMediaRelations& rel) {
  const auto start = Clock::now();
  if (!rel.ToInsert.empty()) {
    logger_.Info("inserting search label relations...");
    if (utils::Error e = repo_.InsertSearchLabelMediaBulk(ctx, rel.ToInsert)) {
      return utils::Errorf("error inserting search label relations: {}", e);
    }
  }
  if (!rel.ToDelete.empty()) {
    if (utils::Error e = repo_.DeleteSearchLabelMediaBulk(ctx, rel.ToDelete)) {
      return utils::Errorf("error deleting search label relations: {}", e);
    }
    logger_.Info("search label media insertions took",
                 {{"duration", Millis(start)},
                  {"inserted", static_cast<int64_t>(rel.ToInsert.size())},
                  {"removed", static_cast<int64_t>(rel.ToDelete.size())}});
  }
  return {};
}

utils::Error MediaSync::StoreFaceEmbeddings(const utils::ContextPtr& ctx, const std::vector<db::FaceEmbedding>& faces) {
  if (faces.empty()) return {};
  const auto start = Clock::now();
  logger_.Info("inserting face embeddings...");
  if (utils::Error e = repo_.InsertFaceEmbeddingsBulk(ctx, faces, false)) {
    return utils::Errorf("error inserting face embeddings: {}", e);
  }
  logger_.Info("face embedding insertions took",
               {{"duration", Millis(start)}, {"count", static_cast<int64_t>(faces.size())}});
  return {};
}

utils::Error MediaSync::UpdateFaceEmbeddings(const utils::ContextPtr& ctx, const std::vector<db::FaceEmbedding>& faces) {
  if (faces.empty()) return {};
  const auto start = Clock::now();
  logger_.Info("updating face embeddings...");
  if (utils::Error e = repo_.UpdateFaceEmbeddings(ctx, faces)) {
    return utils::Errorf("error updating face embeddings: {}", e);
  }
  logger_.Info("face embedding updates took",
               {{"duration", Millis(start)}, {"count", static_cast<int64_t>(faces.size())}});
  return {};
}

utils::Error MediaSync::insertFaceClusterExclusions(const utils::ContextPtr& ctx,
                                                    const std::map<int64_t, std::vector<int64_t>>& exclusions) {
  if (exclusions.empty()) return {};
  const auto start = Clock::now();
  if (utils::Error e = repo_.ExcludeFacesFromClusterBulk(ctx, exclusions)) {
    return utils::Errorf("error inserting face cluster exclusions: {}", e);
  }
  logger_.Info("face cluster exclusion insertions took",
               {{"duration", Millis(start)}, {"count", static_cast<int64_t>(exclusions.size())}});
  return {};
}

// ---- push -----------------------------------------------------------------------------------------

utils::Error MediaSync::syncLocalMediaChanges(const utils::ContextPtr& ctx) {
  auto modified = repo_.GetLocallyModifiedMedia(ctx);
  if (!modified) return utils::Errorf("couldn't find local media changes: {}", modified.error());
  if (modified->empty()) return {};
  logger_.Info("updating local media changes", {{"count", static_cast<int64_t>(modified->size())}});

  // The rows sent, in the order of the items, so that a batch's answer is
  // settled against exactly the rows of that batch.
  std::vector<db::Medium> rows;
  std::vector<api::PushMediaRequestItem> items;
  rows.reserve(modified->size());
  items.reserve(modified->size());
  for (db::Medium& row : *modified) {
    api::PushMediaRequestItem item;
    uint64_t remote = 0;
    const std::string& text = row.RemoteID.value_or("");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), remote);
    if (ec != std::errc() || end != text.data() + text.size()) {
      logger_.Error("couldn't read the server id of media", {{"id", row.ID}});
      continue;
    }
    item.MediaId = static_cast<api::ID>(remote);
    auto sealed = crypto::Encrypt(row.MetaData.value_or(db::Blob{}), row.Key.value_or(db::Blob{}));
    if (!sealed) {
      // Sending the item without its metadata would wipe the service's copy;
      // the row stays dirty and is tried again by the next sync.
      logger_.Error("couldn't encrypt media metadata for media", {{"id", row.ID}, {"err", sealed.error().message()}});
      continue;
    }
    item.CryMeta = std::move(*sealed);
    item.Status = static_cast<api::MediaStatus>(row.State);
    item.Liked = row.Liked == 1;
    item.Hidden = row.Hidden == 1;
    item.Version = static_cast<int16_t>(row.Version);
    item.Timestamp = row.Ts;
    items.push_back(std::move(item));
    rows.push_back(std::move(row));
  }

  bool request_failed = false;
  bool settling_failed = false;
  utils::Error err = api::BatchedRequest<api::PushMediaRequestItem>(
      ctx, items,
      [&](const utils::ContextPtr& c, std::span<const api::PushMediaRequestItem> batch) {
        auto answer = client_.PushMediaChanges(c, batch);
        request_failed = !answer;
        return answer;
      },
      [&](const utils::ContextPtr&, const api::PushMediaConflictResponse& conflicts, size_t offset) -> utils::Error {
        if (!conflicts.empty()) {
          logger_.Info("resolving update conflicts", {{"count", static_cast<int64_t>(conflicts.size())}});
        }
        // The service has applied the batch: its bookkeeping is done even
        // when the context ended meanwhile, or the rows would be pushed again
        // as if they had never been sent.
        const size_t n = std::min(api::kBatchSize, rows.size() - offset);
        if (utils::Error e = resolveConflicts(utils::Context::Background(),
                                              std::span<const db::Medium>(rows).subspan(offset, n), conflicts)) {
          settling_failed = true;
          return utils::Errorf("couldn't resolve conflicts: {}", e);
        }
        return {};
      },
      api::kBatchSize);
  // A context that ended between two batches stops the push without a
  // failure; the rows not sent stay dirty for the next sync.
  if (err && !request_failed && !settling_failed && ctx->Err()) {
    logger_.Info("media push stopped", {{"reason", err.message()}});
    return {};
  }
  return err;
}

utils::Error MediaSync::resolveConflicts(const utils::ContextPtr& ctx, std::span<const db::Medium> rows,
                                         const api::PushMediaConflictResponse& conflicts) {
  std::unordered_set<int64_t> conflicting;
  for (const api::Media& record : conflicts) {
    auto row = repo_.FindMediaByRemoteId(ctx, record.Id);
    if (!row) continue;
    conflicting.insert(row->ID);
    const bool service_wins = !row->UpdatedAt || record.UpdatedAt > *row->UpdatedAt;
    if (service_wins) {
      auto meta = crypto::Decrypt(BytesOf(record.CryMeta), row->Key.value_or(db::Blob{}));
      if (!meta) return utils::Errorf("error decrypting metadata for media {}: {}", record.Id, meta.error());
      row->Liked = record.Liked ? 1 : 0;
      row->Hidden = record.Hidden ? 1 : 0;
      row->MetaData = std::move(*meta);
      row->Format = record.Format;
      row->Ts = record.GetTimeStamp();
      row->Dirty = 0;
    } else {
      row->Dirty = 1;
    }
    row->UpdatedAt = record.UpdatedAt;
    row->Version = record.Version;
    utils::Error e = service_wins ? repo_.TakeRemoteMediaChange(ctx, *row) : repo_.UpdateMediaItem(ctx, *row);
    if (e) return e;
  }
  for (const db::Medium& sent : rows) {
    if (conflicting.contains(sent.ID)) continue;
    auto marked = repo_.MarkMediaPushed(ctx, sent);
    if (!marked) return marked.error();
    if (!*marked) logger_.Debug("media changed while it was pushed, kept for the next push", {{"id", sent.ID}});
  }
  return {};
}

}  // namespace vantorelm::sync
