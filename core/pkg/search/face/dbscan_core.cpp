// DBSCAN over faces in memory, and the two ways of finding a face's
// neighbours.
//
// The blocked search finds every pair within the threshold in one pass over
// the upper triangle of the distance matrix: faces are packed into panels of
// 16 vectors stored dimension by dimension, four faces at a time are compared
// with a panel through dot products (|a - b|^2 = |a|^2 + |b|^2 - 2 a.b) in
// single precision, and only a pair that this estimate puts near or inside
// the threshold is measured again with the exact distance of the points. The
// estimate's rounding error is far below the margin it is given, so the lists
// hold exactly the pairs the exact distance accepts and the clusters are the
// ones a pair-by-pair scan would find.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/pkg/search/face/dbscan_internal.h"

namespace vantorelm::face::internal {
namespace {

using utils::ContextPtr;
using utils::Result;

constexpr size_t kPanel = 16;   // faces per panel (two 8-float vectors)
constexpr size_t kRows = 4;     // faces compared with a panel at once
constexpr size_t kRowTile = 256;  // faces whose vectors stay in cache while the panels pass by

typedef float Vec8 __attribute__((vector_size(32)));

// Components whose size makes the single-precision estimate trustworthy:
// well inside float range, so no product overflows. Embeddings have unit
// length; anything else is measured pair by pair.
constexpr float kMaxComponent = 1e4f;

// Dot products of four faces (rows, `dim` floats each, row-major) with one
// panel (`dim` steps of 16 floats): out[r][j]. Loads go through memcpy: the
// buffers carry no promise of vector alignment.
// The AVX2 clone is picked by an ifunc resolver while the program is being
// relocated, before a sanitizer's run time is up (ThreadSanitizer crashes in
// it); sanitizer builds keep the one portable version.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VANTORELM_DOT_PANEL_CLONES
#else
#define VANTORELM_DOT_PANEL_CLONES __attribute__((target_clones("avx2", "default")))
#endif
VANTORELM_DOT_PANEL_CLONES void DotPanel(const float* rows, const float* panel, size_t dim,
                                                                 float out[kRows][kPanel]) {
  // Eight named accumulators stay in registers across the loop.
  Vec8 a00 = {}, a01 = {}, a10 = {}, a11 = {}, a20 = {}, a21 = {}, a30 = {}, a31 = {};
  const float* r0 = rows;
  const float* r1 = rows + dim;
  const float* r2 = rows + 2 * dim;
  const float* r3 = rows + 3 * dim;
  for (size_t k = 0; k < dim; ++k) {
    Vec8 b0;
    Vec8 b1;
    std::memcpy(&b0, panel + kPanel * k, sizeof(Vec8));
    std::memcpy(&b1, panel + kPanel * k + 8, sizeof(Vec8));
    a00 += r0[k] * b0;
    a01 += r0[k] * b1;
    a10 += r1[k] * b0;
    a11 += r1[k] * b1;
    a20 += r2[k] * b0;
    a21 += r2[k] * b1;
    a30 += r3[k] * b0;
    a31 += r3[k] * b1;
  }
  const Vec8* acc[kRows][2] = {{&a00, &a01}, {&a10, &a11}, {&a20, &a21}, {&a30, &a31}};
  for (size_t r = 0; r < kRows; ++r) {
    std::memcpy(out[r], acc[r][0], sizeof(Vec8));
    std::memcpy(out[r] + 8, acc[r][1], sizeof(Vec8));
  }
}

class NeighbourFinder {
 public:
  NeighbourFinder(std::vector<FaceDetection>& points, double threshold_squared)
      : points_(points), threshold_squared_(threshold_squared) {}
  virtual ~NeighbourFinder() = default;
  // The indexes of every other point within the threshold, ascending.
  virtual void Neighbours(size_t i, std::vector<uint32_t>& out) = 0;

