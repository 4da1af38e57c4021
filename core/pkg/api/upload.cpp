/*
 * Validates the segments of a video and builds the storage keys of uploaded files.
 */
#include "core/pkg/api/upload.h"

#include <fmt/format.h>

namespace vantorelm::api {

utils::Error Segment::Validate() const {
  // Both ends are allowed: 0 bytes and exactly 1 GiB pass.
  if (Size < 0 || Size > kMaxSegmentSize) return utils::NewError(fmt::format("invalid segment size {}", Size));
  if (Duration < 0) return utils::NewError(fmt::format("invalid segment duration {}", Duration));
  return {};
}

utils::Error ValidateChunks(const Chunks& chunks) {
  // The map iterates in key order, so "1920le" is checked before "orig"; an empty map or segment
  // list passes.
  for (const auto& [rep, segments] : chunks) {
    if (rep != kVideoRepOriginal && rep != kVideoRep1920le) {
      return utils::NewError(fmt::format("invalid video representation '{}'", rep));
    }
    for (const Segment& s : segments) {
      if (utils::Error err = s.Validate()) return err;
    }
  }
  return {};
}

std::string StorageKey(ID media_id, std::string_view name) { return fmt::format("{}/{}", media_id, name); }

std::string ChunkStorageKey(ID media_id, std::string_view rep, int index) {
  // Four digits are a minimum: 7 becomes "0007", 12345 keeps all five, so text order matches
  // playback order only through 9999.
  return fmt::format("{}/chunks/{}/{:04d}", media_id, rep, index);
}

}  // namespace vantorelm::api
