/*
 * Turns a picture of whatever colour space and depth into 8-bit sRGB, and from that into one grey
 * value per pixel. GrayPixels goes through ToSRGB8 and turns libvips exceptions into error
 * results, while a direct caller of ToSRGB8 has to catch them.
 */
#include "core/pkg/search/face/pixels.h"

#include <glib.h>

namespace vantorelm::face::internal {

vips::VImage ToSRGB8(const vips::VImage& picture) {
  vips::VImage x = picture;
  const VipsInterpretation interp = vips_image_guess_interpretation(x.get_image());
  if (interp != VIPS_INTERPRETATION_sRGB || x.format() != VIPS_FORMAT_UCHAR) {
    x = x.colourspace(VIPS_INTERPRETATION_sRGB, vips::VImage::option()->set("source_space", interp));
  }
  if (x.format() != VIPS_FORMAT_UCHAR) x = x.cast(VIPS_FORMAT_UCHAR);
  // Bands after the fourth are dropped, since GrayPixels reads at most three colours and alpha.
  if (x.bands() > 4) x = x.extract_band(0, vips::VImage::option()->set("n", 4));
  return x;
}

utils::Result<GrayImage> GrayPixels(const vips::VImage& picture) {
  try {
    vips::VImage rgb = ToSRGB8(picture);
    const int bands = rgb.bands();
    if (bands < 3) return utils::Unexpected(utils::NewError("picture has no colour bands"));
    size_t length = 0;
    // The caller owns this buffer, so the early return below has to free it too.
    void* memory = rgb.write_to_memory(&length);
    const auto* p = static_cast<const std::uint8_t*>(memory);
    GrayImage out;
    out.width = rgb.width();
    out.height = rgb.height();
    const size_t pixels = static_cast<size_t>(out.width) * out.height;
    if (length < pixels * bands) {
      g_free(memory);
      return utils::Unexpected(utils::NewError("short pixel buffer"));
    }
    out.values.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* px = p + i * bands;
      uint32_t r = px[0];
      uint32_t g = px[1];
      uint32_t b = px[2];
      if (bands == 4) {
        // Premultiplied in 16 bits and taken back to 8, as colour values
        // with alpha are compared everywhere else.
        const uint32_t a = px[3] * 0x101u;
        // Red 200 with alpha 128 gives 51400 * 32896 / 65535 = 25800, and its high byte is 100.
        // The largest product, 65535 * 65535, still fits 32 bits.
        r = (r * 0x101u * a / 0xffffu) >> 8;
        g = (g * 0x101u * a / 0xffffu) >> 8;
        b = (b * 0x101u * a / 0xffffu) >> 8;
      }
      // The weights add up to 1000, so white stays 255 and the result fits a byte.
      out.values[i] = static_cast<std::uint8_t>((213 * r + 715 * g + 72 * b) / 1000);
    }
    g_free(memory);
    return out;
  } catch (const vips::VError& e) {
    return utils::Unexpected(utils::Errorf("error reading pixels: {}", e.what()));
  }
}

}  // namespace vantorelm::face::internal
