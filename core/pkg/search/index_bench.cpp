// Date indexing of a whole library: every medium gets its six date labels
// (upserted, linked, one transaction per medium) through the real library file.
// Reports media per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <string>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/i18n/translations.h"
#include "core/pkg/search/index_service.h"
#include "core/pkg/search/metadata_indexers.h"

namespace vantorelm::search {
namespace {

// Logs nothing: the run's own lines are not what is measured.
class Quiet : public utils::LogHandler {
 public:
  // Returning false also lets the service skip work it does just for logging, such as turning
  // labels into text for a debug line.
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

// Owns one temporary folder with a filled database. The constructor aborts on a failed step,
// because a benchmark on a half-built library would give meaningless numbers.
class Library {
 public:
  // Rows are 3153 seconds apart, so the row count sets the time span as well: 10000 media cover
  // about a year, 100000 about ten.
  explicit Library(int64_t media) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantorelm-index-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Set before the database is opened. The change applies to the whole process and outlives this
    // object; the next Library overwrites it.
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    auto db = db::OpenDatabaseConnection(utils::Context::Background(), dir_ + "/data.sqlite", logger_);
    if (!db) abort();
    db_ = *db;
    if (db_.Migrate()) abort();
    // Capture times spread over ten years, at several offsets.
    auto res = db_.ExecContext(
        utils::Context::Background(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO media (file_name, type, state, ts) SELECT 'IMG_' || i || '.jpg', 0, 1, "
        "strftime('%Y-%m-%d %H:%M:%S', 1420070400 + i * 3153, 'unixepoch') || "
        "CASE i % 3 WHEN 0 THEN '+00:00' WHEN 1 THEN '+02:00' ELSE '-05:00' END FROM n",
        {media});
    if (!res) abort();
    repo_ = db::NewRepo(db_, logger_);
  }
  ~Library() {
    // The repository goes first, then the database is closed, and the folder is removed when
    // neither uses it.
    repo_.reset();
    (void)db_.Close();
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  db::Repo& repo() { return *repo_; }
  const utils::Logger& logger() const { return logger_; }

 private:
  std::string dir_;
  utils::Logger logger_{std::make_shared<Quiet>()};
  db::Db db_;
  std::unique_ptr<db::Repo> repo_;
};

void BM_IndexByDate(benchmark::State& state) {
  const int64_t media = state.range(0);
  const int64_t workers = state.range(1);
  auto translations = i18n::NewTranslations();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh library for each iteration: indexed media leave the backlog, so a second run on the
    // same one would measure nothing.
    auto library = std::make_unique<Library>(media);
    IndexService service(library->repo(), library->logger(), {std::make_shared<DateIndexer>()}, *translations,
                         workers);
    state.ResumeTiming();
    if (utils::Error e = service.IndexMediaItemsForType(utils::Context::Background(), kLabelTypeDate, nullptr)) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    state.PauseTiming();
    // The run returns success even when single media failed, so an empty backlog is the proof that
    // the whole library was indexed.
    auto left = library->repo().GetNotIndexedMediaItems(utils::Context::Background(), kLabelTypeDate);
    if (!left || !left->empty()) state.SkipWithError("media left unindexed");
    library.reset();
    state.ResumeTiming();
  }
  // A rate counter is divided by the elapsed time: 10000 media in one iteration of 2 seconds show
  // as 5000 per second.
  state.counters["media_per_second"] =
      benchmark::Counter(static_cast<double>(media) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["workers"] = static_cast<double>(workers);
}
// Arguments: media, workers.
BENCHMARK(BM_IndexByDate)
    ->Args({10000, 1})
    ->Args({10000, 8})
    ->Args({100000, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantorelm::search
