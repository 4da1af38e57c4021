#include "core/pkg/utils/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace vantorelm::utils {
namespace {

constexpr int kMLBackground = 114;

// Adds one to an odd number (encoders want even edges).
int MakeEven(int v) { return v % 2 != 0 ? v + 1 : v; }

// `v` truncated toward zero, or false when it has no int value an even
// number can still be made from.
bool Truncate(float v, int* out) {
  if (!std::isfinite(v) || v >= static_cast<float>(std::numeric_limits<int>::max() - 1) ||
      v <= static_cast<float>(std::numeric_limits<int>::min())) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

Error InvalidSize(int width, int height) {
  return Errorf("invalid image size width {}, height {}", width, height);
}

// frac x longer, truncated toward zero and limited to [0, limit]; NaN gives 0.
int ScaleClamped(double frac, int longer, int limit) {
  double v = frac * longer;
  if (!(v > 0)) return 0;
  if (v >= limit) return limit;
  return static_cast<int>(v);
}

// The image as 8-bit sRGB with 3 or 4 bands (the 4th is alpha).
vips::VImage ToSRGB8(const vips::VImage& image) {
  vips::VImage x = image;
  VipsInterpretation interp = vips_image_guess_interpretation(x.get_image());
  if (interp != VIPS_INTERPRETATION_sRGB || x.format() != VIPS_FORMAT_UCHAR) {
    x = x.colourspace(VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("source_space", interp));
  }
  if (x.format() != VIPS_FORMAT_UCHAR) x = x.cast(VIPS_FORMAT_UCHAR);
  if (x.bands() > 4) x = x.extract_band(0, vips::VImage::option()->set("n", 4));
  return x;
}

// Scales with the Catmull-Rom kernel to exactly width x height; with alpha,
// colours are weighted by it so transparent pixels don't bleed into edges. The
// result is flattened onto the model's grey: 3 bands, 8 bits.
vips::VImage ScaleOntoGrey(const vips::VImage& rgb, int width, int height) {
  const bool alpha = rgb.bands() == 4;
  vips::VImage x = alpha ? rgb.premultiply() : rgb;
  // gap 0: Catmull-Rom all the way, no box pre-shrink for large reductions.
  x = x.resize(static_cast<double>(width) / rgb.width(),
               vips::VImage::option()
                   ->set("vscale", static_cast<double>(height) / rgb.height())
                   ->set("kernel", VIPS_KERNEL_CUBIC)
                   ->set("gap", 0.0));
  if (alpha) {
    std::vector<double> grey(3, kMLBackground);
    x = x.unpremultiply()
            .flatten(vips::VImage::option()->set("background", grey))
            .round(VIPS_OPERATION_ROUND_RINT);
  }
  if (x.format() != VIPS_FORMAT_UCHAR) x = x.cast(VIPS_FORMAT_UCHAR);
  if (x.width() != width || x.height() != height) {
    // Rounding inside the scaler may miss by a pixel; repeat the edge or cut.
    x = x.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return x;
}

// Pixels already held in memory need no decoding pass.
bool InMemory(const vips::VImage& image) {
  switch (image.get_image()->dtype) {
    case VIPS_IMAGE_SETBUF:
    case VIPS_IMAGE_SETBUF_FOREIGN:
    case VIPS_IMAGE_MMAPIN:
    case VIPS_IMAGE_MMAPINRW:
      return true;
    default:
      return false;
  }
}

}  // namespace

Error StartVips() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    if (VIPS_INIT("vantorelm") != 0) {
      std::string detail = vips_error_buffer();
      vips_error_clear();
      result = Errorf("error starting libvips: {}", detail);
    }
  });
  return result;
}

Result<vips::VImage> DecodePixels(const vips::VImage& image) {
  VipsImage* in = image.get_image();
  const int width = image.width();
  const int height = image.height();
  const auto line = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(in));
  auto* pixels = static_cast<std::uint8_t*>(g_try_malloc(line * static_cast<std::size_t>(height)));
  if (pixels == nullptr) return Unexpected(utils::NewError("error decoding image: out of memory"));
  VipsRegion* region = vips_region_new(in);
  constexpr int kStrip = 64;
  for (int top = 0; top < height; top += kStrip) {
    VipsRect rect{0, top, width, std::min(kStrip, height - top)};
    if (region == nullptr || vips_region_prepare(region, &rect) != 0) {
      std::string detail = vips_error_buffer();
      vips_error_clear();
      while (!detail.empty() && detail.back() == '\n') detail.pop_back();
      if (region != nullptr) g_object_unref(region);
      g_free(pixels);
      return Unexpected(Errorf("error decoding image: {}", detail));
    }
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      std::memcpy(pixels + line * static_cast<std::size_t>(y), VIPS_REGION_ADDR(region, 0, y), line);
    }
  }
  g_object_unref(region);
  try {
    vips::VImage out = vips::VImage::new_from_memory_steal(pixels, line * static_cast<std::size_t>(height),
                                                           width, height, image.bands(), image.format());
    // Set on the new image itself: a copy operation over it would make every
    // later step pull the pixels through a second full-size buffer.
    VipsImage* held = out.get_image();
    held->Type = image.interpretation();
    held->Xres = image.xres();
    held->Yres = image.yres();
    return out;
  } catch (const vips::VError& e) {
    return Unexpected(Errorf("error decoding image: {}", e.what()));
  }
}

