/*
 * Fans library, upload, collection and indexing events out to the observers registered for them.
 * An event takes the read lock, walks the map of each interested kind through `Each`, and makes
 * every call through `Guarded` on the producer's own thread. Grid and desktop observers receive
 * rows mapped to `MediaItem`, while media observers get the database row itself. State changes
 * take an extra step for desktop observers, which are told by a method chosen from the state and
 * need the row from the repository. The lock is held during delivery, so code that already holds
 * it must not call another event method.
 */
#include "core/pkg/core/observer.h"

#include <mutex>
#include <utility>

#include "core/pkg/core/query.h"
#include "core/pkg/utils/recover.h"

namespace vantorelm::core {

namespace {

// Registers under the observer's identifier and ignores null. The map keeps the bare pointer and
// takes no ownership, so an observer has to stay alive until it is unregistered or the hub
// receives no more events.
template <typename O>
void Store(std::shared_mutex& mu, std::map<std::string, O*>& m, O* o) {
  if (!o) return;
  std::unique_lock lock(mu);
  m[o->Identifier()] = o;
}

// Removes by identifier and does not compare pointers: any observer with the same identifier takes
// out the stored one, and an unknown identifier changes nothing. The write lock waits for running
// deliveries, so once this returns no delivery is still using the removed entry.
template <typename O>
void Drop(std::shared_mutex& mu, std::map<std::string, O*>& m, O* o) {
  if (!o) return;
  std::unique_lock lock(mu);
  m.erase(o->Identifier());
}

}  // namespace

// The repository and the translations are kept as references and the crash handler as a plain
// pointer, so all three must outlive the hub. The crash handler may be null.
coreObserver::coreObserver(db::Repo& repo, utils::Logger logger, const i18n::Translations& translations,
                           crash::CrashHandler* crash_handler)
    : repo_(repo), logger_(std::move(logger)), translations_(translations), crash_handler_(crash_handler) {}

// One observer's call: a fault ends only this call, so the next observer and
// the producer carry on.
template <typename F>
void coreObserver::Guarded(F&& call) {
  if (crash_handler_) {
    crash_handler_->Recover(std::forward<F>(call));
  } else {
    utils::RunRecovered(std::forward<F>(call));
  }
}

template <typename M, typename F>
void coreObserver::Each(M& observers, F&& call) {
  // `std::map` iterates in key order, so observers of one kind are called in the order of their
  // identifiers and not of their registration.
  for (auto& [name, o] : observers) {
    Guarded([&] { call(name, o); });
  }
}

void coreObserver::RegisterGridObserver(GridObserver* o) { Store(mutex_, grid_observer_, o); }
void coreObserver::UnregisterGridObserver(GridObserver* o) { Drop(mutex_, grid_observer_, o); }
void coreObserver::RegisterCollectionObserver(core::CollectionObserver* o) { Store(mutex_, collection_observer_, o); }
void coreObserver::UnregisterCollectionObserver(core::CollectionObserver* o) { Drop(mutex_, collection_observer_, o); }
void coreObserver::RegisterIndexObserver(IndexObserver* o) { Store(mutex_, index_observer_, o); }
void coreObserver::UnregisterIndexObserver(IndexObserver* o) { Drop(mutex_, index_observer_, o); }
void coreObserver::RegisterDesktopSyncObserver(DesktopSyncObserver* o) { Store(mutex_, desktop_sync_observer_, o); }
void coreObserver::UnregisterDesktopSyncObserver(DesktopSyncObserver* o) { Drop(mutex_, desktop_sync_observer_, o); }
void coreObserver::RegisterMediaObserver(MediaObserver* o) {
  if (!o) return;
  std::unique_lock lock(mutex_);
  std::string id = o->Identifier();
  // The hub is itself a media observer with this identifier. If it were stored in its own map,
  // each media event would call the hub again, without end.
  if (id == kCoreObserverIdentifier) {
    logger_.Warn("Registering MediaObserver with own identifier, this is not allowed", {{"identifier", id}});
    return;
  }
  media_observer_[id] = o;
}
void coreObserver::UnregisterMediaObserver(MediaObserver* o) { Drop(mutex_, media_observer_, o); }

// Turns a row into the item that front ends receive, with `url` as its address. A row that cannot
// be mapped is logged and gives nullopt, which callers take as a reason to skip the delivery.
std::optional<MediaItem> coreObserver::MapRow(const db::Medium& row, const std::string& url) {
  auto item = mapMedium(translations_, url, repo_.GetAccountId(), row);
  if (!item) {
    logger_.Error(item.error().message());
    return std::nullopt;
  }
  return std::move(*item);
}

void coreObserver::MediaLikeChanged(int64_t id, bool liked) {
  std::shared_lock lock(mutex_);
  // The lambda is generic because grid and media observers have no common base class; `Each`
  // instantiates it once per kind.
  const auto notify = [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify MediaLikeChanged", {{"id", id}, {"liked", liked}, {"identifier", name}});
    o->MediaLikeChanged(id, liked);
  };
  Each(grid_observer_, notify);
  Each(media_observer_, notify);
}

void coreObserver::MediaHideChanged(int64_t id, bool hidden) {
  std::shared_lock lock(mutex_);
  const auto notify = [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify MediaHideChanged", {{"id", id}, {"hidden", hidden}, {"identifier", name}});
    o->MediaHideChanged(id, hidden);
  };
  Each(grid_observer_, notify);
  Each(media_observer_, notify);
}

void coreObserver::ItemCached(int64_t media_id, const std::string& path) {
  std::shared_lock lock(mutex_);
  Each(grid_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify ItemCached", {{"id", media_id}, {"file", path}, {"identifier", name}});
    o->MediaThumbUpdated(media_id, path);
  });
}

