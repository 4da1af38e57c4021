// Nearest-face search over a library of 100,000 faces: 1,000 persons of 100
// faces each around a random centre, queried with a distance that takes in
// about one person, as the clustering run does when it grows clusters.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/pkg/db/repo.h"
#include "core/pkg/utils/embeddings.h"

namespace vantorelm::db {
namespace {

constexpr int kPersons = 1000;
constexpr int kFacesPerPerson = 100;
// Noise of 0.02 in each of 128 components has a length of about 0.02 * sqrt(128) = 0.23, so two
// faces of one person lie roughly 0.32 apart in Euclidean terms, while two random unit vectors lie
// roughly 1.41 apart. A change of spread or of this limit shifts how many faces a query finds.
constexpr double kMaxDistance = 0.5;

struct Library {
  std::string dir;
  std::unique_ptr<Repo> repo;
  std::vector<std::vector<float>> queries;
};

// Adds independent noise to every component of a copy and normalises the result. With an all-zero
// centre and spread 1 this gives a random direction, which is how the persons' centres are drawn.
std::vector<float> Around(std::mt19937& gen, const std::vector<float>& centre, float spread) {
  std::normal_distribution<float> noise(0, spread);
  std::vector<float> v = centre;
  for (float& x : v) x += noise(gen);
  utils::NormalizeVector(v);
  return v;
}

// Builds the library on the first call and hands the same one to both benchmarks. Each benchmark
// calls it before its timed loop, so the inserts are not measured.
Library& Shared() {
  static Library* lib = [] {
    auto* l = new Library;
    l->dir = "/tmp/vantorelm-faces-bench-" + std::to_string(getpid());
    std::filesystem::remove_all(l->dir);
    std::filesystem::create_directories(l->dir);
    // atexit takes a plain function, so the lambda can't capture the path and reads this static
    // copy. The copy is constructed before the handler is registered, so it still exists when the
    // handler runs.
    static std::string dir = l->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
    auto db = OpenDatabaseConnection(utils::Context::Background(), l->dir + "/data.sqlite", quiet);
    if (!db || db->Migrate()) std::abort();
    l->repo = NewRepo(*db, quiet);
    // The fixed seed makes runs with the same standard library search the same vectors.
    std::mt19937 gen(7);
    std::vector<FaceEmbedding> batch;
    int64_t id = 1;
    for (int p = 0; p < kPersons; ++p) {
      std::vector<float> centre = Around(gen, std::vector<float>(128, 0), 1.0f);
      // Every tenth person gives one query, 100 in all. It is drawn like a face of that person but
      // not stored, so a search doesn't simply meet its own vector.
      if (p % 10 == 0) l->queries.push_back(Around(gen, centre, 0.02f));
      for (int f = 0; f < kFacesPerPerson; ++f) {
        FaceEmbedding face;
        face.ID = id++;
        face.MediaID = face.ID;
        face.Model = 1;
        face.Embedding = Around(gen, centre, 0.02f);
        face.Representation = "orig";
        batch.push_back(std::move(face));
      }
      // Tested after each whole person: 100 persons of 100 faces fill a batch exactly, which makes
      // ten inserts. The insert after the loop matters once the constants no longer divide evenly.
      if (batch.size() >= 10000) {
        if (l->repo->InsertFaceEmbeddingsBulk(utils::Context::Background(), batch, false)) std::abort();
        batch.clear();
      }
    }
    if (!batch.empty() && l->repo->InsertFaceEmbeddingsBulk(utils::Context::Background(), batch, false)) std::abort();
    return l;
  }();
  return *lib;
}

void BM_GetClosestFaces(benchmark::State& state) {
  Library& lib = Shared();
  auto ctx = utils::Context::Background();
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    const auto& q = lib.queries[i++ % lib.queries.size()];
    auto res = lib.repo->GetClosestFaces(ctx, -1, q, kMaxDistance, 1);
    if (!res) state.SkipWithError(res.error().message().c_str());
    found += static_cast<int64_t>(res->size());
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
  // The average number of faces per search; about 100 means that a query takes in one person.
  state.counters["faces_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetClosestFaces)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shared() assigns no cluster to the faces it inserts, so the result tells nothing about a library
// that is already clustered.
void BM_GetClosestFaceWithCluster(benchmark::State& state) {
  Library& lib = Shared();
  auto ctx = utils::Context::Background();
  size_t i = 0;
  for (auto _ : state) {
    auto res = lib.repo->GetClosestFaceWithCluster(ctx, -1, lib.queries[i++ % lib.queries.size()], kMaxDistance, 1);
    if (!res) state.SkipWithError(res.error().message().c_str());
  }
  state.counters["queries_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetClosestFaceWithCluster)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantorelm::db

