/*
 * Finds faces by running the yolov5s model on a 640 x 640 letterbox of the picture and judging
 * each answer against the source picture. RecognizeFace resizes, runs the model, decodes its rows
 * and hands them to RowsToDetections together with the unscaled picture. There, letterbox pixels
 * become fractions and the checks run from cheap to costly, ending with MeasureSharpness on a crop
 * of the face. A failed check marks a face as low quality but keeps it in the result; only short
 * rows and rows without enough confidence are dropped.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>

#include "core/pkg/platform/protobuf.h"
#include "core/pkg/search/face/detection.h"
#include "core/pkg/search/face/pixels.h"

namespace vantorelm::face {

namespace {

using Clock = std::chrono::steady_clock;

// Below 0.5 a row is dropped; from 0.5 up to, but not including, 0.8 it is kept as a low-quality
// face.
constexpr float kMinDetectionConfidence = 0.5f;
constexpr float kMinGoodConfidence = 0.8f;
constexpr double kMinAspect = 0.4;
constexpr double kMaxAspect = 1.0;
// Compared with width and height in source pixels, after the letterbox scale has been undone.
constexpr double kMinSourcePixels = 112;
constexpr int64_t kMinLaplacianVar = 600;
constexpr size_t kRowValues = 16;

// The 5 x 5 Laplacian-of-Gaussian approximation, rows top to bottom.
constexpr int kKernel[5][5] = {
    {0, 0, 1, 0, 0}, {0, 1, 2, 1, 0}, {1, 2, -16, 2, 1}, {0, 1, 2, 1, 0}, {0, 0, 1, 0, 0},
};

// The eyes levelled about their midpoint: the nose must lie between them.
bool NoseBetweenEyes(const FacialLandmarks& lm) {
  // Turning by -theta puts the right eye straight to the right of the left one, however the head
  // is tilted. What remains to compare is where the nose falls along the line through the eyes;
  // its distance from that line plays no part.
  const double theta = std::atan2(lm.EyeRight.Y - lm.EyeLeft.Y, lm.EyeRight.X - lm.EyeLeft.X);
  const double mx = (lm.EyeLeft.X + lm.EyeRight.X) / 2;
  const double my = (lm.EyeLeft.Y + lm.EyeRight.Y) / 2;
  const double c = std::cos(-theta);
  const double s = std::sin(-theta);
  auto turned_x = [&](const utils::RelativePoint& p) { return (p.X - mx) * c - (p.Y - my) * s + mx; };
  const double left = turned_x(lm.EyeLeft);
  const double nose = turned_x(lm.Nose);
  const double right = turned_x(lm.EyeRight);
  return !(left > nose || nose > right);
}

// Floor of the square root, so 2 gives 1; zero and negative input give 0. The two loops correct a
// floating-point root that was rounded up or down.
int64_t ISqrt(int64_t v) {
  if (v <= 0) return 0;
  auto r = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return r;
}

}  // namespace

Sharpness MeasureSharpness(const vips::VImage& picture) {
  // With more than 16 pixels each way the loops below visit at least one position (17 x 17 gives
  // exactly one), which keeps n from being zero in the divisions at the end.
  if (picture.is_null() || picture.width() <= 16 || picture.height() <= 16) return {};
  auto gray = internal::GrayPixels(picture);
  if (!gray) return {};
  const int w = gray->width;
  const int h = gray->height;
  auto at = [&](int x, int y) { return static_cast<int64_t>(gray->values[static_cast<size_t>(y) * w + x]); };
  int64_t n = 0;
  int64_t mean = 0;
  int64_t m2 = 0;
  int64_t dark = 0;
  int64_t bright = 0;
  // Starting at 8 keeps x - 8 and y - 8 from going below zero.
  for (int y = 8; y < h - 8; ++y) {
    for (int x = 8; x < w - 8; ++x) {
      // The block starts at (x - 8, y - 8), not at (x - 2, y - 2): the
      // measure has always looked up and to the left of its position, and
      // stored verdicts depend on it.
      int64_t response = 0;
      // The kernel's weights add up to 0, so a flat area of any brightness gives a response of 0.
      for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) response += kKernel[r][c] * at(x - 8 + c, y - 8 + r);
      }
      ++n;
      // Running mean and squared deviations in whole numbers. For responses -1600 and 200: the
      // mean goes from -1600 to -700, and m2 from 0 to 1800 x 900 = 1620000, a variance of 810000.
      // The division truncates, so the visiting order can affect the result.
      const int64_t delta = response - mean;
      mean += delta / n;
      m2 += delta * (response - mean);
      // The block's middle pixel, two in from its corner at (x - 8, y - 8).
      const int64_t centre = at(x - 6, y - 6);
      if (centre < 35) ++dark;
      if (centre > 220) ++bright;
    }
  }
  Sharpness s;
  // The division by 256 comes last; done earlier, it would round small size factors to 0.
  s.LaplacianVar = (m2 / n) * ISqrt(static_cast<int64_t>(w - 16) * (h - 16)) / 256;
  s.CountDark = static_cast<double>(dark) / static_cast<double>(n);
  s.CountBright = static_cast<double>(bright) / static_cast<double>(n);
  return s;
}

std::vector<RawFaceDetection> Yolov5FaceRecognizer::RowsToDetections(const std::vector<std::vector<float>>& rows,
                                                                     const vips::VImage& picture) const {
  std::vector<RawFaceDetection> out;
  const double longer = picture.is_null() ? 0 : std::max(picture.width(), picture.height());
  // Source pixels per letterbox pixel: 2 for a picture 1280 wide and 720 high. A null picture
  // gives 0, which makes the aspect 0 / 0 and fails both the aspect and the size check.
  const double s = longer / kDetectorInputSize;
  constexpr double kSide = kDetectorInputSize;
  for (const auto& row : rows) {
    if (row.size() < kRowValues) {
      logger_.Warn("Invalid detection result", {{"result", fmt::format("[{}]", fmt::join(row, " "))}});
      continue;
    }
    // Written so that a confidence that is no number is skipped too.
    if (!(row[4] >= kMinDetectionConfidence)) continue;
    RawFaceDetection d;
    const double cx = row[0];
    const double cy = row[1];
    const double w = row[2];
    const double h = row[3];
    // The model gives centre and size. Centre x 320 with width 64 becomes 0.5 - 0.05 = 0.45 on the
    // left and 0.55 on the right.
    d.Rectangle.Min = {cx / kSide - w / (2 * kSide), cy / kSide - h / (2 * kSide)};
    d.Rectangle.Max = {cx / kSide + w / (2 * kSide), cy / kSide + h / (2 * kSide)};
    d.Confidence = row[4];
    auto point = [&](size_t i) { return utils::RelativePoint{row[i] / kSide, row[i + 1] / kSide}; };
    d.Landmarks = {point(5), point(7), point(9), point(11), point(13)};

    std::string reason;
    // Each call replaces the reason before it, so the order of the checks decides which verdict a
    // face with several faults carries.
    auto reject = [&](const char* why) {
      d.LowQuality = true;
      reason = why;
    };
    if (d.Confidence < kMinGoodConfidence) reject(kRejectConfidence);
    // Written so that a box without height (an aspect that is no number)
    // fails too.
    const double aspect = (w * s) / (h * s);
    if (!(aspect >= kMinAspect && aspect <= kMaxAspect)) reject(kRejectAspectRatio);
    if (w * s < kMinSourcePixels || h * s < kMinSourcePixels) reject(kRejectAbsoluteSize);
    if (debug_mode_ || !d.LowQuality) {
      const double eye_distance = std::hypot(d.Landmarks.EyeRight.X - d.Landmarks.EyeLeft.X,
                                             d.Landmarks.EyeRight.Y - d.Landmarks.EyeLeft.Y);
      // The eyes must be at least an eighth of the box width apart: 18.75 letterbox pixels for a
      // box 150 wide.
      if (eye_distance < 0.25 * w / (2 * kSide)) reject(kRejectSideways);
      if (!NoseBetweenEyes(d.Landmarks)) reject(kRejectSideways);
    }
    // Asked again because the landmark checks may just have rejected the face, and cropping and
    // measuring are the costly part.
    if (debug_mode_ || !d.LowQuality) {
      const utils::RelativeRectangle box = d.Rectangle;
      auto crops = utils::CropFacesFromImage(picture, std::span(&box, 1));
      // An empty crop list is measured as a null picture; that gives 0 and so the blur verdict.
      const Sharpness sharp = MeasureSharpness(crops.empty() ? vips::VImage() : crops[0]);
      d.LaplacianVar = sharp.LaplacianVar;
      d.CountDark = sharp.CountDark;
      d.CountBright = sharp.CountBright;
      if (d.LaplacianVar < kMinLaplacianVar) reject(kRejectBlur);
    }
    if (debug_mode_) d.rejectionReason = reason;
    out.push_back(std::move(d));
  }
  return out;
}

utils::Result<std::vector<RawFaceDetection>> Yolov5FaceRecognizer::RecognizeFace(const utils::ContextPtr& ctx,
                                                                                 const vips::VImage& picture) {
  auto start = Clock::now();
  auto canvas = utils::ResizeForML(picture, kDetectorInputSize);
  if (!canvas) return utils::Unexpected(utils::Errorf("failed to resize image: {}", canvas.error()));
  logger_.Debug("Image prepared for ML", {{"duration", Clock::now() - start}});

  start = Clock::now();
  auto task = platform_.RunOnnxModel(
      "yolov5s", utils::ImgToRGBBytes(*canvas),
      platform::NewIntegerList({kDetectorInputSize, kDetectorInputSize, 3}));
  if (utils::Error err = task->StartTask()) {
    return utils::Unexpected(utils::Errorf("failed to start detection task via ONNX: {}", err));
  }
  logger_.Debug("Detection task finished", {{"duration", Clock::now() - start}});

  start = Clock::now();
  auto rows = platform::DecodeFloatsArray(task->Result());
  if (!rows) return utils::Unexpected(utils::Errorf("failed to decode detection results: {}", rows.error()));
  // No rows means no faces, which is a success.
  if (rows->empty()) return std::vector<RawFaceDetection>{};
  logger_.Debug("Detection results decoded", {{"duration", Clock::now() - start}});
  // The source picture goes along, not the canvas, so that size and sharpness are judged on its
  // own pixels.
  return RowsToDetections(*rows, picture);
}

}  // namespace vantorelm::face
