/*
 * Tests the drawing helpers on small in-memory buffers and the two file-writing functions on a
 * temporary library. Buffers start fully zero, so a non-zero alpha marks a touched pixel, and
 * shapes are compared as rows of characters or as pixel counts. Detections are checked by sampling
 * colours at positions worked out from their fractions. The file tests run a successful call first
 * and then a table of failures, matching just the start of each message because the rest comes
 * from lower layers.
 */
#include "core/pkg/search/face/debug_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/pkg/search/face/face_fixture_test.h"

namespace vantorelm::face {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::Bg;

// Alpha must be non-zero here, since the helpers below recognise a drawn pixel by it.
constexpr Colour kRed{255, 0, 0, 255};

utils::RGBAImage Blank(int w, int h) {
  utils::RGBAImage p;
  p.width = w;
  p.height = h;
  p.stride = w * 4;
  // Zero alpha everywhere means "untouched". The stride is exactly four bytes per pixel, as in the
  // buffers that DrawFaceDetections paints on.
  p.pix.assign(static_cast<size_t>(p.stride) * h, 0);
  return p;
}

// Looks at the alpha byte, the fourth of the pixel. There is no bounds check, so x and y must lie
// inside the picture.
bool Set(const utils::RGBAImage& p, int x, int y) { return p.pix[static_cast<size_t>(y) * p.stride + x * 4 + 3] != 0; }

// The picture as rows of '#' (set) and '.' (untouched).
std::vector<std::string> Rows(const utils::RGBAImage& p) {
  std::vector<std::string> out;
  for (int y = 0; y < p.height; ++y) {
    std::string row;
    for (int x = 0; x < p.width; ++x) row += Set(p, x, y) ? '#' : '.';
    out.push_back(row);
  }
  return out;
}

int Count(const utils::RGBAImage& p) {
  int n = 0;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) n += Set(p, x, y);
  }
  return n;
}

TEST(DrawingTest, LinesSetEachStepAndItsFourNeighbours) {
  struct Case {
    std::string name;
    int x0, y0, x1, y1;
    std::vector<std::string> want;
  };
  // In the horizontal case the points run over x = 1..4 on row 2. Their side neighbours widen that
  // row to 0..5, while rows 1 and 3 get x = 1..4. In the clipped case the points left of x = 0
  // vanish and the end at x = 2 still reaches column 3.
  const Case cases[] = {
      {"horizontal, both ends included", 1, 2, 4, 2, {"......", ".####.", "######", ".####.", "......", "......"}},
      {"diagonal", 1, 1, 3, 3, {".#....", "###...", ".###..", "..###.", "...#..", "......"}},
      {"clipped at the border", -3, 0, 2, 0, {"####..", "###...", "......", "......", "......", "......"}},
      {"outside entirely", -9, -9, -2, -9, {"......", "......", "......", "......", "......", "......"}},
  };
  for (const auto& c : cases) {
    auto p = Blank(6, 6);
    drawLine(p, c.x0, c.y0, c.x1, c.y1, kRed);
    EXPECT_EQ(Rows(p), c.want) << c.name;
  }
  // Drawing from either end gives the same pixels.
  auto a = Blank(20, 20), b = Blank(20, 20);
  drawLine(a, 2, 3, 17, 11, kRed);
  drawLine(b, 17, 11, 2, 3, kRed);
  EXPECT_EQ(Rows(a), Rows(b));
}

