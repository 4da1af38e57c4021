// Zip archives picked up by a scan or an import: every entry of any archive
// opens, reads, rewinds and unpacks into the working folder, or fails; an
// unpacked entry lands inside its private folder, never beside it.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/pkg/platform/readers.h"
#include "core/pkg/utils/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorelm;

// The names of the archive's first entries, as the archive stores them.
std::vector<std::string> EntryNames(const std::string& archive) {
  std::vector<std::string> names;
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return names;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && i < 8; ++i) {
    if (const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)) names.emplace_back(name);
  }
  zip_discard(za);
  return names;
}

void ReadAll(platform::ZipFileReader& reader) {
  char buf[16 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  utils::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = utils::fuzz::ScratchDir();
  const std::string archive = (dir / "input.zip").string();
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path work = dir / "work";
  for (const std::string& name : EntryNames(archive)) {
    (void)platform::SanitizePathForOS(name);
    const std::string path = archive + "/" + name;
    if (auto reader = platform::NewZipFileReader(path)) {
      ReadAll(**reader);
      if (!(*reader)->Reset()) ReadAll(**reader);
      (void)(*reader)->Release();
    }
    auto unzipped = platform::GetUnzippedPath(path, work.string());
    if (!unzipped) continue;
    if (unzipped->was_archive) {
      fs::path inside = fs::path(unzipped->path).lexically_relative(unzipped->dir);
      if (inside.empty() || *inside.begin() == "..") __builtin_trap();
      if (fs::path(unzipped->dir).parent_path() != work) __builtin_trap();
    }
    if (platform::RemoveUnzippedPath(*unzipped)) __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
