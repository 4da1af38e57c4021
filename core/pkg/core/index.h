// Progress adapters of the facade's indexing: from the index service's and the
// clustering's reports to the observer hub, and to the progress observer of a
// long task. One task at a time uses an adapter.
#pragma once

#include <cstdint>
#include <string>

#include "core/pkg/core/interface.h"
#include "core/pkg/core/observer.h"
#include "core/pkg/search/indexer.h"

namespace vantorelm::core {

// Hands each report to the hub, which tells every index observer.
class hubIndexObserver : public search::IndexObserver {
 public:
  explicit hubIndexObserver(coreObserver& hub) : hub_(hub) {}
  void SetPending(const std::string& text, int64_t remaining) override { hub_.SetPending(text, remaining); }

 private:
  coreObserver& hub_;
};

// Turns "items still to do" into a total and a count of finished items: the
// first report of a phase sets the total, later ones count up, and a report
// of more remaining items than ever before raises the total.
class taskIndexObserver : public search::IndexObserver {
 public:
  explicit taskIndexObserver(AsyncTaskObserver& observer) : observer_(observer) {}
  void SetPending(const std::string& text, int64_t remaining) override;
  // Starts a new phase.
  void Reset() { max_ = 0; }

 private:
  AsyncTaskObserver& observer_;
  int64_t max_ = 0;
};

}  // namespace vantorelm::core
