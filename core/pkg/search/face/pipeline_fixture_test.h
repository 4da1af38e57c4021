// Shared pieces of the face tests: pictures drawn in memory with libvips, and
// a command-line desktop platform whose model runner is the real ONNX Runtime
// over tiny models written for the test.
#pragma once

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pkg/db/test_util_test.h"
#include "core/pkg/ml/onnx.h"
#include "core/pkg/ml/tiny_models_test.h"
#include "core/pkg/platform/desktop.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/utils/resize.h"

namespace vantorelm::face::pipeline_testing {

// A one-band 8-bit grey picture; value(x, y) gives each pixel.
inline vips::VImage Gray(int width, int height, const std::function<std::uint8_t(int x, int y)>& value) {
  EXPECT_FALSE(utils::StartVips());
  const size_t size = static_cast<size_t>(width) * height;
  auto* pixels = static_cast<std::uint8_t*>(g_malloc(size));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = value(x, y);
  }
  // The image owns the buffer from here on.
  vips::VImage img = vips::VImage::new_from_memory_steal(pixels, size, width, height, 1, VIPS_FORMAT_UCHAR);
  img.get_image()->Type = VIPS_INTERPRETATION_B_W;
  return img;
}

inline vips::VImage Uniform(int width, int height, std::uint8_t value) {
  return Gray(width, height, [value](int, int) { return value; });
}

// Black and white squares of 2 pixels: as sharp as a picture gets.
inline std::uint8_t Checker(int x, int y) { return ((x / 2 + y / 2) % 2) ? 255 : 0; }

// One detector row (pixels of the 640 x 640 letterbox): a box, its
// confidence and level eyes a third of the box apart above the centre, the
// nose at the centre.
inline std::vector<float> FaceRow(float cx, float cy, float w, float h, float conf) {
  return {cx, cy, w, h, conf,
          cx - w / 6, cy - h / 6,  // left eye
          cx + w / 6, cy - h / 6,  // right eye
          cx, cy,                  // nose
          cx - w / 8, cy + h / 4,  // left mouth corner
          cx + w / 8, cy + h / 4,  // right mouth corner
          0};
}

// A command-line platform in a temporary folder whose runner loads the
// models from `models` (written with ml::testing::WriteTinyModels), or from
// the folder given.
class PlatformFixture {
 public:
  explicit PlatformFixture(const std::filesystem::path& root) : PlatformFixture(root, root / "models") {}
  PlatformFixture(const std::filesystem::path& root, const std::filesystem::path& models)
      : root_(root), models_(models) {
    auto p = platform::NewDesktopPlatform("test-device", (root / "data").string(), utils::Logger(log_), true);
    EXPECT_TRUE(p) << p.error().message();
    if (p) desktop_ = std::shared_ptr<platform::DesktopPlatform>(std::move(*p));
    const std::filesystem::path dir = models_;
    runner_ = std::make_shared<ml::QuorvOnnxRunner>(utils::Logger(), [dir](std::string_view model) {
      return ml::GetONNXModelPath(model, ml::SearchFolders{dir.string(), ""});
    });
    if (desktop_) desktop_->OnnxRunner = runner_;
  }
  void WriteModels(const ml::testing::TinyModels& m) { ml::testing::WriteTinyModels(models_, m); }
  platform::DesktopPlatform& desktop() { return *desktop_; }
  ml::QuorvOnnxRunner& runner() { return *runner_; }
  std::filesystem::path cache() { return root_ / "data" / "cache"; }
  std::shared_ptr<db::testing::CaptureHandler> log() { return log_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path models_;
  std::shared_ptr<db::testing::CaptureHandler> log_ = std::make_shared<db::testing::CaptureHandler>();
  std::shared_ptr<platform::DesktopPlatform> desktop_;
  std::shared_ptr<ml::QuorvOnnxRunner> runner_;
};

}  // namespace vantorelm::face::pipeline_testing
