// The media queries behind the grid, the upload queue and the counts on
// libraries of 10,000 and 100,000 items: seeding through the real insert in one
// transaction, reading the whole grid, one upload page, the queue counts. The
// grid and the page also run as the same SQL on the plain SQLite C API, scanned
// into the same records with the same value conversions: the ratio of the two
// is the cost of the named-query layer. And what a new item costs as the
// library grows: the duplicate look-ups by XXH3 and SHA-1 (goal: well under
// 1 ms at 100,000), and importing 1,000 new items into an empty library and
// into one of 100,000 (goal: at most 1.1 times the empty one).
//
// Run: build/bin/vantorelm_db_bench --benchmark_filter='FindMediaBy|ImportNewItems'
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/query_columns.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::db {
namespace {

constexpr int kItems = 100000;

// The texts of the named queries under test, without their name line.
constexpr const char* kGridSql = "SELECT " VDB_MEDIA_COLUMNS
                                 " FROM media\n"
                                 "WHERE state <= 1 AND hidden = 0 AND from_share = FALSE\n"
                                 "ORDER BY sort_order DESC\n";
constexpr const char* kPageSql = "SELECT " VDB_MEDIA_COLUMNS
                                 " FROM media\n"
                                 "WHERE state = -5 AND error_count < ? AND type = ? AND id > ?\n"
                                 "ORDER BY id\n"
                                 "LIMIT ?\n";

class Library {
 public:
  explicit Library(int items) : items_(items) {
    dir_ = "/tmp/vantorelm-query-bench-" + std::to_string(getpid()) + "-" + std::to_string(count_++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
    auto db = OpenDatabaseConnection(utils::Context::Background(), dir_ + "/data.sqlite", quiet);
    if (!db || db->Migrate()) std::abort();
    db_ = *db;
  }
  ~Library() {
    if (plain_) sqlite3_close(plain_);
    db_.Close();
    std::filesystem::remove_all(dir_);
  }
  // Every fifth item waits for upload; the others are on the service and
  // carry their remote id.
  void Seed() {
    utils::Time ts = utils::Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
    Error e = Tx(db_, [&](Db& tx) -> Error {
      auto ctx = utils::Context::Background();
      for (int i = 0; i < items_; ++i) {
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
      auto r = tx.ExecContext(ctx, "UPDATE media SET remote_id = 'r' || id WHERE state = 1");
      if (!r) return r.error();
      // Every item has been hashed once; the checksums are spread like real ones.
      r = tx.ExecContext(ctx, "UPDATE media SET xxh3 = (id * 2654435761) % 4294967291, sha1 = randomblob(20)");
      return r ? Error() : r.error();
    });
    if (e) {
      fprintf(stderr, "seed: %s\n", e.message().c_str());
      std::abort();
    }
  }
  const Db& db() const { return db_; }
  int items() const { return items_; }
  // A second, plain connection configured like the pool's.
  sqlite3* plain() {
    if (plain_ == nullptr) {
      std::string path = dir_ + "/data.sqlite";
      if (sqlite3_open_v2(path.c_str(), &plain_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::abort();
      }
      sqlite3_exec(plain_,
                   "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1; PRAGMA journal_mode=WAL; "
                   "PRAGMA synchronous=1; PRAGMA cache_size=1000000000;",
                   nullptr, nullptr, nullptr);
    }
    return plain_;
  }

 private:
  static inline int count_ = 0;
  int items_;
  std::string dir_;
  Db db_;
  sqlite3* plain_ = nullptr;
};

Library& Seeded(int items) {
  static std::map<int, Library*> libs;
  Library*& lib = libs[items];
  if (lib == nullptr) {
    lib = new Library(items);
    lib->Seed();
  }
  return *lib;
}

// What a hand-written reader does with each column of a media row.
OptBlob PlainBlob(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, i));
  return Blob(p, p + sqlite3_column_bytes(st, i));
}
OptText PlainText(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                     static_cast<size_t>(sqlite3_column_bytes(st, i)));
}
OptInt PlainInt(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st, i);
}
OptTime PlainTime(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return ParseTimeText(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                        static_cast<size_t>(sqlite3_column_bytes(st, i))));
}
Medium PlainMedium(sqlite3_stmt* st) {
  Medium m;
  m.ID = sqlite3_column_int64(st, 0);
  m.Sha1 = PlainBlob(st, 1);
  m.Ts = PlainTime(st, 2);
  m.RemoteID = PlainText(st, 3);
  m.LocalReference = PlainText(st, 4);
  m.LocalSize = PlainInt(st, 5);
  m.Key = PlainBlob(st, 6);
  m.MetaData = PlainBlob(st, 7);
  m.Type = sqlite3_column_int64(st, 8);
  m.State = sqlite3_column_int64(st, 9);
  m.UpdatedAt = PlainTime(st, 10);
  m.FileName = *PlainText(st, 11);
  m.SortOrder = sqlite3_column_int64(st, 12);
  m.ErrorCount = sqlite3_column_int64(st, 13);
  m.Version = sqlite3_column_int64(st, 14);
  m.Format = sqlite3_column_int64(st, 15);
  m.ErrorMessage = PlainText(st, 16);
  m.LocalBucket = *PlainText(st, 17);
  m.Liked = sqlite3_column_int64(st, 18);
  m.Hidden = sqlite3_column_int64(st, 19);
  m.Dirty = sqlite3_column_int64(st, 20);
  m.Xxh3 = PlainInt(st, 21);
  m.FromShare = sqlite3_column_int64(st, 22) > 0;
  m.OwnerID = PlainInt(st, 23);
  return m;
}

