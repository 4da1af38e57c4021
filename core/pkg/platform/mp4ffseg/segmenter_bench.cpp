// Segments a large (about 1 GiB) source and reports the time and the peak
// resident memory of the process, which must follow the largest segment rather
// than the file. The source is made once by stream-copying a short clip many
// times and is deleted when the benchmark ends.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "core/pkg/platform/mp4ffseg/segmenter.h"
#include "core/pkg/platform/mp4ffseg/testutil.h"

namespace vantorelm::mp4ffseg {
namespace {

constexpr uint64_t kTargetSize = 1ull << 30;

struct LargeSource {
  std::string dir, path;
  LargeSource() {
    dir = testutil::MakeTempDir("mp4ffseg-bench");
    std::string clip = dir + "/clip.mp4";
    path = dir + "/large.mp4";
    if (testutil::RunTool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f",
                           "lavfi", "-i", "sine", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "40M",
                           "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-c:a", "aac", clip}) != 0) {
      path.clear();
      return;
    }
    uint64_t clip_size = std::filesystem::file_size(clip);
    uint64_t loops = (kTargetSize + clip_size - 1) / clip_size;
    if (testutil::RunTool({"ffmpeg", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i", clip, "-c",
                           "copy", path}) != 0) {
      path.clear();
    }
    std::filesystem::remove(clip);
  }
  ~LargeSource() { std::filesystem::remove_all(dir); }
};

LargeSource& Source() {
  static LargeSource s;
  return s;
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_SegmentLargeSource(benchmark::State& state) {
  LargeSource& src = Source();
  if (src.path.empty()) {
    state.SkipWithError("could not generate the source with ffmpeg");
    return;
  }
  uint32_t target = static_cast<uint32_t>(state.range(0));
  long rss_before = PeakRssKiB();
  size_t segments = 0;
  for (auto _ : state) {
    std::string out = src.dir + "/out";
    std::filesystem::create_directories(out);
    auto r = FileReadSeeker::Open(src.path);
    auto segs = RunWithLogger(**r, out + "/seg", target, utils::Logger());
    if (!segs) {
      state.SkipWithError(segs.error().message().c_str());
      break;
    }
    segments = segs->size();
    state.PauseTiming();
    std::filesystem::remove_all(out);
    state.ResumeTiming();
  }
  uint64_t size = std::filesystem::file_size(src.path);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["source_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
  state.counters["peak_rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
}

// 5 ms: a segment per key frame (as the upload engine asks); 5000 ms: larger ones.
BENCHMARK(BM_SegmentLargeSource)->Arg(5)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorelm::mp4ffseg
