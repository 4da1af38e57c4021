#include "core/pkg/sync/upload_progress.h"

#include <algorithm>

namespace vantorelm::sync {

ItemUploadProgressTracker::ItemUploadProgressTracker(int64_t media_id, int64_t total_bytes, UploadObserver* observer)
    : media_id_(media_id), observer_(observer), total_bytes_(total_bytes) {
  if (observer_) observer_->UploadProgress(media_id_, 0, total_bytes_);
}

void ItemUploadProgressTracker::SetFileProgress(const std::string& key, int64_t done, int64_t total) {
  total = std::max<int64_t>(total, 0);
  done = std::max<int64_t>(done, 0);
  if (total > 0) done = std::min(done, total);
  int64_t sum = 0;
  int64_t item_total = 0;
  uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    file_totals_[key] = total;
    file_bytes_[key] = done;
    for (const auto& [k, v] : file_bytes_) sum += v;
    if (total_bytes_ <= 0) {
      int64_t totals = 0;
      for (const auto& [k, v] : file_totals_) totals += v;
      total_bytes_ = totals;
    } else if (sum > total_bytes_) {
      sum = total_bytes_;
    }
    if (sum == last_emitted_ && total > 0) return;
    last_emitted_ = sum;
    item_total = total_bytes_;
    number = ++made_;
  }
  if (!observer_) return;
  {
    std::lock_guard deliver(deliver_mu_);
    if (number <= latest_number_) return;  // a later sum is on its way already
    latest_number_ = number;
    latest_done_ = sum;
    latest_total_ = item_total;
    // The thread that is delivering takes this sum with it.
    if (delivering_) return;
    delivering_ = true;
  }
  // One thread at a time delivers, always the latest sum, and calls the
  // observer without a lock held: an observer that waits for another file's
  // progress, or reports it, can't deadlock the tracker.
  while (true) {
    int64_t done = 0;
    int64_t of = 0;
    {
      std::lock_guard deliver(deliver_mu_);
      if (delivered_ == latest_number_) {
        delivering_ = false;
        return;
      }
      delivered_ = latest_number_;
      done = latest_done_;
      of = latest_total_;
    }
    observer_->UploadProgress(media_id_, done, of);
  }
}

}  // namespace vantorelm::sync