 protected:
  bool Within(size_t i, size_t j) const {
    return points_[i].Id != points_[j].Id && points_[j].DistanceTo(points_[i]) <= threshold_squared_;
  }
  std::vector<FaceDetection>& points_;
  double threshold_squared_;
};

class AllPairsFinder : public NeighbourFinder {
 public:
  using NeighbourFinder::NeighbourFinder;
  void Neighbours(size_t i, std::vector<uint32_t>& out) override {
    out.clear();
    for (size_t j = 0; j < points_.size(); ++j) {
      if (j != i && Within(i, j)) out.push_back(static_cast<uint32_t>(j));
    }
  }
};

// The packed vectors and the estimate shared by both blocked ways.
class BlockedFinder : public NeighbourFinder {
 public:
  BlockedFinder(std::vector<FaceDetection>& points, double threshold_squared, size_t dim)
      : NeighbourFinder(points, threshold_squared), n_(points.size()), dim_(dim) {
    const size_t padded_rows = (n_ + kRows - 1) / kRows * kRows;
    rows_.assign(padded_rows * dim_, 0.0f);
    norms_.assign(padded_rows, 0.0f);
    panels_ = (n_ + kPanel - 1) / kPanel;
    panel_data_.assign(panels_ * dim_ * kPanel, 0.0f);
    for (size_t i = 0; i < n_; ++i) {
      const auto& e = points_[i].Embedding;
      double norm = 0;
      for (size_t k = 0; k < dim_; ++k) {
        rows_[i * dim_ + k] = e[k];
        norm += static_cast<double>(e[k]) * e[k];
        panel_data_[((i / kPanel) * dim_ + k) * kPanel + i % kPanel] = e[k];
      }
      norms_[i] = static_cast<float>(norm);
    }
  }

 protected:
  // Compares rows [r0, r0 + 4) with panel p and hands every candidate pair
  // (row, column) that the exact distance accepts to `take`.
  template <typename Take>
  void Compare(size_t r0, size_t p, Take&& take) {
    float dots[kRows][kPanel];
    DotPanel(&rows_[r0 * dim_], &panel_data_[p * dim_ * kPanel], dim_, dots);
    for (size_t r = 0; r < kRows; ++r) {
      const size_t i = r0 + r;
      if (i >= n_) break;
      for (size_t c = 0; c < kPanel; ++c) {
        const size_t j = p * kPanel + c;
        if (j >= n_) break;
        const float sum = norms_[i] + norms_[j];
        const float estimate = sum - 2.0f * dots[r][c];
        // Rounding of the estimate stays below 1e-5 of `sum` for 128
        // dimensions; the margin is a hundred times that.
        if (estimate <= threshold_squared_ + 1e-3f * sum + 1e-6f) take(i, j);
      }
    }
  }

  size_t n_;
  size_t dim_;
  size_t panels_ = 0;
  std::vector<float> rows_;
  std::vector<float> norms_;
  std::vector<float> panel_data_;
};

// Every point's list, computed up front; each pair is estimated once.
class PrecomputedFinder : public BlockedFinder {
 public:
  using BlockedFinder::BlockedFinder;

  // False when the lists would exceed `max_entries`, or the context ended
  // (then `ctx->Err()` tells).
  bool Build(const ContextPtr& ctx, size_t max_entries) {
    lists_.assign(n_, {});
    size_t entries = 0;
    bool over = false;
    for (size_t t0 = 0; t0 < n_ && !over; t0 += kRowTile) {
      if (ctx->Err()) return false;
      const size_t t1 = std::min(n_, t0 + kRowTile);
      for (size_t p = t0 / kPanel; p < panels_ && !over; ++p) {
        for (size_t r0 = t0; r0 < t1 && !over; r0 += kRows) {
          // Only pairs with the row before the column: the lower triangle
          // holds the same pairs.
          if (r0 >= (p + 1) * kPanel) break;
          Compare(r0, p, [&](size_t i, size_t j) {
            if (i >= t1 || j <= i || !Within(i, j)) return;
            lists_[i].push_back(static_cast<uint32_t>(j));
            lists_[j].push_back(static_cast<uint32_t>(i));
            entries += 2;
            if (entries > max_entries) over = true;
          });
        }
      }
    }
    if (over) {
      lists_.clear();
      lists_.shrink_to_fit();
      return false;
    }
    for (auto& l : lists_) std::sort(l.begin(), l.end());
    return true;
  }

  void Neighbours(size_t i, std::vector<uint32_t>& out) override { out = lists_[i]; }

