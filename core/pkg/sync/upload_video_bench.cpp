// Uploads one 4 GiB video as the upload task does (import, then upload) and
// reports the process's peak resident memory against the 256 MiB goal.
//
// The original is a real ten-minute MP4 (64x48, so that its transcode takes
// seconds) followed by a sparse 4 GiB "free" box, which the tools skip and the
// upload reads, hashes, cuts into parts, seals and sends like any other byte.
// The fake service runs in a forked child process, so the bodies it receives
// do not count towards this process's memory. The peak is reset
// (/proc/self/clear_refs) just before the upload starts. Run it alone:
//   build/bin/vantorelm_sync_bench --benchmark_filter=BM_UploadLargeVideo
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/pkg/fakeservice/fake_video.h"
#include "core/pkg/sync/upload_test_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

constexpr int64_t kPadding = 4LL << 30;
constexpr double kGoalMiB = 256;

// A value of /proc/self/status in MiB ("VmHWM", "VmRSS").
double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024;
  }
  return -1;
}

// The fake service in a child process; its base address.
struct FakeChild {
  pid_t pid = -1;
  int keepalive = -1;  // the child ends when this closes
  std::string base_url;

  static FakeChild Start() {
    int port_pipe[2], life_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(life_pipe[1]);
      {
        fakeservice::FakeService fake;
        fake.SetJournalBodies(false);
        fakeservice::FakeMediaService media(fake, kApiKey);
        media.SetKeepBodies(false);
        fakeservice::FakeVideoService video(fake, media, kApiKey);
        const std::string url = fake.BaseUrl();
        (void)!::write(port_pipe[1], url.data(), url.size());
        ::close(port_pipe[1]);
        char c;
        while (::read(life_pipe[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(life_pipe[0]);
    FakeChild child;
    child.pid = pid;
    child.keepalive = life_pipe[1];
    char buf[128];
    ssize_t n = ::read(port_pipe[0], buf, sizeof buf);
    ::close(port_pipe[0]);
    if (n > 0) child.base_url.assign(buf, static_cast<size_t>(n));
    return child;
  }
  void Stop() {
    if (keepalive >= 0) ::close(keepalive);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    keepalive = -1;
    pid = -1;
  }
};

class VideoEnv : public UploadTest {
 public:
  void TestBody() override {}
  void Up(const std::string& fake_url) {
    SetUpTestSuite();
    SetUp();
    // The service of this process talks to the child's fake.
    service_.reset();
    api_ = api::NewApiClient(api::NewRestClientWithAuthKey(fake_url, "vantorelm/bench", quiet_));
    api_->SetApiKey(kApiKey);
    service_ = std::make_unique<UploadService>(*repo_, quiet_, http_, *provider_, *api_, *desktop_, 5);
  }
  void Down() {
    TearDown();
    TearDownTestSuite();
  }
  // The ten-minute clip with the sparse padding behind it.
  db::Medium PlaceLarge() {
    const std::string path = sync_dir_ + "/Films/large.mp4";
    fs::create_directories(fs::path(path).parent_path());
    Make(fmt::format("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=600:size=64x48:rate=5 "
                     "-c:v libx264 -pix_fmt yuv420p -movflags +faststart {}",
                     path));
    const int64_t clip = static_cast<int64_t>(fs::file_size(path));
    // A top-level "free" box with a 64-bit size covering the padding.
    std::string header = std::string("\0\0\0\1free", 8);
    const uint64_t box = static_cast<uint64_t>(kPadding);
    for (int i = 7; i >= 0; --i) header += static_cast<char>((box >> (8 * i)) & 0xFF);
    std::ofstream(path, std::ios::binary | std::ios::app) << header;
    fs::resize_file(path, static_cast<uintmax_t>(clip + kPadding));
    auto row = repo_->InsertNotImported(Bg(), path, utils::Time::Now(), platform::kTypeVideo, -5, "", {});
    return row ? *row : db::Medium{};
  }
  utils::Error One(const db::Medium& row) { return ImportAndUpload(row); }
  // 1 when the row ended confirmed.
  int64_t Uploaded(int64_t id) {
    auto row = repo_->FindMediaById(Bg(), id);
    return row && row->State == 1 ? 1 : 0;
  }
};

void BM_UploadLargeVideo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FakeChild child = FakeChild::Start();
    if (child.base_url.empty()) {
      state.SkipWithError("the fake service did not start");
      break;
    }
    VideoEnv env;
    env.Up(child.base_url);
    db::Medium row = env.PlaceLarge();
    const double rss_before = StatusMiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    utils::Error err = env.One(row);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    state.PauseTiming();
    const double peak = StatusMiB("VmHWM");
    if (err) state.SkipWithError(err.message().c_str());
    state.counters["uploaded"] = static_cast<double>(env.Uploaded(row.ID));
    state.counters["original_GiB"] = static_cast<double>(kPadding) / (1 << 30);
    state.counters["wall_s"] = wall;
    state.counters["rss_before_MiB"] = rss_before;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["goal_MiB"] = kGoalMiB;
    state.counters["within_goal"] = peak <= kGoalMiB ? 1 : 0;
    env.Down();
    child.Stop();
    // The fake's own peak, which holds each received body whole.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    state.counters["fake_peak_rss_MiB"] = static_cast<double>(children.ru_maxrss) / 1024;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UploadLargeVideo)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace vantorelm::sync::testing
