// The media file names the platform recognises, and the ISO 6709 position form
// of video location tags.
//
// The folder scan, the desktop platform and the video probe classify files
// with these lists and expressions. They are fixed when the program starts and
// never change: safe for concurrent use.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace vantorelm::platform {

inline constexpr std::array<std::string_view, 14> kPhotoExtensions = {
    "jpg", "jpeg", "png", "gif", "heic", "webp", "heif", "heifs", "heics", "avci", "avcs", "hif", "tiff", "tif"};
inline constexpr std::array<std::string_view, 8> kVideoExtensions = {"mp4", "mov",  "avi", "3gp",
                                                                      "mpg", "mpeg", "webm", "mkv"};

// "^.*\.(jpg|jpeg|...)$" over lower-cased names.
const RE2& PhotoExpression();
const RE2& VideoExpression();
// A signed latitude, a signed longitude and an optional signed height, closed
// by "/" (groups "lat", "long", "height").
const RE2& ISO6709Expression();

// kTypePhoto, kTypeVideo or kTypeUnknown by the extension of `path`, in any
// letter case; photo extensions are tried first.
int64_t MediaType(std::string_view path);

}  // namespace vantorelm::platform
