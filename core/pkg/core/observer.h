// The observer hub: the one place through which the core tells front ends and
// its own services what happened to media, collections and indexing.
//
// Producers (the sync task, upload workers, the cache fetcher, the index task,
// facade callers) call the hub's incoming events; the hub fans each event out,
// synchronously on the producer's thread, to the observers registered for it.
// Observers are kept per kind, keyed by the text their `Identifier` returns at
// registration: a second registration under the same identifier replaces the
// first. Each delivery holds the hub's read lock across its observer calls;
// registration takes the write lock, so an observer must not register or
// unregister from inside a callback. Every single observer call runs guarded:
// a fault in one observer is recorded as a crash report and neither reaches the
// producer nor keeps the other observers from their call. Safe for concurrent
// use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/pkg/cache/worker.h"
#include "core/pkg/core/interface.h"
#include "core/pkg/crash/handler.h"
#include "core/pkg/db/models.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/sync/collection_sync.h"
#include "core/pkg/sync/observers.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/utils/sync_value.h"

namespace vantorelm::core {

class GridObserver {
 public:
  virtual ~GridObserver() = default;
  virtual std::string Identifier() = 0;
  virtual void MediaAdded(const MediaItem& item) = 0;
  virtual void MediaHideChanged(int64_t id, bool hidden) = 0;
  virtual void MediaLikeChanged(int64_t id, bool liked) = 0;
  virtual void MediaRemoved(int64_t id) = 0;
  virtual void MediaStateUpdated(int64_t id, int state) = 0;
  virtual void MediaThumbUpdated(int64_t id, const std::string& path) = 0;
  virtual void ReloadGrid() = 0;
};

class DesktopSyncObserver {
 public:
  virtual ~DesktopSyncObserver() = default;
  virtual std::string Identifier() = 0;
  virtual void MediaAdded(const MediaItem& item) = 0;
  virtual void MediaDone(const MediaItem& item) = 0;
  virtual void MediaFailed(const MediaItem& item, const std::string& message) = 0;
  virtual void MediaProcessing(const MediaItem& item) = 0;
  virtual void MediaRemoved(int64_t id) = 0;
  virtual void MediaUploading(const MediaItem& item) = 0;
};

class CollectionObserver {
 public:
  virtual ~CollectionObserver() = default;
  virtual std::string Identifier() = 0;
  virtual void OnCollectionCreated(int64_t collection_id) = 0;
  virtual void OnCollectionDeleted(int64_t collection_id) = 0;
  virtual void OnCollectionUpdated(int64_t collection_id) = 0;
  virtual void OnMediaAdded(int64_t collection_id, int64_t media_id) = 0;
  virtual void OnMediaRemoved(int64_t collection_id, int64_t media_id) = 0;
};

class IndexObserver {
 public:
  virtual ~IndexObserver() = default;
  virtual std::string Identifier() = 0;
  virtual void IndexStateChanged(const IndexState& state) = 0;
};

// Core services that follow library rows (the face-cluster service) use the
// sync engine's media observer interface.
using MediaObserver = sync::MediaObserver;

// The hub's own identifier; no media observer may take it.
inline constexpr const char* kCoreObserverIdentifier = "core_observer";

class coreObserver : public cache::Observer,
                     public sync::MediaObserver,
                     public sync::UploadObserver,
                     public sync::CollectionObserver {
 public:
  // `repo` looks up rows and the account id; `crash_handler` guards the
  // deliveries (without one a fault is only logged).
  coreObserver(db::Repo& repo, utils::Logger logger, const i18n::Translations& translations,
               crash::CrashHandler* crash_handler);

  void RegisterGridObserver(GridObserver* o);
  void UnregisterGridObserver(GridObserver* o);
  void RegisterCollectionObserver(core::CollectionObserver* o);
  void UnregisterCollectionObserver(core::CollectionObserver* o);
  void RegisterIndexObserver(IndexObserver* o);
  void UnregisterIndexObserver(IndexObserver* o);
  void RegisterDesktopSyncObserver(DesktopSyncObserver* o);
  void UnregisterDesktopSyncObserver(DesktopSyncObserver* o);
  // Refuses (with a warning) an observer named like the hub.
  void RegisterMediaObserver(MediaObserver* o);
  void UnregisterMediaObserver(MediaObserver* o);

  // Media events of the sync engine.
  std::string Identifier() override { return kCoreObserverIdentifier; }
  void MediaAdded(const db::Medium& row) override;
  void MediaRemoved(int64_t id) override;
  void MediaStateUpdated(int64_t id, int state);
  void MediaStateUpdated(int64_t id, int64_t state) override { MediaStateUpdated(id, static_cast<int>(state)); }
  void MediaLikeChanged(int64_t id, bool liked) override;
  void MediaHideChanged(int64_t id, bool hidden) override;

  // Collection events of the sync engine.
  void OnCollectionCreated(int64_t id) override;
  void OnCollectionUpdated(int64_t id) override;
  void OnCollectionDeleted(int64_t id) override;
  void OnMediaAdded(int64_t collection_id, int64_t media_id) override;
  void OnMediaRemoved(int64_t collection_id, int64_t media_id) override;

  // Upload events: each becomes the item's state change; a failure also
  // reaches desktop observers with its own text. Progress reaches nobody.
  void Processing(int64_t id) override { MediaStateUpdated(id, -4); }
  void Uploading(int64_t id) override { MediaStateUpdated(id, -3); }
  void Confirming(int64_t id) override { MediaStateUpdated(id, -2); }
  void Uploaded(int64_t id) override { MediaStateUpdated(id, 1); }
  void Error(int64_t id, const utils::Error& err) override;
  void UploadProgress(int64_t id, int64_t done, int64_t total) override {}

  // The cache fetcher's event: the item's thumbnail file is ready.
  void ItemCached(int64_t media_id, const std::string& path) override;
  // Index and clustering progress.
  void SetPending(const std::string& text, int64_t remaining);
  void ReloadGrid();

  // The shared sync state; the hub only carries it.
  void SetSyncState(std::shared_ptr<utils::SyncValue<SyncState>> state) { sync_state_ = std::move(state); }
  const std::shared_ptr<utils::SyncValue<SyncState>>& syncState() const { return sync_state_; }

 private:
  template <typename F>
  void Guarded(F&& call);
  // Calls `call(identifier, observer)` for each observer, each call guarded.
  template <typename M, typename F>
  void Each(M& observers, F&& call);
  std::optional<MediaItem> MapRow(const db::Medium& row, const std::string& url);
  void DeliverStateToDesktop(int64_t id, int state);

  std::map<std::string, GridObserver*> grid_observer_;
  std::map<std::string, core::CollectionObserver*> collection_observer_;
  std::map<std::string, IndexObserver*> index_observer_;
  std::map<std::string, DesktopSyncObserver*> desktop_sync_observer_;
  std::map<std::string, MediaObserver*> media_observer_;
  db::Repo& repo_;
  utils::Logger logger_;
  std::shared_mutex mutex_;
  const i18n::Translations& translations_;
  std::shared_ptr<utils::SyncValue<SyncState>> sync_state_;
  crash::CrashHandler* crash_handler_;
};

}  // namespace vantorelm::core
