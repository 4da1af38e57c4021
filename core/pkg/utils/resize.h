// Sizes of media representations, face crops and the input image of the face models.
//
// The media platform sizes every representation it produces with
// CalculateWidthHeight (the sync engine sizes video renditions the same way); the
// face indexing prepares model input with ResizeForML and ImgToRGBBytes and cuts
// detected faces with CropFacesFromImage, as do the face thumbnails of the media
// cache. Decoded images are libvips images. All functions are stateless and safe
// for concurrent use.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// A point as fractions (0..1) of a square.
struct RelativePoint {
  double X = 0;
  double Y = 0;
};

// A face box: top-left `Min` and bottom-right `Max`, as fractions of a square
// whose side is the image's longer edge (the image sits at its top-left corner).
struct RelativeRectangle {
  RelativePoint Min;
  RelativePoint Max;
};

struct ImageSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// A plain RGBA raster: 4 bytes per pixel (red, green, blue, alpha), rows of
// `stride` bytes, top row first.
struct RGBAImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pix;
};

// Starts libvips once per process; later calls return the first outcome. The
// functions below call it themselves; code that decodes images calls it first.
Error StartVips();

// All pixels of a lazily loaded image decoded into memory on the calling
// thread. Reading through libvips's worker threads would hide a codec failure (a
// tile that fails there is logged as a warning and left black); here every strip
// is asked for directly, so a truncated or corrupt file is an error. Fails with
// "error decoding image: <codec's reason>".
Result<vips::VImage> DecodePixels(const vips::VImage& image);

// The pixel size of representation "orig" (as given), "150sq" (250 x 250),
// "250h" (250 high, even width) or "1920le" (longest edge at most 1920, the other
// made even, never enlarged). Any other name fails with "<name> is not a
// recognized representation"; "250h" and "1920le" of a non-positive size fail.
Result<ImageSize> CalculateWidthHeight(int width, int height, std::string_view representation);

// One crop per box, in order, each a view sharing `image`'s pixels, clipped to
// the image. A box that covers no pixel of the image gives a null image (check
// `is_null()`); a null `image` gives only null images. Never fails.
std::vector<vips::VImage> CropFacesFromImage(const vips::VImage& image,
                                             std::span<const RelativeRectangle> faces);

// The square size x size model input: the image scaled (Catmull-Rom) so that its
// longer edge is `size`, drawn at the top-left of an opaque grey (114, 114, 114)
// canvas. Fails with "invalid image size width <w>, height <h>" for an image
// without pixels; a non-positive `size` and an image libvips can't read fail too.
// A lazily decoded image is decoded into memory once for this, on the calling
// thread; load it for sequential access (as media::DecodeImage does), because a
// random-access load is copied by libvips's worker threads, which turn a codec
// failure into a warning.
Result<RGBAImage> ResizeForML(const vips::VImage& image, int size);

// The pixels packed row by row as red, green, blue (alpha dropped):
// width x height x 3 bytes. An image whose buffer is shorter than its size
// and stride say gives no bytes.
std::vector<std::uint8_t> ImgToRGBBytes(const RGBAImage& image);

}  // namespace vantorelm::utils
