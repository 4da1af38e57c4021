// Shared steps of the geodata caches: the HTTP client their downloads use,
// the checks of what enters a file name or an address, reading a cached file
// and storing a downloaded one. Internal to this package.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/http_client.h"

namespace vantorelm::geocoding {

// The most one geodata file may hold; cells and their name files are far
// smaller.
inline constexpr size_t kMaxGeodataFileBytes = size_t{64} << 20;

// The client of geodata downloads: follows redirects; gives up on a
// connection that can't be made in 15 s or that moves less than 1 KiB/s for
// 30 s, so an index run does not hang on a stalled server.
std::shared_ptr<utils::HttpClient> NewGeodataHttpClient();

// A language code that may enter a file name and an address: 2 to 8 ASCII
// letters, optionally followed by "-" or "_" and 2 to 4 letters or digits
// (a region). The word "native", which names the native names file, is not one.
bool IsValidLanguageCode(std::string_view code);

namespace internal {

struct Download {
  int status = 0;
  std::string body;  // only for status 200
};

// GET `url`; the body of a 200 answer is read up to kMaxGeodataFileBytes. A
// failure to send or read the answer is returned.
utils::Result<Download> Get(const utils::ContextPtr& ctx, utils::HttpClient& client, const std::string& url);

// The whole file; kErrNotFound when it does not exist.
utils::Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates `dir` (0700) when missing.
utils::Error CreateDirectory(const std::filesystem::path& dir);

// Writes `bytes` to `path` (0644) under a temporary name and renames it into
// place, so a reader never sees half a file.
utils::Error StoreFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace internal

}  // namespace vantorelm::geocoding
