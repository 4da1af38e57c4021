/*
 * Supplies what the metadata record does beyond plain storage: its width-to-height ratio, a text
 * dump and equality. All three only read the record, so they can be called in any order. An absent
 * optional part stays distinct from a present but empty one in both the dump and the comparison.
 */
#include "core/pkg/api/metadata.h"

#include <fmt/format.h>

#include <string>

namespace vantorelm::api {

const utils::Error kErrZeroHeight = utils::Error::Sentinel("aspect ratio undefined: height is 0");

// Both sides become float before the division, so 1920 by 1080 gives about 1.78, where integer
// division would give 1.
utils::Result<float> MediaMetaData::AspectRatio() const {
  auto width = static_cast<float>(Width);
  auto height = static_cast<float>(Height);
  if (height == 0) return utils::Unexpected(kErrZeroHeight);
  return width / height;
}

namespace {

constexpr const char* kAbsent = "N/A";

// Writes two digits per byte, high half first, so leading zeros stay: 0x0A becomes "0a". No bytes
// give an empty string.
std::string HexLower(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

// Video bitrate and face embeddings are not printed, so two records that compare unequal can still
// give the same text.
std::string MediaMetaData::String() const {
  std::string gps = GpsCoords ? fmt::format("Latitude: {:.6f}, Longitude: {:.6f}", GpsCoords->Latitude,
                                            GpsCoords->Longitude)
                              : kAbsent;
  std::string device = Device ? fmt::format("Maker: {}, Model: {}", Device->Maker, Device->Model) : kAbsent;
  std::string photo = PhotoMetaData ? fmt::format("IsoSpeed: {}, ExposureTime: {:.2f}, FocalLength: {:.2f}, "
                                                  "Aperture: {:.2f}",
                                                  PhotoMetaData->IsoSpeed, PhotoMetaData->ExposureTime,
                                                  PhotoMetaData->FocalLength, PhotoMetaData->Aperture)
                                    : kAbsent;
  std::string video = VideoMetaData ? fmt::format("DurationInSeconds: {:.2f}, Fps: {:.2f}",
                                                  VideoMetaData->DurationInSeconds, VideoMetaData->Fps)
                                    : kAbsent;
  // A hash that is present with no bytes prints as blank, not as N/A.
  std::string sha1 = SHA1Hash ? HexLower(*SHA1Hash) : kAbsent;
  std::string xxh3 = XXH3Hash ? fmt::format("{}", *XXH3Hash) : kAbsent;
  std::string labels;
  for (ID id : SearchLabels) {
    if (!labels.empty()) labels += ", ";
    labels += fmt::format("{}", static_cast<std::uint64_t>(id));
  }
  // The uneven indentation of the last lines is the established dump format.
  return fmt::format(
      "MediaMetaData{{\n  MediaType: {},\n  Name: {},\n  Description: {},\n  FileSize: {},\n"
      "  Width: {}, Height: {},\n  GpsCoords: {},\n  Device: {},\n  Timestamp: {},\n"
      "  PhotoMetaData: {},\n  VideoMetaData: {},\n SHA1: {},\n XXH3: {}\n SearchLabels: [{}]\n}}",
      MediaType, Name, Description ? *Description : std::string(kAbsent), FileSize, Width, Height, gps, device,
      Timestamp.FormatRFC3339(), photo, video, sha1, xxh3, labels);
}

// Written out by hand, so a new field must be added here or differences in it go unnoticed. 12:00
// at +02:00 and 10:00 at UTC are one instant but unequal records. The order of labels and faces
// counts too.
bool operator==(const MediaMetaData& a, const MediaMetaData& b) {
  return a.MediaType == b.MediaType && a.Name == b.Name && a.FileSize == b.FileSize && a.Height == b.Height &&
         a.Width == b.Width && a.GpsCoords == b.GpsCoords && a.Device == b.Device &&
         a.Timestamp == b.Timestamp && a.Timestamp.OffsetSeconds() == b.Timestamp.OffsetSeconds() &&
         a.XXH3Hash == b.XXH3Hash && a.SHA1Hash == b.SHA1Hash && a.PhotoMetaData == b.PhotoMetaData &&
         a.VideoMetaData == b.VideoMetaData && a.SearchLabels == b.SearchLabels &&
         a.Description == b.Description && a.FaceEmbeddings == b.FaceEmbeddings;
}

}  // namespace vantorelm::api
