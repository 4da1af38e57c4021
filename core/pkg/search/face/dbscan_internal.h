// The DBSCAN core behind `DBScanClusterBuilder::BuildCluster`, with a choice
// of how neighbours are found, for the tests and the benchmark that compare
// the ways. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pkg/search/face/dbscan.h"

namespace vantorelm::face::internal {

enum class NeighbourSearch {
  // Neighbour lists computed once for all points by a blocked distance
  // kernel; each pair is compared once. Falls back to a per-point scan when
  // the lists would exceed the pair budget.
  kBlocked,
  // Every neighbour query compares the point with every other point
  // (quadratic, twice per pair): the plain reading of DBSCAN, kept as the
  // reference the blocked search must agree with.
  kAllPairs,
};

// At most this many neighbour entries (two per pair) are kept by the blocked
// search: 4 bytes each, so 512 MiB at most. A library whose faces are that
// densely alike is clustered by per-point scans instead, slower but in
// bounded memory.
inline constexpr size_t kMaxNeighbourEntries = size_t{1} << 27;

struct DbscanOptions {
  NeighbourSearch search = NeighbourSearch::kBlocked;
  size_t max_neighbour_entries = kMaxNeighbourEntries;
};

// Runs DBSCAN over `points` in their order; marks core points through
// `SetCorePoint` and returns each cluster as indexes into `points`, in the
// order the points joined it. Ends with the context's error.
utils::Result<std::vector<std::vector<size_t>>> RunDbscan(const utils::ContextPtr& ctx,
                                                          std::vector<FaceDetection>& points, int min_density,
                                                          double threshold_squared, IndexObserver& observer,
                                                          const utils::Logger& logger, const DbscanOptions& options);

}  // namespace vantorelm::face::internal