void coreObserver::ReloadGrid() {
  std::shared_lock lock(mutex_);
  Each(grid_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify ReloadGrid", {{"identifier", name}});
    o->ReloadGrid();
  });
}

void coreObserver::MediaAdded(const db::Medium& row) {
  std::shared_lock lock(mutex_);
  // Maps the row separately for each kind of observer and skips the mapping when that kind has
  // none. A row that cannot be mapped is therefore logged once per kind that has observers, and
  // neither kind is called.
  auto deliver_item = [&](auto& observers) {
    if (observers.empty()) return;
    auto item = MapRow(row, "");
    if (!item) return;
    Each(observers, [&](const std::string& name, auto* o) {
      logger_.Debug("🚨 notify MediaAdded", {{"id", item->Id},
                                             {"state", item->State},
                                             {"mediaType", item->Type},
                                             {"duration", item->Duration},
                                             {"order", item->Order},
                                             {"identifier", name}});
      o->MediaAdded(*item);
    });
  };
  deliver_item(grid_observer_);
  deliver_item(desktop_sync_observer_);
  // Media observers take the raw row, so they are told even when the mapping above failed.
  Each(media_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify MediaAdded",
                  {{"id", row.ID}, {"state", row.State}, {"mediaType", row.Type}, {"identifier", name}});
    o->MediaAdded(row);
  });
}

void coreObserver::MediaRemoved(int64_t id) {
  std::shared_lock lock(mutex_);
  const auto notify = [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify MediaRemoved", {{"id", id}, {"identifier", name}});
    o->MediaRemoved(id);
  };
  Each(grid_observer_, notify);
  Each(media_observer_, notify);
  // Only the id is passed on and no row is looked up, so this also works once the row is gone from
  // the database.
  Each(desktop_sync_observer_, [&](const std::string&, auto* o) { o->MediaRemoved(id); });
}

