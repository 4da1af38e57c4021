// Catalogue and matching of a generated Takeout export: 20,000 entries in four
// archives (photos, their sidecars in the plain, the truncated and the
// numbered forms, album metadata files, and byte-identical copies of some
// photos in a second album). The same export is built twice, with photos of
// 512 bytes and of 32 KiB, so the archives differ 64-fold in size while their
// catalogues are alike. Reports entries per second and the peak resident
// memory of the run (the peak is reset before each run). Goal: the time is
// bound by reading the archives' directories, and the memory does not grow
// with the archives' sizes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/pkg/takeout/takeout.h"

namespace vantorelm::takeout {
namespace {

namespace fs = std::filesystem;

constexpr int kArchives = 4;
constexpr int kAlbums = 100;
constexpr int kPhotos = 9900;   // with one sidecar each, 100 of them in two albums
constexpr int kCopies = 100;    // byte-identical copies of photos in another album
constexpr int kEntries = kAlbums + 2 * kPhotos + kCopies;

class NullImporter : public GoogleTakeoutImporter {
 public:
  void FailedImport(const std::string&) override {}
  utils::Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>&) override { return {}; }
  utils::Error ImportTakeout(const std::optional<api::MediaMetaData>&, const platform::LocalMediaItem&,
                             const std::vector<std::string>&, int64_t) override {
    return {};
  }
  void SetTakeoutProgress(int64_t, int64_t, const std::string&) override {}
  void TotalImportTakeout(int64_t) override {}
};

class QuietHandler : public utils::LogHandler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const utils::LogRecord&) override {}
};

struct Entry {
  std::string name;
  std::string content;
  bool store = false;  // photos are stored, as the export does with JPEGs
};

std::string PhotoBytes(int i, size_t size) {
  std::string out(size, '\0');
  std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u + 1);
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string SidecarJson(int i) {
  return R"({"title":"x","photoTakenTime":{"timestamp":")" + std::to_string(1500000000 + i) +
         R"("},"geoDataExif":{"latitude":48.2,"longitude":16.3},"favorited":false})";
}

// The entries of the whole export, in the order they are spread over the
// archives (consecutive runs, so a sidecar may sit in another archive than its
// photo).
std::vector<Entry> ExportEntries(size_t photo_size) {
  std::vector<Entry> out;
  out.reserve(kEntries);
  const std::string g = "Takeout/Google Photos/";
  for (int a = 0; a < kAlbums; ++a) {
    out.push_back({g + "Album " + std::to_string(a) + "/metadata.json",
                   R"({"title":"Album )" + std::to_string(a) + R"(","date":{"timestamp":"1500000000"}})"});
  }
  for (int i = 0; i < kPhotos; ++i) {
    const std::string folder = g + "Album " + std::to_string(i % kAlbums) + "/";
    std::string media, sidecar;
    switch (i % 3) {
      case 0:  // plain
        media = "IMG_" + std::to_string(i) + ".jpg";
        sidecar = media + ".json";
        break;
      case 1: {  // a long name, the sidecar cut to 46 characters
        std::string stem = "IMG_" + std::to_string(100000 + i) + " Urlaub am Meer mit der ganzen Familie in Italien";
        media = stem + ".jpg";
        sidecar = stem.substr(0, 46) + ".json";
        break;
      }
      default:  // a numbered duplicate name
        media = "IMG_" + std::to_string(i) + "(1).jpg";
        sidecar = "IMG_" + std::to_string(i) + ".jpg(1).json";
        break;
    }
    out.push_back({folder + media, PhotoBytes(i, photo_size), true});
    out.push_back({folder + sidecar, SidecarJson(i)});
    if (i % 3 == 0 && i / 3 < kCopies) {
      out.push_back({g + "Album " + std::to_string((i + 1) % kAlbums) + "/" + media, PhotoBytes(i, photo_size), true});
    }
  }
  return out;
}

void WriteArchive(const std::string& path, const std::vector<Entry>& entries, size_t from, size_t to) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    std::fprintf(stderr, "zip_open %s: %d\n", path.c_str(), code);
    std::abort();
  }
  for (size_t i = from; i < to; ++i) {
    const Entry& e = entries[i];
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      std::fprintf(stderr, "zip_file_add %s: %s\n", e.name.c_str(), zip_strerror(za));
      std::abort();
    }
    if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "zip_close %s: %s\n", path.c_str(), zip_strerror(za));
    std::abort();
  }
}

// One generated export per photo size, kept for the whole benchmark run.
class Export {
 public:
  explicit Export(size_t photo_size) {
    char tmpl[] = "/tmp/vantorelm-takeout-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    // Built in a child process, so that the memory the generation takes is
    // not resident in the process that measures.
    const pid_t child = fork();
    if (child < 0) std::abort();
    if (child == 0) {
      const std::vector<Entry> entries = ExportEntries(photo_size);
      const size_t per = (entries.size() + kArchives - 1) / kArchives;
      for (int a = 0; a < kArchives; ++a) {
        const size_t from = std::min(entries.size(), a * per);
        const size_t to = std::min(entries.size(), from + per);
        WriteArchive(ArchivePath(a), entries, from, to);
      }
      _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    for (int a = 0; a < kArchives; ++a) bytes_ += static_cast<int64_t>(fs::file_size(ArchivePath(a)));
  }
  std::string ArchivePath(int a) const {
    char name[64];
    std::snprintf(name, sizeof name, "takeout-20240101T120000Z-%03d.zip", a + 1);
    return dir_ + "/" + name;
  }
  ~Export() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  int64_t bytes() const { return bytes_; }

 private:
  std::string dir_;
  int64_t bytes_ = 0;
};

Export& ExportOf(size_t photo_size) {
  static std::map<size_t, std::unique_ptr<Export>> exports;
  auto& e = exports[photo_size];
  if (!e) e = std::make_unique<Export>(photo_size);
  return *e;
}

// Peak resident kilobytes since the last reset.
int64_t PeakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
int64_t CurrentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void BM_CatalogueAndMatch(benchmark::State& state) {
  const size_t photo_size = static_cast<size_t>(state.range(0));
  Export& e = ExportOf(photo_size);
  NullImporter importer;
  const bool reset = ResetPeak();
  const int64_t before = CurrentKb();
  int64_t matched = 0, unmatched = 0;
  for (auto _ : state) {
    GoogleTakeout t(utils::Context::Background(), utils::Logger(std::make_shared<QuietHandler>()), &importer);
    if (utils::Error err = t.scanFolder(e.dir())) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    if (utils::Error err = t.getMatches()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    matched = 0;
    for (const auto& [key, list] : t.MatchTable()) matched += static_cast<int64_t>(list.size());
    unmatched = static_cast<int64_t>(t.MediaTable().size());
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_MiB"] = static_cast<double>(e.bytes()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakKb()) / 1024;
  state.counters["peak_over_start_MiB"] = static_cast<double>(PeakKb() - before) / 1024;
  state.counters["peak_reset"] = reset ? 1 : 0;
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["unmatched"] = static_cast<double>(unmatched);
}
// The floor: only reading the four archives' directories.
void BM_ReadDirectoriesOnly(benchmark::State& state) {
  Export& e = ExportOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    for (int a = 0; a < kArchives; ++a) {
      auto listed = ListArchive(e.ArchivePath(a), nullptr);
      if (!listed) {
        state.SkipWithError(listed.error().message().c_str());
        return;
      }
      n += listed->size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadDirectoriesOnly)->Arg(512)->Arg(32 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_CatalogueAndMatch)->Arg(512)->Arg(32 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantorelm::takeout
