// Cost of the named-query layer against the same statements through the plain
// SQLite C API: 100,000 media rows inserted in one transaction, then paged
// through with a grid-like query (newest first, pages of 500). And the cost of
// a start: opening and migrating a repaired library of 100,000 media with the
// data repairs in the list against the same start with their bodies emptied
// (the repairs ran once, when applied, so the two should cost the same).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/migrate.h"
#include "core/pkg/db/repo.h"

namespace vantorelm::db {
namespace {

constexpr int kRows = 100000;
// 100,000 rows make 200 full pages, and one more query comes back empty and ends the loop.
constexpr int kPage = 500;

// `Fields` ties the members by position, so their order must follow the column list of the page
// query. `RemoteID` is optional because the rows inserted here leave that column NULL.
struct GridRow {
  int64_t ID = 0;
  OptText RemoteID;
  int64_t Type = 0;
  int64_t State = 0;
  int64_t SortOrder = 0;
  std::string FileName;
  auto Fields() { return std::tie(ID, RemoteID, Type, State, SortOrder, FileName); }
};
// The order of `Fields` is the order of the five placeholders in the insert.
struct InsertParams {
  OptText LocalReference;
  int64_t Type = 0;
  int64_t State = 0;
  int64_t SortOrder = 0;
  std::string FileName;
  auto Fields() { return std::tie(LocalReference, Type, State, SortOrder, FileName); }
};

// The plain texts repeat the named queries without their name line. A change to one must be made
// to the other, or the two benchmarks no longer measure the same work.
constexpr const char* kInsertSql = "INSERT INTO media (local_reference, type, state, sort_order, file_name) VALUES (?, ?, ?, ?, ?)\n";
constexpr const char* kPageSql =
    "SELECT id, remote_id, type, state, sort_order, file_name FROM media WHERE state > ? AND sort_order < ? "
    "ORDER BY sort_order DESC LIMIT ?\n";
constexpr NamedQuery<void, InsertParams> kInsert{
    "-- name: BenchInsertMedia :exec\n"
    "INSERT INTO media (local_reference, type, state, sort_order, file_name) VALUES (?, ?, ?, ?, ?)\n"};
constexpr NamedQuery<GridRow, int64_t> kPageQ{
    "-- name: BenchGridPage :many\n"
    "SELECT id, remote_id, type, state, sort_order, file_name FROM media WHERE state > ? AND sort_order < ? "
    "ORDER BY sort_order DESC LIMIT ?\n"};

// The process id keeps parallel runs apart and the counter keeps the libraries within one run
// apart, so each call starts from an empty folder.
std::string FreshLibrary() {
  static int n = 0;
  std::string dir = "/tmp/vantorelm-db-bench-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir + "/data.sqlite";
}

Db OpenLibrary(const std::string& path) {
  utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
  auto db = OpenDatabaseConnection(utils::Context::Background(), path, quiet);
  // A true value from `Migrate` is a failure. Either failure aborts, since timings taken on a
  // broken library would mean nothing.
  if (!db || db->Migrate()) std::abort();
  return *db;
}

void NamedQueries(benchmark::State& state) {
  auto ctx = utils::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = FreshLibrary();
    Db db = OpenLibrary(path);
    state.ResumeTiming();
    Error e = Tx(db, [&](Db& tx) -> Error {
      InsertParams p;
      for (int i = 0; i < kRows; ++i) {
        p.LocalReference = "/photos/img" + std::to_string(i) + ".jpg";
        // i + 1 stays far below 2^30, so the two parts do not overlap and the keys rise strictly:
        // i = 2 gives 2147483648 + 3 = 2147483651. Unique keys matter to the paging below, which
        // would skip rows that share a key across a page border.
        p.SortOrder = (int64_t{i} << 30) | (i + 1);
        p.FileName = "img.jpg";
        p.State = -5;
        if (Error err = tx.exec(ctx, kInsert, p)) return err;
      }
      return {};
    });
    if (e) state.SkipWithError(e.message().c_str());
    // Paging goes by key and not by offset. The first cursor lies above each key, so the first
    // page begins with the newest row.
    int64_t cursor = INT64_MAX;
    size_t seen = 0;
    for (;;) {
      // The rows have state -5, so the bound of -6 lets them all through.
      auto page = db.many(ctx, kPageQ, int64_t{-6}, cursor, int64_t{kPage});
      // A failed query also ends the loop; the row count below then reports it.
      if (!page || page->empty()) break;
      seen += page->size();
      // Keys descend within a page, so the last row holds the smallest one and the next page
      // continues right below it.
      cursor = page->back().SortOrder;
    }
    if (seen != kRows) state.SkipWithError("rows missing");
    state.PauseTiming();
    db.Close();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    state.ResumeTiming();
  }
}

// The baseline does the same inserts and the same paging with hand-written binding and reading, so
// the gap to `NamedQueries` is the cost of the layer. The library is first migrated and closed
// through `Db`, which gives both the same schema.
void PlainSqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = FreshLibrary();
    { OpenLibrary(path).Close(); }
    sqlite3* db = nullptr;
    // One thread uses this connection, so SQLite's own locking on each call can be left out.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The same settings that the pool gives its connections; different ones would end up in the
    // comparison.
    sqlite3_exec(db, "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1; PRAGMA journal_mode=WAL; "
                     "PRAGMA synchronous=1; PRAGMA cache_size=1000000000;", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v3(db, kInsertSql, -1, SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
    for (int i = 0; i < kRows; ++i) {
      std::string ref = "/photos/img" + std::to_string(i) + ".jpg";
      // `ref` is gone at the end of this round, so SQLite is told to take its own copy.
      sqlite3_bind_text(ins, 1, ref.c_str(), static_cast<int>(ref.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 2, 0);
      sqlite3_bind_int64(ins, 3, -5);
      sqlite3_bind_int64(ins, 4, (int64_t{i} << 30) | (i + 1));
      sqlite3_bind_text(ins, 5, "img.jpg", 7, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError("insert failed");
      // A statement must be reset before it can be bound again. The reset keeps the old values,
      // which the next call clears.
      sqlite3_reset(ins);
      sqlite3_clear_bindings(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v3(db, kPageSql, -1, SQLITE_PREPARE_PERSISTENT, &q, nullptr);
    int64_t cursor = INT64_MAX;
    size_t seen = 0;
    for (;;) {
      sqlite3_bind_int64(q, 1, -6);
      sqlite3_bind_int64(q, 2, cursor);
      sqlite3_bind_int64(q, 3, kPage);
      std::vector<GridRow> page;
      while (sqlite3_step(q) == SQLITE_ROW) {
        GridRow r;
        r.ID = sqlite3_column_int64(q, 0);
        // The text pointer is null for a NULL column, and a string must not be assigned from a
        // null pointer.
        if (sqlite3_column_type(q, 1) != SQLITE_NULL) r.RemoteID = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
        r.Type = sqlite3_column_int64(q, 2);
        r.State = sqlite3_column_int64(q, 3);
        r.SortOrder = sqlite3_column_int64(q, 4);
        r.FileName.assign(reinterpret_cast<const char*>(sqlite3_column_text(q, 5)), sqlite3_column_bytes(q, 5));
        page.push_back(std::move(r));
      }
      sqlite3_reset(q);
      if (page.empty()) break;
      seen += page.size();
      cursor = page.back().SortOrder;
    }
    // With a statement still open, `sqlite3_close` would refuse and leave the connection behind.
    sqlite3_finalize(q);
    if (seen != kRows) state.SkipWithError("rows missing");
    state.PauseTiming();
    sqlite3_close(db);
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    state.ResumeTiming();
  }
}

// The fixed count bounds the run, since each round also builds and deletes a library outside the
// timed part.
BENCHMARK(NamedQueries)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(PlainSqlite)->Unit(benchmark::kMillisecond)->Iterations(5);

// A library whose rows the repairs have mended once: 80% uploaded with their
// checksum, 1% uploaded whose metadata has none (candidates of the checksum
// repair, were it run again), the rest waiting for upload.
const std::string& RepairedLibrary() {
  // Built once, on first use, and then shared by both start benchmarks, so they open the same
  // file.
  static const std::string path = [] {
    std::string p = FreshLibrary();
    Db db = OpenLibrary(p);
    // Each remainder of i / 100 occurs 1,000 times. Remainders 0 to 79 get a remote id and a
    // checksum (80,000 rows), 80 gets a remote id but no checksum (1,000), and 81 to 99 stay in
    // state -5 without a remote id (19,000). Every sort key starts as 0.
    auto r = db.ExecContext(utils::Context::Background(), fmt::format(R"(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {})
INSERT INTO media (ts, remote_id, local_reference, meta_data, xxh3, type, state, sort_order, file_name)
SELECT datetime(1577836800 + i * 37, 'unixepoch'), CASE WHEN i % 100 < 81 THEN 'r' || i END, '/p/' || i || '.jpg',
       CASE WHEN i % 100 < 81 THEN x'' END, CASE WHEN i % 100 < 80 THEN i END, i % 3,
       CASE WHEN i % 100 < 81 THEN 1 ELSE -5 END, 0, i || '.jpg'
FROM n)", kRows));
    if (!r) std::abort();
    db.Close();
    // The first start mends every sort key.
    OpenLibrary(p).Close();
    return p;
  }();
  return path;
}

// Times one whole start: open, migrate and close. With `repairs` false, the steps of `Migrate` are
// run by hand so that the list can be altered first.
void OpenAndMigrate(const std::string& path, bool repairs) {
  utils::Logger quiet(std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(100)));
  auto db = OpenDatabaseConnection(utils::Context::Background(), path, quiet);
  if (!db) std::abort();
  if (repairs) {
    if (db->Migrate()) std::abort();
  } else {
    // The same list with empty bodies in place of the three repairs: their
    // names and recorded hashes (of no SQL) still verify.
    std::vector<Migration> list = Migrations();
    for (Migration& m : list) {
      if (m.Name.starts_with("Migrate missing sort order") || m.Name.starts_with("Extract xxh3") ||
          m.Name.starts_with("Backfill sort order")) {
        m.Code = [](Transaction&, Repo&) { return Error(); };
      }
    }
    // The migrator gets a bare pointer to the repo, so the repo is declared first and thus
    // destroyed after it.
    auto repo = NewMigratorRepo(*db, quiet);
    auto migrator = NewMigrator(db->GetSQLDb(), repo.get(), list, quiet);
    if (!migrator || migrator.value()->Verify() || migrator.value()->migrate()) std::abort();
  }
  db->Close();
}

void BM_StartRepairedLibrary(benchmark::State& state) {
  // Fetched before the loop, so building the library is not timed. The rounds can share one file
  // because its migrations are already applied.
  const std::string& path = RepairedLibrary();
  for (auto _ : state) OpenAndMigrate(path, true);
}
BENCHMARK(BM_StartRepairedLibrary)->Unit(benchmark::kMillisecond);

void BM_StartRepairedLibraryWithoutRepairs(benchmark::State& state) {
  const std::string& path = RepairedLibrary();
  for (auto _ : state) OpenAndMigrate(path, false);
}
BENCHMARK(BM_StartRepairedLibraryWithoutRepairs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorelm::db
