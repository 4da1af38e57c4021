/*
 * Formats a media row as text, converts its metadata column to and from the codec's bytes, and
 * exposes a face vector's floats, with codec errors passed back in the result.
 */
#include "core/pkg/db/models.h"

#include <fmt/format.h>

#include "core/pkg/api/metadata_codec.h"

namespace vantorelm::db {

std::string Medium::String() const {
  if (!RemoteID) return fmt::format("id: {}, remoteId: nil, name: {}", ID, FileName);
  return fmt::format("id: {}, remoteId: {}, name: {}", ID, *RemoteID, FileName);
}

Result<std::optional<api::MediaMetaData>> Medium::GetMetaData() const {
  if (!MetaData) return std::optional<api::MediaMetaData>();
  auto md = api::Codec().Decode(std::span<const uint8_t>(MetaData->data(), MetaData->size()));
  if (!md) return utils::Unexpected(md.error());
  return std::optional<api::MediaMetaData>(std::move(*md));
}

Result<Blob> EncodeMetaData(const api::MediaMetaData& md) { return api::Codec().Encode(md); }

}  // namespace vantorelm::db

namespace vantorelm::db {

const std::vector<float>& FaceEmbedding::Floats() const {
  // Static so that the reference returned while the variant holds the blob outlives the call.
  static const std::vector<float> kNone;
  const auto* v = std::get_if<std::vector<float>>(&Embedding);
  return v ? *v : kNone;
}

}  // namespace vantorelm::db
