// Export of a library of 10,000 uploaded photos in 100 albums (ten folders of
// ten albums) from the loopback fake service into a fresh folder, and the
// second run into the same folder, which finds every file and link present.
// Reports items per second of each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/pkg/core/core.h"
#include "core/pkg/crypto/crypto.h"
#include "core/pkg/fakeservice/fake_service.h"
#include "core/pkg/platform/desktop.h"

namespace vantorelm::core {

// The first export builds one shared library in a temporary folder: a core wired to a loopback
// service, with its albums and items inserted straight into the repository. The first-run
// benchmark gives each iteration an empty destination, so files must be fetched and written. The
// second-run benchmark fills one destination before timing and then exports into it repeatedly.
// Both report failure through the benchmark state, while setup failures throw.
struct SharesTestAccess {
  static SyncCycleSteps& Steps(VantorelmCore& c) { return c.sync_steps_; }
};

namespace {

namespace fs = std::filesystem;
constexpr int kItems = 10'000;
constexpr int kAlbums = 100;

class SilentHandler : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

// Discards progress, so no display work is counted in the timings.
class NullObserver : public AsyncTaskObserver {
 public:
  void SetTotal(int) override {}
  void SetFinished(int) override {}
  void SetMessage(const std::string&) override {}
};

utils::ContextPtr Bg() { return utils::Context::Background(); }

void Check(const utils::Error& err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.message());
}

struct Library {
  Library() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/vantorelm-export-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    dir = tmpl;
    // Set before the platform is created, so that configuration looked up through this variable
    // falls inside the temporary folder.
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    auto desktop = platform::NewDesktopPlatform("bench", dir + "/data", *logger, true);
    if (!desktop) throw std::runtime_error(desktop.error().message());
    std::shared_ptr<platform::Platform> host(std::move(*desktop));
    auto c = NewVantorelmCoreWithComponents(host, di::NewDiWithLogger(Bg(), host, logger, nullptr));
    if (!c) throw std::runtime_error(c.error().message());
    core = std::move(*c);
    core->apiClient().SetBaseUrl(fake.BaseUrl());
    fake.SetJournalBodies(false);
    // Replaces the remote sync step with one that succeeds at once, so running it leaves the
    // inserted rows unchanged.
    SharesTestAccess::Steps(*core).SyncRemoteChanges = [](const utils::ContextPtr&, viewmodels::OnboardingViewModel*) {
      return utils::Error();
    };
    auto& repo = core->repo();
    Check(repo.SetAccount(Bg(), "77", "a@b.c", "A", "B", "st", "api-key", "en", crypto::ByteString(32, 1),
                          crypto::ByteString(32, 4), crypto::ByteString(32, 2), crypto::ByteString(32, 3), "4242", 0,
                          0, 0, {}),
          "account");
    const crypto::ByteString key(32, 7);
    // One sealed 16 KiB photo answers every request.
    auto sealed = crypto::Encrypt(crypto::AsBytes(std::string(16 << 10, 'p')), key);
    if (!sealed) throw std::runtime_error(sealed.error().message());
    const std::string body(sealed->begin(), sealed->end());
    // The lambda owns a copy of the body because requests arrive after this constructor has
    // returned. The body is sealed with the same key that each item stores, so one answer decrypts
    // for all items.
    fake.Handle("GET", "/api/v1/media/url", [body](const fakeservice::RecordedRequest&) {
      return fakeservice::Answer{200, body, "application/octet-stream"};
    });
    std::vector<int64_t> albums;
    for (int a = 0; a < kAlbums; ++a) {
      // Integer division groups ten albums per year: album 37 becomes "|||Year 2003|||Album 37"
      // with remote id 9037, which exports two folder levels deep.
      auto album = repo.InsertRemoteCollection(Bg(), fmt::format("|||Year {}|||Album {}", 2000 + a / 10, a),
                                               std::to_string(9000 + a), std::nullopt, crypto::ByteString(32, 9),
                                               utils::Time::Unix(1700000000), 1, false);
      if (!album) throw std::runtime_error(album.error().message());
      albums.push_back(album->ID);
    }
    for (int j = 0; j < kItems; ++j) {
      db::RemoteMediaInfo info;
      info.RemoteID = std::to_string(100000 + j);
      info.FileName = fmt::format("IMG_{:05d}.jpg", j % 5000);  // half the names repeat in another album
      info.Key = key;
      info.State = 1;
      info.Type = 0;
      auto m = repo.InsertRemoteMedia(Bg(), info);
      if (!m) throw std::runtime_error(m.error().message());
      // Links use the local row ids collected above, not the remote ids. Item j joins album j %
      // 100, giving 100 items per album; items 250 and 5250 are both IMG_00250.jpg and both join
      // album 50.
      auto r = repo.InsertCollectionMediaRemoteInfo(Bg(), db::CollectionId(albums[j % kAlbums]), db::MediaId(m->ID),
                                                    utils::Time::Unix(1700000000), 1, 0);
      if (!r) throw std::runtime_error(r.error().message());
    }
  }
  ~Library() {
    (void)core->Close();
    // The core is closed and destroyed before its data folder is removed.
    core.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  // The counter advances on each call, so destinations never share a name: export-1, then
  // export-2.
  std::string Fresh() {
    const std::string dest = fmt::format("{}/export-{}", dir, ++runs);
    fs::create_directories(dest);
    return dest;
  }

  std::string dir;
  std::shared_ptr<utils::Logger> logger = std::make_shared<utils::Logger>(std::make_shared<SilentHandler>());
  // Declared before the core, so it is also destroyed after it.
  fakeservice::FakeService fake;
  std::unique_ptr<VantorelmCore> core;
  int runs = 0;
};

// Built on first use and kept for the whole process, so both benchmarks pay for the setup once.
Library& Shared() {
  static Library* lib = new Library();
  return *lib;
}

void Export(benchmark::State& state, const std::string& dest) {
  NullObserver observer;
  auto [report, err] = Shared().core->ExportCtx(Bg(), dest, observer);
  if (err) state.SkipWithError(err.message().c_str());
  benchmark::DoNotOptimize(report);
}

void BM_ExportFirstRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The first call to Shared() may build the whole library, so it belongs in the paused section.
    const std::string dest = Shared().Fresh();
    state.ResumeTiming();
    Export(state, dest);
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(dest, ec);
    state.ResumeTiming();
  }
  // kIsRate divides by elapsed time: two iterations count 20,000 items over their summed unpaused
  // time.
  state.counters["items_per_second"] = benchmark::Counter(double(kItems) * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time is used because the default, CPU time of the benchmark thread, would miss waiting and
// work on other threads.
BENCHMARK(BM_ExportFirstRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ExportSecondRun(benchmark::State& state) {
  const std::string dest = Shared().Fresh();
  // If this fails, the benchmark is already marked as skipped and the loop body does not run.
  Export(state, dest);  // the first run, untimed
  for (auto _ : state) Export(state, dest);
  state.counters["items_per_second"] = benchmark::Counter(double(kItems) * state.iterations(), benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(dest, ec);
}
BENCHMARK(BM_ExportSecondRun)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vantorelm::core
