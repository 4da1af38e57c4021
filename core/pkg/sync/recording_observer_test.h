// Observers for tests that record each call as one line of text, in order,
// from any thread: the event log they share and a collection observer over
// either collection interface (the sync's and the facade's, which adds an
// identifier).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pkg/sync/collection_sync.h"

namespace vantorelm::sync {

class EventLog {
 public:
  // The lines since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 protected:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Every collection event ("created 3", "added 3 5").
template <typename Observer>
class RecordingCollectionEvents : public Observer, public EventLog {
 public:
  void OnCollectionCreated(int64_t c) override { Add(fmt::format("created {}", c)); }
  void OnCollectionDeleted(int64_t c) override { Add(fmt::format("deleted {}", c)); }
  void OnCollectionUpdated(int64_t c) override { Add(fmt::format("updated {}", c)); }
  void OnMediaAdded(int64_t c, int64_t m) override { Add(fmt::format("added {} {}", c, m)); }
  void OnMediaRemoved(int64_t c, int64_t m) override { Add(fmt::format("removed {} {}", c, m)); }
};

using RecordingObserver = RecordingCollectionEvents<CollectionObserver>;

}  // namespace vantorelm::sync
