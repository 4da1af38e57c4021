// Face detection: the detector's records, its interface and the detector over
// the "yolov5s" model, with the quality checks that tell good faces from
// low-quality ones.
//
// The face indexer asks a `FaceRecognizer` for the faces of one decoded
// picture; the embedder, the debug images and the indexer's stored rows take
// the detections it returns. Positions are relative: fractions of the longer
// side of the picture the faces were found on, origin top left, unclamped (a
// box may reach past the picture's edge). The detector holds no mutable state
// and is safe for concurrent use; its model runs are serialised by the
// platform's model runner.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pkg/platform/platform.h"
#include "core/pkg/utils/context.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/resize.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::face {

// Names the detector and embedder pair that produced a face; a stored
// low-quality face carries the negated value.
using FaceRecognizerModelType = int64_t;
inline constexpr FaceRecognizerModelType kModelYolov5Facenet = 1;

// The side of the square the detector works on.
inline constexpr int kDetectorInputSize = 640;

// Verdicts of the quality checks. "oex" and "uex" (over- and underexposed)
// are named but no check gives them.
using RejectionReason = std::string;
inline constexpr const char* kRejectConfidence = "conf";
inline constexpr const char* kRejectAspectRatio = "asp_ratio";
inline constexpr const char* kRejectAbsoluteSize = "abs_size";
inline constexpr const char* kRejectSideways = "sideways";
inline constexpr const char* kRejectBlur = "blur";
inline constexpr const char* kRejectOverexposed = "oex";
inline constexpr const char* kRejectUnderexposed = "uex";

// Left and right as seen in the picture.
struct FacialLandmarks {
  utils::RelativePoint EyeLeft;
  utils::RelativePoint EyeRight;
  utils::RelativePoint Nose;
  utils::RelativePoint MouthLeft;
  utils::RelativePoint MouthRight;
};

struct RawFaceDetection {
  utils::RelativeRectangle Rectangle;
  float Confidence = 0;
  FacialLandmarks Landmarks;
  bool LowQuality = false;
  // Only in debug mode, on every face: empty for a good face, else the
  // verdict of the last failed check.
  std::optional<RejectionReason> rejectionReason;
  // The sharpness measure; 0 when it was not measured.
  int64_t LaplacianVar = 0;
  // Fractions of bright (above 220) and dark (below 35) measuring positions.
  double CountBright = 0;
  double CountDark = 0;
};

class FaceRecognizer {
 public:
  virtual ~FaceRecognizer() = default;
  virtual bool IsDebugModeSet() const = 0;
  virtual FaceRecognizerModelType Model() const = 0;
  // Good and low-quality faces together, in the model's order; none is no
  // failure.
  virtual utils::Result<std::vector<RawFaceDetection>> RecognizeFace(const utils::ContextPtr& ctx,
                                                                     const vips::VImage& picture) = 0;
  virtual int ScaledImageSize() const = 0;
};

class Yolov5FaceRecognizer : public FaceRecognizer {
 public:
  // `platform` runs the model and must outlive the detector. In debug mode
  // every face is measured and carries its verdict.
  Yolov5FaceRecognizer(platform::Platform& platform, utils::Logger logger, bool debug_mode)
      : platform_(platform), logger_(std::move(logger)), debug_mode_(debug_mode) {}

  bool IsDebugModeSet() const override { return debug_mode_; }
  FaceRecognizerModelType Model() const override { return kModelYolov5Facenet; }
  // Fails with "failed to resize image: ...", "failed to start detection task
  // via ONNX: ..." or "failed to decode detection results: ...".
  utils::Result<std::vector<RawFaceDetection>> RecognizeFace(const utils::ContextPtr& ctx,
                                                             const vips::VImage& picture) override;
  int ScaledImageSize() const override { return kDetectorInputSize; }

  // The model's rows (pixels of the 640 x 640 letterbox) as detections of a
  // picture of that size, checked for quality against it. Rows with fewer
  // than 16 values are skipped with a warning, those below confidence 0.5
  // silently.
  std::vector<RawFaceDetection> RowsToDetections(const std::vector<std::vector<float>>& rows,
                                                 const vips::VImage& picture) const;

 private:
  platform::Platform& platform_;
  utils::Logger logger_;
  bool debug_mode_;
};

struct Sharpness {
  int64_t LaplacianVar = 0;
  double CountDark = 0;
  double CountBright = 0;
};

// The variance of a 5 x 5 Laplacian-of-Gaussian response over the picture,
// scaled by its size, and the fractions of dark and bright positions. A
// picture of 16 pixels or less in either direction, and a null one, measure 0.
Sharpness MeasureSharpness(const vips::VImage& picture);

}  // namespace vantorelm::face
