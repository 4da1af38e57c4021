// The full clustering build over synthetic faces: the blocked neighbour
// search against the all-pairs scan.
//
//   build/bin/vantorelm_face_bench --benchmark_filter=BuildCluster
//
// Faces are unit 128-d vectors around 2,000 identities (50 faces each at
// 100,000), scattered so that faces of one identity lie about 0.5 apart and
// every tenth face is a stray; the parameters are the dynamic ones for the
// face count. The all-pairs scan grows with the square of the count: it runs
// up to 20,000 faces by default (VANTORELM_BENCH_ALL_PAIRS_MAX raises the
// limit), and its 100,000-face time is the 20,000-face time times 25.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "core/pkg/search/face/dbscan.h"
#include "core/pkg/search/face/dbscan_internal.h"
#include "core/pkg/utils/embeddings.h"

namespace vantorelm::face {
namespace {

class NoProgress : public IndexObserver {
 public:
  void SetPending(const std::string&, int64_t) override {}
};

class Silent : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

std::vector<FaceDetection> SyntheticFaces(size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0, 1);
  const size_t identities = std::max<size_t>(1, n / 50);
  std::vector<std::vector<float>> centres(identities, std::vector<float>(128));
  for (auto& c : centres) {
    for (auto& x : c) x = normal(rng);
    utils::NormalizeVector(c);
  }
  std::vector<FaceDetection> faces(n);
  for (size_t i = 0; i < n; ++i) {
    auto& f = faces[i];
    f.Id = static_cast<int64_t>(i + 1);
    f.MediaId = f.Id;
    f.Model = kModelYolov5Facenet;
    f.Embedding = centres[i % identities];
    const float spread = i % 10 == 9 ? 0.2f : 0.031f;
    for (auto& x : f.Embedding) x += spread * normal(rng);
    utils::NormalizeVector(f.Embedding);
  }
  return faces;
}

void Run(benchmark::State& state, internal::NeighbourSearch search) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto faces = SyntheticFaces(n);
  const int density = DefaultMinDensity(static_cast<int64_t>(n));
  const double threshold = DefaultThreshold(static_cast<int64_t>(n));
  const utils::Logger logger(std::make_shared<Silent>());
  NoProgress observer;
  size_t clusters = 0;
  size_t clustered = 0;
  for (auto _ : state) {
    auto points = faces;
    auto found = internal::RunDbscan(utils::Context::Background(), points, density, threshold * threshold, observer,
                                     logger, {search, internal::kMaxNeighbourEntries});
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      return;
    }
    clusters = found->size();
    clustered = 0;
    for (const auto& c : *found) clustered += c.size();
  }
  state.counters["clusters"] = static_cast<double>(clusters);
  state.counters["clustered"] = static_cast<double>(clustered);
}

void BM_BuildClusterBlocked(benchmark::State& state) { Run(state, internal::NeighbourSearch::kBlocked); }
void BM_BuildClusterAllPairs(benchmark::State& state) { Run(state, internal::NeighbourSearch::kAllPairs); }

void AllPairsSizes(benchmark::internal::Benchmark* b) {
  int64_t max = 20000;
  if (const char* env = std::getenv("VANTORELM_BENCH_ALL_PAIRS_MAX")) max = std::atoll(env);
  for (int64_t n : {5000, 10000, 20000, 50000, 100000}) {
    if (n <= max) b->Arg(n);
  }
}

BENCHMARK(BM_BuildClusterBlocked)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildClusterAllPairs)->Apply(AllPairsSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorelm::face
