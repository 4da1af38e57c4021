// Peak memory of importing large photos: 8 originals (four 100-megapixel
// PNGs, three 100-megapixel TIFFs, one 12-megapixel JPEG) prepared at once on
// 8 workers, each worker doing what an upload does before it seals: the
// content hashes, the photo metadata record (EXIF, and the dimensions from the
// header probe) and the three WebP previews. Runs twice: previews through
// vipsthumbnail (as the desktop platform does while the tool is installed),
// and in process. Each run is a fresh process (this binary started again), so
// its peak is its own; the peak of the whole process tree (this process and
// the tool processes it runs) is sampled every 10 ms. Goal: at most 1.5 GiB
// in all.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/photo/exif.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/platform/resize.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::platform {

// Started with this flag first, main (in resize_bench.cpp) hands over here.
inline constexpr std::string_view kImportMemoryFlag = "--import-memory";
int RunImportMemoryChild(int argc, char** argv);

namespace {

namespace fs = std::filesystem;

// Resident kilobytes of a process from /proc/<pid>/status; 0 when it is gone.
int64_t RssKb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// This process and its direct children (the tool runs), summed.
int64_t TreeRssKb() {
  const std::string self = std::to_string(::getpid());
  int64_t total = RssKb(self);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return total;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const size_t paren = content.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(content.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) total += RssKb(e->d_name);
  }
  ::closedir(proc);
  return total;
}

struct Fixture {
  fs::path dir;
  std::vector<std::string> originals;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "import-memory-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    const std::string d = dir.string();
    // Grain on every pixel, so neither file compresses to nothing.
    const std::string make =
        "cd '" + d + "' && vips gaussnoise n.v 10000 10000 --sigma 40 --mean 128 && vips cast n.v n8.v uchar && "
        "vips bandjoin 'n8.v n8.v n8.v' rgb.v && vips copy rgb.v big_0.png[compression=1] && "
        "vips copy rgb.v big_0.tif && rm n.v n8.v rgb.v && "
        "convert -size 4032x3024 plasma:orange-navy -attenuate 0.15 +noise Gaussian -quality 92 IMG_0001.jpg && "
        "exiftool -q -overwrite_original -Make=Bench -Orientation#=6 big_0.tif IMG_0001.jpg && "
        "for i in 1 2 3; do cp big_0.png big_$i.png; done && for i in 1 2; do cp big_0.tif big_$i.tif; done";
    if (std::system(("(" + make + ") >/dev/null 2>&1").c_str()) != 0) std::abort();
    for (int i = 0; i < 4; ++i) originals.push_back((dir / ("big_" + std::to_string(i) + ".png")).string());
    for (int i = 0; i < 3; ++i) originals.push_back((dir / ("big_" + std::to_string(i) + ".tif")).string());
    originals.push_back((dir / "IMG_0001.jpg").string());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

class PlatformSource : public photo::OriginalSource {
 public:
  explicit PlatformSource(DesktopPlatform& p) : p_(p) {}
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    return p_.GetOriginalReader(path);
  }
  Platform& GetPlatform() override { return p_; }
  utils::Result<int64_t> GetOriginalSize(const std::string& path) override { return p_.GetOriginalSize(path); }

 private:
  DesktopPlatform& p_;
};

// One upload's preparation of a photo, up to its previews.
utils::Error Prepare(DesktopPlatform& p, DesktopResizer* in_process, const std::string& path,
                     const std::string& out) {
  if (auto sha = p.Sha1HashMedia(path); !sha) return sha.error();
  if (auto xx = p.XxHashMedia(path); !xx) return xx.error();
  auto item = p.LocalMediaItem(path);
  if (!item) return item.error();
  PlatformSource source(p);
  auto md = photo::ExtractPhotoMetaData(utils::Context::Background(), *item, source);
  if (!md) return md.error();
  ResizeSettingList list;
  for (const char* rep : {"1920le", "250h", "150sq"}) {
    auto size = utils::CalculateWidthHeight(static_cast<int>(md->Width), static_cast<int>(md->Height), rep);
    if (!size) return size.error();
    list.Items.push_back({size->width, size->height, 85, out + "_" + rep + ".webp"});
  }
  if (in_process != nullptr) return in_process->ResizeAll(utils::Context::Background(), path, list);
  auto task = p.ScaleMediaAll(path, list);
  if (!task) return task.error();
  return (*task)->StartTask();
}

}  // namespace

// argv: flag, mode ("tool" or "inprocess"), output folder, originals...
// Prints "self_kb tree_kb largest_tool_kb".
int RunImportMemoryChild(int argc, char** argv) {
  const std::string mode = argv[2];
  const std::string out = argv[3];
  std::vector<std::string> originals(argv + 4, argv + argc);
  auto p = NewDesktopPlatform("bench", out + "/data", utils::Logger(), true);
  if (!p) return 2;
  std::unique_ptr<DesktopResizer> in_process;
  if (mode == "inprocess") {
    in_process = NewDesktopResizer(utils::Context::Background(), utils::Logger(), **p, "/nonexistent/vipsthumbnail");
  }
  std::atomic<bool> done{false};
  std::atomic<int64_t> tree_peak{0};
  std::thread sampler([&] {
    while (!done) {
      const int64_t now = TreeRssKb();
      if (now > tree_peak) tree_peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < originals.size(); i = next++) {
        if (auto err = Prepare(**p, in_process.get(), originals[i], out + "/" + mode + std::to_string(i))) {
          std::fprintf(stderr, "%s: %s\n", originals[i].c_str(), err.message().c_str());
          ++failures;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  sampler.join();
  struct rusage self {}, children {};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%ld %ld %ld\n", self.ru_maxrss, static_cast<long>(tree_peak.load()), children.ru_maxrss);
  return failures == 0 ? 0 : 1;
}

namespace {

void Run(benchmark::State& state, const std::string& mode) {
  Fixture& f = Shared();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "'" + self + "' " + std::string(kImportMemoryFlag) + " " + mode + " '" + f.dir.string() + "'";
  for (const auto& o : f.originals) cmd += " '" + o + "'";
  long self_kb = 0, tree_kb = 0, tool_kb = 0;
  for (auto _ : state) {
    FILE* child = ::popen(cmd.c_str(), "r");
    if (child == nullptr || std::fscanf(child, "%ld %ld %ld", &self_kb, &tree_kb, &tool_kb) != 3 ||
        ::pclose(child) != 0) {
      state.SkipWithError("the import process failed");
      return;
    }
  }
  state.counters["peak_self_MiB"] = static_cast<double>(self_kb) / 1024.0;
  state.counters["peak_all_MiB"] = static_cast<double>(tree_kb) / 1024.0;
  state.counters["largest_tool_MiB"] = static_cast<double>(tool_kb) / 1024.0;
  state.counters["goal_all_MiB"] = 1536;
}

void BM_ImportEightLargePhotosTool(benchmark::State& state) { Run(state, "tool"); }
void BM_ImportEightLargePhotosInProcess(benchmark::State& state) { Run(state, "inprocess"); }

BENCHMARK(BM_ImportEightLargePhotosTool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ImportEightLargePhotosInProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantorelm::platform