// Expects the caller to hold the read lock. The early exits avoid a database lookup when nobody
// listens, and drop items that have no row or no local file.
void coreObserver::DeliverStateToDesktop(int64_t id, int state) {
  if (desktop_sync_observer_.empty()) return;
  auto row = repo_.FindMediaById(utils::Context::Background(), id);
  if (!row || !row->LocalReference) return;
  auto item = MapRow(*row, *row->LocalReference);
  if (!item) return;
  Each(desktop_sync_observer_, [&](const std::string& name, auto* o) {
    // The branch follows the `state` argument and not the row's own state, which may still be the
    // earlier one: an item can arrive at `MediaDone` with -5 in its `State`. Other values, such as
    // -2 while confirming or 2, make no desktop call.
    switch (state) {
      case 1:
        o->MediaDone(*item);
        break;
      case -5:
        // State -5 covers two situations. With a stored error text the item has failed; without
        // one it is simply waiting, and is announced as added.
        if (!item->ErrorMessage.empty()) {
          o->MediaFailed(*item, item->ErrorMessage);
        } else {
          o->MediaAdded(*item);
        }
        break;
      case -4:
        o->MediaProcessing(*item);
        break;
      case -3:
        o->MediaUploading(*item);
        break;
      default:
        break;
    }
  });
}

void coreObserver::MediaStateUpdated(int64_t id, int state) {
  std::shared_lock lock(mutex_);
  const auto notify = [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify MediaStateUpdated", {{"id", id}, {"state", state}, {"identifier", name}});
    o->MediaStateUpdated(id, state);
  };
  Each(grid_observer_, notify);
  // The guard around the whole step also covers the lookup and the mapping, so a fault there
  // cannot keep the media observers below from their call.
  Guarded([&] { DeliverStateToDesktop(id, state); });
  Each(media_observer_, notify);
}

void coreObserver::Error(int64_t id, const utils::Error& err) {
  // This must run before the lock is taken, because it takes the same lock itself, and a
  // `std::shared_mutex` must not be locked again by a thread that already holds it.
  MediaStateUpdated(id, -5);
  std::shared_lock lock(mutex_);
  // Desktop observers get a second call with a minimal item that carries the new error text. The
  // state update before it could only use the text stored in the row, and makes no desktop call at
  // all for an item without a local file. An item with one and no stored error thus yields
  // `MediaAdded` followed by `MediaFailed`.
  MediaItem bare;
  bare.Id = id;
  bare.State = -5;
  bare.ErrorMessage = err.message();
  Each(desktop_sync_observer_, [&](const std::string&, auto* o) { o->MediaFailed(bare, bare.ErrorMessage); });
}

void coreObserver::OnCollectionCreated(int64_t id) {
  std::shared_lock lock(mutex_);
  Each(collection_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify OnCollectionCreated", {{"collectionId", id}});
    o->OnCollectionCreated(id);
  });
}

void coreObserver::OnCollectionUpdated(int64_t id) {
  std::shared_lock lock(mutex_);
  Each(collection_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify OnCollectionUpdated", {{"collectionId", id}});
    o->OnCollectionUpdated(id);
  });
}

void coreObserver::OnCollectionDeleted(int64_t id) {
  std::shared_lock lock(mutex_);
  Each(collection_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify OnCollectionDeleted", {{"collectionId", id}});
    o->OnCollectionDeleted(id);
  });
}

void coreObserver::OnMediaAdded(int64_t collection_id, int64_t media_id) {
  std::shared_lock lock(mutex_);
  Each(collection_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify OnMediaAdded", {{"collectionId", collection_id}, {"mediaId", media_id}});
    o->OnMediaAdded(collection_id, media_id);
  });
}

void coreObserver::OnMediaRemoved(int64_t collection_id, int64_t media_id) {
  std::shared_lock lock(mutex_);
  Each(collection_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify OnMediaRemoved", {{"collectionId", collection_id}, {"mediaId", media_id}});
    o->OnMediaRemoved(collection_id, media_id);
  });
}

void coreObserver::SetPending(const std::string& text, int64_t remaining) {
  // Built once before the lock, so all index observers receive the same state object.
  const IndexState state{text, static_cast<int>(remaining)};
  std::shared_lock lock(mutex_);
  Each(index_observer_, [&](const std::string& name, auto* o) {
    logger_.Debug("🚨 notify IndexStateChanged", {{"state", state.State}, {"identifier", name}});
    o->IndexStateChanged(state);
  });
}

}  // namespace vantorelm::core
