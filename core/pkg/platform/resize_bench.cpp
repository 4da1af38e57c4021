// The three previews of a 12-megapixel photo, in process (one decode; warm,
// and in a fresh process each time) and through three vipsthumbnail runs, side
// by side; prints the ratios and the peak memory (ru_maxrss) of this process,
// which the warm in-process pipeline sets. The interleaved one takes the fresh
// process and the tool runs turn about.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <vector>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>

#include "core/pkg/platform/resize.h"

namespace vantorelm::platform {
namespace {

namespace fs = std::filesystem;

class Originals : public PlatformOriginalReader {
 public:
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    return OpenOriginal(path);
  }
};

struct Fixture {
  fs::path dir;
  std::string photo;
  Originals originals;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "resize-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    photo = (dir / "IMG_0001.jpg").string();
    // A camera-like 4032 x 3024 JPEG: smooth colour with fine grain.
    const std::string cmd = "convert -size 4032x3024 plasma:orange-navy -attenuate 0.15 +noise Gaussian "
                            "-quality 92 '" + photo + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ResizeSettingList Previews(const std::string& prefix) const {
    ResizeSettingList list;
    list.Items = {{1920, 1440, 85, (dir / (prefix + "_1920le.webp")).string()},
                  {334, 250, 85, (dir / (prefix + "_250h.webp")).string()},
                  {250, 250, 85, (dir / (prefix + "_150sq.webp")).string()}};
    return list;
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// VANTORELM_BENCH_STEPS=1 prints the duration of every step.
utils::Logger StepLogger() {
  if (std::getenv("VANTORELM_BENCH_STEPS") == nullptr) return {};
  return utils::Logger(std::make_shared<utils::TextLogHandler>(
      stderr, std::make_shared<std::atomic<int>>(utils::kLevelDebug), false));
}

void Run(benchmark::State& state, const std::string& tool, const std::string& prefix) {
  Fixture& f = Shared();
  utils::Logger logger = StepLogger();
  auto resizer = NewDesktopResizer(utils::Context::Background(), logger, f.originals, tool);
  const bool want_tool = tool == kVipsThumbnail;
  if (resizer->VipsAvailable() != want_tool) {
    state.SkipWithError("vipsthumbnail availability is not as this benchmark needs");
    return;
  }
  const auto list = f.Previews(prefix);
  for (auto _ : state) {
    if (auto err = resizer->ResizeAll(utils::Context::Background(), f.photo, list)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  state.counters["peak_rss_MiB"] = static_cast<double>(self.ru_maxrss) / 1024.0;
}

void BM_ThreePreviewsInProcess(benchmark::State& state) { Run(state, "/nonexistent/vipsthumbnail", "inproc"); }
void BM_ThreePreviewsVipsThumbnail(benchmark::State& state) { Run(state, std::string(kVipsThumbnail), "tool"); }

// The three previews as an upload of one photo meets them: in a process that
// has not decoded anything yet (libvips, its threads and libwebp start cold).
// This binary runs itself with kFreshFlag for each iteration.
constexpr std::string_view kFreshFlag = "--fresh-previews";

int RunFresh(const std::string& photo, const std::string& out_dir) {
  Originals originals;
  auto resizer = NewDesktopResizer(utils::Context::Background(), StepLogger(), originals,
                                   "/nonexistent/vipsthumbnail");
  ResizeSettingList list;
  list.Items = {{1920, 1440, 85, out_dir + "/fresh_1920le.webp"},
                {334, 250, 85, out_dir + "/fresh_250h.webp"},
                {250, 250, 85, out_dir + "/fresh_150sq.webp"}};
  if (auto err = resizer->ResizeAll(utils::Context::Background(), photo, list)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

void BM_ThreePreviewsInProcessFresh(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "'" + self + "' " + std::string(kFreshFlag) + " '" + f.photo + "' '" + f.dir.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the fresh process failed");
      return;
    }
  }
}

// The fresh process and the three tool runs taken turn about in one loop, so a
// machine that gets busier or calmer during the run moves both sides alike; the
// ratio of the medians is the figure to compare with the goal.
void BM_FreshAgainstToolInterleaved(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string cmd = "'" + self + "' " + std::string(kFreshFlag) + " '" + f.photo + "' '" + f.dir.string() + "'";
  auto tool = NewDesktopResizer(utils::Context::Background(), utils::Logger(), f.originals, std::string(kVipsThumbnail));
  if (!tool->VipsAvailable()) {
    state.SkipWithError("vipsthumbnail is not available");
    return;
  }
  const auto list = f.Previews("turns");
  std::vector<double> fresh_ms, tool_ms;
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
  for (auto _ : state) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the fresh process failed");
      return;
    }
    fresh_ms.push_back(ms_since(start));
    start = Clock::now();
    if (auto err = tool->ResizeAll(utils::Context::Background(), f.photo, list)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    tool_ms.push_back(ms_since(start));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["fresh_ms"] = median(fresh_ms);
  state.counters["tool_ms"] = median(tool_ms);
  state.counters["ratio"] = median(tool_ms) > 0 ? median(fresh_ms) / median(tool_ms) : 0.0;
}

BENCHMARK(BM_ThreePreviewsInProcess)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ThreePreviewsInProcessFresh)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ThreePreviewsVipsThumbnail)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_FreshAgainstToolInterleaved)->Unit(benchmark::kMillisecond)->Iterations(15)->UseRealTime();

// Keeps each benchmark's real time per iteration for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) interleaved = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  double interleaved = -1;
};

}  // namespace
}  // namespace vantorelm::platform

namespace vantorelm::platform {
// The import memory benchmark's own process (import_memory_bench.cpp).
int RunImportMemoryChild(int argc, char** argv);
}  // namespace vantorelm::platform

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == vantorelm::platform::kFreshFlag) return vantorelm::platform::RunFresh(argv[2], argv[3]);
  if (argc >= 4 && std::string_view(argv[1]) == "--import-memory") {
    return vantorelm::platform::RunImportMemoryChild(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  vantorelm::platform::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto in = recorder.times.find("BM_ThreePreviewsInProcess/min_time:3.000/real_time");
  auto fresh = recorder.times.find("BM_ThreePreviewsInProcessFresh/min_time:3.000/real_time");
  auto tool = recorder.times.find("BM_ThreePreviewsVipsThumbnail/min_time:3.000/real_time");
  if (tool != recorder.times.end() && tool->second > 0 &&
      (in != recorder.times.end() || fresh != recorder.times.end())) {
    if (fresh != recorder.times.end()) {
      std::printf("in a fresh process / vipsthumbnail: %.2f (goal: at most 0.50)\n", fresh->second / tool->second);
    }
    if (in != recorder.times.end()) {
      std::printf("in process, warm / vipsthumbnail: %.2f (goal: at most 0.50)\n", in->second / tool->second);
    }
  } else {
    for (const auto& [name, t] : recorder.times) std::printf("%s: %.1f ms\n", name.c_str(), t);
  }
  if (recorder.interleaved >= 0) {
    std::printf("in a fresh process / vipsthumbnail, taken turn about: %.2f (goal: at most 0.50)\n",
                recorder.interleaved);
  }
  // Tool runs are separate processes: this peak is the in-process pipeline's.
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  std::printf("peak memory of this process: %.1f MiB\n", self.ru_maxrss / 1024.0);
  benchmark::Shutdown();
  return 0;
}
