// Uploads 200 generated 12-megapixel photos to the loopback fake as the upload
// task does (import, then upload, on max(worker count, 2) workers) and reports
// wall time against CPU time (the process and the tools it waited for)
// divided by the cores, and items per second. The fake runs in the same
// process, so its receiving counts as CPU time too.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "core/pkg/sync/upload_test_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

constexpr int kItems = 200;

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The process and the tools it ran and waited for (the preview maker).
double CpuSeconds() { return CpuSeconds(RUSAGE_SELF) + CpuSeconds(RUSAGE_CHILDREN); }

// The test fixture, driven by hand.
class Env : public UploadTest {
 public:
  void TestBody() override {}
  void Up() {
    SetUpTestSuite();
    SetUp();
  }
  void Down() {
    TearDown();
    TearDownTestSuite();
  }
  // Distinct copies of one 12-megapixel JPEG: a comment segment after the
  // start marker makes each file's bytes (and hashes) its own.
  std::vector<db::Medium> PlaceMany() {
    const std::string base = dir_ + "/base.jpg";
    Make(fmt::format("convert -size 4000x3000 plasma:fractal -seed 3 -quality 90 {}", base));
    const std::string jpeg = ReadFile(base);
    std::vector<db::Medium> rows;
    for (int i = 0; i < kItems; ++i) {
      const std::string path = fmt::format("{}/Bench/IMG_{:04d}.jpg", sync_dir_, i);
      fs::create_directories(fs::path(path).parent_path());
      std::string comment = fmt::format("item {}", i);
      std::string segment = "\xFF\xFE";
      segment += static_cast<char>((comment.size() + 2) >> 8);
      segment += static_cast<char>((comment.size() + 2) & 0xFF);
      segment += comment;
      std::ofstream(path, std::ios::binary) << jpeg.substr(0, 2) << segment << jpeg.substr(2);
      auto row = repo_->InsertNotImported(Bg(), path, utils::Time::Now(), platform::kTypePhoto, -5, "", {});
      if (row) rows.push_back(*row);
    }
    media_->SetKeepBodies(false);
    fake_.SetJournalBodies(false);
    return rows;
  }
  utils::Error One(const db::Medium& row) { return ImportAndUpload(row); }
  platform::DesktopPlatform& desktop() { return *desktop_; }
  fakeservice::FakeMediaService& media() { return *media_; }
};

void BM_Upload200Photos(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Env env;
    env.Up();
    std::vector<db::Medium> rows = env.PlaceMany();
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    const int workers = std::max<int>(static_cast<int>(env.desktop().WorkerCount), 2);
    state.ResumeTiming();

    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (size_t i = next++; i < rows.size(); i = next++) {
          if (env.One(rows[i])) ++failed;
        }
      });
    }
    for (auto& t : pool) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;

    state.PauseTiming();
    state.counters["items"] = static_cast<double>(rows.size());
    state.counters["failed"] = failed.load();
    state.counters["confirmed"] = env.media().ConfirmedCount();
    state.counters["workers"] = workers;
    state.counters["cores"] = cores;
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = cpu;
    state.counters["load_avg_1m"] = [] {
      double l[1] = {0};
      return getloadavg(l, 1) == 1 ? l[0] : -1.0;
    }();
    state.counters["wall_over_cpu_per_core"] = wall / (cpu / cores);
    state.counters["items_per_s"] = static_cast<double>(rows.size()) / wall;
    env.Down();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Upload200Photos)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantorelm::sync::testing
