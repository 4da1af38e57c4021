// Byte progress of one item's upload, summed over its files.
//
// One tracker per item and upload attempt; the file tasks call SetFileProgress
// from their threads. The sums are kept under the tracker's lock; the observer
// is called with no lock of the tracker held, by one thread at a time, in the
// order the sums were made: a sum that a newer one has overtaken on the way
// out is dropped, so the last report is the latest state. A sum made while
// another thread delivers is handed out by that thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/pkg/sync/observers.h"

namespace vantorelm::sync {

class ItemUploadProgressTracker {
 public:
  // Reports 0 of `total_bytes` at once (when there is an observer).
  ItemUploadProgressTracker(int64_t media_id, int64_t total_bytes, UploadObserver* observer);

  // Records one file's progress and reports the item's sum, capped at the
  // item total once that is known; an unchanged sum of a file with a known
  // total is not reported again.
  void SetFileProgress(const std::string& key, int64_t done, int64_t total);

 private:
  const int64_t media_id_;
  UploadObserver* const observer_;
  std::mutex mu_;
  int64_t total_bytes_;
  std::unordered_map<std::string, int64_t> file_bytes_;
  std::unordered_map<std::string, int64_t> file_totals_;
  int64_t last_emitted_ = -1;
  uint64_t made_ = 0;  // sums made so far, under mu_
  // Under deliver_mu_: the newest sum waiting to go out, the number of the
  // last one handed out, and whether a thread is handing sums out now.
  std::mutex deliver_mu_;
  uint64_t latest_number_ = 0;
  int64_t latest_done_ = 0;
  int64_t latest_total_ = 0;
  uint64_t delivered_ = 0;
  bool delivering_ = false;
};

}  // namespace vantorelm::sync
