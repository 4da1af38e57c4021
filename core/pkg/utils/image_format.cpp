#include "core/pkg/utils/image_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace vantorelm::utils {
namespace {

// Content sniffing looks at no more than this many leading bytes.
constexpr std::size_t kSniffLength = 512;

// One row of the image type pattern table of the MIME sniffing standard: the
// data matches when every byte, masked, equals the pattern byte.
struct ImagePattern {
  std::string_view pattern;
  std::string_view mask;
  std::string_view content_type;
};

using namespace std::string_view_literals;

constexpr std::array kImagePatterns = {
    ImagePattern{"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    ImagePattern{"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
    ImagePattern{"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
    ImagePattern{"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    ImagePattern{"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
    ImagePattern{"RIFF\x00\x00\x00\x00WEBPVP"sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    ImagePattern{"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
    ImagePattern{"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
};

bool Matches(std::string_view data, const ImagePattern& p) {
  if (data.size() < p.pattern.size()) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    auto masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(p.mask[i]);
    if (masked != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  return true;
}

// The image content type of `data` by the standard's image patterns, or "".
// None of the patterns that the full sniffing algorithm tries before the image
// ones (markup after leading white space, "%PDF-", "%!PS-Adobe-", text byte order
// marks) can start an image signature, so the image table alone decides.
std::string_view SniffImageContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  for (const ImagePattern& p : kImagePatterns) {
    if (Matches(data, p)) return p.content_type;
  }
  return {};
}

struct ContentTypeName {
  std::string_view content_type;
  std::string_view name;
};

constexpr std::array kContentTypeNames = {
    ContentTypeName{"image/png", "png"},   ContentTypeName{"image/tiff", "tiff"},
    ContentTypeName{"image/webp", "webp"}, ContentTypeName{"image/heic", "heic"},
    ContentTypeName{"image/jpeg", "jpeg"},
};

std::string FormatOf(std::string_view fallback, std::string_view head) {
  std::string_view type = SniffImageContentType(head);
  for (const ContentTypeName& m : kContentTypeNames) {
    if (!type.empty() && type == m.content_type) return std::string(m.name);
  }
  if (head.starts_with("II*\x00"sv) || head.starts_with("MM\x00*"sv)) return "tiff";
  if (head.size() >= 12 && head.substr(4, 8) == "ftypheic") return "heic";
  return std::string(fallback);
}

}  // namespace

Result<std::string> DetectFormat(std::string_view fallback, std::istream& in) {
  // The stream is consumed to its end so that a read failure anywhere in it is
  // seen, but only the sniffed head is held in memory: originals may be large.
  std::string head(kSniffLength, '\0');
  std::streamsize kept = 0;
  bool head_read = false;
  try {
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    kept = in.gcount();
    head_read = true;
    std::array<char, 64 * 1024> discard;
    while (in.read(discard.data(), discard.size())) {
    }
  } catch (const std::exception&) {
    // A stream set to throw at its end is still fine; bad() tells a broken one.
    if (!head_read) kept = in.gcount();
  }
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(kept, 0)));
  // A stream that was already failed (a file that did not open) never reaches eof.
  if (in.bad() || !in.eof()) return Unexpected(NewError("error reading image data"));
  return FormatOf(fallback, head);
}

Result<ImageMetaFormat> MapImageFormatToImageMeta(std::string_view format) {
  if (format == "jpeg") return ImageMetaFormat::kJpeg;
  if (format == "tiff") return ImageMetaFormat::kTiff;
  if (format == "png") return ImageMetaFormat::kPng;
  if (format == "webp") return ImageMetaFormat::kWebp;
  if (format == "heic" || format == "heif") return ImageMetaFormat::kHeif;
  if (format == "avif") return ImageMetaFormat::kAvif;
  return Unexpected(Errorf("unsupported image format: {}", format));
}

}  // namespace vantorelm::utils
