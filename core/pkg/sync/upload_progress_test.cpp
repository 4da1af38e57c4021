#include "core/pkg/sync/upload_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorelm::sync {
namespace {

// Keeps every report in the order the observer saw them.
class Reports : public UploadObserver {
 public:
  void Confirming(int64_t) override {}
  void Error(int64_t, const utils::Error&) override {}
  void Processing(int64_t) override {}
  void Uploaded(int64_t) override {}
  void Uploading(int64_t) override {}
  void UploadProgress(int64_t, int64_t done, int64_t total) override {
    std::lock_guard lock(mu);
    seen.emplace_back(done, total);
  }
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> seen;
};

// Files of one item sent side by side only ever add bytes: whatever the
// threads' timing, the reports never go back and the last one is the whole item.
TEST(ItemUploadProgressTrackerTest, ReportsFromManyFilesArriveInOrderAndEndAtTheTotal) {
  constexpr int kFiles = 8;
  constexpr int kSteps = 2000;
  constexpr int64_t kFileBytes = kSteps * 10;
  for (int round = 0; round < 5; ++round) {
    Reports reports;
    ItemUploadProgressTracker tracker(1, kFiles * kFileBytes, &reports);
    std::vector<std::thread> files;
    for (int f = 0; f < kFiles; ++f) {
      files.emplace_back([&tracker, f] {
        for (int step = 1; step <= kSteps; ++step) tracker.SetFileProgress("file" + std::to_string(f), step * 10, kFileBytes);
      });
    }
    for (auto& t : files) t.join();
    ASSERT_FALSE(reports.seen.empty());
    for (size_t i = 1; i < reports.seen.size(); ++i) {
      ASSERT_LE(reports.seen[i - 1].first, reports.seen[i].first) << "report " << i << " went back";
    }
    EXPECT_EQ(reports.seen.back(), std::make_pair(kFiles * kFileBytes, kFiles * kFileBytes));
  }
}

// An observer that waits for another file's report must not stop that report
// from being made: the observer is called with no lock of the tracker held.
TEST(ItemUploadProgressTrackerTest, AnObserverThatWaitsForAnotherFileDoesNotBlockIt) {
  class Waiting : public Reports {
   public:
    void UploadProgress(int64_t id, int64_t done, int64_t total) override {
      Reports::UploadProgress(id, done, total);
      if (done != 10) return;
      std::unique_lock lock(wait_mu);
      // The bound turns a deadlock into a failure instead of a hung test.
      other_returned = cv.wait_for(lock, std::chrono::seconds(10), [&] { return other_done; });
    }
    std::mutex wait_mu;
    std::condition_variable cv;
    bool other_done = false;
    bool other_returned = false;
  };
  Waiting reports;
  ItemUploadProgressTracker tracker(1, 100, &reports);
  std::thread first([&] { tracker.SetFileProgress("a", 10, 50); });
  while (true) {
    std::lock_guard lock(reports.mu);
    if (reports.seen.size() >= 2) break;
  }
  std::thread second([&] {
    tracker.SetFileProgress("b", 50, 50);
    std::lock_guard lock(reports.wait_mu);
    reports.other_done = true;
    reports.cv.notify_all();
  });
  second.join();
  first.join();
  EXPECT_TRUE(reports.other_returned);
  EXPECT_EQ(reports.seen.back(), std::make_pair(int64_t{60}, int64_t{100}));
}

}  // namespace
}  // namespace vantorelm::sync
