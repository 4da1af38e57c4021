// QR codes of share links (and of any other text a front end asks for) as
// JPEG images, and the symbol they are drawn from.
//
// `EncodeQrSymbol` finds the smallest symbol (versions 1 to 40, error
// correction level Q, encoding mode chosen from the text) that holds the
// text; `RenderQrJpeg` draws each module as a 20 by 20 pixel square, black on
// white, inside a white border of 40 pixels, and encodes it at quality 75.
// The facade's `GenerateQrCode` is the two in a row. Stateless, safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::core {

inline constexpr int kQrModulePixels = 20;
inline constexpr int kQrBorderPixels = 40;
inline constexpr int kQrJpegQuality = 75;

// A square symbol: `dark[y * width + x]` is true for a black module.
struct QrSymbol {
  int version = 0;
  int width = 0;
  std::vector<bool> dark;
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y) * width + x]; }
};

// Fails for an empty text, one longer than version 40 holds at level Q, or
// when the encoder runs out of memory.
utils::Result<QrSymbol> EncodeQrSymbol(std::string_view text);

// The JPEG image of `symbol`: a side of width * 20 + 80 pixels, grey scale.
utils::Result<std::vector<uint8_t>> RenderQrJpeg(const QrSymbol& symbol);

}  // namespace vantorelm::core
