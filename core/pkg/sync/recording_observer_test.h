// A collection observer for tests: records each call as one line.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/sync/collection_sync.h"

namespace vantorelm::sync {

class RecordingObserver : public CollectionObserver {
 public:
  void OnCollectionCreated(int64_t c) override { Add(fmt::format("created {}", c)); }
  void OnCollectionDeleted(int64_t c) override { Add(fmt::format("deleted {}", c)); }
  void OnCollectionUpdated(int64_t c) override { Add(fmt::format("updated {}", c)); }
  void OnMediaAdded(int64_t c, int64_t m) override { Add(fmt::format("added {} {}", c, m)); }
  void OnMediaRemoved(int64_t c, int64_t m) override { Add(fmt::format("removed {} {}", c, m)); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace vantorelm::sync