TEST(DrawingTest, DotsCoverTheDiscOfTheirRadius) {
  struct Case {
    int radius;
    int pixels;
  };
  // i^2 + j^2 <= 2r: radius 3 reaches sqrt(6), so 21 pixels.
  const Case cases[] = {{0, 1}, {1, 9}, {2, 13}, {3, 21}};
  for (const auto& c : cases) {
    auto p = Blank(15, 15);
    DrawPoint(p, 7, 7, c.radius, kRed);
    EXPECT_EQ(Count(p), c.pixels) << c.radius;
  }
  auto p = Blank(15, 15);
  // Four different channel values reveal a swapped channel, and the low alpha shows that the
  // colour is stored as given instead of being blended.
  DrawPoint(p, 7, 7, 3, Colour{1, 2, 3, 4});
  const size_t at = static_cast<size_t>(7) * p.stride + 7 * 4;
  EXPECT_EQ(std::vector<uint8_t>(p.pix.begin() + at, p.pix.begin() + at + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // At a corner only the part inside is drawn.
  auto corner = Blank(15, 15);
  DrawPoint(corner, 0, 0, 3, kRed);
  // From the corner, offsets 0 to 2 remain on each axis: nine pixels, less (2,2), whose sum 8 is
  // over the limit of 6.
  EXPECT_EQ(Count(corner), 8);
}

TEST(DrawingTest, TextUsesTheSevenByThirteenFontOnItsBaseline) {
  // "A" with its baseline at y = 11: the font's 11 rows above and 2 below.
  const std::vector<std::string> glyph_a = {".......", ".......", "..##...", ".#..#..", "#....#.", "#....#.", "#....#.",
                                            "######.", "#....#.", "#....#.", "#....#.", ".......", "......."};
  auto p = Blank(7, 13);
  DrawText(p, 0, 11, "A", kRed);
  EXPECT_EQ(Rows(p), glyph_a);

  // Characters advance by 7; a newline starts 13 lower at the first x; a
  // character outside printable ASCII keeps its cell blank.
  auto wide = Blank(21, 26);
  // The literal is split after \xe9 because a hex escape takes in every hex digit that follows,
  // and 'A' is one.
  DrawText(wide, 0, 11, "A\xe9" "A\nA", kRed);
  auto rows = Rows(wide);
  // The three cells of the first line and the first cell of the second are compared separately, so
  // a wrong advance or line height shows up as a mismatch in a particular row.
  for (int y = 0; y < 13; ++y) {
    EXPECT_EQ(rows[y].substr(0, 7), glyph_a[y]) << y;
    EXPECT_EQ(rows[y].substr(7, 7), ".......") << y;
    EXPECT_EQ(rows[y].substr(14, 7), glyph_a[y]) << y;
    EXPECT_EQ(rows[13 + y].substr(0, 7), glyph_a[y]) << y;
  }
  // Text running off the picture is clipped.
  auto small = Blank(5, 5);
  // Baseline 3 puts the top of the cell at y = -8, so glyph rows 8 to 12 fall on the five picture
  // rows, and the text is cut at the top and on the right.
  DrawText(small, 2, 3, "MMMM", kRed);
  EXPECT_GT(Count(small), 0);
}

// A face with its box and landmarks in fractions of a 200-pixel side.
RawFaceDetection Detection(double x, double y, double size, bool low_quality) {
  RawFaceDetection d;
  d.Rectangle = {{x, y}, {x + size, y + size}};
  d.Confidence = 0.8765f;
  d.LowQuality = low_quality;
  // The reason stays unset for a good face, as DrawDetections reads it just for low-quality ones.
  if (low_quality) d.rejectionReason = "blur";
  d.LaplacianVar = 42;
  d.CountBright = 0.25;
  d.CountDark = 0.125;
  // Landmarks are placed relative to the box. With x = 0.05 and size 0.2, the right eye is at 0.05
  // + 0.06 = 0.11, pixel 22 of 200.
  d.Landmarks.EyeRight = {x + size * 0.3, y + size * 0.3};
  d.Landmarks.EyeLeft = {x + size * 0.7, y + size * 0.3};
  d.Landmarks.Nose = {x + size * 0.5, y + size * 0.5};
  d.Landmarks.MouthLeft = {x + size * 0.3, y + size * 0.75};
  d.Landmarks.MouthRight = {x + size * 0.7, y + size * 0.75};
  return d;
}

Colour PixelAt(const utils::RGBAImage& p, int x, int y) {
  const size_t at = static_cast<size_t>(y) * p.stride + x * 4;
  return {p.pix[at], p.pix[at + 1], p.pix[at + 2], p.pix[at + 3]};
}

// Colour declares no comparison of its own, and the pixel checks below need one.
bool operator==(const Colour& a, const Colour& b) { return a.R == b.R && a.G == b.G && a.B == b.B && a.A == b.A; }

// White pixels inside [x0, x1) x [y0, y1).
int TextPixels(const utils::RGBAImage& p, int x0, int y0, int x1, int y1) {
  int n = 0;
  // The window is clamped to the picture, so callers may pass one that reaches past an edge
  // without PixelAt reading outside the buffer.
  for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(p.width, x1); ++x) n += PixelAt(p, x, y) == Colour{255, 255, 255, 255};
  }
  return n;
}

