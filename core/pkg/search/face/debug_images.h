// Pictures of what the face pipeline saw, written only in debug mode (the
// feature flag "face_debug"): every indexed picture with its detections drawn
// on it (the face indexer's debug threads), the cut-out of every face
// clustering put into a cluster, and the drawing helpers behind them. Nothing reads these files
// back. Stateless functions, safe for concurrent use as long as two callers
// do not write the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/media_cache/thumbnail.h"
#include "core/pkg/search/face/dbscan.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::face {

struct Colour {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 255;
};

// Width and height of one character cell of the debug text.
inline constexpr int kGlyphWidth = 7;
inline constexpr int kGlyphHeight = 13;

// Bresenham's line, both ends included; every step sets the pixel and its
// four direct neighbours. Pixels outside the picture are skipped.
void drawLine(utils::RGBAImage& picture, int x0, int y0, int x1, int y1, Colour colour);

// Every pixel (x + i, y + j) with i, j in [-radius, radius] and
// i^2 + j^2 <= 2 * radius.
void DrawPoint(utils::RGBAImage& picture, int x, int y, int radius, Colour colour);

// The text in the 7 x 13 bitmap font, the first line's baseline starting at
// (x, y); a newline starts the next line 13 pixels lower at x. Characters
// outside printable ASCII leave their cell blank.
void DrawText(utils::RGBAImage& picture, int x, int y, std::string_view text, Colour colour);

// Draws the detections on a copy of the picture and writes it as lossy WebP
// (quality 90) into `folder` (created 0755 with its parents) under the
// picture's own file name, extension and all. Fits `DrawFaceDetectionsFunc`.
utils::Error DrawFaceDetections(const std::vector<RawFaceDetection>& detections, const std::string& picture_path,
                                const std::string& folder);

// One JPEG (quality 75) per face, "face_<face id>.jpg" in `folder`, cut from
// its medium's "1920le" representation; a face whose medium has none is
// skipped. The first failure ends it; files already written stay.
utils::Error writeClusterToFiles(const utils::ContextPtr& ctx, const std::vector<FaceDetection>& faces,
                                 const std::string& folder, media_cache::ThumbnailProvider& thumbnails);

namespace internal {
// The drawing of DrawFaceDetections: per detection its box (green for a good
// face, red for a low-quality one), its five landmarks, its measures below the
// box and, for a low-quality face, its verdict inside the box. Positions are
// the relative ones times the picture's longer side.
void DrawDetections(utils::RGBAImage& picture, const std::vector<RawFaceDetection>& detections);
// Creates `folder` and its parents with `mode` (before the umask).
utils::Error MakeFolders(const std::string& folder, unsigned mode);
// Writes `data` to `path`, created with permissions 0666 (before the umask) or
// truncated.
utils::Error WriteNewFile(const std::string& path, std::string_view data);
}  // namespace internal

}  // namespace vantorelm::face
