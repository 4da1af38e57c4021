// Serving cached media from the local media web service over loopback: a
// 4 MiB video segment and a large preview, read from the representation cache
// and streamed without decoding. Each iteration is one full HTTP request.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>

#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/webservice/server.h"

namespace vantorelm::webservice {
namespace {

utils::ContextPtr Bg() { return utils::Context::Background(); }

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/vantorelm-websvc-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    // Everything the process looks up under XDG_CONFIG_HOME from here on lands in the temporary
    // folder, so it is set before the database is opened.
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    auto db = db::OpenDatabaseConnection(Bg(), dir + "/library.db", quiet, {});
    if (!db || db->Migrate()) std::abort();
    repo = db::NewRepo(*db, quiet);
    fs = std::move(*cache::NewFileSystemCache(dir + "/cache"));
    cache = std::make_unique<cache::AccessCache>(*repo, *fs);
    // No benchmark needs this upstream: both media entries are put in the cache below and the
    // connection type is "offline".
    api = api::NewApiClient(api::NewRestClientWithAuthKey("http://127.0.0.1:9", "bench", quiet));
    db::RemoteMediaInfo info;
    info.RemoteID = "42";
    info.Key = crypto::ByteString(32, 1);
    info.State = 1;
    info.Type = 1;
    auto m = repo->InsertRemoteMedia(Bg(), info);
    if (!m) std::abort();
    std::string segment(4 << 20, 's');
    std::string image = "RIFF\x10\x00\x00\x00WEBPVP8 " + std::string(300 << 10, 'i');
    if (cache::PutByteSlice(*cache, segment, cache::Key{cache::kTypeChunk, m->ID, 1, "m4s"})) std::abort();
    if (cache::PutByteSlice(*cache, image, cache::Key{cache::kType1920le, m->ID, -1, "webp"})) std::abort();
    auto s = NewMediaWebService(*repo, *api, *cache, nullptr, [] { return std::string("offline"); }, quiet);
    if (!s) std::abort();
    service = std::move(*s);
  }
  // The service holds references to the cache and the repo, and the cache to `fs` and the repo, so
  // each is released before what it refers to.
  ~Setup() {
    (void)service->Stop(Bg());
    service.reset();
    cache.reset();
    fs.reset();
    repo.reset();
    std::filesystem::remove_all(dir);
  }
  utils::Logger quiet{std::make_shared<utils::TextLogHandler>(stderr, std::make_shared<std::atomic<int>>(99))};
  std::string dir;
  std::unique_ptr<db::Repo> repo;
  std::unique_ptr<cache::FileSystemCache> fs;
  std::unique_ptr<cache::AccessCache> cache;
  std::unique_ptr<api::ApiClient> api;
  std::unique_ptr<MediaWebService> service;
};

// The static `setup` is built on the first call and shared by both benchmarks. Its cost stays out
// of the figures, since timing starts with the loop; the client is kept across iterations too.
void Serve(benchmark::State& state, const char* target) {
  static Setup setup;
  httplib::Client client(setup.service->BaseUrl());
  const std::string path = std::string(target) + "&token=" + setup.service->Secret();
  int64_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Get(path);
    // `SkipWithError` doesn't leave the loop by itself, hence the `break`.
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += static_cast<int64_t>(res->body.size());
  }
  // Body bytes summed over the iterations, from which the library reports throughput.
  state.SetBytesProcessed(bytes);
}

// Both targets name the same medium and representation; `chunk=1` selects the segment entry, its
// absence the preview entry.
void BM_CachedSegment(benchmark::State& state) { Serve(state, "/api/v1/media/url?id=42&rep=1920le&chunk=1"); }
void BM_CachedLargeImage(benchmark::State& state) { Serve(state, "/api/v1/media/url?id=42&rep=1920le"); }
BENCHMARK(BM_CachedSegment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedLargeImage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorelm::webservice

