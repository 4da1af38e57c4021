/*
 * Checks the path from a picture and its face boxes to unit-length vectors: scaling a vector,
 * cutting out level-eyed squares, and the embedder run as a whole. The cropping tests draw
 * pictures whose pixels reveal their origin or tilt, so sizes and pixel values show where a
 * cut-out was taken. The embedder tests share a fixture with a temporary folder, a platform rooted
 * in it and one picture; model files must be written before embeddings are generated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/pkg/search/face/embedding.h"
#include "core/pkg/search/face/pipeline_fixture_test.h"

namespace vantorelm::face {
namespace {

namespace fs = std::filesystem;
using pipeline_testing::Checker;
using pipeline_testing::Gray;

// The eyes sit at one and two thirds of the box width, both at mid-height, so there is no tilt to
// undo: x from 0.3 to 0.42 puts them at 0.34 and 0.38.
RawFaceDetection Face(double min_x, double min_y, double max_x, double max_y) {
  RawFaceDetection f;
  f.Rectangle = {{min_x, min_y}, {max_x, max_y}};
  const double cy = (min_y + max_y) / 2;
  f.Landmarks.EyeLeft = {min_x + (max_x - min_x) / 3, cy};
  f.Landmarks.EyeRight = {max_x - (max_x - min_x) / 3, cy};
  return f;
}

// Each pixel names its place, so a cut-out shows where it came from.
std::uint8_t Place(int x, int y) { return static_cast<std::uint8_t>((x + 3 * y) % 256); }

int Pixel(const vips::VImage& img, int x, int y) { return static_cast<int>(img(x, y)[0]); }

TEST(NormalizeTest, UnitLengthOrNothing) {
  std::vector<float> v = {3, 4};
  ASSERT_TRUE(Normalize(v));
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The loop takes copies because Normalize writes through a non-const reference, which cannot
  // bind to the list's const elements.
  for (std::vector<float> bad : {std::vector<float>(128, 0.0f), std::vector<float>{1, nan}, std::vector<float>{inf, 1},
                                 std::vector<float>{}}) {
    const std::vector<float> before = bad;
    EXPECT_FALSE(Normalize(bad));
    // Only sizes are compared: NaN is unequal to itself, so comparing whole vectors would fail for
    // {1, nan} even when it was left untouched.
    EXPECT_EQ(bad.size(), before.size());
  }
}

TEST(CropRotatedFacesTest, LevelEyesCutASquareAroundTheBox) {
  const vips::VImage picture = Gray(1000, 800, Place);
  // Box 120 x 150 pixels centred at (360, 375); its square has side 150 / 1.2.
  auto crops = CropRotatedFacesFromImage(picture, {Face(0.3, 0.3, 0.42, 0.45)});
  ASSERT_TRUE(crops) << crops.error().message();
  ASSERT_EQ(crops->size(), 1u);
  const vips::VImage& c = (*crops)[0];
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c.width(), 125);
  EXPECT_EQ(c.height(), 125);
  // The square reaches 62.5 pixels from its centre: 360 - 62.5 = 297.5 and 375 - 62.5 = 312.5, cut
  // down to 297 and 312. The vertical centre 0.375 is expected at 375, not 300, so y is scaled by
  // 1000 here, like x, and not by the height of 800.
  EXPECT_EQ(Pixel(c, 0, 0), Place(297, 312));
  EXPECT_EQ(Pixel(c, 124, 124), Place(421, 436));
}

TEST(CropRotatedFacesTest, EdgesClampAndOutsideGivesNothing) {
  const vips::VImage picture = Gray(1000, 800, Place);
  // The box centres lie at x = -440, 60, 1260 and 360. With a half side of 62.5 the first square
  // ends at -377.5 and the third starts at 1197.5, both off the picture; the second spans -2.5 to
  // 122.5, which leaves 122 columns after clamping.
  auto crops = CropRotatedFacesFromImage(picture, {Face(-0.5, 0.3, -0.38, 0.45), Face(0.0, 0.3, 0.12, 0.45),
                                                   Face(1.2, 0.3, 1.32, 0.45), Face(0.3, 0.3, 0.42, 0.45)});
  ASSERT_TRUE(crops) << crops.error().message();
  ASSERT_EQ(crops->size(), 4u);
  EXPECT_TRUE((*crops)[0].is_null()) << "left of the picture";
  ASSERT_FALSE((*crops)[1].is_null());
  EXPECT_EQ((*crops)[1].width(), 122) << "clamped at the left edge";
  EXPECT_EQ((*crops)[1].height(), 125);
  EXPECT_EQ(Pixel((*crops)[1], 0, 0), Place(0, 312));
  EXPECT_TRUE((*crops)[2].is_null()) << "right of the picture";
  EXPECT_FALSE((*crops)[3].is_null()) << "order kept after faces that give nothing";

  // A picture without pixels fails the whole call, unlike a face outside the picture, which only
  // gives a null cut-out in its own place.
  auto empty = CropRotatedFacesFromImage(vips::VImage(), {Face(0.3, 0.3, 0.42, 0.45)});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid image size: width 0, height 0");
}

// A black stroke through both eyes of a face tilted by 30 degrees lies level
// in its cut-out.
TEST(CropRotatedFacesTest, TurnsTheEyesLevel) {
  constexpr double kPi = 3.14159265358979323846;
  const double t = 30 * kPi / 180;
  const double c = std::cos(t);
  const double s = std::sin(t);
  vips::VImage picture = Gray(400, 400, [](int, int) { return std::uint8_t{255}; });
  for (int k = -4; k <= 4; ++k) {
    // Parallel strokes along the tilt, offset across it.
    const double ox = -s * k;
    const double oy = c * k;
    // Strokes reach 190 pixels either way from (200, 200), well past the cut-out's half diagonal
    // of about 88, so no stroke end shows in it.
    picture.draw_line({0.0}, static_cast<int>(200 - 190 * c + ox), static_cast<int>(200 - 190 * s + oy),
                      static_cast<int>(200 + 190 * c + ox), static_cast<int>(200 + 190 * s + oy));
  }
  RawFaceDetection f;
  f.Rectangle = {{125.0 / 400, 125.0 / 400}, {275.0 / 400, 275.0 / 400}};
  // The eyes lie 50 pixels from the centre along the same tilt, near (157, 175) and (243, 225),
  // while the box itself stays upright.
  f.Landmarks.EyeLeft = {(200 - 50 * c) / 400, (200 - 50 * s) / 400};
  f.Landmarks.EyeRight = {(200 + 50 * c) / 400, (200 + 50 * s) / 400};
  auto crops = CropRotatedFacesFromImage(picture, {f});
  ASSERT_TRUE(crops) << crops.error().message();
  const vips::VImage& cut = (*crops)[0];
  ASSERT_FALSE(cut.is_null());
  EXPECT_NEAR(cut.width(), 125, 2);
  EXPECT_NEAR(cut.height(), 125, 2);
  const int mid_x = cut.width() / 2;
  const int mid_y = cut.height() / 2;
  double row = 0;
  double column = 0;
  int n = 0;
  for (int i = 10; i < cut.width() - 10; ++i, ++n) row += Pixel(cut, i, mid_y);
  int m = 0;
  for (int j = 10; j < cut.height() - 10; ++j) {
    // Leaves out the band itself, 23 rows around the middle; at a height of 125 that keeps 82
    // samples, which should be nearly white.
    if (std::abs(j - mid_y) < 12) continue;
    column += Pixel(cut, mid_x, j);
    ++m;
  }
  EXPECT_LT(row / n, 40) << "the stroke runs along the middle row";
  EXPECT_GT(column / m, 215) << "and crosses the middle column only at the centre";
}

class EmbedderTest : public ::testing::Test {
 protected:
  ml::testing::TempFolder tmp_;
  // Must stay declared after tmp_, whose path it takes. Destruction runs in reverse, so the
  // platform goes before its folder.
  pipeline_testing::PlatformFixture platform_{tmp_.path()};
  // The added term runs from 0 to 99 and changes along both axes, so that faces at different
  // places differ in their pixels.
  const vips::VImage picture_ = Gray(800, 600, [](int x, int y) -> std::uint8_t {
    return static_cast<std::uint8_t>(Checker(x, y) / 2 + (x * 7 + y * 13) % 100);
  });
};

TEST_F(EmbedderTest, EmbeddingsHaveUnitLength) {
  platform_.WriteModels({.only = "facenet"});
  FaceEmbedder embedder(platform_.desktop(), utils::Logger(), false);
  const std::vector<RawFaceDetection> faces = {Face(0.1, 0.1, 0.3, 0.35), Face(0.5, 0.2, 0.7, 0.45)};
  auto embeddings = embedder.GenerateEmbeddings(utils::Context::Background(), picture_, faces, 7);
  ASSERT_TRUE(embeddings) << embeddings.error().message();
  ASSERT_EQ(embeddings->size(), 2u);
  for (const Embedding& e : *embeddings) {
    ASSERT_EQ(e.size(), 128u);
    double sum = 0;
    for (float v : e) sum += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
  }
  EXPECT_NE((*embeddings)[0], (*embeddings)[1]) << "each face's own pixels reach the model";
  EXPECT_FALSE(fs::exists(platform_.cache() / "face")) << "no debug files outside debug mode";
}

// A model answer without length, and a face with nothing of it in the
// picture, give empty embeddings instead of NaNs or a failure.
TEST_F(EmbedderTest, FacesThatCannotBeEmbeddedGiveNothing) {
  platform_.WriteModels({.zero_embedder = true, .only = "facenet"});
  FaceEmbedder embedder(platform_.desktop(), utils::Logger(), false);
  // The first face reaches the model, which answers zeros; the second starts at 1.5, beyond the
  // picture, so it has no cut-out to run. Both still keep their place in the result.
  auto embeddings = embedder.GenerateEmbeddings(utils::Context::Background(), picture_,
                                                {Face(0.1, 0.1, 0.3, 0.35), Face(1.5, 0.1, 1.7, 0.35)}, 7);
  ASSERT_TRUE(embeddings) << embeddings.error().message();
  ASSERT_EQ(embeddings->size(), 2u);
  EXPECT_TRUE((*embeddings)[0].empty());
  EXPECT_TRUE((*embeddings)[1].empty());
}

TEST_F(EmbedderTest, DebugModeWritesTheModelInputs) {
  platform_.WriteModels({.only = "facenet"});
  FaceEmbedder embedder(platform_.desktop(), utils::Logger(), true);
  auto embeddings = embedder.GenerateEmbeddings(utils::Context::Background(), picture_,
                                                {Face(0.1, 0.1, 0.3, 0.35), Face(0.5, 0.2, 0.7, 0.45)}, 42);
  ASSERT_TRUE(embeddings) << embeddings.error().message();
  // File names join the medium id and the face's index in the request, so medium 42 with two faces
  // gives 42_0 and 42_1.
  const fs::path folder = platform_.cache() / "face" / "embedding_crops";
  for (const char* name : {"face_42_0.jpg", "face_42_1.jpg"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder / name));
    vips::VImage written = vips::VImage::new_from_file((folder / name).c_str());
    EXPECT_EQ(written.width(), 112);
    EXPECT_EQ(written.height(), 112);
  }
}

TEST_F(EmbedderTest, MissingModelFailsWithTheFaceNamed) {
  // No model is written first, so cutting out succeeds and the failure comes from the model run.
  FaceEmbedder embedder(platform_.desktop(), utils::Logger(), false);
  auto embeddings =
      embedder.GenerateEmbeddings(utils::Context::Background(), picture_, {Face(0.1, 0.1, 0.3, 0.35)}, 7);
  ASSERT_FALSE(embeddings);
  // Only the prefix is compared, because the text after it is the underlying reason for the
  // missing data.
  EXPECT_TRUE(embeddings.error().message().starts_with(
      "failed to start embedding task via ONNX for face 0: failed to run ONNX model facenet: failed to get ONNX "
      "model data: "))
      << embeddings.error().message();
}

}  // namespace
}  // namespace vantorelm::face