 private:
  std::vector<std::vector<uint32_t>> lists_;
};

// One point at a time against every panel, in bounded memory.
class ScanFinder : public BlockedFinder {
 public:
  using BlockedFinder::BlockedFinder;
  void Neighbours(size_t i, std::vector<uint32_t>& out) override {
    out.clear();
    const size_t r0 = i / kRows * kRows;
    for (size_t p = 0; p < panels_; ++p) {
      Compare(r0, p, [&](size_t row, size_t j) {
        if (row == i && j != i && Within(i, j)) out.push_back(static_cast<uint32_t>(j));
      });
    }
  }
};

// The shared dimension of every embedding when the blocked estimate can be
// trusted for all of them; none otherwise.
std::optional<size_t> BlockedDimension(const std::vector<FaceDetection>& points) {
  if (points.empty()) return std::nullopt;
  const size_t dim = points.front().Embedding.size();
  if (dim == 0) return std::nullopt;
  for (const auto& p : points) {
    if (p.Embedding.size() != dim) return std::nullopt;
    for (float v : p.Embedding) {
      if (!(std::fabs(v) <= kMaxComponent)) return std::nullopt;  // also NaN
    }
  }
  return dim;
}

}  // namespace

Result<std::vector<std::vector<size_t>>> RunDbscan(const ContextPtr& ctx, std::vector<FaceDetection>& points,
                                                   int min_density, double threshold_squared, IndexObserver& observer,
                                                   const utils::Logger& logger, const DbscanOptions& options) {
  const size_t n = points.size();
  const int64_t count = static_cast<int64_t>(n);
  logger.Info("processing points", {{"points", count}});
  observer.SetPending(kFindingClustersText, count);

  std::unique_ptr<NeighbourFinder> finder;
  const auto dim = options.search == NeighbourSearch::kBlocked ? BlockedDimension(points) : std::nullopt;
  if (dim && n <= UINT32_MAX) {
    auto pre = std::make_unique<PrecomputedFinder>(points, threshold_squared, *dim);
    if (pre->Build(ctx, options.max_neighbour_entries)) {
      finder = std::move(pre);
    } else if (auto err = ctx->Err()) {
      return utils::Unexpected(err);
    } else {
      pre.reset();
      logger.Info("too many close faces for neighbour lists, scanning per face", {{"points", count}});
      finder = std::make_unique<ScanFinder>(points, threshold_squared, *dim);
    }
  } else {
    finder = std::make_unique<AllPairsFinder>(points, threshold_squared);
  }

  const bool log_expansion = logger.Enabled(utils::kLevelInfo);
  std::vector<char> visited(n, 0);
  std::vector<char> clustered(n, 0);
  std::vector<std::vector<size_t>> clusters;
  std::vector<uint32_t> neighbours;
  std::vector<uint32_t> queue;
  for (size_t i = 0; i < n; ++i) {
    observer.SetPending(kFindingClustersText, count - static_cast<int64_t>(i));
    if (auto err = ctx->Err()) return utils::Unexpected(err);
    if (visited[i]) continue;
    visited[i] = 1;
    finder->Neighbours(i, neighbours);
    if (static_cast<int64_t>(neighbours.size()) + 1 < min_density) continue;  // may still join as a border point

    points[i].SetCorePoint(true);
    clustered[i] = 1;
    std::vector<size_t> cluster{i};
    queue.assign(neighbours.begin(), neighbours.end());
    // First in, first out: the head moves along the growing list.
    for (size_t head = 0; head < queue.size(); ++head) {
      if (log_expansion) logger.Info("expanding cluster");
      const size_t q = queue[head];
      if (visited[q]) {
        if (!clustered[q]) {
          cluster.push_back(q);
          clustered[q] = 1;
        }
        continue;
      }
      visited[q] = 1;
      finder->Neighbours(q, neighbours);
      if (static_cast<int64_t>(neighbours.size()) + 1 >= min_density) {
        points[q].SetCorePoint(true);
        for (uint32_t r : neighbours) {
          if (!clustered[r]) queue.push_back(r);
        }
      }
      cluster.push_back(q);
      clustered[q] = 1;
    }
    clusters.push_back(std::move(cluster));
    if (log_expansion) logger.Info(fmt::format("Processed {}/{}", i, n));
  }
  logger.Info("finished processing points", {{"points", count}});
  return clusters;
}

}  // namespace vantorelm::face::internal
