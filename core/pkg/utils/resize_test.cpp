/*
 * Checks the size arithmetic, face crops, model input and RGB packing against values worked out by
 * hand. Inputs are built in memory: solid colours whose scaled result is known exactly, coordinate
 * images whose pixels tell where they came from, and small encoded files for the lazy decoding
 * path. Tests that touch libvips use a fixture that starts it first; the pure arithmetic and
 * packing tests do without. Most tests run a table of cases, with a trace naming the failing row,
 * and use a fatal assertion before reading a result that may be missing.
 */
#include "core/pkg/utils/resize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantorelm::utils {
namespace {

using vips::VImage;

class VipsTest : public ::testing::Test {
 protected:
  // The returned error is true on failure, and a fatal failure here keeps the test body from
  // running. Repeating the call for each test is cheap, because StartVips only hands back its
  // first outcome.
  void SetUp() override { ASSERT_FALSE(StartVips()) << StartVips().message(); }
};

// A width x height image of one colour; the number of values gives the bands.
VImage Solid(int width, int height, std::vector<double> colour) {
  // The constant image takes its header from the one-band black image, so the colour space has to
  // be set by hand. One or two values give grey without or with alpha, three or four give sRGB
  // without or with alpha.
  return VImage::black(width, height).new_from_image(colour).copy(
      VImage::option()->set("interpretation",
                            colour.size() < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// The RGBA value at (x, y).
std::vector<int> Pixel(const RGBAImage& img, int x, int y) {
  // Rows are found through the stride and nothing is bounds-checked, so callers must keep x and y
  // inside the image and check the buffer's size first.
  const std::uint8_t* p = img.pix.data() + y * img.stride + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// True when every pixel of the rectangle has the RGBA value `want`.
::testing::AssertionResult AllPixels(const RGBAImage& img, int x0, int y0, int x1, int y1,
                                     std::vector<int> want) {
  // The right and bottom limits are exclusive. An empty rectangle passes, which the letterbox test
  // relies on when nothing of the image is drawn or no grey margin is left.
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (Pixel(img, x, y) != want) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << ::testing::PrintToString(Pixel(img, x, y));
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(CalculateWidthHeightTest, Sizes) {
  struct Case {
    int width;
    int height;
    const char* name;
    ImageSize want;
  };
  // For 4032 x 3024, "250h" computes 250 * 1.3333 = 333.3, cut to 333 and made even as 334. For
  // 1921 x 1080, "1920le" caps the width at 1920, then 1920 / 1.7787 = 1079.4 is cut to 1079 and
  // raised to 1080.
  const Case cases[] = {
      {4032, 3024, "orig", {4032, 3024}},
      {333, 1001, "orig", {333, 1001}},
      {4032, 3024, "150sq", {250, 250}},
      {10, 10, "150sq", {250, 250}},
      {4032, 3024, "250h", {334, 250}},
      {4032, 3024, "1920le", {1920, 1440}},
      {3024, 4032, "250h", {188, 250}},
      {3024, 4032, "1920le", {1440, 1920}},
      {333, 1001, "250h", {84, 250}},
      {333, 1001, "1920le", {334, 1001}},
      {1000, 1000, "250h", {250, 250}},
      {1000, 1000, "1920le", {1000, 1000}},
      // The capped edge keeps its odd length; only the computed one is made even.
      {1001, 333, "1920le", {1001, 334}},
      {1921, 1080, "1920le", {1920, 1080}},
      {1080, 1921, "1920le", {1080, 1920}},
      {800, 600, "1920le", {800, 600}},  // never enlarged
      {3, 2, "250h", {376, 250}},
      // Single precision: double arithmetic would give 108 and 106 here.
      {107, 178, "1920le", {106, 178}},
      {107, 659, "1920le", {108, 659}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.name);
    auto got = CalculateWidthHeight(c.width, c.height, c.name);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->width, c.want.width);
    EXPECT_EQ(got->height, c.want.height);
  }
}

TEST(CalculateWidthHeightTest, Failures) {
  auto got = CalculateWidthHeight(4032, 3024, "thumb");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "thumb is not a recognized representation");

  struct Case {
    int width;
    int height;
    const char* name;
  };
  // No aspect ratio to scale by, or a width no int holds.
  const Case bad[] = {{0, 10, "250h"},     {10, 0, "250h"},      {0, 0, "1920le"},
                      {-5, 10, "1920le"}, {2000000000, 1, "250h"}};
  // The first four sizes are stopped by the check for non-positive edges, before any division.
  // 2000000000 x 1 passes that check, but 250 * 2000000000 is 5e11, which Truncate refuses. Both
  // paths must give the same message.
  for (const Case& c : bad) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.name);
    auto r = CalculateWidthHeight(c.width, c.height, c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid image size width {}, height {}", c.width, c.height));
  }
}

using CropFacesTest = VipsTest;

TEST_F(CropFacesTest, BoxesAreScaledByTheLongerEdgeAndClipped) {
  // 8 x 4: band 0 holds x, band 1 holds y, so a crop's first pixel tells its origin.
  VImage image = VImage::xyz(8, 4).cast(VIPS_FORMAT_UCHAR);
  struct Box {
    const char* name;
    RelativeRectangle box;
    int x, y, width, height;  // width 0: no crop
  };
  // Fractions are multiplied by 8, the longer edge, on both axes. "Truncated" gives x from 2.4 to
  // 4.8 and y from 2.4 to 3.6, so columns 2 to 3 of row 2. "Below the image" gives y from 4.8 to
  // 7.2; both are limited to 4, so no row is left. NaN counts as 0.
  const Box boxes[] = {
      {"top-left quarter of the square, clipped below", {{0, 0}, {0.5, 0.5}}, 0, 0, 4, 4},
      {"inside", {{0.25, 0.125}, {0.75, 0.375}}, 2, 1, 4, 2},
      {"max 1.0 on the shorter side", {{0.25, 0.125}, {0.75, 1.0}}, 2, 1, 4, 3},
      {"truncated, not rounded", {{0.3, 0.3}, {0.6, 0.45}}, 2, 2, 2, 1},
      {"corners swapped", {{0.75, 0.5}, {0.25, 0}}, 2, 0, 4, 4},
      {"negative min", {{-0.5, -0.5}, {0.25, 0.25}}, 0, 0, 2, 2},
      {"beyond the whole image", {{-1, -1}, {2, 2}}, 0, 0, 8, 4},
      {"outside", {{1.5, 1.5}, {2, 2}}, 0, 0, 0, 0},
      {"below the image", {{0, 0.6}, {1, 0.9}}, 0, 0, 0, 0},
      {"zero width", {{0.5, 0}, {0.5, 1}}, 0, 0, 0, 0},
      {"not a number", {{NAN, 0}, {0.5, 0.5}}, 0, 0, 4, 4},
  };
  std::vector<RelativeRectangle> faces;
  for (const Box& b : boxes) faces.push_back(b.box);

  std::vector<VImage> crops = CropFacesFromImage(image, faces);
  // Boxes without a crop still take a slot, so crop i belongs to box i. The loop below depends on
  // that.
  ASSERT_EQ(crops.size(), std::size(boxes));
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const Box& b = boxes[i];
    SCOPED_TRACE(b.name);
    if (b.width == 0) {
      EXPECT_TRUE(crops[i].is_null());
      // A null image has no size or pixels to ask for, so the remaining checks must be skipped.
      continue;
    }
    ASSERT_FALSE(crops[i].is_null());
    EXPECT_EQ(crops[i].width(), b.width);
    EXPECT_EQ(crops[i].height(), b.height);
    EXPECT_THAT(crops[i].getpoint(0, 0), ::testing::ElementsAre(b.x, b.y));
    // Together with the first pixel, the last one shows that the crop is a plain cut: a scaled or
    // shifted crop of the right size would miss one of them.
    EXPECT_THAT(crops[i].getpoint(b.width - 1, b.height - 1),
                ::testing::ElementsAre(b.x + b.width - 1, b.y + b.height - 1));
  }
}

TEST_F(CropFacesTest, PortraitAndEmptyInputs) {
  // 4 x 8: the square's side is the height.
  VImage image = VImage::xyz(4, 8).cast(VIPS_FORMAT_UCHAR);
  // With a side of 8, x runs from 2 to 8 and is limited to the width 4, while y runs from 4 to 8.
  // That leaves a 2 x 4 crop starting at (2, 4).
  const RelativeRectangle faces[] = {{{0.25, 0.5}, {1.0, 1.0}}};
  std::vector<VImage> crops = CropFacesFromImage(image, faces);
  ASSERT_EQ(crops.size(), 1u);
  EXPECT_EQ(crops[0].width(), 2);
  EXPECT_EQ(crops[0].height(), 4);
  EXPECT_THAT(crops[0].getpoint(0, 0), ::testing::ElementsAre(2, 4));

  EXPECT_TRUE(CropFacesFromImage(image, {}).empty());
  // A null image counts as 0 x 0, so every corner is limited to 0 and the box is empty before any
  // pixel is asked for.
  std::vector<VImage> from_null = CropFacesFromImage(VImage(), faces);
  ASSERT_EQ(from_null.size(), 1u);
  EXPECT_TRUE(from_null[0].is_null());
}

using ResizeForMLTest = VipsTest;

TEST_F(ResizeForMLTest, LetterboxesOnGrey) {
  const std::vector<int> red = {255, 0, 0, 255};
  const std::vector<int> grey = {114, 114, 114, 255};
  struct Case {
    const char* name;
    int width, height, size;
    int scaled_width, scaled_height;
  };
  // The shorter edge uses integer division: 200 * 100 / 300 gives 66, and 1 * 64 / 1000 gives 0,
  // so the last case must come out as a wholly grey canvas. A square takes the portrait branch and
  // fills the canvas.
  const Case cases[] = {
      {"landscape", 640, 480, 640, 640, 480},
      {"portrait", 480, 640, 640, 480, 640},
      {"square, enlarged", 20, 20, 64, 64, 64},
      {"downscaled, integer division", 300, 200, 100, 100, 66},
      {"thinner than one pixel", 1000, 1, 64, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResizeForML(Solid(c.width, c.height, {255, 0, 0}), c.size);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->width, c.size);
    EXPECT_EQ(got->height, c.size);
    EXPECT_EQ(got->stride, c.size * 4);
    // Fatal, because the pixel checks below would read past a shorter buffer.
    ASSERT_EQ(got->pix.size(), static_cast<std::size_t>(c.size) * c.size * 4);
    EXPECT_TRUE(AllPixels(*got, 0, 0, c.scaled_width, c.scaled_height, red));
    EXPECT_TRUE(AllPixels(*got, 0, c.scaled_height, c.size, c.size, grey));
    // This margin and the one below the image overlap in the corner; together they cover
    // everything outside the scaled area.
    EXPECT_TRUE(AllPixels(*got, c.scaled_width, 0, c.size, c.size, grey));
  }
}

TEST_F(ResizeForMLTest, ScalesWithACubicKernel) {
  // A step from 50 to 200, enlarged: Catmull-Rom overshoots on both sides of the
  // edge, which a linear or nearest scaler never does.
  VImage step = (VImage::xyz(8, 1)[0] < 4).ifthenelse(std::vector<double>{50, 50, 50},
                                                      std::vector<double>{200, 200, 200});
  step = step.cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // The 8 x 1 step becomes 64 x 8, so row 4 lies inside the picture and row 8 is the first grey
  // one.
  auto got = ResizeForML(step, 64);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Both start at the opposite end of the range, so the first pixel replaces them. The levels 50
  // and 200 leave room on either side for the overshoot, which would be lost if it were clipped at
  // 0 or 255.
  int lowest = 255;
  int highest = 0;
  for (int x = 0; x < 64; ++x) {
    int v = Pixel(*got, x, 4)[0];
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  EXPECT_LT(lowest, 50);
  EXPECT_GT(highest, 200);
  // The ends of the row are far from the step, so they must keep the source values exactly.
  EXPECT_EQ(Pixel(*got, 0, 4)[0], 50);
  EXPECT_EQ(Pixel(*got, 63, 4)[0], 200);
  EXPECT_THAT(Pixel(*got, 0, 8), ::testing::ElementsAre(114, 114, 114, 255));
}

TEST_F(ResizeForMLTest, ColourSpacesAndAlpha) {
  struct Case {
    const char* name;
    VImage image;
    std::vector<int> want;  // the colour of the scaled area
  };
  // Each image takes another way through the conversion to 8-bit sRGB. The 16-bit value 32896 is
  // 128 * 257 and so becomes 128. The alpha wanted is 255 throughout, even for transparent input,
  // because the picture is flattened onto grey before an opaque alpha is added.
  const Case cases[] = {
      {"grey", Solid(40, 30, {77}), {77, 77, 77, 255}},
      {"grey with alpha", Solid(40, 30, {77, 255}), {77, 77, 77, 255}},
      {"16-bit RGB",
       VImage::black(40, 30)
           .cast(VIPS_FORMAT_USHORT)
           .new_from_image(std::vector<double>{65535, 32896, 0})
           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
       {255, 128, 0, 255}},
      {"fully transparent", Solid(40, 30, {255, 0, 0, 0}), {114, 114, 114, 255}},
      // 255 * 128/255 + 114 * 127/255 = 184.8; 114 * 127/255 = 56.8.
      {"half transparent", Solid(40, 30, {255, 0, 0, 128}), {185, 57, 57, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResizeForML(c.image, 32);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // 40 x 30 at size 32 is scaled to 32 x 24, so (31, 23) is the last pixel of the picture and
    // row 24 the first of the margin. The tolerance of 1 allows for rounding in the conversions.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{16, 10}, std::pair{31, 23}}) {
      std::vector<int> p = Pixel(*got, x, y);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], c.want[i], 1) << "band " << i;
    }
    EXPECT_THAT(Pixel(*got, 0, 24), ::testing::ElementsAre(114, 114, 114, 255));
  }
}

TEST_F(ResizeForMLTest, DecodesASequentialJpeg) {
  void* jpeg = nullptr;
  std::size_t jpeg_size = 0;
  Solid(96, 64, {200, 40, 10}).write_to_buffer(".jpg", &jpeg, &jpeg_size,
                                               VImage::option()->set("Q", 95));
  // The encoder hands over memory that must be released with g_free, so the bytes are copied
  // first. The string has to outlive the loaded image, which reads from it lazily and keeps no
  // copy.
  std::string data(static_cast<const char*>(jpeg), jpeg_size);
  g_free(jpeg);
  VImage decoded = VImage::new_from_buffer(data.data(), data.size(), "",
                                           VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  auto got = ResizeForML(decoded, 48);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<int> p = Pixel(*got, 20, 10);
  // JPEG is lossy, so the colour is only near the original. The margin below is compared exactly,
  // as it is painted after decoding.
  EXPECT_NEAR(p[0], 200, 4);
  EXPECT_NEAR(p[1], 40, 4);
  EXPECT_NEAR(p[2], 10, 4);
  EXPECT_TRUE(AllPixels(*got, 0, 32, 48, 48, {114, 114, 114, 255}));
}

// The decoded picture is the buffer itself, with the source's colour space and
// resolution: every later step reads it without another full-size copy.
TEST_F(VipsTest, DecodedPixelsAreHeldInOneBufferWithTheHeaderKept) {
  void* png = nullptr;
  std::size_t png_size = 0;
  // The two resolutions differ so that mixing up the axes would show.
  Solid(40, 30, {90, 160, 220}).copy(VImage::option()->set("xres", 11.8)->set("yres", 5.9))
      .write_to_buffer(".png", &png, &png_size);
  std::string data(static_cast<const char*>(png), png_size);
  g_free(png);
  VImage lazy = VImage::new_from_buffer(data.data(), data.size(), "",
                                        VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  auto decoded = DecodePixels(lazy);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // These are the kinds that ResizeForML takes as already in memory, so a picture decoded once
  // isn't decoded again.
  EXPECT_THAT(decoded->get_image()->dtype, ::testing::AnyOf(VIPS_IMAGE_SETBUF, VIPS_IMAGE_SETBUF_FOREIGN));
  EXPECT_EQ(decoded->interpretation(), VIPS_INTERPRETATION_sRGB);
  // Compared with what the loader reports, since PNG stores resolution as whole pixels per metre
  // and may round the values given above.
  EXPECT_NEAR(decoded->xres(), lazy.xres(), 1e-6);
  EXPECT_NEAR(decoded->yres(), lazy.yres(), 1e-6);
  EXPECT_EQ(decoded->width(), 40);
  EXPECT_EQ(decoded->height(), 30);
  // copy_memory of what is already memory hands back the same pixels.
  EXPECT_EQ(decoded->copy_memory().data(), decoded->data());
  const auto* p = static_cast<const std::uint8_t*>(decoded->data());
  EXPECT_EQ(std::vector<int>(p, p + 3), (std::vector<int>{90, 160, 220}));
}

TEST_F(ResizeForMLTest, Failures) {
  auto empty = ResizeForML(VImage(), 640);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "invalid image size width 0, height 0");

  // The image itself is valid, so the call gets past the image check and fails on the size alone.
  for (int size : {0, -640}) {
    auto r = ResizeForML(Solid(4, 4, {1, 2, 3}), size);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("invalid model input size {}", size));
  }

  // A truncated file decodes lazily: the failure shows when the pixels are needed.
  // Loaded for sequential reading, as the decoders of this program do: a file
  // opened for random access is copied by libvips's worker threads, which report a
  // codec failure only as a warning.
  void* png = nullptr;
  std::size_t png_size = 0;
  // Without compression the file's length follows its pixels, so cutting it in half keeps the
  // header readable but loses rows. The load then succeeds and the failure comes only with
  // decoding.
  Solid(64, 64, {1, 2, 3}).write_to_buffer(".png", &png, &png_size,
                                            VImage::option()->set("compression", 0));
  std::string cut(static_cast<const char*>(png), png_size / 2);
  g_free(png);
  VImage truncated = VImage::new_from_buffer(
      cut.data(), cut.size(), "",
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  auto r = ResizeForML(truncated, 16);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, because the rest contains the codec's own wording.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("error resizing image: "));
}

TEST(ImgToRGBBytesTest, PacksRowsAndDropsAlpha) {
  RGBAImage two{2, 1, 8, {1, 2, 3, 255, 4, 5, 6, 128}};
  EXPECT_THAT(ImgToRGBBytes(two), ::testing::ElementsAre(1, 2, 3, 4, 5, 6));

  // Rows padded to a stride of 12 bytes: the padding is skipped.
  RGBAImage padded{2, 2, 12, {1, 2, 3, 9, 4, 5, 6, 9, 0, 0, 0, 0,  //
                              7, 8, 9, 9, 10, 11, 12, 9, 0, 0, 0, 0}};
  EXPECT_THAT(ImgToRGBBytes(padded), ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
  // The last row needs no padding after it.
  padded.pix.resize(20);
  // 20 bytes are just enough: one full stride of 12 plus 2 pixels of 4 bytes. With 19 the last
  // pixel is incomplete and nothing is returned, not even the first row.
  EXPECT_EQ(ImgToRGBBytes(padded).size(), 12u);

  padded.pix.resize(19);
  EXPECT_TRUE(ImgToRGBBytes(padded).empty());
  EXPECT_TRUE(ImgToRGBBytes(RGBAImage{}).empty());
  // Eight bytes would hold both pixels, but a stride of 4 is less than the 8 bytes a row needs, so
  // the image is refused.
  EXPECT_TRUE(ImgToRGBBytes(RGBAImage{2, 1, 4, std::vector<std::uint8_t>(8)}).empty());
}

TEST_F(ResizeForMLTest, ModelInputBytes) {
  auto canvas = ResizeForML(Solid(64, 48, {10, 20, 30}), 16);
  ASSERT_TRUE(canvas.has_value());
  std::vector<std::uint8_t> rgb = ImgToRGBBytes(*canvas);
  ASSERT_EQ(rgb.size(), 16u * 16u * 3u);
  EXPECT_THAT(std::vector<int>(rgb.begin(), rgb.begin() + 3), ::testing::ElementsAre(10, 20, 30));
  // 64 x 48 at size 16 fills 12 rows, so the last pixel lies in the grey margin.
  EXPECT_THAT(std::vector<int>(rgb.end() - 3, rgb.end()), ::testing::ElementsAre(114, 114, 114));
}

}  // namespace
}  // namespace vantorelm::utils
