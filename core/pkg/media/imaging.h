// Decoding, transforming and encoding pictures.
//
// The image resizer, the image-header probe, the representation provider and the
// face indexing decode originals and produce previews through these functions,
// which sit on libvips (decoding, resampling, smart crop, JPEG), libheif (HEIF
// and AVIF through libde265 and dav1d, reached through libvips) and libwebp
// (lossy WebP). The codec is chosen by sniffing the content, never by a file
// name: BMP, TIFF, GIF (first frame), JPEG, PNG, WebP, HEIC/HEIF/AVIF; anything
// else is refused. A decoded picture is upright: its EXIF orientation (for HEIF
// the container's rotation and mirroring, or the EXIF orientation when the
// container has none) is applied exactly once and no orientation tag is left on
// the result. Pictures above kMaxDecodePixels are refused before their pixels are
// decoded; truncated or corrupt data gives an error. Decoded images are fully in
// memory, so later steps cannot fail on the source. All functions are safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vips/vips8>

#include "core/pkg/media/reader.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::media {

// The largest picture decoded, in pixels (width x height): above the 200
// megapixels of today's largest phone sensors, and small enough that its decoded
// pixels fit in memory beside the other workers'.
inline constexpr std::int64_t kMaxDecodePixels = 250'000'000;

// The largest picture file read into memory for decoding.
inline constexpr std::uintmax_t kMaxImageFileBytes = std::uintmax_t{1} << 30;

enum class ImageFormat { kBmp, kTiff, kGif, kJpeg, kPng, kWebp, kHeif };

// "bmp", "tiff", "gif", "jpeg", "png", "webp", "heif".
std::string_view ImageFormatName(ImageFormat format);

struct ImageHeader {
  ImageFormat format = ImageFormat::kJpeg;
  // The stored size and the EXIF orientation (1 to 8; 1 when there is none or
  // the container already applies its own).
  int stored_width = 0;
  int stored_height = 0;
  int orientation = 1;
  // The displayed size: the stored one, swapped for orientations 5 to 8.
  int width = 0;
  int height = 0;
};

struct DecodedImage {
  vips::VImage image;  // upright, in memory
  ImageFormat format = ImageFormat::kJpeg;
  int orientation = 1;  // the orientation that was applied
  // The displayed size of the whole picture, and the factor the decoder shrank
  // it by while loading (1, 2, 4 or 8): `image` is about width / shrink wide.
  int width = 0;
  int height = 0;
  int shrink = 1;
};

// What a caller still needs of a picture, so that a JPEG can be shrunk while it
// is decoded: libjpeg scales by 1/2, 1/4 or 1/8 inside the DCT, far cheaper
// than decoding every pixel and resampling afterwards. The decoded picture keeps
// at least min_long_edge pixels on its longer side and min_short_edge on its
// shorter one (edges, so the orientation does not matter); the largest factor
// that keeps both is taken, and a picture already below them is decoded whole,
// never smaller. A hint with no positive side, and every other format, decode
// whole.
struct DecodeHint {
  int min_long_edge = 0;
  int min_short_edge = 0;
};

// Reads only the header: format, sizes, orientation. Refuses what DecodeImage
// refuses by looking alone (unknown formats, pictures over the pixel limit).
utils::Result<ImageHeader> ProbeImage(std::span<const std::uint8_t> data);
// The same from a stream, reading only what the header needs: a JPEG's
// segments up to its image data, a PNG's chunks before it, a TIFF's first
// directory (reached by seeking, or by reading forward where the stream can't
// seek). HEIF and BMP files are read whole (at most kMaxImageFileBytes).
utils::Result<ImageHeader> ProbeImage(ReadCloserWithSize& in);