Result<ImageSize> CalculateWidthHeight(int width, int height, std::string_view representation) {
  if (representation == "orig") return ImageSize{width, height};
  if (representation == "150sq") return ImageSize{250, 250};
  if (representation != "250h" && representation != "1920le") {
    return Unexpected(Errorf("{} is not a recognized representation", representation));
  }
  // The aspect ratio of an empty image is not a number; say so instead of
  // returning whatever an infinity converts to.
  if (width <= 0 || height <= 0) return Unexpected(InvalidSize(width, height));

  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  int w = 0;
  int h = 0;
  if (representation == "250h") {
    if (!Truncate(250.0f * aspect, &w)) return Unexpected(InvalidSize(width, height));
    return ImageSize{MakeEven(w), 250};
  }
  if (aspect > 1.0f) {
    w = std::min(width, 1920);
    Truncate(static_cast<float>(w) / aspect, &h);  // below w, always fits
    return ImageSize{w, MakeEven(h)};
  }
  h = std::min(height, 1920);
  Truncate(aspect * static_cast<float>(h), &w);  // at most h, always fits
  return ImageSize{MakeEven(w), h};
}

std::vector<vips::VImage> CropFacesFromImage(const vips::VImage& image,
                                             std::span<const RelativeRectangle> faces) {
  std::vector<vips::VImage> crops;
  crops.reserve(faces.size());
  const int width = image.is_null() ? 0 : image.width();
  const int height = image.is_null() ? 0 : image.height();
  const int longer = std::max(width, height);
  for (const RelativeRectangle& face : faces) {
    int x0 = ScaleClamped(face.Min.X, longer, width);
    int y0 = ScaleClamped(face.Min.Y, longer, height);
    int x1 = ScaleClamped(face.Max.X, longer, width);
    int y1 = ScaleClamped(face.Max.Y, longer, height);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    if (x1 == x0 || y1 == y0) {
      crops.emplace_back();
      continue;
    }
    try {
      crops.push_back(image.extract_area(x0, y0, x1 - x0, y1 - y0));
    } catch (const vips::VError&) {
      // Only reachable with an image libvips rejects; keep the order of the boxes.
      crops.emplace_back();
    }
  }
  return crops;
}

Result<RGBAImage> ResizeForML(const vips::VImage& image, int size) {
  const int width = image.is_null() ? 0 : image.width();
  const int height = image.is_null() ? 0 : image.height();
  if (width <= 0 || height <= 0) return Unexpected(InvalidSize(width, height));
  if (size <= 0) return Unexpected(Errorf("invalid model input size {}", size));
  if (Error err = StartVips()) return Unexpected(err);

  int scaled_width = 0;
  int scaled_height = 0;
  if (height < width) {
    scaled_width = size;
    scaled_height = static_cast<int>(static_cast<std::int64_t>(height) * size / width);
  } else {
    scaled_height = size;
    scaled_width = static_cast<int>(static_cast<std::int64_t>(width) * size / height);
  }

  try {
    const std::vector<double> grey(3, kMLBackground);
    vips::VImage canvas;
    if (scaled_width > 0 && scaled_height > 0) {
      // Decode into memory on this thread first: libvips's scaler would turn a
      // read failure of a lazily decoded source into a warning and wrong pixels.
      auto decoded = InMemory(image) ? Result<vips::VImage>(image) : DecodePixels(image);
      if (!decoded) return Unexpected(Errorf("error resizing image: {}", decoded.error()));
      canvas = ScaleOntoGrey(ToSRGB8(*decoded), scaled_width, scaled_height)
                   .embed(0, 0, size, size,
                          vips::VImage::option()
                              ->set("extend", VIPS_EXTEND_BACKGROUND)
                              ->set("background", grey));
    } else {
      // A sliver thinner than one pixel at this size: nothing of it is drawn.
      canvas = vips::VImage::black(size, size, vips::VImage::option()->set("bands", 3))
                   .new_from_image(grey);
    }
    canvas = canvas.bandjoin_const({255.0}).cast(VIPS_FORMAT_UCHAR);

    std::size_t length = 0;
    void* memory = canvas.write_to_memory(&length);
    RGBAImage out;
    out.width = size;
    out.height = size;
    out.stride = size * 4;
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    out.pix.assign(bytes, bytes + length);
    g_free(memory);
    if (out.pix.size() != static_cast<std::size_t>(out.stride) * size) {
      return Unexpected(NewError("error resizing image: unexpected pixel buffer size"));
    }
    return out;
  } catch (const vips::VError& e) {
    return Unexpected(Errorf("error resizing image: {}", e.what()));
  }
}

std::vector<std::uint8_t> ImgToRGBBytes(const RGBAImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.stride < image.width * 4) return {};
  const auto need = static_cast<std::size_t>(image.stride) * (image.height - 1) +
                    static_cast<std::size_t>(image.width) * 4;
  if (image.pix.size() < need) return {};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(image.width) * image.height * 3);
  std::uint8_t* dst = rgb.data();
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pix.data() + static_cast<std::size_t>(y) * image.stride;
    for (int x = 0; x < image.width; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return rgb;
}

}  // namespace vantorelm::utils
