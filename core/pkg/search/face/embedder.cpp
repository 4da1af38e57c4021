/*
 * Turns detected faces into embeddings of length 1, one per face and in the order given.
 * GenerateEmbeddings has CropRotatedFacesFromImage cut the faces out, with the picture turned by
 * the slope of the eyes, then takes each crop through resizing, the facenet model and Normalize. A
 * face that cannot be cut out or whose vector has no usable length gets an empty embedding, so
 * positions still match the detections. Other failures end the whole call without a partial
 * result. In debug mode the model's input pictures are also written to the cache folder.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/pkg/platform/protobuf.h"
#include "core/pkg/search/face/embedding.h"
#include "core/pkg/search/face/pixels.h"

namespace vantorelm::face {

namespace {

using Clock = std::chrono::steady_clock;

// The 112 x 112 model input as the debug JPEG "face_<medium>_<index>.jpg".
utils::Error WriteEmbeddingInput(const utils::RGBAImage& canvas, const std::string& folder, int64_t media_id,
                                 size_t index) {
  // A folder that already exists is no error here.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return utils::NewError(fmt::format("could not create destination directory: {}", ec.message()));
  // The cache folder above is private (0700); debug folders stay open to the
  // user's own tools inside it.
  ::chmod(folder.c_str(), 0777);
  // Built from medium and index alone, so embedding the same medium again replaces its earlier
  // pictures.
  const std::string path = (std::filesystem::path(folder) / fmt::format("face_{}_{}.jpg", media_id, index)).string();
  try {
    // libvips reads this buffer in place instead of copying it, so canvas has to stay alive until
    // jpegsave has run, which it does within this function.
    vips::VImage img = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(canvas.pix.data()), canvas.pix.size(),
                                                     canvas.width, canvas.height, 4, VIPS_FORMAT_UCHAR);
    // JPEG has no transparency, so the fourth band is dropped before saving.
    img.extract_band(0, vips::VImage::option()->set("n", 3))
        .jpegsave(path.c_str(), vips::VImage::option()->set("Q", 100));
  } catch (const vips::VError& e) {
    return utils::NewError(fmt::format("could not create destination file: {}", e.what()));
  }
  return {};
}

// Turns `sub` so that a pixel at offset (u, v) from the result's centre shows
// `sub` at offset (u cos t - v sin t, u sin t + v cos t) from its centre,
// bilinearly; the result just holds the whole turned picture, its uncovered
// corners transparent.
vips::VImage Turn(const vips::VImage& sub, double theta) {
  vips::VImage x = internal::ToSRGB8(sub);
  // An opaque fourth band is needed to tell picture from uncovered corner after the turn.
  if (x.bands() == 3) x = x.bandjoin_const({255.0});
  // A line of slope theta comes out level: for a quarter turn c is 0 and s is 1, and a step of (0,
  // 1) in sub becomes (1, 0) in the result.
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  // vips maps input to output: the inverse of the sampling rotation above.
  vips::VImage turned = x.premultiply().affine(
      {c, s, -s, c}, vips::VImage::option()
                         ->set("interpolate", vips::VInterpolate::new_from_name("bilinear"))
                         ->set("background", std::vector<double>{0, 0, 0, 0}));
  // The colours were multiplied by alpha so that blending with the transparent background would
  // not darken the picture's edge. That is undone here, and the floating-point result goes back to
  // 8 bits.
  return turned.unpremultiply().cast(VIPS_FORMAT_UCHAR);
}

}  // namespace

// Scales v in place to length 1: (3, 4) has length 5 and becomes (0.6, 0.8). On false v is left as
// it was; that happens for an empty or all-zero vector, for values that are not numbers and when
// the sum of squares overflows.
bool Normalize(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float length = std::sqrt(sum);
  // Written as a negation so that a length that is no number fails as well.
  if (!(length > 0) || !std::isfinite(length)) return false;
  for (float& x : v) x /= length;
  return true;
}

// Returns one picture per face in the same order, a null one where nothing can be cut out. An
// empty picture, or an error from libvips on any face, fails the whole call.
utils::Result<std::vector<vips::VImage>> CropRotatedFacesFromImage(const vips::VImage& picture,
                                                                   const std::vector<RawFaceDetection>& faces) {
  const int width = picture.is_null() ? 0 : picture.width();
  const int height = picture.is_null() ? 0 : picture.height();
  if (width <= 0 || height <= 0) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid image size: width {}, height {}", width, height)));
  }
  const double longer = std::max(width, height);
  std::vector<vips::VImage> out;
  out.reserve(faces.size());
  try {
    for (const RawFaceDetection& f : faces) {
      const auto& box = f.Rectangle;
      // Both axes are scaled by the longer side because positions are fractions of it: in a 1280 x
      // 720 picture y 0.25 is row 320, not 180.
      const double cx = (box.Min.X + box.Max.X) * longer / 2;
      const double cy = (box.Min.Y + box.Max.Y) * longer / 2;
      const double bw = (box.Max.X - box.Min.X) * longer;
      const double bh = (box.Max.Y - box.Min.Y) * longer;
      // Half the box's diagonal, so the square of side 2r around its centre holds the box at any
      // angle. A 150 x 200 box gives 125.
      const double r = std::sqrt(bw * bw + bh * bh) / 2;
      const double theta = std::atan2((f.Landmarks.EyeRight.Y - f.Landmarks.EyeLeft.Y) * longer,
                                      (f.Landmarks.EyeRight.X - f.Landmarks.EyeLeft.X) * longer);
      // Truncation toward zero, limited to the picture; a box entirely
      // outside it (or one of no finite size) leaves nothing to cut.
      auto clamp = [](double v, int limit) {
        // Also catches a value that is no number. Both limits are applied before the cast, since
        // converting a double outside the range of int is undefined.
        if (!(v > 0)) return 0;
        if (v >= limit) return limit;
        return static_cast<int>(v);
      };
      const int x0 = clamp(cx - r, width);
      const int x1 = clamp(cx + r, width);
      const int y0 = clamp(cy - r, height);
      const int y1 = clamp(cy + r, height);
      // A box wholly to the right has both edges clamped to width, and one wholly to the left has
      // both at 0, so the area is empty.
      if (x1 <= x0 || y1 <= y0 || !std::isfinite(theta)) {
        // The null picture holds the face's place; skipping it would shift the later crops onto
        // the wrong detections.
        out.emplace_back();
        continue;
      }
      vips::VImage sub = picture.extract_area(x0, y0, x1 - x0, y1 - y0);
      // Level eyes need no turn, which saves resampling the pixels.
      vips::VImage turned = theta == 0 ? sub : Turn(sub, theta);
      const double rw = turned.width();
      const double rh = turned.height();
      const double dx = cx - x0 - (x1 - x0) / 2.0;
      const double dy = cy - y0 - (y1 - y0) / 2.0;
      const double c = std::cos(theta);
      const double s = std::sin(theta);
      const double gx = dx * c - dy * s + rw / 2;
      const double gy = dx * s + dy * c + rh / 2;
      // Half the side of the final crop, a square of 5/6 of the box's longer side: about 167
      // pixels for a 150 x 200 box. The clamps below make it smaller where it would leave the
      // turned picture.
      const double h = std::max(bw, bh) / 2.4;
      const int left = clamp(gx - h, turned.width());
      const int right = clamp(gx + h, turned.width());
      const int top = clamp(gy - h, turned.height());
      const int bottom = clamp(gy + h, turned.height());
      if (right <= left || bottom <= top) {
        out.emplace_back();
        continue;
      }
      out.push_back(turned.extract_area(left, top, right - left, bottom - top));
    }
  } catch (const vips::VError& e) {
    return utils::Unexpected(utils::Errorf("error cutting out face: {}", e.what()));
  }
  return out;
}

// The result has as many entries as faces, and an empty one tells the caller that the face has no
// usable embedding. media_id serves only to name the debug pictures.
utils::Result<std::vector<Embedding>> FaceEmbedder::GenerateEmbeddings(const utils::ContextPtr& ctx,
                                                                       const vips::VImage& picture,
                                                                       const std::vector<RawFaceDetection>& faces,
                                                                       int64_t media_id) {
  auto start = Clock::now();
  auto crops = CropRotatedFacesFromImage(picture, faces);
  if (!crops) return utils::Unexpected(utils::Errorf("could not crop faces from image: {}", crops.error()));
  logger_.Debug("Faces cropped for embedding", {{"count", crops->size()}, {"duration", Clock::now() - start}});

  std::vector<Embedding> out;
  out.reserve(crops->size());
  for (size_t i = 0; i < crops->size(); ++i) {
    const vips::VImage& crop = (*crops)[i];
    if (crop.is_null()) {
      logger_.Warn("Face lies outside the picture, keeping it as a low-quality face", {{"faceIdx", i}});
      // An empty embedding rather than none, to keep index i in step with the faces.
      out.emplace_back();
      continue;
    }
    start = Clock::now();
    auto canvas = utils::ResizeForML(crop, kEmbedderInputSize);
    if (!canvas) return utils::Unexpected(utils::Errorf("could not resize face crop: {}", canvas.error()));
    logger_.Debug("Face resized for embedding", {{"faceIdx", i}, {"duration", Clock::now() - start}});

    if (debug_mode_) {
      auto cache = platform_.CacheDirectory();
      if (!cache) return utils::Unexpected(utils::Errorf("could not get cache directory: {}", cache.error()));
      const std::string folder = (std::filesystem::path(*cache) / "face" / "embedding_crops").string();
      // In debug mode a picture that cannot be written fails the call, although the embedding
      // itself does not need it.
      if (utils::Error err = WriteEmbeddingInput(*canvas, folder, media_id, i)) {
        return utils::Unexpected(utils::Errorf("could not write face image to file: {}", err));
      }
    }

    start = Clock::now();
    auto task = platform_.RunOnnxModel(
        "facenet", utils::ImgToRGBBytes(*canvas),
        platform::NewIntegerList({kEmbedderInputSize, kEmbedderInputSize, 3}));
    if (utils::Error err = task->StartTask()) {
      return utils::Unexpected(utils::Errorf("failed to start embedding task via ONNX for face {}: {}", i, err));
    }
    logger_.Debug("Embedding task finished", {{"faceIdx", i}, {"duration", Clock::now() - start}});
    auto rows = platform::DecodeFloatsArray(task->Result());
    if (!rows) {
      return utils::Unexpected(utils::Errorf("failed to decode embedding results for face {}: {}", i, rows.error()));
    }
    // A model that answers otherwise is the wrong model: every face would
    // fail the same way, so the medium waits for a working one.
    if (rows->empty() || (*rows)[0].size() != kEmbeddingSize) {
      return utils::Unexpected(utils::NewError(
          fmt::format("embedding model answered {} values for face {}, want {}",
                      rows->empty() ? 0 : (*rows)[0].size(), i, kEmbeddingSize)));
    }
    // The first row is the embedding; any further rows are ignored.
    Embedding e = std::move((*rows)[0]);
    if (!Normalize(e)) {
      logger_.Warn("Face embedding has no length, keeping it as a low-quality face", {{"faceIdx", i}});
      // Normalize left the unusable values in place; clearing them gives the same mark as for a
      // face outside the picture.
      e.clear();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vantorelm::face
