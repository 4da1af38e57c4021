// Motion photos: the short video that a still image (JPEG or a HEIF-family
// image) carries behind its picture data.
//
// The representation provider asks, for every photo it prepares for upload,
// where the embedded video begins (`motionPhotoVideoOffset`), stores the bytes
// from there to the end as the live photo's video, and asks whether that video
// can go up as it is (`needsTranscoding`). The offset comes from the image's XMP
// (a camera flag and a container directory whose "MotionPhoto" item gives the
// video's length at the end of the file) or, failing that, from a byte search
// for an MP4 file-type header. XMP is read as plain XML tokens: document type
// declarations and entity declarations are refused, nothing external is ever
// fetched. Readers of originals are adapted with mp4ffseg::AdaptedReadSeeker.
// Stateless; calls on different readers may run at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/platform/mp4ffseg/io.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::platform {

// Namespaces of the Motion Photo format, matched by URI, never by prefix.
inline constexpr std::string_view kMotionPhotoCameraNamespace = "http://ns.google.com/photos/1.0/camera/";
inline constexpr std::string_view kMotionPhotoContainerNamespace = "http://ns.google.com/photos/1.0/container/";

// A video of this many bytes or fewer in H.264 ("avc1") is uploaded unchanged.
inline constexpr int64_t kMotionPhotoMaxUntranscodedSize = 3 * 1024 * 1024;

// One item of the container directory, in document order.
struct motionPhotoContainerItem {
  std::string semantic;  // trimmed
  std::string mime;      // trimmed
  int64_t length = 0;    // 0 when absent
};

// Where the embedded video begins; -1 (and an empty MIME type) for none.
struct MotionPhotoOffset {
  int64_t offset = -1;
  std::string mime;
};

// One attribute of an XML start element, its prefix resolved.
struct XmlAttribute {
  std::string space;  // namespace URI; empty when the name has no prefix
  std::string local;
  std::string value;
};

// The flag and items of one XMP packet.
struct MotionPhotoPacket {
  bool flag = false;
  std::vector<motionPhotoContainerItem> items;
};

struct TranscodingDecision {
  bool needed = true;
  utils::Error err;  // set only together with needed == true
};

// The offset of the video inside a photo of `size` bytes (`extension` lower
// case, without the dot). Never fails: every failure is logged as a warning and
// ends in -1. A video that the reader doesn't hold whole (a reader over only the
// first part of an archive entry) counts as none. The reader's position is the
// same afterwards as before.
MotionPhotoOffset motionPhotoVideoOffset(mp4ffseg::ReadSeeker& reader, std::string_view extension, int64_t size);

// Whether an extracted video must be transcoded: anything but a small H.264
// video is. A failed codec detection answers "needed" with its error.
TranscodingDecision needsTranscoding(mp4ffseg::ReadSeeker& reader, int64_t size);

// The steps of the two above.
utils::Result<MotionPhotoOffset> extractMotionPhotoOffsetGoogleXmp(mp4ffseg::ReadSeeker& reader,
                                                                   std::string_view extension, int64_t size);
utils::Result<MotionPhotoPacket> parseMotionPhotoXMPPacket(std::string_view packet);
utils::Result<bool> parseMotionPhotoFlag(const std::vector<XmlAttribute>& attributes, std::string_view space);
utils::Result<motionPhotoContainerItem> parseContainerItem(const std::vector<XmlAttribute>& attributes);
utils::Result<MotionPhotoOffset> motionPhotoOffsetFromContainer(int64_t size,
                                                                const std::vector<motionPhotoContainerItem>& items);
utils::Result<MotionPhotoOffset> extractMotionPhotoOffsetMp4HeaderFallback(mp4ffseg::ReadSeeker& reader,
                                                                           int64_t size);

}  // namespace vantorelm::platform
