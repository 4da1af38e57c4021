// Media actions and metadata edits: like, hide, trash, restore, delete, empty
// the trash, and the capture time and position of one item. Every change is
// made in the library first, marked dirty and pushed by the next sync cycle,
// which each operation requests.
#include "core/pkg/core/core.h"
#include "core/pkg/core/list_text.h"
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::core {

namespace {

// Carries out a user's edits on media rows and then asks for a sync to push them. The like, hide,
// trash and delete calls pass through modifyItem, which lets applyMediaAction decide inside the
// repository's modification whether the row changes at all. Only a stored change reaches the
// observer and leads to a sync. Edits of time and position go through editTimeOrPlace instead,
// which tells no observer. A missing medium or one that belongs to somebody else is logged and
// still counts as success, so callers can't tell it from a change that wasn't needed.
utils::ContextPtr Bg() { return utils::Context::Background(); }

}  // namespace

// Applies `action` to the row when its condition holds; false otherwise.
bool VantorelmCore::applyMediaAction(MediaAction action, db::Medium& row) {
  using A = MediaAction;
  // False means that the row is already where the action would take it, or can't get there from
  // its state. Liking an item twice therefore stores, reports and syncs only once.
  switch (action) {
    case A::kLike:
      if (row.Liked == 1) return false;
      row.Liked = 1;
      return true;
    case A::kUnLike:
      if (row.Liked == 0) return false;
      row.Liked = 0;
      return true;
    case A::kHide:
      if (row.Hidden == 1) return false;
      row.Hidden = 1;
      return true;
    case A::kUnHide:
      if (row.Hidden == 0) return false;
      row.Hidden = 0;
      return true;
    case A::kTrash:
      // Takes states up to 1, the negative ones included. An item already in the trash (2) or
      // deleted (3) is left alone.
      if (row.State > 1) return false;
      row.State = 2;
      return true;
    case A::kUnTrash:
      if (row.State != 2) return false;
      // The state before the trash isn't remembered but worked out from the remote id. A row at -5
      // without one goes to 2 and comes back to -5, while a row with a remote id comes back to 1.
      row.State = row.RemoteID ? 1 : -5;
      return true;
    case A::kDelete:
      // An item doesn't have to be in the trash first: any state up to 2 goes straight to 3.
      if (row.State > 2) return false;
      row.State = 3;
      return true;
  }
  return false;
}

utils::Error VantorelmCore::modifyItem(const utils::ContextPtr& ctx, int64_t id,
                                      const std::function<bool(db::Medium&)>& change, bool* changed,
                                      db::Medium* stored) {
  *changed = false;
  const int64_t account_id = repo_->GetAccountId();
  bool foreign = false;
  // The change runs on the row the repository has just read, so its condition is judged on current
  // data. Returning false leaves the row as it is.
  auto done = repo_->ModifyMedium(ctx, id, [&](db::Medium& row) {
    // An item from a share passes if its owner is this account or if no owner is recorded.
    if (row.FromShare && row.OwnerID && *row.OwnerID != account_id) {
      foreign = true;
      return false;
    }
    return change(row);
  });
  if (!done) return done.error();
  if (!done->found) {
    logger_.Warn("medium not found", {{"id", id}});
    return {};
  }
  // A refused foreign row also comes back as unchanged, so the flag set in the callback is what
  // tells the two apart for the log.
  if (foreign) {
    logger_.Error("cannot modify foreign medium", {{"id", id}});
    return {};
  }
  if (!done->changed) return {};
  *changed = true;
  *stored = std::move(done->row);
  return {};
}

utils::Error VantorelmCore::modifyItem(int64_t id, MediaAction action, bool* changed) {
  db::Medium row;
  if (utils::Error err = modifyItem(Bg(), id, [&](db::Medium& r) { return applyMediaAction(action, r); }, changed,
                                    &row)) {
    return err;
  }
  // A missing row, a foreign one and an action without effect all end here, with no word to the
  // observer.
  if (!*changed) return {};
  // Told only once the change is committed: an observer that reads the row
  // back sees what it was told.
  switch (action) {
    case MediaAction::kLike:
    case MediaAction::kUnLike:
      observer_->MediaLikeChanged(id, row.Liked == 1);
      break;
    case MediaAction::kHide:
    case MediaAction::kUnHide:
      observer_->MediaHideChanged(id, row.Hidden == 1);
      break;
    case MediaAction::kTrash:
    case MediaAction::kUnTrash:
      // Reports the state that was stored: 2 after trashing, and 1 or -5 after a restore.
      observer_->MediaStateUpdated(id, static_cast<int>(row.State));
      break;
    case MediaAction::kDelete:
      observer_->MediaRemoved(id);
      break;
  }
  return {};
}

utils::Error VantorelmCore::singleItemAction(std::string_view name, int64_t id, MediaAction action, bool log_entry) {
  if (log_entry) logger_.Debug(name, {{"id", id}});
  return utils::MeasureDurationE(logger_, name, [&]() -> utils::Error {
    bool changed = false;
    if (auto err = modifyItem(id, action, &changed)) return err;
    // The sync is requested after the commit, so it finds the row already marked. An unchanged row
    // doesn't cause one.
    if (changed) StartSync();
    return {};
  });
}

utils::Error VantorelmCore::LikeItem(int64_t id) { return singleItemAction("LikeItem", id, MediaAction::kLike, true); }
utils::Error VantorelmCore::UnLikeItem(int64_t id) {
  return singleItemAction("UnLikeItem", id, MediaAction::kUnLike, true);
}
utils::Error VantorelmCore::HideItem(int64_t id) { return singleItemAction("HideItem", id, MediaAction::kHide, true); }
utils::Error VantorelmCore::UnHideItem(int64_t id) {
  return singleItemAction("UnHideItem", id, MediaAction::kUnHide, true);
}
utils::Error VantorelmCore::TrashItem(int64_t id) {
  // Trash, restore and delete pass false, so unlike the like and hide calls they write no debug
  // line on entry.
  return singleItemAction("TrashItem", id, MediaAction::kTrash, false);
}
utils::Error VantorelmCore::UnTrashItem(int64_t id) {
  return singleItemAction("UnTrashItem", id, MediaAction::kUnTrash, false);
}
utils::Error VantorelmCore::DeleteItem(int64_t id) {
  return singleItemAction("DeleteItem", id, MediaAction::kDelete, false);
}

utils::Error VantorelmCore::setTrashState(const std::string& ids, bool trash) {
  bool any = false;
  for (const std::string& part : SplitList(ids)) {
    // Empty parts are skipped, so an empty list succeeds without touching anything.
    if (part.empty()) continue;
    auto id = ParseInt64(part);
    if (!id) return id.error();
    bool changed = false;
    // Each id is a change of its own and not part of one transaction over the list. Items stored
    // before a later failure stay changed.
    if (auto err = modifyItem(*id, trash ? MediaAction::kTrash : MediaAction::kUnTrash, &changed)) return err;
    any = any || changed;
  }
  // One sync covers the whole list, however many items have changed.
  if (any) StartSync();
  return {};
}

utils::Error VantorelmCore::TrashItems(const std::string& ids) {
  return utils::MeasureDurationE(logger_, "TrashItems", [&] { return setTrashState(ids, true); });
}

utils::Error VantorelmCore::UnTrashItems(const std::string& ids) {
  return utils::MeasureDurationE(logger_, "UnTrashItems", [&] { return setTrashState(ids, false); });
}

utils::Error VantorelmCore::EmptyTrash() {
  return utils::MeasureDurationE(logger_, "EmptyTrash", [&]() -> utils::Error {
    if (auto err = repo_->EmptyTrash(Bg())) return err;
    // Requested whenever the repository succeeds, even if the trash was empty. The observer isn't
    // told about single items here.
    StartSync();
    return {};
  });
}

utils::Error VantorelmCore::editTimeOrPlace(int64_t id, const std::function<utils::Error()>& edit) {
  // An item of a received share belongs to its owner: it is passed over before
  // any of its labels is touched (the repository refuses it inside its
  // transaction as well, should it have changed since).
  auto row = repo_->FindMediaById(Bg(), id);
  if (!row) {
    logger_.Warn("medium not found", {{"id", id}});
    return {};
  }
  // Stricter than modifyItem: any item from a share is refused, whoever its recorded owner is.
  if (row->FromShare) {
    logger_.Error("cannot modify medium of a received share", {{"id", id}});
    return {};
  }
  // A failed edit is returned to the caller and requests no sync.
  if (auto err = edit()) return err;
  StartSync();
  return {};
}

utils::Error VantorelmCore::UpdateMediaTimestamp(int64_t id, int64_t unix_seconds) {
  logger_.Debug("UpdateMediaTimestamp", {{"id", id}, {"timestamp", unix_seconds}});
  return utils::MeasureDurationE(logger_, "UpdateMediaTimestamp", [&] {
    const utils::Time ts = utils::Time::Unix(unix_seconds);
    return editTimeOrPlace(id, [&] { return repo_->SetTimestamp(Bg(), id, ts); });
  });
}

utils::Error VantorelmCore::UpdateMediaGPS(int64_t id, double latitude, double longitude) {
  logger_.Debug("UpdateMediaGPS", {{"id", id}, {"lat", latitude}, {"lon", longitude}});
  return utils::MeasureDurationE(logger_, "UpdateMediaGPS", [&]() -> utils::Error {
    // Written so that NaN is refused too.
    if (!(latitude >= -90 && latitude <= 90)) {
      logger_.Error("invalid latitude", {{"latitude", latitude}});
      return {};
    }
    // Both ends of the range are allowed: 180 passes and 180.5 is refused. A refused value is only
    // logged, and the caller gets success, as with a bad latitude.
    if (!(longitude >= -180 && longitude <= 180)) {
      logger_.Error("invalid longitude", {{"longitude", longitude}});
      return {};
    }
    return editTimeOrPlace(id, [&] { return repo_->SetGPS(Bg(), id, api::GpsCoordinates{latitude, longitude}); });
  });
}

utils::Error VantorelmCore::RemoveMediaGPS(int64_t id) {
  logger_.Debug("RemoveMediaGPS", {{"id", id}});
  // Giving no position clears the stored one. It takes the same path as setting one, so the checks
  // for missing and shared items apply here too.
  return utils::MeasureDurationE(logger_, "RemoveMediaGPS",
                                 [&] { return editTimeOrPlace(id, [&] { return repo_->SetGPS(Bg(), id, std::nullopt); }); });
}

}  // namespace vantorelm::core