sqlite3_stmt* PreparePlain(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) std::abort();
  return st;
}

std::vector<Medium> PlainAll(sqlite3_stmt* st) {
  std::vector<Medium> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(PlainMedium(st));
  sqlite3_reset(st);
  return out;
}

// Uploaded and queued items; hidden and shared ones are absent here.
size_t GridSize(int items) { return static_cast<size_t>(items); }

void BM_SeedLibrary(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Library>(kItems);
    state.ResumeTiming();
    lib->Seed();
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SeedLibrary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GridMedia(benchmark::State& state) {
  Library& lib = Seeded(static_cast<int>(state.range(0)));
  auto ctx = utils::Context::Background();
  for (auto _ : state) {
    auto rows = lib.db().GetMediaGridMedia(ctx);
    if (!rows || rows->size() != GridSize(lib.items())) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * lib.items());
}
BENCHMARK(BM_GridMedia)->Arg(10000)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_GridMediaPlain(benchmark::State& state) {
  Library& lib = Seeded(static_cast<int>(state.range(0)));
  sqlite3_stmt* st = PreparePlain(lib.plain(), kGridSql);
  for (auto _ : state) {
    auto rows = PlainAll(st);
    if (rows.size() != GridSize(lib.items())) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * lib.items());
}
BENCHMARK(BM_GridMediaPlain)->Arg(10000)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_UploadQueuePage(benchmark::State& state) {
  Library& lib = Seeded(static_cast<int>(state.range(0)));
  auto ctx = utils::Context::Background();
  int64_t after = 0;
  for (auto _ : state) {
    auto page = lib.db().GetUnfinishedItems(ctx, {3, 0, after, 100});
    if (!page) std::abort();
    after = page->size() == 100 ? page->back().ID : 0;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_UploadQueuePage)->Arg(10000)->Arg(kItems)->Unit(benchmark::kMicrosecond);

void BM_UploadQueuePagePlain(benchmark::State& state) {
  Library& lib = Seeded(static_cast<int>(state.range(0)));
  sqlite3_stmt* st = PreparePlain(lib.plain(), kPageSql);
  int64_t after = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, 3);
    sqlite3_bind_int64(st, 2, 0);
    sqlite3_bind_int64(st, 3, after);
    sqlite3_bind_int64(st, 4, 100);
    auto page = PlainAll(st);
    after = page.size() == 100 ? page.back().ID : 0;
    benchmark::DoNotOptimize(page);
  }
  sqlite3_finalize(st);
}
BENCHMARK(BM_UploadQueuePagePlain)->Arg(10000)->Arg(kItems)->Unit(benchmark::kMicrosecond);

