// Segments a large (about 1 GiB) source and sets the time against copying the
// same file with dd, timed beside it in every iteration: the segmenter reads and
// writes every sample byte once, so a plain copy is the floor it is held to. The
// peak resident memory of the process must follow the largest segment rather
// than the file. The source is made once by stream-copying a short clip many
// times and is deleted when the benchmark ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
    // One untimed copy first: the first pass over a freshly written file costs
    // several times a warm one and would flatter the first run's ratio.
    std::string warm = dir + "/warm.mp4";
    testutil::RunTool({"dd", "if=" + path, "of=" + warm, "bs=1M", "status=none"});
    std::filesystem::remove(warm);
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

// Writes back what earlier steps left dirty, so that each timed step starts
// from the same state and neither pays for the other's writeback.
void Settle(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU time (user and system) of the waited-for children, and of this thread: on a
// machine shared with other work they swing far less than wall time.
double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  // The machine's cost of fresh page-cache pages swings from one second to the
  // next; medians and minima of the pairs keep a slow moment of one side from
  // deciding the ratio.
  std::vector<double> copy_s, segment_s, copy_cpu_s, segment_cpu_s;
  for (auto _ : state) {
    // The anchor: dd copies the source to the same disk, in a child process so
    // that its memory is not counted.
    std::string copy = src.dir + "/copy.mp4";
    Settle(src.dir);
    double copy_cpu = ChildrenCpuSeconds();
    auto copy_start = std::chrono::steady_clock::now();
    if (testutil::RunTool({"dd", "if=" + src.path, "of=" + copy, "bs=1M", "status=none"}) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
    copy_s.push_back(SecondsSince(copy_start));
    copy_cpu_s.push_back(ChildrenCpuSeconds() - copy_cpu);
    std::filesystem::remove(copy);

    std::string out = src.dir + "/out";
    std::filesystem::create_directories(out);
    Settle(src.dir);
    double cpu = ThreadCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    auto r = FileReadSeeker::Open(src.path);
    auto segs = RunWithLogger(**r, out + "/seg", target, utils::Logger());
    double took = SecondsSince(start);
    segment_cpu_s.push_back(ThreadCpuSeconds() - cpu);
    if (!segs) {
      state.SkipWithError(segs.error().message().c_str());
      break;
    }
    segment_s.push_back(took);
    state.SetIterationTime(took);
    segments = segs->size();
    std::filesystem::remove_all(out);
  }
  if (copy_s.empty() || segment_s.empty()) return;
  uint64_t size = std::filesystem::file_size(src.path);
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["source_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["copy_ms_median"] = Median(copy_s) * 1000;
  state.counters["segment_ms_median"] = Median(segment_s) * 1000;
  state.counters["vs_copy_median"] = Median(segment_s) / Median(copy_s);
  state.counters["vs_copy_cpu_median"] = Median(segment_cpu_s) / Median(copy_cpu_s);
  state.counters["vs_copy_min"] = *std::min_element(segment_s.begin(), segment_s.end()) /
                                  *std::min_element(copy_s.begin(), copy_s.end());
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
  state.counters["peak_rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
}

// 5 ms: a segment per key frame (as the upload engine asks); 5000 ms: larger ones.
BENCHMARK(BM_SegmentLargeSource)
    ->Arg(5)
    ->Arg(5000)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorelm::mp4ffseg