// Decodes and orients a whole picture. Errors: "unsupported image format",
// "image too large: <w>x<h> pixels", "error decoding image: <codec's reason>".
utils::Result<DecodedImage> DecodeImage(std::span<const std::uint8_t> data);
// The same, shrinking a JPEG while it loads as far as `hint` allows. Limits,
// orientation and the checks for damaged data are those of a whole decode.
utils::Result<DecodedImage> DecodeImage(std::span<const std::uint8_t> data, const DecodeHint& hint);
// Pictures with more pixels than this (after a JPEG's shrink on load) are
// resampled while they stream in, when the caller says to which size: about
// 100 MiB of 8-bit RGBA, so a few workers decoding at once stay well within
// memory.
inline constexpr std::int64_t kMaxWholeDecodePixels = 24'000'000;

// The displayed size a caller wants of a picture of the given displayed size.
using FitFunction = std::function<std::pair<int, int>(int width, int height)>;

// Decodes from a stream, read once as the codec asks for it (HEIF and BMP are
// read into memory first). A picture above kMaxWholeDecodePixels is resampled
// with Lanczos 3 to the size `fit` gives while it decodes and comes back at
// that size; any other comes back whole, as DecodeImage of its bytes gives it.
// `width`, `height` and `shrink` of the result describe the whole picture.
utils::Result<DecodedImage> DecodeImage(ReadCloserWithSize& in, const DecodeHint& hint, const FitFunction& fit = {});

// DecodeImage(in, hint, fit) brought to the size `fit` gives: the pixels are
// those of Resize(DecodeImage(in, hint).image, width, height), or for a picture
// above kMaxWholeDecodePixels those of DecodeImage(in, hint, fit). Where the
// rows arrive in display order (EXIF orientation 1 or 2) the resampling runs on
// a second thread while the picture decodes, and the whole decoded picture is
// let go as soon as it is resampled.
utils::Result<DecodedImage> DecodeImageFitted(ReadCloserWithSize& in, const DecodeHint& hint, const FitFunction& fit);

// The same for a file, read into memory first (a missing file wraps kErrNotFound;
// a file above kMaxImageFileBytes is refused unread).
utils::Result<DecodedImage> DecodeImageFile(const std::filesystem::path& path);

enum class Kernel { kLanczos3, kBicubic };

// Resamples to exactly width x height (separable: horizontal, then vertical;
// colours weighted by alpha). The same size gives the image unchanged;
// non-positive sizes fail.
utils::Result<vips::VImage> Resize(const vips::VImage& image, int width, int height,
                                   Kernel kernel = Kernel::kLanczos3);

// Mirror left-right, mirror top-bottom, rotations clockwise, transposition (along
// the top-left to bottom-right diagonal) and transversion (the other diagonal).
utils::Result<vips::VImage> FlipHorizontal(const vips::VImage& image);
utils::Result<vips::VImage> FlipVertical(const vips::VImage& image);
utils::Result<vips::VImage> Rotate90(const vips::VImage& image);
utils::Result<vips::VImage> Rotate180(const vips::VImage& image);
utils::Result<vips::VImage> Rotate270(const vips::VImage& image);
utils::Result<vips::VImage> Transpose(const vips::VImage& image);
utils::Result<vips::VImage> Transverse(const vips::VImage& image);

// Turns a picture stored with EXIF orientation 1 to 8 upright; other values
// leave it as it is.
utils::Result<vips::VImage> ApplyOrientation(const vips::VImage& image, int orientation);

// The largest region of aspect ratio aspect_width : aspect_height inside the
// image that holds what draws the eye most (libvips's "attention" strategy).
// Non-positive ratios fail.
utils::Result<vips::VImage> SmartCrop(const vips::VImage& image, int aspect_width, int aspect_height);

// Lossy WebP (libwebp; quality clamped to 0..100, colours under transparent
// pixels not kept). Grey pictures are encoded as RGB, alpha is kept.
utils::Result<std::string> EncodeWebP(const vips::VImage& image, float quality);

// Baseline JPEG at `quality` (1..100), alpha flattened onto white, no metadata.
utils::Result<std::string> EncodeJpeg(const vips::VImage& image, int quality);

}  // namespace vantorelm::media
