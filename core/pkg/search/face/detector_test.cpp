/*
 * Checks the detector at three levels. RowsToDetectionsTest feeds hand-made model rows straight
 * into RowsToDetections and compares the verdicts, in and out of debug mode. SharpnessTest pins
 * MeasureSharpness to exact numbers on tiny pictures. RecognizeFaceTest goes through the whole
 * path, with model files put in place by the platform fixture, and covers geometry, an empty
 * answer and two failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/pkg/search/face/detection.h"
#include "core/pkg/search/face/pipeline_fixture_test.h"

namespace vantorelm::face {
namespace {

using pipeline_testing::Checker;
using pipeline_testing::FaceRow;
using pipeline_testing::Gray;
using pipeline_testing::Uniform;

// Left half sharp, right half flat grey; 640 pixels a side, so one letterbox
// pixel is one source pixel.
vips::VImage HalfSharp() {
  // Grey 128 lies between the dark limit of 35 and the bright limit of 220, and being flat it
  // measures 0.
  return Gray(640, 640, [](int x, int y) -> std::uint8_t { return x < 320 ? Checker(x, y) : 128; });
}

// Overwrites single values of a row by index. The cases below use 5 and 7, the x of the left and
// right eye, and 9, the x of the nose.
std::vector<float> WithLandmarks(std::vector<float> row, std::vector<std::pair<size_t, float>> changes) {
  for (auto [i, v] : changes) row[i] = v;
  return row;
}

// The platform only runs models, which turning rows into detections does not.
class RowsToDetectionsTest : public ::testing::Test {
 protected:
  // Must stay declared before platform_, which is built from its path and, being destroyed first,
  // never outlives the folder.
  ml::testing::TempFolder tmp_;
  pipeline_testing::PlatformFixture platform_{tmp_.path()};
};

// Cuts a row to its first n values, to get one that is too short to be read.
std::vector<float> Shortened(std::vector<float> row, size_t n) {
  row.resize(n);
  return row;
}

// Runs each row alone through a fresh detector, once per mode. The verdict text can be seen only
// in debug mode, while LowQuality must be the same in both.
TEST_F(RowsToDetectionsTest, QualityVerdicts) {
  struct Case {
    std::string name;
    std::vector<float> row;
    // False when the row must produce no detection at all.
    bool present = true;
    std::string reason;  // empty: a good face
    // Outside debug mode only faces that passed the cheap checks are measured.
    bool measured_outside_debug = true;
  };
  // Limits are tried on both sides: 120 / 300 is exactly 0.4 and passes, 119 / 300 is about 0.397
  // and fails. The 111 x 112 box has an aspect of about 0.99, so size is its one fault. Boxes
  // centred on x 160 lie in the sharp half; the one at 480 spans 405 to 555, wholly in the flat
  // half, and the one at 900 starts at 825, beyond the picture's 640.
  const std::vector<Case> cases = {
      {"good face", FaceRow(160, 320, 150, 200, 0.9f)},
      {"confidence exactly 0.5 is a detection", FaceRow(160, 320, 150, 200, 0.5f), true, "conf", false},
      {"confidence below 0.5 is skipped", FaceRow(160, 320, 150, 200, 0.49f), false},
      {"confidence 0.6", FaceRow(160, 320, 150, 200, 0.6f), true, "conf", false},
      {"confidence not a number is skipped", FaceRow(160, 320, 150, 200, std::nanf("")), false},
      {"confidence exactly 0.8 is good", FaceRow(160, 320, 150, 200, 0.8f)},
      {"aspect exactly 0.4", FaceRow(160, 320, 120, 300, 0.9f)},
      {"aspect exactly 1", FaceRow(160, 320, 200, 200, 0.9f)},
      {"wider than high", FaceRow(160, 320, 210, 200, 0.9f), true, "asp_ratio", false},
      {"taller than 2.5 widths", FaceRow(160, 320, 119, 300, 0.9f), true, "asp_ratio", false},
      {"exactly 112 pixels", FaceRow(160, 320, 112, 112, 0.9f)},
      {"111 pixels wide", FaceRow(160, 320, 111, 112, 0.9f), true, "abs_size", false},
      {"eyes too close", WithLandmarks(FaceRow(160, 320, 150, 200, 0.9f), {{5, 158}, {7, 162}}), true, "sideways",
       false},
      {"left eye right of the nose", WithLandmarks(FaceRow(160, 320, 150, 200, 0.9f), {{9, 120}}), true, "sideways",
       false},
      {"nose right of the right eye", WithLandmarks(FaceRow(160, 320, 150, 200, 0.9f), {{9, 200}}), true,
       "sideways", false},
      {"flat region", FaceRow(480, 320, 150, 200, 0.9f), true, "blur", true},
      {"box outside the picture", FaceRow(900, 320, 150, 200, 0.9f), true, "blur", true},
      {"a later verdict overwrites an earlier one", FaceRow(160, 320, 210, 200, 0.6f), true, "asp_ratio", false},
      {"row of 15 values", Shortened(FaceRow(160, 320, 150, 200, 0.9f), 15), false},
  };
  const vips::VImage picture = HalfSharp();
  for (bool debug : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (debug ? " (debug)" : ""));
      auto log = std::make_shared<db::testing::CaptureHandler>();
      Yolov5FaceRecognizer detector(platform_.desktop(), utils::Logger(log), debug);
      auto got = detector.RowsToDetections({c.row}, picture);
      if (!c.present) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      const RawFaceDetection& d = got[0];
      EXPECT_EQ(d.LowQuality, !c.reason.empty());
      EXPECT_FLOAT_EQ(d.Confidence, c.row[4]);
      if (debug) {
        // A good face in debug mode holds an empty string, which differs from the nullopt expected
        // outside it.
        EXPECT_EQ(d.rejectionReason, std::optional<std::string>(c.reason));
      } else {
        EXPECT_EQ(d.rejectionReason, std::nullopt);
      }
      const bool measured = debug || c.measured_outside_debug;
      // Blur is the last check, so in debug mode a face with any other verdict must have measured
      // sharp enough, even though it was rejected.
      const bool sharp = c.reason != "blur";
      if (!measured) {
        // Zero here shows that the measuring step was skipped, since these boxes lie on the
        // checkerboard and would measure well above it.
        EXPECT_EQ(d.LaplacianVar, 0);
        EXPECT_EQ(d.CountDark, 0);
      } else if (sharp) {
        EXPECT_GE(d.LaplacianVar, 600);
        EXPECT_GT(d.CountDark, 0.3) << "half of a checkerboard is black";
      } else {
        EXPECT_EQ(d.LaplacianVar, 0);
      }
    }
  }
}

// A bad row costs only itself: the good face after it is still returned, and the single warning
// carries the row's values as text.
TEST_F(RowsToDetectionsTest, ShortRowIsLoggedAndLaterRowsStay) {
  auto log = std::make_shared<db::testing::CaptureHandler>();
  Yolov5FaceRecognizer detector(platform_.desktop(), utils::Logger(log), false);
  auto got = detector.RowsToDetections({{1, 2, 3}, FaceRow(160, 320, 150, 200, 0.9f)}, HalfSharp());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].LowQuality);
  ASSERT_EQ(log->Messages(utils::kLevelWarn), std::vector<std::string>{"Invalid detection result"});
  EXPECT_EQ(log->Records()[0].attrs.at(0).value.String(), "[1 2 3]");
}

TEST(SharpnessTest, Measures) {
  // One bright pixel on black, seen by two positions of an 18 x 17 picture:
  // responses -1600 (under the kernel's centre) and 200 (one column right of
  // it), variance 810000, times floor(sqrt(2 x 1)) / 256.
  auto dot = [](int x, int y) -> std::uint8_t { return x == 2 && y == 2 ? 100 : 0; };
  struct Case {
    std::string name;
    vips::VImage picture;
    int64_t var;
    double dark;
    double bright;
  };
  // The first three return before any pixel is looked at, so their dark and bright shares are 0 as
  // well. Uniform 30 and 230 lie beyond the limits of 35 and 220 at each position. In the last
  // case the two block centres are 100 and 0, so one of two is dark, and 810000 x 1 / 256
  // truncates to 3164.
  const std::vector<Case> cases = {
      {"16 pixels wide", Gray(16, 100, Checker), 0, 0, 0},
      {"16 pixels high", Gray(100, 16, Checker), 0, 0, 0},
      {"null picture", vips::VImage(), 0, 0, 0},
      {"uniform grey", Uniform(60, 60, 128), 0, 0, 0},
      {"uniform dark", Uniform(60, 60, 30), 0, 1, 0},
      {"uniform bright", Uniform(60, 60, 230), 0, 0, 1},
      {"one bright pixel", Gray(18, 17, dot), 3164, 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sharpness s = MeasureSharpness(c.picture);
    EXPECT_EQ(s.LaplacianVar, c.var);
    EXPECT_DOUBLE_EQ(s.CountDark, c.dark);
    EXPECT_DOUBLE_EQ(s.CountBright, c.bright);
  }
  // Ties the checkerboard used as the sharp picture to the blur limit of 600 that the verdict
  // cases rely on.
  EXPECT_GT(MeasureSharpness(Gray(60, 60, Checker)).LaplacianVar, 600);
}

// Each test starts with its own temporary folder, so a model written by one is not there for the
// next.
class RecognizeFaceTest : public ::testing::Test {
 protected:
  ml::testing::TempFolder tmp_;
  pipeline_testing::PlatformFixture platform_{tmp_.path()};
};

// The letterbox puts a 1280 x 720 picture at the top of the square, 2 source
// pixels to a letterbox pixel: the model's pixels become fractions of 1280.
TEST_F(RecognizeFaceTest, GeometryOfALandscapePicture) {
  // A box of 64 x 80 letterbox pixels centred on (320, 180). Debug mode is on so that the empty
  // verdict can be checked too.
  platform_.WriteModels({.detector_rows = {FaceRow(320, 180, 64, 80, 0.95f)}, .only = "yolov5s"});
  Yolov5FaceRecognizer detector(platform_.desktop(), utils::Logger(), true);
  auto faces = detector.RecognizeFace(utils::Context::Background(), Gray(1280, 720, Checker));
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 1u);
  const RawFaceDetection& f = (*faces)[0];
  // (320 - 32) / 640 = 0.45 across and (180 - 40) / 640 = 0.21875 down. Both axes are divided by
  // the full side of the square, not by the 360 rows the picture fills.
  EXPECT_DOUBLE_EQ(f.Rectangle.Min.X, 0.45);
  EXPECT_DOUBLE_EQ(f.Rectangle.Min.Y, 0.21875);
  EXPECT_DOUBLE_EQ(f.Rectangle.Max.X, 0.55);
  EXPECT_DOUBLE_EQ(f.Rectangle.Max.Y, 0.34375);
  // Multiplying by the longer side, 1280, gives source pixels on both axes, the height included.
  EXPECT_NEAR((f.Rectangle.Max.X - f.Rectangle.Min.X) * 1280, 128, 1e-9);
  EXPECT_NEAR((f.Rectangle.Max.Y - f.Rectangle.Min.Y) * 1280, 160, 1e-9);
  EXPECT_DOUBLE_EQ(f.Landmarks.Nose.X, 0.5);
  EXPECT_DOUBLE_EQ(f.Landmarks.Nose.Y, 180.0 / 640);
  EXPECT_EQ(f.rejectionReason, std::optional<std::string>(""));
  EXPECT_FALSE(f.LowQuality) << "128 x 160 source pixels pass the size check that 64 x 80 would fail";
}

TEST_F(RecognizeFaceTest, NoRowsIsNoFace) {
  // A result of zero rows with 16 values each.
  platform_.WriteModels({.detector_shape = "0,16", .only = "yolov5s"});
  Yolov5FaceRecognizer detector(platform_.desktop(), utils::Logger(), false);
  auto faces = detector.RecognizeFace(utils::Context::Background(), Gray(300, 200, Checker));
  ASSERT_TRUE(faces) << faces.error().message();
  EXPECT_TRUE(faces->empty());
}

// No model is written here. The first call gets past resizing and fails on starting the task; the
// second has a null picture and fails on resizing, before the model is asked for.
TEST_F(RecognizeFaceTest, Failures) {
  Yolov5FaceRecognizer detector(platform_.desktop(), utils::Logger(), false);
  auto missing = detector.RecognizeFace(utils::Context::Background(), Gray(300, 200, Checker));
  ASSERT_FALSE(missing);
  // Only the start is compared, because the message goes on after "from".
  EXPECT_TRUE(missing.error().message().starts_with(
      "failed to start detection task via ONNX: failed to run ONNX model yolov5s: failed to get ONNX model data: "
      "failed to read ONNX yolov5s model from "))
      << missing.error().message();

  auto empty = detector.RecognizeFace(utils::Context::Background(), vips::VImage());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "failed to resize image: invalid image size width 0, height 0");
}

}  // namespace
}  // namespace vantorelm::face
