// The records of a new medium's upload: creating a photo, live photo or video
// on the service, the upload addresses it answers, and the confirmation with
// checksums; with the validators of video segments.
//
// The upload service of the sync engine builds these records; sizes are those
// of the sealed files (plain size plus 28). Plain values, safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/api/media.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::api {

// Representation name to the size of its sealed file.
using UploadSizes = std::map<std::string, std::int64_t>;

// The metadata message format the client sends.
inline constexpr std::int32_t kMetaDataFormat = 3;

struct CreateMediaRequest {
  std::int32_t MetaDataFormat = 0;
  ID CollectionId = 0;
  Bytes CryMeta;
  Bytes CryKey;
  MediaType Type = kMediaTypePhoto;
  api::UploadSizes UploadSizes;
  float AspectRatio = 0;
  utils::Time Timestamp;
  std::int16_t Format = 0;
  bool Liked = false;
  bool Hidden = false;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("mf", r.MetaDataFormat, kOmitEmpty);
    io.Id("collectionId", r.CollectionId);
    io.Field("cryMeta", r.CryMeta);
    io.Field("cryKey", r.CryKey);
    io.Field("type", r.Type);
    io.Field("uploadSizes", r.UploadSizes);
    io.Field("aspectRatio", r.AspectRatio);
    io.Field("timestamp", r.Timestamp);
    io.Field("format", r.Format);
    // These two travel under their field names: the service expects them so.
    io.Field("Liked", r.Liked);
    io.Field("Hidden", r.Hidden);
  }
};

struct CreateMediaResponse : Media {
  std::map<std::string, std::string> UploadUrls;  // representation name to upload address
  bool UseXxh3ChecksumHeader = false;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    Media::Fields(io, AsBase<Media>(r));
    io.Field("UploadUrls", r.UploadUrls);
    io.Field("useXxh3ChecksumHeader", r.UseXxh3ChecksumHeader, kOmitEmpty);
  }
};

// "orig" (the original, cut into parts) or "1920le" (the transcoded rendition).
using VideoRep = std::string;
inline const VideoRep kVideoRepOriginal = "orig";
inline const VideoRep kVideoRep1920le = "1920le";

inline constexpr std::int64_t kMaxSegmentSize = 1LL << 30;

struct Segment {
  std::int64_t Size = 0;      // bytes of the sealed part
  std::int32_t Duration = 0;  // milliseconds
  std::string Path;           // the local file of the part; never sent

  // "invalid segment size %d", "invalid segment duration %d".
  utils::Error Validate() const;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("s", r.Size);
    io.Field("d", r.Duration);
  }
};

// Representation to its segments in playback order.
using Chunks = std::map<VideoRep, std::vector<Segment>>;
// "invalid video representation '%s'" for a key other than "orig" and "1920le";
// else the first failing segment's failure, each key's segments in order.
utils::Error ValidateChunks(const Chunks& chunks);

struct Preview {
  api::UploadSizes UploadSizes;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) { io.Field("uploadSizes", r.UploadSizes); }
};

struct CreateVideoRequest {
  std::int32_t MetaDataFormat = 0;
  ID CollectionId = 0;
  api::Preview Preview;
  Bytes CryMeta;
  Bytes CryKey;
  api::Chunks Chunks;
  float AspectRatio = 0;
  utils::Time Timestamp;
  MediaType Type = kMediaTypeVideo;
  std::int16_t Format = 2;
  bool Hidden = false;
  bool Liked = false;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("mf", r.MetaDataFormat, kOmitEmpty);
    io.Id("collectionId", r.CollectionId);
    io.Field("preview", r.Preview);
    io.Field("cryMeta", r.CryMeta);
    io.Field("cryKey", r.CryKey);
    io.Field("chunks", r.Chunks);
    io.Field("aspectRatio", r.AspectRatio);
    io.Field("timestamp", r.Timestamp);
    io.Field("type", r.Type);
    io.Field("format", r.Format);
    io.Field("hidden", r.Hidden);
    io.Field("liked", r.Liked);
  }
};

struct VideoUploadUrls {
  std::map<std::string, std::string> Preview;                // preview name to address
  std::map<std::string, std::vector<std::string>> Chunks;    // representation to one address per segment
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("Preview", r.Preview);
    io.Field("Chunks", r.Chunks);
  }
};

struct CreateVideoResponse : Media {
  VideoUploadUrls UploadUrls;
  bool UseXxh3ChecksumHeader = false;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    Media::Fields(io, AsBase<Media>(r));
    io.Field("uploadUrls", r.UploadUrls);
    io.Field("useXxh3ChecksumHeader", r.UseXxh3ChecksumHeader, kOmitEmpty);
  }
};

// Storage key of an uploaded file to the XXH3 of its sealed bytes.
using Checksums = std::map<std::string, std::uint64_t>;

// "<id>/<name>" for a representation or preview image.
std::string StorageKey(ID media_id, std::string_view name);
// "<id>/chunks/<rep>/<index, 4 digits>" for a video part.
std::string ChunkStorageKey(ID media_id, std::string_view rep, int index);

struct ConfirmUploadRequest {
  api::Checksums Checksums;
  template <class IO, class Self>
  static void Fields(IO& io, Self& r) { io.Field("checksums", r.Checksums, kOmitEmpty); }
};

}  // namespace vantorelm::api
