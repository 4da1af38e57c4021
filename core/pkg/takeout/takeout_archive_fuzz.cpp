// Takeout archives as an import meets them: the catalogue, the pairing of
// media with their sidecars and the album files, imported twice over the same
// folder. The first input byte picks the shape: even, the rest is one archive
// as raw bytes; odd, the rest describes up to 16 entries (name and content,
// so the fuzzer chooses names, sidecars and album files) that libzip writes
// into an archive. Every item handed to the importer must be a member of an
// archive that exists, and the same folder must hand over the same items on
// the second run.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/pkg/platform/readers.h"
#include "core/pkg/takeout/takeout.h"
#include "core/pkg/utils/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorelm;

constexpr size_t kMaxEntries = 16;

// Collects what an import hands over and checks each item on arrival.
class CheckingImporter : public takeout::GoogleTakeoutImporter {
 public:
  void FailedImport(const std::string&) override {}
  utils::Error ImportCollectionsFromTakeout(const std::vector<takeout::AlbumInfo>&) override { return {}; }
  utils::Error ImportTakeout(const std::optional<api::MediaMetaData>&, const platform::LocalMediaItem& item,
                             const std::vector<std::string>&, int64_t) override {
    // The reference names a member of an archive on disk, by the same rule
    // the upload uses to open it.
    auto parts = platform::SplitZipPath(item.LocalReference);
    if (!parts || parts->entry.empty() || parts->entry == "/") __builtin_trap();
    references.insert(item.LocalReference);
    return {};
  }
  void SetTakeoutProgress(int64_t, int64_t, const std::string&) override {}
  void TotalImportTakeout(int64_t) override {}

  std::set<std::string> references;
};

// Reads a length-prefixed piece; false when the input ends first.
bool Take(const uint8_t*& data, size_t& size, size_t len_bytes, std::string& out) {
  if (size < len_bytes) return false;
  size_t len = 0;
  for (size_t i = 0; i < len_bytes; ++i) len = len << 8 | data[i];
  data += len_bytes;
  size -= len_bytes;
  len = std::min(len, size);
  out.assign(reinterpret_cast<const char*>(data), len);
  data += len;
  size -= len;
  return true;
}

// Writes the described entries with libzip; false when libzip refuses them.
bool WriteEntries(const std::string& archive, const uint8_t* data, size_t size) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return false;
  std::vector<std::string> contents;  // libzip reads them when the archive is closed
  contents.reserve(kMaxEntries);
  for (size_t i = 0; i < kMaxEntries; ++i) {
    std::string name, content;
    if (!Take(data, size, 1, name) || !Take(data, size, 2, content)) break;
    if (name.ends_with("/")) {
      (void)zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    contents.push_back(std::move(content));
    zip_source_t* src = zip_source_buffer(za, contents.back().data(), contents.back().size(), 0);
    if (src == nullptr) continue;
    // Names may repeat and may hold a NUL byte (cut there by libzip): both
    // happen in archives written by other tools.
    if (zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW) < 0) zip_source_free(src);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utils::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool described = (data[0] & 1) != 0;
  ++data;
  --size;
  const fs::path folder = utils::fuzz::ScratchDir() / "export";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  const std::string archive = (folder / "takeout-20240101T000000Z.zip").string();
  if (described) {
    if (!WriteEntries(archive, data, size)) return 0;
  } else {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  std::set<std::string> first;
  for (int run = 0; run < 2; ++run) {
    CheckingImporter importer;
    takeout::GoogleTakeout takeout(utils::Context::Background(), utils::Logger(), &importer);
    (void)takeout.ProcessTakeout(folder.string());
    if (run == 0) {
      first = std::move(importer.references);
    } else if (importer.references != first) {
      __builtin_trap();
    }
  }
  return 0;
}
