// Bulk storage of search labels and their media relations as a pulled page of
// the search index arrives: 10,000 labels, then 100,000 label-media relations
// (10 per label over 10,000 media), each list in one transaction through one
// prepared statement. Reports the time per relation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/pkg/db/repo.h"

namespace vantorelm::db {
namespace {

constexpr int kLabels = 10000;
constexpr int kMedia = 10000;
constexpr int kRelationsPerLabel = 10;

// Owns one throwaway library. The destructor closes the repository before it deletes the folder,
// and passes an error code so that a failed removal doesn't throw from a destructor.
struct Library {
  std::string dir;
  Db db;
  std::unique_ptr<Repo> repo;
  ~Library() {
    if (repo) repo->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Library> NewLibrary() {
  static int n = 0;
  auto lib = std::make_unique<Library>();
  // The process id separates parallel runs, and the counter separates the libraries within one
  // run.
  lib->dir = "/tmp/vantorelm-repo-bench-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  std::filesystem::remove_all(lib->dir);
  std::filesystem::create_directories(lib->dir);
  setenv("XDG_CONFIG_HOME", (lib->dir + "/config").c_str(), 1);
  utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
  auto db = OpenDatabaseConnection(utils::Context::Background(), lib->dir + "/data.sqlite", quiet);
  if (!db || db->Migrate()) std::abort();
  lib->db = *db;
  // Fills the empty table in one transaction, so the media get the ids 1 to 10,000 that the
  // relations refer to.
  Error e = Tx(lib->db, [](Db& tx) -> Error {
    for (int i = 0; i < kMedia; ++i) {
      auto r = tx.ExecContext(utils::Context::Background(),
                              "INSERT INTO media (file_name, type, state) VALUES ('m.jpg', 0, 1)");
      if (!r) return r.error();
    }
    return {};
  });
  if (e) std::abort();
  lib->repo = NewRepo(lib->db, quiet);
  return lib;
}

void BM_BulkLabelsAndRelations(benchmark::State& state) {
  std::vector<InsertRemoteSearchLabelParams> labels;
  labels.reserve(kLabels);
  for (int i = 0; i < kLabels; ++i) {
    labels.push_back({1, 3, "label " + std::to_string(i), i, 0, std::to_string(1000000 + i), true});
  }
  std::vector<LabelMediumRelation> relations;
  relations.reserve(kLabels * kRelationsPerLabel);
  for (int l = 1; l <= kLabels; ++l) {
    for (int k = 0; k < kRelationsPerLabel; ++k) {
      // The modulo keeps media ids within 1 to 10,000: label 1 gets 8 for k = 0 and 9089 for k =
      // 9. As 9 * 1009 is below 10,000, the ten media of a label are all different.
      relations.push_back({l, 1 + (l * 7 + k * 1009) % kMedia});
    }
  }
  auto ctx = utils::Context::Background();
  for (auto _ : state) {
    // Creating and deleting the library is kept out of the measured time. Each iteration needs a
    // fresh one, since the relations count on label ids starting at 1.
    state.PauseTiming();
    auto lib = NewLibrary();
    state.ResumeTiming();
    if (Error e = lib->repo->InsertSearchLabelsBulk(ctx, labels)) state.SkipWithError(e.message().c_str());
    if (Error e = lib->repo->InsertSearchLabelMediaBulk(ctx, relations)) state.SkipWithError(e.message().c_str());
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(relations.size()));
  // The invariant rate multiplies by the iterations and divides by the time; inverting it gives
  // seconds per relation. An iteration of one second would show as 10 microseconds.
  state.counters["per_relation"] = benchmark::Counter(static_cast<double>(relations.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
// The count is fixed at three because each iteration also pays for an untimed library set-up.
BENCHMARK(BM_BulkLabelsAndRelations)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantorelm::db
