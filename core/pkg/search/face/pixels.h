// Pixel access for the face checks. Internal to the face package; stateless
// and safe for concurrent use.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::face::internal {

struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> values;  // row by row
};

// (213 red + 715 green + 72 blue) / 1000 per pixel, from 8-bit channels
// premultiplied by alpha (16-bit channels taken by their high byte).
utils::Result<GrayImage> GrayPixels(const vips::VImage& picture);

// The picture as 8-bit sRGB with 3 bands, or 4 when it has alpha.
vips::VImage ToSRGB8(const vips::VImage& picture);

}  // namespace vantorelm::face::internal
