// Progress of background work for front ends; neither view model takes
// events. `SyncViewModel` ("sync") turns the sync phase, the number of items
// waiting and the connection type into one status line with an icon.
// `UploadViewModel` ("upload") lists the items the upload task handles with
// their states and byte progress, and the run's counts; it throttles byte
// progress to one notification per item every 250 ms (unless the change is
// one a user must see at once) and keeps done items listed for 2 s. Setters
// come from several worker threads at once; both are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/viewmodels/common.h"
#include "core/pkg/viewmodels/dtos.pb.h"
#include "core/pkg/viewmodels/viewmodel.h"

namespace vantorelm::viewmodels {

class SyncViewModel : public viewModel<dto::SyncStateSnapshot> {
 public:
  explicit SyncViewModel(TranslateFunc translate);

  void SetConnectionType(const std::string& type);
  // The phase becomes "upload" unless it is "finished".
  void SetUploadProgress(int64_t pending);
  void SetSyncPhase(const std::string& phase);
  void SetPhaseAndProgress(const std::string& phase, int64_t pending);

 private:
  dto::SyncStateSnapshot render() const;

  std::string phase_ = "finished";
  int64_t pending_items_ = 0;
  std::string connection_type_;
  TranslateFunc get_translation_;
};

// The upload view model's own item states; the snapshot maps them to
// `UploadItemState`.
enum uploadItemState : int64_t {
  kUploadItemFailed = -10,
  kUploadItemPending = -5,
  kUploadItemProcessing = -4,
  kUploadItemUploading = -3,
  kUploadItemIndexing = -2,
  kUploadItemDone = 1,
};

inline constexpr utils::Duration kSuccessDisplayDuration = std::chrono::seconds(2);
inline constexpr utils::Duration kProgressUpdateInterval = std::chrono::milliseconds(250);

class UploadViewModel : public viewModel<dto::UploadViewModelSnapshot> {
 public:
  // `clock` must outlive the view model.
  explicit UploadViewModel(const utils::Clock* clock);

  // Starts a run: the list is emptied and the counts restart.
  void SetTotalItems(int64_t count);
  void SetRunning(bool running);
  // Replaces an item of the same id.
  void AddItem(int64_t id, int64_t type, int64_t state, const std::string& name, const std::string& local_reference,
               int64_t size);
  void SetItemState(int64_t id, int64_t state);
  // Notifies only when the item's display changed, at most every 250 ms for
  // ordinary increments.
  void SetItemProgress(int64_t id, int64_t uploaded, int64_t total);
  void SetItemError(int64_t id, const std::string& message);
  // Ends the run: only failed items stay listed.
  void SetFinished();
  // The current snapshot, encoded (no notification).
  utils::Result<std::string> GetSnapshotBytes();
  // The snapshot's `pending_items`, read without rendering the list (no
  // notification).
  int64_t PendingItems();

 private:
  struct uploadItem {
    int64_t Id = 0;
    int64_t Type = 0;
    int64_t State = 0;
    std::string Name;
    std::string LocalReference;
    int64_t Size = 0;
    int64_t UploadedBytes = 0;
    int64_t TotalBytes = 0;
    std::string ErrorMessage;
    std::optional<utils::Time> FinishedAt;
    std::optional<utils::Time> LastProgressAt;
  };
  // Also drops done items whose display time is over, so every render,
  // `GetSnapshotBytes`'s too, runs under the lock.
  dto::UploadViewModelSnapshot render();
  // The run's ended items (at most its total) and those still to go; under
  // the lock.
  int64_t finishedItems() const;
  int64_t pendingItems() const;

  std::unordered_map<int64_t, uploadItem> items_;
  const utils::Clock* clock_;
  int64_t total_items_ = 0;
  int64_t processed_items_ = 0;
  bool called_finish_ = false;
  bool running_ = false;
  utils::Duration success_display_duration_ = kSuccessDisplayDuration;
  utils::Duration progress_update_interval_ = kProgressUpdateInterval;
};

}  // namespace vantorelm::viewmodels
