// The in-memory record of a medium's descriptive metadata.
//
// `MediaMetaData` is what the media platform fills from a file, what the
// library keeps (encoded) in a media row and what the service keeps sealed: kind,
// name, size, dimensions, capture time with its zone, camera, position, content
// hashes, exposure or video properties, attached search labels, a description
// and the faces found in it. `Codec` (metadata_codec.h) turns it into bytes and
// back. Plain values: safe to copy between threads; a record must not be changed
// while another thread reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/api/id.h"
#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::api {

// Kind of medium; the same numbers in the library, the service and the message.
using MediaType = std::int32_t;
inline constexpr MediaType kMediaTypePhoto = 0;
inline constexpr MediaType kMediaTypeVideo = 1;
inline constexpr MediaType kMediaTypeLivePhoto = 2;  // a photo with its motion video

// Where a face was found.
inline constexpr std::int32_t kRepresentationOriginal = 0;
inline constexpr std::int32_t kRepresentation1920le = 1;

// Length of every face vector the face model produces and the library stores.
inline constexpr std::size_t kFaceEmbeddingLength = 128;

// `AspectRatio` of a record whose height is 0.
extern const utils::Error kErrZeroHeight;

struct GpsCoordinates {
  double Latitude = 0;   // degrees, south negative
  double Longitude = 0;  // degrees, west negative
  friend bool operator==(const GpsCoordinates&, const GpsCoordinates&) = default;
};

struct DeviceInfo {
  std::string Maker;
  std::string Model;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct PhotoMetaData {
  std::uint16_t IsoSpeed = 0;
  float ExposureTime = 0;  // seconds
  float FocalLength = 0;   // millimetres
  float Aperture = 0;      // f-number
  friend bool operator==(const PhotoMetaData&, const PhotoMetaData&) = default;
};

struct VideoMetaData {
  float DurationInSeconds = 0;
  float Fps = 0;
  std::uint64_t Bitrate = 0;  // bits per second
  friend bool operator==(const VideoMetaData&, const VideoMetaData&) = default;
};

struct FaceEmbedding {
  // The face model's vector (kFaceEmbeddingLength values); meaningless when
  // Model is negative, which marks a face without a vector.
  std::vector<float> Embedding;
  std::int32_t Model = 0;
  std::int32_t Representation = kRepresentationOriginal;
  // The rectangle as fractions of the representation's width and height.
  float TopLeftX = 0;
  float TopLeftY = 0;
  float Width = 0;
  float Height = 0;
  std::optional<ID> ClusterId;  // absent while the face belongs to no person
  std::int64_t Id = 0;          // the face's own identifier
  std::vector<ID> ExcludedClusterIds;
  bool IsCorePoint = false;
  friend bool operator==(const FaceEmbedding&, const FaceEmbedding&) = default;
};

struct MediaMetaData {
  api::MediaType MediaType = kMediaTypePhoto;
  std::string Name;  // file name
  std::uint32_t FileSize = 0;
  std::int64_t Height = 0;
  std::int64_t Width = 0;
  std::optional<GpsCoordinates> GpsCoords;
  std::optional<DeviceInfo> Device;
  utils::Time Timestamp;  // capture time with the offset it was taken in
  std::optional<std::uint64_t> XXH3Hash;
  // SHA-1 of the original; unset and empty are different (both survive a
  // round trip).
  std::optional<std::vector<std::uint8_t>> SHA1Hash;
  std::optional<api::PhotoMetaData> PhotoMetaData;
  std::optional<api::VideoMetaData> VideoMetaData;
  std::vector<ID> SearchLabels;
  std::optional<std::string> Description;
  std::vector<FaceEmbedding> FaceEmbeddings;

  // Width / Height in single precision. Fails with kErrZeroHeight when the
  // height is 0 (the division would give Inf or NaN, which no caller can use).
  utils::Result<float> AspectRatio() const;

  // Multi-line text for logs and diagnostic dumps; absent parts print "N/A".
  std::string String() const;

  // Timestamp compares instants and offsets: a record read back at another
  // offset is a different record.
  friend bool operator==(const MediaMetaData& a, const MediaMetaData& b);
};

}  // namespace vantorelm::api
