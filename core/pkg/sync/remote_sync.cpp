/*
 * Runs the sync steps in order and carries results from one to the next. The constructor binds
 * each entry of the step table to the part that does the work; the phases call through that table,
 * except for media, which they call directly. A failing step returns at once, so each later step
 * can rely on the earlier ones having succeeded. Progress reaches the onboarding view model, when
 * there is one, through small callbacks. The repair moves media keys from collection keys to the
 * default key, and a locked map hands pending share links to the share pull.
 */
#include "core/pkg/sync/remote_sync.h"

#include <fmt/format.h>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/viewmodels/onboarding.h"

namespace vantorelm::sync {

namespace {

constexpr const char* kStageSearch = "search";
constexpr const char* kStageMedia = "media";
constexpr const char* kStageCollections = "collections";
constexpr const char* kStageLabels = "labels";

// An absent step does nothing and succeeds.
template <class Fn, class... Args>
utils::Error RunStep(const Fn& fn, Args&&... args) {
  // A default-constructed error tests false, which callers read as success. Steps that return a
  // value can't go through here and are checked for emptiness where they are called.
  if (!fn) return {};
  return fn(std::forward<Args>(args)...);
}

}  // namespace

// The callbacks set up here capture `this`, so the service has to stay at one address while they
// exist. `faces_` takes `cluster_ids_` by name in the initializer list, so that member must stay
// declared before it.
RemoteSyncService::RemoteSyncService(const api::ApiClient& client, db::Repo& repo, utils::Logger logger,
                                     cache::AccessCache& cache, search::IndexService& index)
    : client_(client),
      repo_(repo),
      logger_(logger),
      media_(client, repo, logger, cache, index),
      collections_(client, repo, logger),
      labels_(client, repo, logger),
      faces_(repo, logger, cluster_ids_),
      shares_(client, repo, logger, [this](const std::string& share_id) { return TakePendingShareLink(share_id); }) {
  // Set in the body because `media_` is constructed before `faces_`. Through this callback the
  // media pull hands the face data of a row to the face part.
  media_.SetRemoteFaceEmbeddings([this](const utils::ContextPtr& ctx, const db::Medium& row,
                                        const std::vector<api::FaceEmbedding>& faces, SearchLabelMediaRelations& acc,
                                        bool first_run) {
    return faces_.processRemoteFaceEmbeddings(ctx, row, faces, acc, first_run);
  });
  // `SetSteps` replaces the whole table, so a caller who wants to change one step should start
  // from a copy of `steps()`; entries left empty turn into silent no-ops.
  steps_.SyncRemoteSearchLabels = [this](const utils::ContextPtr& ctx, const CountProgress& progress) {
    return labels_.SyncRemoteSearchLabels(ctx, progress);
  };
  steps_.SyncLocalSearchLabels = [this](const utils::ContextPtr& ctx) { return labels_.SyncLocalSearchLabels(ctx); };
  steps_.addLocallyChangedSearchLabelsToMedia = [this](const utils::ContextPtr& ctx) {
    return labels_.addLocallyChangedSearchLabelsToMedia(ctx);
  };
  steps_.addFaceEmbeddingsToMedia = [this](const utils::ContextPtr& ctx) {
    return faces_.addFaceEmbeddingsToMedia(ctx);
  };
  steps_.syncRemoteReceivedShares = [this](const utils::ContextPtr& ctx, CollectionObserver* observer,
                                           const CountProgress& progress) {
    return shares_.syncRemoteReceivedShares(ctx, observer, progress);
  };
  steps_.syncRemoteShareMedia = [this](const utils::ContextPtr& ctx, CollectionObserver* observer,
                                       const ShareCovers& covers, const CountProgress& progress) {
    return shares_.syncRemoteShareMedia(ctx, observer, covers, progress);
  };
  steps_.syncLocalCollectionChanges = [this](const utils::ContextPtr& ctx) {
    return collections_.syncLocalCollectionChanges(ctx);
  };
  steps_.SyncRemoteCollections = [this](const utils::ContextPtr& ctx, CollectionObserver* observer,
                                        const CountProgress& progress) {
    return collections_.SyncRemoteCollections(ctx, observer, progress);
  };
  steps_.SyncRemoteCollectionMedia = [this](const utils::ContextPtr& ctx, CollectionObserver* observer,
                                            const CountProgress& progress) {
    return collections_.SyncRemoteCollectionMedia(ctx, observer, progress);
  };
}

utils::Error RemoteSyncService::SyncLocalChanges(const utils::ContextPtr& ctx, viewmodels::OnboardingViewModel* ovm,
                                                 LocalChanges mode) {
  if (ovm) ovm->SetStageInProgress(kStageSearch);
  CountProgress labels_received = [ovm](int32_t n) {
    if (ovm) ovm->SetStageCount(kStageSearch, n);
  };
  // A failure returns before the stage is marked done, so the view model still has "search" in
  // progress.
  if (utils::Error e = RunStep(steps_.SyncRemoteSearchLabels, ctx, labels_received)) return e;
  if (ovm) ovm->SetStageDone(kStageSearch, -1);
  if (mode == LocalChanges::kPullOnly) return {};

  // New labels and persons get their server ids first, so that the next two
  // steps can write those ids into media metadata; both mark the media they
  // change as locally modified, so the media push below sends them.
  if (utils::Error e = RunStep(steps_.SyncLocalSearchLabels, ctx)) return e;
  if (utils::Error e = RunStep(steps_.addLocallyChangedSearchLabelsToMedia, ctx)) return e;
  // Runs before the media push because it changes media metadata; placed after it, the face data
  // would wait for the next sync.
  if (repo_.IsFeatureEnabled(ctx, "face_sync")) {
    if (utils::Error e = RunStep(steps_.addFaceEmbeddingsToMedia, ctx)) return e;
  }
  if (utils::Error e = media_.syncLocalMediaChanges(ctx)) return e;
  return RunStep(steps_.syncLocalCollectionChanges, ctx);
}

utils::Result<RemoteSyncStats> RemoteSyncService::SyncRemoteChanges(const utils::ContextPtr& ctx,
                                                                    MediaObserver* media_observer,
                                                                    CollectionObserver* collection_observer,
                                                                    viewmodels::OnboardingViewModel* ovm) {
  MediaPullProgress media_progress;
  // Without a view model this callback stays empty, whereas the count callbacks below are always
  // set and test the pointer on each call.
  if (ovm) media_progress = [ovm](int32_t added, int32_t labels, int32_t faces) { ovm->SetMediaCounts(added, labels, faces); };
  auto stats = media_.SyncRemoteMediaChanges(ctx, media_observer, media_progress);
  if (!stats) return stats;

  if (ovm) {
    ovm->SetStageDone(kStageMedia, -1);
    ovm->SetStageInProgress(kStageCollections);
  }
  CountProgress collections = [ovm](int32_t n) {
    if (ovm) ovm->SetStageCount(kStageCollections, n);
  };
  if (utils::Error e = RunStep(steps_.SyncRemoteCollections, ctx, collection_observer, collections)) {
    return utils::Unexpected(e);
  }

  // Kept for the share media step below, which continues this count; it stays 0 when the
  // membership step is absent.
  int32_t memberships = 0;
  if (steps_.SyncRemoteCollectionMedia) {
    CountProgress progress = [ovm](int32_t n) {
      if (ovm) ovm->SetCollectionMediaCount(n);
    };
    auto m = steps_.SyncRemoteCollectionMedia(ctx, collection_observer, progress);
    if (!m) return utils::Unexpected(m.error());
    memberships = *m;
  }

  ReceivedSharesResult shares;
  if (steps_.syncRemoteReceivedShares) {
    // While the step runs, its running count goes through the volatile call. The final count is
    // added once through the persisting call after the step has returned.
    CountProgress progress = [ovm](int32_t n) {
      if (ovm) ovm->AddStageCountDiffVolatile(kStageCollections, n);
    };
    auto s = steps_.syncRemoteReceivedShares(ctx, collection_observer, progress);
    if (!s) return utils::Unexpected(s.error());
    shares = std::move(*s);
  }
  if (ovm) ovm->AddStageCountDiffPersist(kStageCollections, shares.count);

  // Shared media continue the count of the collection memberships: with 40 memberships, a report
  // of 3 shows 43. The total is captured by value, so this callback must be created after the
  // membership step has finished.
  CountProgress share_media = [ovm, memberships](int32_t n) {
    if (ovm) ovm->SetCollectionMediaCount(memberships + n);
  };
  // Needs the covers returned by the received-shares step, so the two can't be swapped.
  if (utils::Error e = RunStep(steps_.syncRemoteShareMedia, ctx, collection_observer, shares.covers, share_media)) {
    return utils::Unexpected(e);
  }
  if (ovm) {
    ovm->SetStageDone(kStageCollections, -1);
    // The labels stage is only started here; this phase does not mark it done.
    ovm->SetStageInProgress(kStageLabels);
  }
  return stats;
}

utils::Error RemoteSyncService::RepairAnonymousUploads(const utils::ContextPtr& ctx,
                                                       const std::function<void(int32_t)>& progress) {
  auto page = client_.GetAnonymousUploads(ctx);
  if (!page) return utils::Errorf("could not get anonymous uploads: {}", page.error());
  const db::Blob index_key = repo_.GetIndexKey(ctx);
  const db::Blob default_key = repo_.GetDefaultCollectionKey(ctx);

  api::MediaAddDefaultKeyRequest request;
  request.reserve(page->Result.size());
  int32_t position = 0;
  for (const api::AnonymousUpload& upload : page->Result) {
    // Keys are nested: the index key opens the collection key, which opens the media key. Only the
    // media key is sealed again, this time under the default key, so it can then be opened without
    // the collection key. The media content itself is not touched.
    auto collection_key = crypto::Decrypt(BytesOf(upload.CollectionKey), index_key);
    if (!collection_key) {
      return utils::Errorf("could not decrypt collection key for collectionId {}: {}", upload.CollectionId,
                           collection_key.error());
    }
    auto media_key = crypto::Decrypt(BytesOf(upload.CryKey), *collection_key);
    if (!media_key) {
      return utils::Errorf("could not decrypt collection key for mediaId {}: {}", upload.MediaId, media_key.error());
    }
    auto sealed = crypto::Encrypt(*media_key, default_key);
    if (!sealed) {
      return utils::Errorf("could not encrypt collection key for collectionId {}, mediaId {}: {}",
                           upload.CollectionId, upload.MediaId, sealed.error());
    }
    api::MediaAddDefaultKeyRequestItem item;
    item.MediaId = upload.MediaId;
    item.CryKey = std::move(*sealed);
    request.push_back(std::move(item));
    // Positions start at 0, so three records report 0, 1 and 2. The report means the record is
    // prepared, not that it was sent.
    if (progress) progress(position);
    ++position;
  }
  // With nothing to repair, no request is sent and the call succeeds.
  if (request.empty()) return {};
  logger_.Info("fixing anonymous uploads", {{"count", static_cast<int64_t>(request.size())}});
  return client_.AddDefaultKey(ctx, request);
}

void RemoteSyncService::SetPendingShareLink(const std::string& share_id, const std::string& link) {
  std::lock_guard lock(pending_share_links_mu_);
  pending_share_links_[share_id] = link;
}

std::optional<std::string> RemoteSyncService::TakePendingShareLink(const std::string& share_id) {
  // Lookup and removal happen under one lock, so two concurrent callers can't both get the same
  // link. Once taken, the link exists only in the returned value; if the caller loses it, it is
  // gone until it is set again.
  std::lock_guard lock(pending_share_links_mu_);
  auto it = pending_share_links_.find(share_id);
  if (it == pending_share_links_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry that holds the string.
  std::string link = std::move(it->second);
  pending_share_links_.erase(it);
  return link;
}

}  // namespace vantorelm::sync