void BM_QueueCounts(benchmark::State& state) {
  const Db& db = Seeded(kItems).db();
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

// The count of items waiting for upload alone, as the status line asks it.
void BM_UploadCount(benchmark::State& state) {
  const Db& db = Seeded(kItems).db();
  auto ctx = utils::Context::Background();
  for (auto _ : state) {
    auto n = db.GetUploadCount(ctx, 3);
    if (!n || *n != kItems / 5) std::abort();
    benchmark::DoNotOptimize(*n);
  }
}
BENCHMARK(BM_UploadCount)->Unit(benchmark::kMicrosecond);

// The two duplicate checks of a new item, by XXH3 and by SHA-1, on a library
// of 0 and of 100,000 items: neither finds a match, as for a new photo.
void BM_DuplicateLookup(benchmark::State& state, bool by_xxh3) {
  const Db& db = Seeded(static_cast<int>(state.range(0))).db();
  auto ctx = utils::Context::Background();
  const Blob sha1(20, 0x5a);
  for (auto _ : state) {
    auto found = by_xxh3 ? db.FindMediaByXXH3(ctx, OptInt(int64_t{-7})) : db.FindMediaBySha1(ctx, sha1);
    if (!found || !found->empty()) std::abort();
    benchmark::DoNotOptimize(found);
  }
}
void BM_FindMediaByXXH3(benchmark::State& state) { BM_DuplicateLookup(state, true); }
BENCHMARK(BM_FindMediaByXXH3)->Arg(0)->Arg(kItems)->Unit(benchmark::kMicrosecond);
void BM_FindMediaBySha1(benchmark::State& state) { BM_DuplicateLookup(state, false); }
BENCHMARK(BM_FindMediaBySha1)->Arg(0)->Arg(kItems)->Unit(benchmark::kMicrosecond);

// The library's side of importing 1,000 new items into a library of 0 and of
// 100,000, call for call as the import makes them: each is inserted as found,
// checked for duplicates by both checksums (which stores them), given what
// its file told (name, size, dimensions, capture time) and queued for upload.
// It shows what a large library adds to each item's cost: its indexes are
// deeper and put the new entries on more pages, so each commit writes more.
// The items are removed again outside the timing.
void BM_ImportNewItems(benchmark::State& state) {
  constexpr int kNew = 1000;
  Library& lib = Seeded(static_cast<int>(state.range(0)));
  utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
  auto repo = NewRepo(lib.db(), quiet);
  auto ctx = utils::Context::Background();
  const utils::Time ts = utils::Time::Date(2025, 1, 1, 0, 0, 0, 0, 0);
  int64_t round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kNew; ++i) {
      const int64_t n = round * kNew + i;
      auto row = repo->InsertNotImported(ctx, "/new/" + std::to_string(n) + ".jpg", ts, 0, -5, "", {});
      if (!row) std::abort();
      Blob sha1(20, 0xfe);  // the seeded checksums are random: none matches
      for (size_t b = 0; b < 8; ++b) sha1[b] = static_cast<uint8_t>(n >> (8 * b));
      const uint64_t xxh3 = uint64_t{1} << 63 | static_cast<uint64_t>(n);
      auto x = repo->SetXxh3OrFindDuplicates(ctx, row->ID, xxh3);
      auto s = repo->SetSha1OrFindDuplicates(ctx, row->ID, sha1);
      if (!x || !s) std::abort();
      Repo::ImportInfo info;
      info.Name = std::to_string(n) + ".jpg";
      info.FileSize = 2'400'000;
      info.Width = 4032;
      info.Height = 3024;
      info.Ts = ts.Add(std::chrono::seconds(n));
      info.Xxh3 = xxh3;
      info.Sha1 = sha1;
      auto imported = repo->SetImportInfo(ctx, row->ID, info);
      if (!imported || repo->SetMediaState(ctx, row->ID, -5)) std::abort();
    }
    state.PauseTiming();
    auto r = lib.db().ExecContext(ctx, "DELETE FROM media WHERE local_reference LIKE '/new/%'");
    if (!r) std::abort();
    ++round;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNew);
}
BENCHMARK(BM_ImportNewItems)->Arg(0)->Arg(kItems)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vantorelm::db