TEST(DrawingTest, DetectionsShowBoxesLandmarksAndMeasures) {
  // 200 x 100: positions are fractions of the longer side, 200.
  auto p = Blank(200, 100);
  const auto good = Detection(0.05, 0.05, 0.2, false);  // pixels 10..50
  const auto low = Detection(0.5, 0.05, 0.2, true);     // pixels 100..140
  // Both faces go through one call, which also shows that box colour and verdict are chosen per
  // detection.
  internal::DrawDetections(p, {good, low});
  const Colour green{0, 255, 0, 255}, red{255, 0, 0, 255}, blue{0, 0, 255, 255}, yellow{255, 255, 0, 255},
      magenta{255, 0, 255, 255};
  struct Case {
    std::string name;
    int x, y;
    Colour want;
  };
  // Each sample is the expected centre of a line or dot. Lines are three pixels thick and dots
  // reach two pixels out, so a position that truncates to one pixel less still hits the colour.
  // The low-quality box's left side is sampled at y = 40, below the verdict, which starts at the
  // same x and covers rows 14 to 26.
  const Case cases[] = {
      {"good box, top side", 30, 10, green},      {"good box, right side", 50, 30, green},
      {"good box, bottom side", 30, 50, green},   {"good box, left side", 10, 30, green},
      {"low-quality box, top side", 120, 10, red}, {"low-quality box, left side", 100, 40, red},
      {"right eye", 22, 22, blue},                 {"left eye", 38, 22, blue},
      {"nose", 30, 30, magenta},                   {"left mouth corner", 22, 40, yellow},
      {"right mouth corner", 38, 40, yellow},      {"eye of the low-quality face", 112, 22, blue},
  };
  for (const auto& c : cases) {
    const Colour got = PixelAt(p, c.x, c.y);
    EXPECT_TRUE(got == c.want) << c.name << ": " << int(got.R) << "," << int(got.G) << "," << int(got.B);
  }
  // Two lines of measures below each box (baseline 15 below the bottom side).
  EXPECT_GT(TextPixels(p, 10, 50 + 15 - 11, 60, 50 + 15 + 2), 20);
  // The second line's baseline is 13 lower, at y = 78, so its cells cover rows 67 to 79.
  EXPECT_GT(TextPixels(p, 10, 50 + 15 + 2, 60, 50 + 15 + 15), 20);
  EXPECT_GT(TextPixels(p, 100, 50 + 15 - 11, 150, 50 + 15 + 2), 20);
  // The verdict inside the low-quality box only.
  EXPECT_GT(TextPixels(p, 103, 10 + 15 - 11, 125, 10 + 15 + 2), 10);
  // Landmarks also reach into this window, but they are not white, so the count stays zero unless
  // text was drawn.
  EXPECT_EQ(TextPixels(p, 13, 10 + 15 - 11, 35, 10 + 15 + 2), 0);
}

// The fixture supplies the directory, the sample pictures and the thumbnail provider that these
// tests use.
class DebugFilesTest : public testing::FaceLibraryTest {};

