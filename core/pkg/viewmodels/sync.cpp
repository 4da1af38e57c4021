/*
 * Holds the state of two views: a one-line sync status and the list of uploads with its overall
 * progress. `SyncViewModel` derives message and icon from phase, connection and pending count each
 * time it renders. `UploadViewModel` keeps a map of items plus separate counters, because items
 * leave the map while the totals must still count them. Setters change this state under the lock
 * and pass the lock to `notifyChange`; item progress is filtered first so that frequent reports
 * don't flood observers.
 */
#include "core/pkg/viewmodels/sync.h"

#include <algorithm>
#include <vector>

#include "core/pkg/i18n/translations.h"
#include "core/pkg/utils/format.h"
#include "core/pkg/utils/slog.h"
#include "core/pkg/viewmodels/valid_text.h"

namespace vantorelm::viewmodels {

// ---- sync -------------------------------------------------------------------------------------

SyncViewModel::SyncViewModel(TranslateFunc translate)
    : viewModel([this] { return render(); }), get_translation_(std::move(translate)) {}

// A phase other than the four below, including the empty one, leaves message and icon at their
// defaults.
dto::SyncStateSnapshot SyncViewModel::render() const {
  dto::SyncStateSnapshot s;
  auto counted = [&](const char* key) { return i18n::FillCounts(get_translation_(key), {pending_items_}); };
  if (phase_ == "remote") {
    s.set_message(get_translation_("sync.remote"));
    s.set_icon(dto::SYNC_ICON_WAITING);
  } else if (phase_ == "upload") {
    s.set_message(counted("sync.uploading"));
    s.set_icon(dto::SYNC_ICON_IN_PROGRESS);
  } else if (phase_ == "scanning") {
    s.set_message(get_translation_("sync.scanning"));
    s.set_icon(dto::SYNC_ICON_IN_PROGRESS);
  } else if (phase_ == "finished") {
    // "finished" with items left means they are waiting, not that all is done. The text then gives
    // the reason by connection type, with a general one for types other than "offline" and
    // "cellular".
    if (pending_items_ <= 0) {
      s.set_message(get_translation_("sync.finished"));
      s.set_icon(dto::SYNC_ICON_FINISHED);
    } else {
      if (connection_type_ == "offline") {
        s.set_message(counted("sync.waiting.offline"));
      } else if (connection_type_ == "cellular") {
        s.set_message(counted("sync.waiting.cellular"));
      } else {
        s.set_message(counted("sync.waiting"));
      }
      s.set_icon(dto::SYNC_ICON_WAITING);
    }
  }
  s.set_remotesyncinprogress(phase_ == "remote");
  return s;
}

void SyncViewModel::SetConnectionType(const std::string& type) {
  auto lock = Lock();
  connection_type_ = type;
  notifyChange(std::move(lock));
}

// Moves any phase but "finished" to "upload". Once finished, 3 pending items give the waiting
// message with 3 rather than an upload in progress.
void SyncViewModel::SetUploadProgress(int64_t pending) {
  utils::DefaultLogger().Debug("SetUploadProgress pendingItems: " + std::to_string(pending));
  auto lock = Lock();
  if (phase_ != "finished") phase_ = "upload";
  pending_items_ = pending;
  notifyChange(std::move(lock));
}

void SyncViewModel::SetSyncPhase(const std::string& phase) {
  utils::DefaultLogger().Debug("SetSyncPhase phase: " + phase);
  auto lock = Lock();
  phase_ = phase;
  notifyChange(std::move(lock));
}

// Sets both values with one notification and, unlike `SetUploadProgress`, can leave "finished".
void SyncViewModel::SetPhaseAndProgress(const std::string& phase, int64_t pending) {
  utils::DefaultLogger().Debug("SetPhaseAndProgress phase: " + phase + " pendingItems: " + std::to_string(pending));
  auto lock = Lock();
  phase_ = phase;
  pending_items_ = pending;
  notifyChange(std::move(lock));
}

// ---- upload -----------------------------------------------------------------------------------

namespace {

// The part of an item's progress a user can see. Two equal values mean that a progress report
// would change nothing on screen.
struct ItemDisplay {
  int32_t progress = 0;
  std::string uploaded_human;
  std::string total_human;
  bool operator==(const ItemDisplay&) const = default;
};

// A finished item is at 100 even if its size was never reported. Otherwise the percentage is
// rounded down: 512 of 2048 bytes gives 25, and an unknown total gives 0.
ItemDisplay Display(int64_t state, int64_t uploaded, int64_t total) {
  ItemDisplay d;
  if (state == kUploadItemDone) {
    d.progress = 100;
  } else if (total > 0) {
    // 128 bits: uploaded × 100 must not overflow for any byte count.
    __int128 p = static_cast<__int128>(uploaded) * 100 / total;
    // Keeps the result in range when `uploaded` is negative or larger than `total`.
    d.progress = static_cast<int32_t>(std::clamp<__int128>(p, 0, 100));
  }
  // With an unknown total the uploaded amount is still shown; with neither known, both texts stay
  // empty.
  if (uploaded > 0 || total > 0) d.uploaded_human = utils::FormatBytes(uploaded);
  if (total > 0) d.total_human = utils::FormatBytes(total);
  return d;
}

dto::UploadItemState SnapshotState(int64_t state) {
  switch (state) {
    case kUploadItemDone: return dto::UPLOAD_ITEM_STATE_DONE;
    case kUploadItemFailed: return dto::UPLOAD_ITEM_STATE_FAILED;
    case kUploadItemPending: return dto::UPLOAD_ITEM_STATE_PENDING;
    case kUploadItemProcessing: return dto::UPLOAD_ITEM_STATE_PROCESSING;
    case kUploadItemUploading: return dto::UPLOAD_ITEM_STATE_UPLOADING;
    case kUploadItemIndexing: return dto::UPLOAD_ITEM_STATE_INDEXING;
    default: return dto::UPLOAD_ITEM_STATE_UNSPECIFIED;
  }
}

// Sort order of the list: active work first, then waiting items, then finished and failed ones.
int Rank(dto::UploadItemState s) {
  switch (s) {
    case dto::UPLOAD_ITEM_STATE_PROCESSING: return 0;
    case dto::UPLOAD_ITEM_STATE_UPLOADING: return 1;
    case dto::UPLOAD_ITEM_STATE_INDEXING: return 2;
    case dto::UPLOAD_ITEM_STATE_DONE: return 4;
    case dto::UPLOAD_ITEM_STATE_FAILED: return 5;
    default: return 3;  // pending, and states without a name
  }
}

}  // namespace

// The clock is borrowed, so it must outlive the view model.
UploadViewModel::UploadViewModel(const utils::Clock* clock) : viewModel([this] { return render(); }), clock_(clock) {}

// Not const: rendering also drops finished items whose display time is over. No timer here removes
// them, so they stay in the map until the next render.
dto::UploadViewModelSnapshot UploadViewModel::render() {
  const utils::Time now = clock_->Now();
  // An item exactly as old as the limit stays for now. Items that never finished have no time and
  // aren't removed here; the counters don't change either way.
  std::erase_if(items_, [&](const auto& kv) {
    return kv.second.FinishedAt && now.Sub(*kv.second.FinishedAt) > success_display_duration_;
  });

  std::vector<dto::UploadItem> list;
  list.reserve(items_.size());
  for (const auto& [id, it] : items_) {
    dto::UploadItem u;
    u.set_id(it.Id);
    u.set_type(ClampToInt32(it.Type));
    u.set_state(SnapshotState(it.State));
    u.set_name(it.Name);
    u.set_local_reference(it.LocalReference);
    u.set_size(it.Size);
    u.set_error_message(it.ErrorMessage);
    u.set_finished_at(it.FinishedAt ? it.FinishedAt->UnixMilli() : 0);
    u.set_uploaded_bytes(it.UploadedBytes);
    u.set_total_bytes(it.TotalBytes);
    ItemDisplay d = Display(it.State, it.UploadedBytes, it.TotalBytes);
    u.set_progress(d.progress);
    u.set_uploaded_bytes_human(d.uploaded_human);
    u.set_total_bytes_human(d.total_human);
    list.push_back(std::move(u));
  }
  // Ids are the map's keys and thus unique, so items of equal rank keep a stable order between
  // snapshots.
  std::sort(list.begin(), list.end(), [](const dto::UploadItem& a, const dto::UploadItem& b) {
    int ra = Rank(a.state()), rb = Rank(b.state());
    return ra != rb ? ra < rb : a.id() < b.id();
  });

  dto::UploadViewModelSnapshot s;
  for (auto& u : list) *s.add_items() = std::move(u);
  // Taken from the counters, not the list, as finished items may already have been removed.
  const int64_t f = finishedItems();
  int64_t progress = 0;
  // Rounded down, so 2 of 3 gives 66 and 100 appears only when all are counted. Without a positive
  // total it stays 0.
  if (total_items_ > 0) progress = f == total_items_ ? 100 : std::min<int64_t>(f * 100 / total_items_, 100);
  s.set_progress(static_cast<int32_t>(progress));
  s.set_total_items(ClampToInt32(total_items_));
  s.set_finished_items(ClampToInt32(f));
  s.set_pending_items(ClampToInt32(pendingItems()));
  s.set_finished(called_finish_);
  s.set_running(running_);
  return s;
}

// Starts a new batch: items of the previous one, failed ones included, are dropped and counting
// begins at zero. `running_` is separate and keeps its value.
void UploadViewModel::SetTotalItems(int64_t count) {
  auto lock = Lock();
  total_items_ = count;
  processed_items_ = 0;
  called_finish_ = false;
  items_.clear();
  notifyChange(std::move(lock));
}

void UploadViewModel::SetRunning(bool running) {
  auto lock = Lock();
  running_ = running;
  notifyChange(std::move(lock));
}

// An id that is already present is replaced completely, losing its progress and error. The
// counters aren't touched; the total comes from `SetTotalItems`.
void UploadViewModel::AddItem(int64_t id, int64_t type, int64_t state, const std::string& name,
                              const std::string& local_reference, int64_t size) {
  auto lock = Lock();
  uploadItem it;
  it.Id = id;
  it.Type = type;
  it.State = state;
  it.Name = name;
  it.LocalReference = local_reference;
  it.Size = size;
  items_[id] = std::move(it);
  notifyChange(std::move(lock));
}

// An unknown id changes nothing but still notifies. Any state change clears an earlier error text.
void UploadViewModel::SetItemState(int64_t id, int64_t state) {
  auto lock = Lock();
  if (auto found = items_.find(id); found != items_.end()) {
    uploadItem& it = found->second;
    const int64_t previous = it.State;
    it.State = state;
    it.ErrorMessage.clear();
    // Only the step into done counts, so a repeated report neither counts the item twice nor
    // extends its display time.
    if (state == kUploadItemDone && previous != kUploadItemDone) {
      // The last progress report may have stopped short of the total, so the byte count is
      // completed here.
      if (it.TotalBytes > 0) it.UploadedBytes = it.TotalBytes;
      it.FinishedAt = clock_->Now();
      ++processed_items_;
    } else if (state == kUploadItemPending) {
      // An item set to pending is counted as processed and leaves the list. `it` refers into the
      // map and must not be used after the erase.
      ++processed_items_;
      items_.erase(found);
    }
  }
  notifyChange(std::move(lock));
}

// Stores every report for a known id but notifies only when the display changes and the change is
// important or the interval has passed. The early returns release the lock without a notification.
void UploadViewModel::SetItemProgress(int64_t id, int64_t uploaded, int64_t total) {
  auto lock = Lock();
  auto found = items_.find(id);
  if (found == items_.end()) return;
  uploadItem& it = found->second;
  // Negative values become 0, and `uploaded` is capped only if the total is known: 120 of 100 is
  // stored as 100 of 100.
  int64_t t = std::max<int64_t>(total, 0);
  int64_t u = std::max<int64_t>(uploaded, 0);
  if (t > 0 && u > t) u = t;

  // Must be taken before the fields are overwritten, or the comparison below would find no
  // difference.
  const ItemDisplay before = Display(it.State, it.UploadedBytes, it.TotalBytes);
  const int64_t prev_uploaded = it.UploadedBytes, prev_total = it.TotalBytes;
  it.UploadedBytes = u;
  it.TotalBytes = t;
  if (Display(it.State, u, t) == before) return;

  const utils::Time now = clock_->Now();
  // A new total, a step backwards, the first bytes, completion and the first report go out at
  // once. Other changes wait until `progress_update_interval_` has passed since the last one sent.
  const bool tell = t != prev_total || u < prev_uploaded || (prev_uploaded == 0 && u > 0) || (t > 0 && u >= t) ||
                    !it.LastProgressAt || now.Sub(*it.LastProgressAt) >= progress_update_interval_;
  if (!tell) return;  // stored; the next notification or render shows it
  it.LastProgressAt = now;
  notifyChange(std::move(lock));
}

void UploadViewModel::SetItemError(int64_t id, const std::string& message) {
  auto lock = Lock();
  if (auto found = items_.find(id); found != items_.end()) {
    uploadItem& it = found->second;
    const int64_t previous = it.State;
    it.State = kUploadItemFailed;
    it.ErrorMessage = message;
    // An item already done or failed has been counted, so a second error only replaces the text.
    if (previous != kUploadItemDone && previous != kUploadItemFailed) ++processed_items_;
  }
  notifyChange(std::move(lock));
}

// Ends the batch: only failed items stay visible, and the counter is set to the total so that a
// positive total shows 100 percent even if some items failed.
void UploadViewModel::SetFinished() {
  auto lock = Lock();
  called_finish_ = true;
  std::erase_if(items_, [](const auto& kv) { return kv.second.State != kUploadItemFailed; });
  processed_items_ = total_items_;
  notifyChange(std::move(lock));
}

// Limits the counter to the range from 0 to the total: 7 processed of 5 gives 5. With a negative
// total there is no upper limit, and `pendingItems` then returns 0.
int64_t UploadViewModel::finishedItems() const {
  const int64_t f = std::max<int64_t>(processed_items_, 0);
  return total_items_ >= 0 && f > total_items_ ? total_items_ : f;
}

int64_t UploadViewModel::pendingItems() const { return std::max<int64_t>(total_items_ - finishedItems(), 0); }

// The locking counterpart of `pendingItems`, clamped like the snapshot's field so both report the
// same number. It doesn't render, so no expired items are removed.
int64_t UploadViewModel::PendingItems() {
  auto lock = Lock();
  return ClampToInt32(pendingItems());
}

// Renders first, so expired items are dropped here as well. A failed serialisation is returned as
// an error instead of partial bytes.
utils::Result<std::string> UploadViewModel::GetSnapshotBytes() {
  dto::UploadViewModelSnapshot s = Render();
  std::string out;
  if (!SerializeValidUTF8(s, &out)) return std::unexpected(utils::Error("failed to marshal upload state"));
  return out;
}

}  // namespace vantorelm::viewmodels
