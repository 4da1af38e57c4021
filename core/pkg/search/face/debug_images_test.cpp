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

constexpr Colour kRed{255, 0, 0, 255};

utils::RGBAImage Blank(int w, int h) {
  utils::RGBAImage p;
  p.width = w;
  p.height = h;
  p.stride = w * 4;
  p.pix.assign(static_cast<size_t>(p.stride) * h, 0);
  return p;
}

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
  DrawPoint(p, 7, 7, 3, Colour{1, 2, 3, 4});
  const size_t at = static_cast<size_t>(7) * p.stride + 7 * 4;
  EXPECT_EQ(std::vector<uint8_t>(p.pix.begin() + at, p.pix.begin() + at + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // At a corner only the part inside is drawn.
  auto corner = Blank(15, 15);
  DrawPoint(corner, 0, 0, 3, kRed);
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
  DrawText(wide, 0, 11, "A\xe9" "A\nA", kRed);
  auto rows = Rows(wide);
  for (int y = 0; y < 13; ++y) {
    EXPECT_EQ(rows[y].substr(0, 7), glyph_a[y]) << y;
    EXPECT_EQ(rows[y].substr(7, 7), ".......") << y;
    EXPECT_EQ(rows[y].substr(14, 7), glyph_a[y]) << y;
    EXPECT_EQ(rows[13 + y].substr(0, 7), glyph_a[y]) << y;
  }
  // Text running off the picture is clipped.
  auto small = Blank(5, 5);
  DrawText(small, 2, 3, "MMMM", kRed);
  EXPECT_GT(Count(small), 0);
}

class DebugFilesTest : public testing::FaceLibraryTest {};

TEST_F(DebugFilesTest, ClusterFilesSkipFacesWithoutAPictureAndStopAtABrokenOne) {
  auto face = [](int64_t id, int64_t media) {
    FaceDetection f;
    f.Id = id;
    f.MediaId = media;
    f.Rectangle = {{0.1, 0.1}, {0.3, 0.3}};
    return f;
  };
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
  ASSERT_FALSE(internal::WriteNewFile(garbage, "not a picture"));
  const Case cases[] = {
      {"missing file", dir_ + "/missing.jpg", "could not open thumbnail file: "},
      {"undecodable file", garbage, "could not decode thumbnail image: "},
  };
  for (const auto& c : cases) {
    thumbnails_.Serve(3, c.path);
    const std::string other = dir_ + "/cache/clusters/8";
    auto err = writeClusterToFiles(Bg(), {face(20, 1), face(21, 3), face(22, 1)}, other, thumbnails_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.message(), StartsWith(c.prefix)) << c.name;
    // The face before the failure stays written, the one after is not.
    EXPECT_TRUE(fs::exists(other + "/face_20.jpg")) << c.name;
    EXPECT_FALSE(fs::exists(other + "/face_22.jpg")) << c.name;
  }
}

}  // namespace
}  // namespace vantorelm::face