TEST_F(DebugFilesTest, ClusterFilesSkipFacesWithoutAPictureAndStopAtABrokenOne) {
  auto face = [](int64_t id, int64_t media) {
    FaceDetection f;
    f.Id = id;
    f.MediaId = media;
    f.Rectangle = {{0.1, 0.1}, {0.3, 0.3}};
    return f;
  };
  // Medium 1 gets a picture and medium 2 gets none, so face 11 is passed over while the call as a
  // whole still succeeds.
  thumbnails_.Serve(1, Picture("one.jpg", 100, 50));
  const std::string folder = dir_ + "/cache/clusters/7";
  ASSERT_FALSE(writeClusterToFiles(Bg(), {face(10, 1), face(11, 2), face(12, 1)}, folder, thumbnails_));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"face_10.jpg", "face_12.jpg"}));

  struct Case {
    std::string name;
    std::string path;
    std::string prefix;
  };
  const std::string garbage = dir_ + "/garbage.jpg";
  // This file can be read, so the failure comes from decoding, one step later than for the missing
  // file.
  ASSERT_FALSE(internal::WriteNewFile(garbage, "not a picture"));
  const Case cases[] = {
      {"missing file", dir_ + "/missing.jpg", "could not open thumbnail file: "},
      {"undecodable file", garbage, "could not decode thumbnail image: "},
  };
  for (const auto& c : cases) {
    thumbnails_.Serve(3, c.path);
    const std::string other = dir_ + "/cache/clusters/8";
    // The failing face stands between two good ones, so the checks below can tell what happened
    // before the error from what would have come after it.
    auto err = writeClusterToFiles(Bg(), {face(20, 1), face(21, 3), face(22, 1)}, other, thumbnails_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.message(), StartsWith(c.prefix)) << c.name;
    // The face before the failure stays written, the one after is not.
    EXPECT_TRUE(fs::exists(other + "/face_20.jpg")) << c.name;
    EXPECT_FALSE(fs::exists(other + "/face_22.jpg")) << c.name;
  }
}

TEST_F(DebugFilesTest, DetectionDrawingIsWrittenUnderThePicturesName) {
  const std::string picture = Picture("000123.jpg", 200, 100);
  const std::string folder = dir_ + "/cache/face";
  ASSERT_FALSE(DrawFaceDetections({Detection(0.05, 0.05, 0.2, false), Detection(0.5, 0.05, 0.2, true)}, picture,
                                  folder));
  // The name keeps its extension; the content is WebP.
  auto drawn = media::DecodeImageFile(folder + "/000123.jpg");
  ASSERT_TRUE(drawn) << drawn.error().message();
  EXPECT_EQ(drawn->format, media::ImageFormat::kWebp);
  // Detections are painted at the picture's full size, so the output keeps its width and height.
  EXPECT_EQ(drawn->image.width(), 200);
  EXPECT_EQ(drawn->image.height(), 100);

  struct Case {
    std::string name;
    std::string picture;
    std::string folder;
    std::string prefix;
  };
  const std::string garbage = dir_ + "/garbage.jpg";
  ASSERT_FALSE(internal::WriteNewFile(garbage, "not a picture"));
  const std::string blocked = dir_ + "/blocked";
  // A plain file where a folder is expected: mkdir on it reports EEXIST, which MakeFolders
  // accepts, and creating "face" beneath it then fails because the parent is not a directory.
  ASSERT_FALSE(internal::WriteNewFile(blocked, "x"));
  const Case cases[] = {
      {"missing picture", dir_ + "/missing.jpg", folder, "failed to open image file: "},
      {"undecodable picture", garbage, folder, "failed to decode image: "},
      {"folder blocked by a file", picture, blocked + "/face", "failed to create face cache directory: "},
  };
  // The folder is created after the picture has been decoded and drawn, so the blocked-folder case
  // needs a valid picture to get that far.
  for (const auto& c : cases) {
    auto err = DrawFaceDetections({Detection(0.05, 0.05, 0.2, false)}, c.picture, c.folder);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.message(), StartsWith(c.prefix)) << c.name;
  }
}

}  // namespace
}  // namespace vantorelm::face
