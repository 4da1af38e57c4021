// The media queries behind the grid, the upload queue and the counts on a
// library of 100,000 items: seeding through the real insert in one
// transaction, reading the whole grid, one upload page, the queue counts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/pkg/db/connection.h"

namespace vantorelm::db {
namespace {

constexpr int kItems = 100000;

class Library {
 public:
  Library() {
    dir_ = "/tmp/vantorelm-query-bench-" + std::to_string(getpid()) + "-" + std::to_string(count_++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
    auto db = OpenDatabaseConnection(utils::Context::Background(), dir_ + "/data.sqlite", quiet);
    if (!db || db->Migrate()) std::abort();
    db_ = *db;
  }
  ~Library() {
    db_.Close();
    std::filesystem::remove_all(dir_);
  }
  // Every fifth item waits for upload; the others are on the service.
  void Seed() {
    utils::Time ts = utils::Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
    Error e = Tx(db_, [&](Db& tx) -> Error {
      auto ctx = utils::Context::Background();
      for (int i = 0; i < kItems; ++i) {
        InsertMediaUploadParams p;
        p.LocalReference = "/photos/" + std::to_string(i) + ".jpg";
        p.FileName = std::to_string(i) + ".jpg";
        p.Type = i % 3;
        p.State = i % 5 == 0 ? -5 : 1;
        p.Ts = ts.Add(std::chrono::seconds(i));
        auto m = tx.InsertMediaUpload(ctx, p);
        if (!m) return m.error();
        if (Error e = tx.SetSortOrder(ctx, {(int64_t{i} << 30) | m->ID, m->ID})) return e;
      }
      return {};
    });
    if (e) std::abort();
  }
  const Db& db() const { return db_; }

 private:
  static inline int count_ = 0;
  std::string dir_;
  Db db_;
};

void BM_SeedLibrary(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>();
    state.ResumeTiming();
    lib->Seed();
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SeedLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

Library& Seeded() {
  static Library* lib = [] {
    auto* l = new Library();
    l->Seed();
    return l;
  }();
  return *lib;
}

void BM_GridMedia(benchmark::State& state) {
  const Db& db = Seeded().db();
  auto ctx = utils::Context::Background();
  for (auto _ : state) {
    auto rows = db.GetMediaGridMedia(ctx);
    if (!rows || rows->size() != static_cast<size_t>(kItems)) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_GridMedia)->Unit(benchmark::kMillisecond);

void BM_UploadQueuePage(benchmark::State& state) {
  const Db& db = Seeded().db();
  auto ctx = utils::Context::Background();
  int64_t after = 0;
  for (auto _ : state) {
    auto page = db.GetUnfinishedItems(ctx, {3, 0, after, 100});
    if (!page) std::abort();
    after = page->size() == 100 ? page->back().ID : 0;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_UploadQueuePage)->Unit(benchmark::kMicrosecond);

void BM_QueueCounts(benchmark::State& state) {
  const Db& db = Seeded().db();
  auto ctx = utils::Context::Background();
  for (auto _ : state) {
    auto a = db.CountUnfinishedItemsByType(ctx, {3, 0});
    auto b = db.GetUploadCount(ctx, 3);
    auto c = db.GetMediaCount(ctx, 0);
    if (!a || !b || !c) std::abort();
    benchmark::DoNotOptimize(*a + *b + *c);
  }
}
BENCHMARK(BM_QueueCounts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantorelm::db
