// Pulls 20,000 media records from the loopback fake into a fresh library (the
// first run) and, after that, 2,000 changed records (another device moved
// their capture time and liked them: updates with date re-indexing), and
// reports records per second. The other benchmarks split the first run into
// its parts: fetching the pages alone, opening keys and metadata alone, and the
// facade's date indexing of the new rows after the pull. The inserts are what
// the first run costs beyond its page fetches and its opening. The fake runs
// in this process, so its work counts here too; scripts/bench-first-pull.py
// measures the CPU of the `sync` command alone against the fake program.
//
// Run: build/bin/vantorelm_sync_bench --benchmark_filter=Pull
#include <benchmark/benchmark.h>

#include "core/pkg/sync/remote_sync_fixture_test.h"

namespace vantorelm::sync::testing {
namespace {

constexpr int kRecords = 20000;
constexpr int kChanges = 2000;

// One account's records, sealed once for every benchmark (the sealing is not
// what is measured).
struct Records {
  AccountKeys keys;
  std::vector<fakeservice::FakeSyncService::Medium> media;
  std::vector<crypto::ByteString> media_keys;
};

const Records& Sealed() {
  static const Records* records = [] {
    auto* r = new Records;
    r->media.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      crypto::ByteString key;
      api::MediaMetaData md = Metadata(fmt::format("IMG_{:05d}.jpg", i), 1500000000 + int64_t{i} * 3600);
      md.Description = "a walk along the river";
      r->media.push_back(SealedRecord(r->keys, md, &key));
      r->media_keys.push_back(std::move(key));
    }
    return r;
  }();
  return *records;
}

// A fake holding the records and a device with an empty library.
struct Bench {
  explicit Bench(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    server = std::make_unique<fakeservice::FakeSyncService>(fake, kAccountApiKey);
    fake.SetJournalBodies(false);
    first_id = server->AddMany(Sealed().media);
    device = std::make_unique<Device>(dir_ + "/device", fake.BaseUrl(), Sealed().keys, quiet);
  }
  ~Bench() {
    device.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  utils::Logger quiet{std::make_shared<SilentHandler>()};
  fakeservice::FakeService fake;
  std::unique_ptr<fakeservice::FakeSyncService> server;
  std::unique_ptr<Device> device;
  int64_t first_id = 0;
};

std::string TempDir() {
  char tmpl[] = "/tmp/vantorelm-remote-sync-bench-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
  return tmpl;
}

void BM_FirstPull(benchmark::State& state) {
  Sealed();
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>(TempDir());
    state.ResumeTiming();
    auto stats = bench->device->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {});
    state.PauseTiming();
    if (!stats || stats->Added != kRecords) state.SkipWithError("first pull failed");
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstPull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LaterPullOfChanges(benchmark::State& state) {
  Sealed();
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>(TempDir());
    if (!bench->device->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {})) {
      state.SkipWithError("first pull failed");
    }
    // Another device moves the capture time of every tenth item by a year
    // and likes it.
    api::Codec codec;
    for (int i = 0; i < kChanges; ++i) {
      const int n = i * (kRecords / kChanges);
      const int64_t when = 1500000000 + int64_t{n} * 3600 - 365 * 86400;
      api::MediaMetaData md = Metadata(fmt::format("IMG_{:05d}.jpg", n), when);
      auto meta = crypto::Encrypt(*codec.Encode(md), Sealed().media_keys[n]);
      bench->server->Change(bench->first_id + n, [&](fakeservice::FakeSyncService::Medium& m) {
        m.cry_meta = crypto::EncodeBase64(*meta);
        m.timestamp = ServiceSeconds(when);
        m.liked = true;
      });
    }
    state.ResumeTiming();
    auto stats = bench->device->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {});
    state.PauseTiming();
    if (!stats || stats->Updated != kChanges) state.SkipWithError("later pull failed");
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kChanges) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LaterPullOfChanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The part of the first run that the fake and the transfer take: every page
// fetched and decoded, nothing opened or stored.
void BM_PullPart_FetchPages(benchmark::State& state) {
  Sealed();
  auto bench = std::make_unique<Bench>(TempDir());
  auto api = api::NewApiClient(api::NewRestClientWithAuthKey(bench->fake.BaseUrl(), "bench", bench->quiet));
  api->SetApiKey(kAccountApiKey);
  for (auto _ : state) {
    std::string cursor;
    int64_t received = 0;
    while (true) {
      auto page = api->SyncMedia(Background(), {cursor, kSyncPageSize, "updatedAt", api::kSortAscending});
      if (!page) {
        state.SkipWithError("page failed");
        break;
      }
      received += static_cast<int64_t>(page->Result.size());
      cursor = page->NextCursor;
      if (!page->HasNext) break;
    }
    if (received != kRecords) state.SkipWithError("records missing");
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PullPart_FetchPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Opening every record's key and metadata and decoding the metadata.
void BM_PullPart_OpenKeysAndMetadata(benchmark::State& state) {
  const Records& records = Sealed();
  std::vector<api::MediaWithKey> wire;
  wire.reserve(kRecords);
  for (const auto& m : records.media) {
    api::MediaWithKey w;
    w.Id = 1;
    w.CryKey = *crypto::DecodeBase64(m.cry_key);
    w.CryMeta = *crypto::DecodeBase64(m.cry_meta);
    wire.push_back(std::move(w));
  }
  api::Codec codec;
  for (auto _ : state) {
    for (const auto& w : wire) {
      auto opened = DecryptMediaFromApi(records.keys.default_collection_key, w);
      auto md = codec.Decode(opened->MetaData);
      benchmark::DoNotOptimize(md);
    }
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PullPart_OpenKeysAndMetadata)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The date indexing that follows a first pull (the facade's, over every new row).
void BM_PullPart_DateIndexingAfterFirstPull(benchmark::State& state) {
  Sealed();
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>(TempDir());
    if (!bench->device->sync().media().SyncRemoteMediaChanges(Background(), nullptr, {})) {
      state.SkipWithError("first pull failed");
    }
    state.ResumeTiming();
    if (bench->device->index().IndexMediaItemsForType(Background(), 0, nullptr)) state.SkipWithError("index failed");
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kRecords) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PullPart_DateIndexingAfterFirstPull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace vantorelm::sync::testing
