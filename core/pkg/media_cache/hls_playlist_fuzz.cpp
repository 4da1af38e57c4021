// The HLS playlist of a remote video rendition, as the service sends it: any
// text gives the list of segment addresses or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pkg/media_cache/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view playlist(reinterpret_cast<const char*>(data), size);
  auto urls = vantorelm::media_cache::ParseChunkUrls(playlist);
  if (!urls) return 0;
  if (urls->empty()) __builtin_trap();
  for (const auto& url : *urls) {
    // Each address is one line of the playlist (or a quoted part of one).
    if (url.find('\n') != std::string::npos || url.size() > playlist.size()) __builtin_trap();
  }
  return 0;
}
