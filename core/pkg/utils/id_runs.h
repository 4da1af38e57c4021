// A value per 64-bit id, kept as runs of consecutive ids that hold the same
// value, so that memory follows the number of runs rather than of ids: a long
// run that moves thousands of library rows (numbered one after the other)
// through the same states ends with a handful of runs. Used where a command
// must remember something about every item it has seen. Not synchronised: one
// thread at a time, or under the caller's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

namespace vantorelm::utils {

template <typename Value>
class IdRuns {
 public:
  // The value set last for `id`; none when it was never set.
  std::optional<Value> Get(int64_t id) const {
    auto at = containing(id);
    if (at == runs_.end()) return std::nullopt;
    return at->second.value;
  }

  // Sets `id`'s value, splitting the run it was in and joining equal
  // neighbours.
  void Set(int64_t id, const Value& value) {
    auto at = containing(id);
    if (at != runs_.end()) {
      if (at->second.value == value) return;
      const int64_t first = at->first;
      const Run old = at->second;
      runs_.erase(at);
      if (first < id) runs_.emplace(first, Run{id - 1, old.value});
      if (id < old.last) runs_.emplace(id + 1, Run{old.last, old.value});
    }
    auto placed = runs_.emplace(id, Run{id, value}).first;
    // The run just after it, if it starts at id + 1 and holds the same value.
    if (id < kMax) {
      if (auto next = runs_.find(id + 1); next != runs_.end() && next->second.value == value) {
        placed->second.last = next->second.last;
        runs_.erase(next);
      }
    }
    // The run just before it, if it ends at id - 1 and holds the same value.
    if (placed != runs_.begin()) {
      auto prev = std::prev(placed);
      if (prev->second.last == id - 1 && prev->second.value == value) {
        prev->second.last = placed->second.last;
        runs_.erase(placed);
      }
    }
  }

  // How many runs are stored.
  size_t runs() const { return runs_.size(); }

 private:
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Run {
    int64_t last;  // the run's last id (inclusive)
    Value value;
  };
  using Runs = std::map<int64_t, Run>;  // first id to run

  // The run that holds `id`, else the end; for the const and the mutable map.
  template <typename Map>
  static auto containingIn(Map& runs, int64_t id) {
    auto after = runs.upper_bound(id);
    if (after == runs.begin()) return runs.end();
    auto at = std::prev(after);
    return at->second.last >= id ? at : runs.end();
  }
  auto containing(int64_t id) const { return containingIn(runs_, id); }
  auto containing(int64_t id) { return containingIn(runs_, id); }

  Runs runs_;
};

}  // namespace vantorelm::utils
