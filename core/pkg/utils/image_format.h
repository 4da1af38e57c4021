// Telling an image's format from its content.
//
// The media platform sniffs originals before it decodes them or reads their
// metadata, and hands the photo-metadata reader the matching format number. The
// functions are stateless and safe for concurrent use; a stream passed in is used
// by one call at a time.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// The photo-metadata reader's image formats.
enum class ImageMetaFormat : int {
  kJpeg = 1,
  kTiff = 2,
  kPng = 3,
  kWebp = 4,
  kHeif = 5,
  kAvif = 6,
};

// The format name ("jpeg", "png", "webp", "tiff", "heic") found in the content
// of `in`, else `fallback` (also for empty or short data). The stream is read to
// its end (callers rewind or reopen it); only the first bytes are kept. A read
// failure is returned as the failure; the fallback then still is the caller's
// best guess.
Result<std::string> DetectFormat(std::string_view fallback, std::istream& in);

// "jpeg", "tiff", "png", "webp", "heic"/"heif", "avif" to the reader's format;
// any other name fails with "unsupported image format: <name>".
Result<ImageMetaFormat> MapImageFormatToImageMeta(std::string_view format);

}  // namespace vantorelm::utils
