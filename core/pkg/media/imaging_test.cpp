/*
 * Tests decoding, header probing, transforming and encoding of pictures against files that
 * command-line tools (ImageMagick's convert, cwebp, heif-enc, exiftool, vips) make at run time in
 * one temporary folder. The suite set-up starts libvips and writes a small block pattern in
 * several formats; tests that need turned or larger pictures add their own files to the same
 * folder. Most checks reduce two images to 8-bit RGB and compare the mean difference per sample,
 * while the fitted decode is compared byte for byte. Damaged data is made by cutting files short
 * or patching bytes in place. In-memory readers, with and without seeking, stand in for files and
 * archive entries.
 */
#include "core/pkg/media/imaging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "core/pkg/utils/resize.h"

namespace vantorelm::media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using utils::Result;

// ASSERT_EQ returns from this function alone, so after a failed command the caller carries on and
// usually fails again on the absent file. The tool's own output is discarded; the command is
// printed on failure so it can be run by hand. ASSERT macros also require the function to return
// void.
void RunTool(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A file that can't be opened gives an empty vector rather than an error, so a missing fixture
// shows up later as a failed decode. The stream-buffer iterators read raw bytes and skip no
// whitespace.
std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, std::span<const std::uint8_t> data) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The pixels as 8-bit RGB, row by row.
std::vector<std::uint8_t> Rgb(const vips::VImage& image) {
  // Converting to sRGB first gives grey pictures three bands, so the extraction of three bands
  // below can't run out of them. Flattening without a background puts transparent pixels on black,
  // which means a difference in alpha shows up as a difference in colour.
  vips::VImage x = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
  if (x.has_alpha()) x = x.flatten();
  x = x.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
  std::size_t size = 0;
  // libvips hands over a buffer allocated by GLib that the caller owns, so it is copied into the
  // vector and then released with g_free, not free or delete.
  void* mem = x.write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  return out;
}

// The result is the mean absolute difference per channel sample, on a scale of 0 to 255. Different
// sizes give a huge value that fails any tolerance and keeps the loop from reading past the
// smaller buffer. On a 32 x 16 picture there are 1536 samples, so a single sample off by 255 gives
// about 0.17: a tolerance of 0 means identical pixels.
double MeanDifference(const vips::VImage& a, const vips::VImage& b) {
  if (a.width() != b.width() || a.height() != b.height()) return 1e9;
  auto x = Rgb(a);
  auto y = Rgb(b);
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += std::abs(int{x[i]} - int{y[i]});
  return sum / static_cast<double>(x.size());
}

// The displayed picture of every fixture: 32 x 16, with blocks that tell every
// mirror and rotation apart (red top-left, green beside it, blue bottom-right).
constexpr const char* kPattern =
    "-size 32x16 xc:white -fill red -draw 'rectangle 0,0 7,7' -fill lime "
    "-draw 'rectangle 8,0 15,7' -fill blue -draw 'rectangle 24,8 31,15'";

// ImageMagick operations that store the pattern so that EXIF orientation N
// shows it upright again.
constexpr const char* kStoreFor[9] = {
    "", "", "-flop", "-rotate 180", "-flip", "-transpose", "-rotate -90", "-transverse", "-rotate 90"};
// ImageMagick's names for the EXIF orientations, indexed by the EXIF number itself; entry 0 is a
// filler so that no caller has to subtract one.
constexpr const char* kOrientName[9] = {"",        "TopLeft",  "TopRight",    "BottomRight", "BottomLeft",
                                        "LeftTop", "RightTop", "RightBottom", "LeftBottom"};

// Holds the folder shared by the whole suite. The members are static because the files are made
// once, not per test, and public because the free functions that make further fixtures use the
// folder and Path too.
class ImagingTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // StartVips returns an error that is false on success. It has to come before any libvips call,
    // including those that merely load a fixture.
    ASSERT_FALSE(utils::StartVips());
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string and not a
    // temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "imaging-test-XXXXXX").string();
    dir_ = new fs::path(mkdtemp(tmpl.data()));
    // The PNG comes first because the other files derive from it. The HEIC and AVIF are made from
    // the JPEG, so they carry two lossy steps, which is why their tolerance is the widest.
    RunTool(std::string("convert ") + kPattern + " " + Path("pattern.png"));
    RunTool("convert " + Path("pattern.png") + " -quality 100 " + Path("pattern.jpg"));
    RunTool("convert " + Path("pattern.png") + " " + Path("pattern.bmp"));
    RunTool("convert " + Path("pattern.png") + " " + Path("pattern.gif"));
    RunTool("convert " + Path("pattern.png") + " " + Path("pattern.tif"));
    RunTool("cwebp -quiet -lossless " + Path("pattern.png") + " -o " + Path("pattern.webp"));
    RunTool("heif-enc -q 90 -o " + Path("pattern.heic") + " " + Path("pattern.jpg"));
    RunTool("heif-enc -A -q 90 -o " + Path("pattern.avif") + " " + Path("pattern.jpg"));
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps remove_all from throwing, so a folder that can't be cleared
    // doesn't turn passing tests into a failure.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string Path(std::string_view name) { return (*dir_ / name).string(); }
  static vips::VImage Pattern() {
    // copy_memory decodes the pixels at once, so the returned image no longer depends on the file
    // or on a lazy libvips pipeline.
    return vips::VImage::new_from_file(Path("pattern.png").c_str()).copy_memory();
  }

  // Set by SetUpTestSuite and freed by TearDownTestSuite. The fixture makers also compare this
  // path with the one they last filled to tell whether their files exist already.
  static fs::path* dir_;
};
fs::path* ImagingTest::dir_ = nullptr;

TEST_F(ImagingTest, DecodesEveryFormatBySniffing) {
  struct Case {
    const char* file;
    ImageFormat format;
    double tolerance;
  };
  // Lossless formats must match exactly. GIF is among them because the pattern has just four flat
  // colours, which a palette holds without loss; JPEG may be off by 4 per sample on average and
  // the twice-compressed HEIF files by 12.
  const Case cases[] = {
      {"pattern.bmp", ImageFormat::kBmp, 0},    {"pattern.tif", ImageFormat::kTiff, 0},
      {"pattern.gif", ImageFormat::kGif, 0},    {"pattern.jpg", ImageFormat::kJpeg, 4},
      {"pattern.png", ImageFormat::kPng, 0},    {"pattern.webp", ImageFormat::kWebp, 0},
      {"pattern.heic", ImageFormat::kHeif, 12}, {"pattern.avif", ImageFormat::kHeif, 12},
  };
  const vips::VImage pattern = Pattern();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Content decides, not the name.
    fs::path renamed = *dir_ / (std::string(c.file) + ".bin");
    fs::copy_file(Path(c.file), renamed, fs::copy_options::overwrite_existing);
    auto decoded = DecodeImageFile(renamed);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->format, c.format);
    EXPECT_EQ(decoded->image.width(), 32);
    EXPECT_EQ(decoded->image.height(), 16);
    EXPECT_LE(MeanDifference(decoded->image, pattern), c.tolerance);

    auto header = ProbeImage(ReadFile(renamed));
    ASSERT_TRUE(header) << header.error().message();
    EXPECT_EQ(header->width, 32);
    EXPECT_EQ(header->height, 16);
  }
}

// Stores the pattern once per EXIF orientation so that each shows it upright:
// TIFF tagged by ImageMagick, JPEG, PNG and WebP by exiftool (one run for all).
void MakeOrientationFixtures() {
  // Once per suite folder: a repeated run makes a new folder.
  static fs::path made_in;
  if (made_in == *ImagingTest::dir_) return;
  // The folder is recorded before the tools run, so if one of them fails, later tests don't repeat
  // the whole run.
  made_in = *ImagingTest::dir_;
  std::ofstream args(ImagingTest::Path("exiftool.args"));
  for (int o = 1; o <= 8; ++o) {
    std::string stored = ImagingTest::Path(fmt::format("stored{}.png", o));
    RunTool("convert " + ImagingTest::Path("pattern.png") + " " + kStoreFor[o] + " " + stored);
    for (const char* ext : {"jpg", "tif"}) {
      RunTool(fmt::format("convert {} -quality 100 -orient {} {}", stored, kOrientName[o],
                          ImagingTest::Path(fmt::format("orient{}.{}", o, ext))));
    }
    // A copy is tagged instead of the stored PNG itself, because exiftool rewrites its files in
    // place and the HEIC test later needs stored6.png as plain turned pixels.
    RunTool(fmt::format("cp {} {}", stored, ImagingTest::Path(fmt::format("orient{}.png", o))));
    RunTool(fmt::format("cwebp -quiet -lossless {} -o {}", stored,
                        ImagingTest::Path(fmt::format("orient{}.webp", o))));
    // Each orientation is one command in exiftool's argument file, one argument per line and
    // closed by -execute, so a single process tags all 24 files. The # makes exiftool take the
    // value as the raw number instead of a description.
    args << "-m\n-overwrite_original\n-IFD0:Orientation#=" << o << "\n"
         << ImagingTest::Path(fmt::format("orient{}.png", o)) << "\n"
         << ImagingTest::Path(fmt::format("orient{}.webp", o)) << "\n"
         << ImagingTest::Path(fmt::format("orient{}.jpg", o)) << "\n-execute\n";
  }
  // Closing flushes the argument file; exiftool would otherwise read it while part of the text is
  // still in the stream's buffer.
  args.close();
  RunTool("exiftool -q -@ " + ImagingTest::Path("exiftool.args"));
  // A HEIC stored on its side with EXIF orientation 6 and no container turn.
  RunTool("heif-enc -q 90 -o " + ImagingTest::Path("exif6.heic") + " " + ImagingTest::Path("orient6.jpg"));
}

TEST_F(ImagingTest, EveryOrientationDisplaysThePattern) {
  MakeOrientationFixtures();
  const vips::VImage pattern = Pattern();
  for (int o = 1; o <= 8; ++o) {
    for (const char* ext : {"jpg", "tif", "png", "webp"}) {
      SCOPED_TRACE(fmt::format("orientation {} {}", o, ext));
      auto data = ReadFile(Path(fmt::format("orient{}.{}", o, ext)));
      auto decoded = DecodeImage(data);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->orientation, o);
      EXPECT_LE(MeanDifference(decoded->image, pattern), std::string_view(ext) == "jpg" ? 4 : 0);
      // The turn is not left for anyone to apply again.
      EXPECT_EQ(decoded->image.get_typeof(VIPS_META_ORIENTATION), 0);

      auto header = ProbeImage(data);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->width, 32);
      EXPECT_EQ(header->height, 16);
      // Orientations 5 to 8 swap the axes. With orientation 6 the file holds 16 x 32 pixels while
      // the displayed size stays 32 x 16, so this tells the stored width from the displayed one.
      EXPECT_EQ(header->stored_width, o >= 5 ? 16 : 32);
    }
  }
}

// Bytes in memory as a platform reader, counting what it hands out; with
// Seekable also a Seeker (a plain file), without it forward only (a zip entry).
class MemoryReader : public ReadCloserWithSize {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t size) override {
    // Seek may leave the position past the end, and the inner min keeps the unsigned subtraction
    // from wrapping: with 10 bytes and position 12 it gives 10 - 10 = 0, so nothing is read. A
    // count of 0 marks the end of the data.
    const size_t n = std::min(size, data_.size() - std::min(pos_, data_.size()));
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    bytes_read += n;
    return n;
  }
  utils::Error Close() override { return {}; }
  utils::Error Release() override { return {}; }
  // Goes back to the first byte but leaves bytes_read alone, so that count is the total over all
  // passes. Tests that probe and then decode the same reader need this call in between.
  utils::Error Reset() override {
    pos_ = 0;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  std::size_t bytes_read = 0;

 protected:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class SeekableMemoryReader : public MemoryReader, public Seeker {
 public:
  using MemoryReader::MemoryReader;
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    // The offset counts from the start, the current position or the end. With 100 bytes, an offset
    // of -4 from the end lands on 96.
    const int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                                                    : Size();
    // Refused before the cast to an unsigned position, where a negative value would become a huge
    // one, and before pos_ changes, so a failed seek leaves the reader where it was.
    if (base + offset < 0) return utils::Unexpected(utils::NewError("negative position"));
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
};

// A stream gives what its bytes give, seekable or not: format, header and
// pixels, for every format and orientation.
TEST_F(ImagingTest, StreamsProbeAndDecodeAsTheirBytes) {
  MakeOrientationFixtures();
  std::vector<std::string> files = {"pattern.bmp", "pattern.gif", "pattern.heic", "pattern.avif", "exif6.heic"};
  for (int o = 1; o <= 8; ++o) {
    for (const char* ext : {"jpg", "tif", "png", "webp"}) files.push_back(fmt::format("orient{}.{}", o, ext));
  }
  for (const std::string& file : files) {
    const auto data = ReadFile(Path(file));
    auto want_header = ProbeImage(data);
    // The decode from bytes with an empty hint is the reference: no shrink on load, so the
    // streamed picture must match it sample for sample.
    auto want = DecodeImage(data, DecodeHint{});
    ASSERT_TRUE(want_header && want) << file;
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", file, seekable ? "seekable" : "forward only"));
      std::unique_ptr<MemoryReader> in = seekable ? std::make_unique<SeekableMemoryReader>(data)
                                                  : std::make_unique<MemoryReader>(data);
      auto header = ProbeImage(*in);
      ASSERT_TRUE(header) << header.error().message();
      EXPECT_EQ(header->format, want_header->format);
      EXPECT_EQ(header->orientation, want_header->orientation);
      EXPECT_EQ(header->width, want_header->width);
      EXPECT_EQ(header->height, want_header->height);
      // The probe has consumed part of the stream, and the decode must start at the file's first
      // byte again.
      ASSERT_FALSE(in->Reset());
      auto decoded = DecodeImage(*in, DecodeHint{});
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->orientation, want->orientation);
      EXPECT_EQ(MeanDifference(decoded->image, want->image), 0);
    }
  }
}

// A large picture's header is read without its pixel data: a TIFF whose
// directory lies behind the strips, a PNG and a JPEG.
TEST_F(ImagingTest, StreamProbeReadsOnlyTheHeader) {
  const fs::path tif = *dir_ / "large.tif", png = *dir_ / "large.png", jpg = *dir_ / "large.jpg";
  // Random noise hardly compresses, so all three files stay large: the uncompressed TIFF holds at
  // least 3000 x 2000 = 6,000,000 bytes of samples. That makes the limit of a tenth of the file
  // below a real test of whether pixel data was read.
  RunTool("convert -size 3000x2000 xc:gray +noise Random -depth 8 -compress none " + tif.string());
  RunTool("vips copy " + tif.string() + " " + png.string() + "[compression=1]");
  RunTool("vips copy " + tif.string() + " " + jpg.string() + "[Q=95]");
  for (const fs::path& p : {tif, png, jpg}) {
    const auto data = ReadFile(p);
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", p.filename().string(), seekable ? "seekable" : "forward only"));
      std::unique_ptr<MemoryReader> in = seekable ? std::make_unique<SeekableMemoryReader>(data)
                                                  : std::make_unique<MemoryReader>(data);
      auto header = ProbeImage(*in);
      ASSERT_TRUE(header) << header.error().message();
      EXPECT_EQ(header->width, 3000);
      EXPECT_EQ(header->height, 2000);
      // A reader that can't seek reads forward to a directory at the end.
      if (seekable || p != tif) EXPECT_LT(in->bytes_read, data.size() / 10) << in->bytes_read;
    }
  }
}

// Above the whole-decode limit a picture is brought to the size the caller
// asks for while it decodes, upright, close to a whole decode resized.
TEST_F(ImagingTest, LargePictureIsResampledWhileItDecodes) {
  const fs::path small = *dir_ / "huge-src.png", png = *dir_ / "huge.png";
  // Stored standing, shown lying by its orientation: 6400 x 4000.
  RunTool("convert -size 400x640 gradient:red-blue -fill white -draw 'circle 100,100 160,160' " + small.string());
  // Enlarging 400 x 640 tenfold gives 4000 x 6400 = 25,600,000 pixels, just above
  // kMaxWholeDecodePixels (24,000,000). A smaller factor could fall below the limit and the test
  // would no longer reach the resampling path.
  RunTool("vips resize " + small.string() + " " + png.string() + "[compression=1] 10 --kernel linear");
  RunTool("exiftool -q -overwrite_original -IFD0:Orientation#=8 " + png.string());
  const auto data = ReadFile(png);
  // Records every call of the fit function. It must be asked exactly once, and with the displayed
  // 6400 x 4000 rather than the stored 4000 x 6400, or callers would compute their target for a
  // turned picture.
  std::vector<std::pair<int, int>> asked;
  SeekableMemoryReader in(data);
  auto fitted = DecodeImage(in, DecodeHint{}, [&](int w, int h) {
    asked.emplace_back(w, h);
    return std::pair{1920, 1200};
  });
  ASSERT_TRUE(fitted) << fitted.error().message();
  EXPECT_THAT(asked, ::testing::ElementsAre(std::pair{6400, 4000}));
  EXPECT_EQ(fitted->width, 6400);
  EXPECT_EQ(fitted->height, 4000);
  EXPECT_EQ(fitted->image.width(), 1920);
  EXPECT_EQ(fitted->image.height(), 1200);
  EXPECT_EQ(fitted->image.get_typeof(VIPS_META_ORIENTATION), 0);

  // Decoding from bytes takes no fit function and returns the whole picture, which makes it the
  // reference for the resampled stream.
  auto whole = DecodeImage(data);
  ASSERT_TRUE(whole);
  auto resized = Resize(whole->image, 1920, 1200);
  ASSERT_TRUE(resized);
  EXPECT_LE(MeanDifference(fitted->image, *resized), 1.0);

  // Without a size to go to, it decodes whole.
  ASSERT_FALSE(in.Reset());
  auto full = DecodeImage(in, DecodeHint{});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->image.width(), 6400);
}

// The raw pixel bytes with the header fields later steps go by.
struct Raw {
  int width = 0, height = 0, bands = 0;
  VipsBandFormat format = VIPS_FORMAT_UCHAR;
  VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB;
  std::vector<std::uint8_t> pixels;
  // The defaulted comparison covers the header fields as well as the pixels, so the same bytes
  // under another band count or colour space count as different.
  bool operator==(const Raw&) const = default;
};
// Unlike Rgb, this converts nothing, so a fitted decode that changed the sample format, the bands
// or the interpretation can't pass as equal.
Raw RawOf(const vips::VImage& image) {
  std::size_t size = 0;
  void* mem = image.write_to_memory(&size);
  Raw raw{image.width(), image.height(), image.bands(), image.format(), image.interpretation(),
          std::vector<std::uint8_t>(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size)};
  g_free(mem);
  return raw;
}

// Pictures tall enough that the decoder hands them over in many strips, in
// the orientations whose rows arrive in display order and in turned ones.
void MakeStripFixtures() {
  static fs::path made_in;
  if (made_in == *ImagingTest::dir_) return;
  made_in = *ImagingTest::dir_;
  const std::string photo = ImagingTest::Path("strips1.jpg");
  RunTool("convert -size 600x900 plasma:red-blue -seed 3 -attenuate 0.2 +noise Gaussian -quality 90 " + photo);
  std::string exiftool = "exiftool -q -overwrite_original";
  for (int o : {2, 3, 6}) {
    const std::string turned = ImagingTest::Path(fmt::format("strips{}.jpg", o));
    // These copies share the same stored pixels and differ in their tag alone, so each displays a
    // different picture. In the orientation fixtures it is the other way round: the pixels differ
    // and the display is the same.
    RunTool(fmt::format("cp {} {}", photo, turned));
    exiftool += fmt::format(" -Orientation#={} {} -execute", o, turned);
  }
  RunTool(exiftool);
  // A nearly transparent blue rectangle covers columns 0 to 249 of a picture that is nowhere
  // opaque, so resampling across its edge exercises the weighting of colours by alpha.
  RunTool("convert " + photo + " -crop 500x700+0+0 +repage -alpha set -channel A -evaluate set 60% +channel " +
          "-fill 'rgba(0,0,255,0.1)' -draw 'rectangle 0,0 249,699' " + ImagingTest::Path("strips-alpha.png"));
  RunTool("convert " + photo + " -colorspace Gray " + ImagingTest::Path("strips-grey.png"));
}

// A decode that makes its caller's size gives the pixels of a whole decode
// resized to it, for every orientation, format, shrink on load and direction.
TEST_F(ImagingTest, FittedDecodeEqualsAWholeDecodeResized) {
  MakeStripFixtures();
  MakeOrientationFixtures();
  struct Case {
    std::string file;
    DecodeHint hint;
    int width, height;  // what the caller asks for
  };
  // The cases shrink, enlarge, keep the size and change the aspect ratio slightly. For strips1.jpg
  // with hint 280/180, half of 600 x 900 is 300 x 450, which meets the hint, while a quarter has a
  // long edge of 225 and does not; so the JPEG is loaded at half size and then resampled to 190 x
  // 285.
  const std::vector<Case> cases = {
      {"strips1.jpg", {}, 400, 600},         {"strips1.jpg", {280, 180}, 190, 285},
      {"strips2.jpg", {}, 401, 599},         {"strips3.jpg", {}, 400, 600},
      {"strips6.jpg", {300, 200}, 600, 400}, {"strips1.jpg", {}, 700, 1050},
      {"strips-alpha.png", {}, 333, 466},    {"strips-grey.png", {}, 200, 300},
      {"strips1.jpg", {}, 600, 900},         {"orient2.jpg", {}, 20, 10},
      {"orient2.png", {}, 20, 10},           {"orient5.tif", {}, 48, 24},
      {"pattern.gif", {}, 31, 15},           {"pattern.webp", {}, 16, 8},
      {"pattern.heic", {}, 16, 8},
  };
  for (const Case& c : cases) {
    const auto data = ReadFile(Path(c.file));
    auto whole = DecodeImage(data, c.hint);
    ASSERT_TRUE(whole) << c.file;
    auto want = Resize(whole->image, c.width, c.height);
    ASSERT_TRUE(want) << c.file;
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(fmt::format("{} at {}x{}, {}", c.file, c.width, c.height, seekable ? "seekable" : "forward only"));
      std::unique_ptr<MemoryReader> in = seekable ? std::make_unique<SeekableMemoryReader>(data)
                                                  : std::make_unique<MemoryReader>(data);
      std::vector<std::pair<int, int>> asked;
      auto fitted = DecodeImageFitted(*in, c.hint, [&](int w, int h) {
        asked.emplace_back(w, h);
        return std::pair{c.width, c.height};
      });
      ASSERT_TRUE(fitted) << fitted.error().message();
      // The fit function gets the displayed size of the whole picture even when the JPEG was
      // shrunk on load: 600 x 900 for strips1.jpg, not 300 x 450.
      EXPECT_THAT(asked, ::testing::ElementsAre(std::pair{whole->width, whole->height}));
      EXPECT_EQ(fitted->width, whole->width);
      EXPECT_EQ(fitted->height, whole->height);
      EXPECT_EQ(fitted->orientation, whole->orientation);
      EXPECT_EQ(fitted->shrink, whole->shrink);
      EXPECT_EQ(fitted->format, whole->format);
      EXPECT_EQ(fitted->image.get_typeof(VIPS_META_ORIENTATION), 0);
      // Exact equality can be asked for because these pictures are small, at most 600 x 900 =
      // 540,000 pixels, and so stay below the limit above which a picture is resampled while it
      // streams in.
      EXPECT_TRUE(RawOf(fitted->image) == RawOf(*want));
    }
  }
}

// A damaged picture fails the fitted decode as it fails a whole one, however
// far the resampler has got, and a size of nothing is refused.
TEST_F(ImagingTest, FittedDecodeOfADamagedPictureFails) {
  MakeStripFixtures();
  auto fit = [](int, int) { return std::pair{300, 450}; };
  for (const char* file : {"strips1.jpg", "strips2.jpg", "strips-alpha.png"}) {
    const auto good = ReadFile(Path(file));
    // The cuts place the damage near the start, in the middle and close to the end, so the failure
    // arrives before, during and after most of the rows have reached the resampler.
    for (double keep : {0.05, 0.5, 0.97}) {
      SCOPED_TRACE(fmt::format("{} cut to {}%", file, keep * 100));
      auto cut = good;
      cut.resize(static_cast<std::size_t>(static_cast<double>(good.size()) * keep));
      // Makes sure the cut file is really damaged for a whole decode; otherwise the fitted decode
      // would be blamed for accepting a good picture.
      ASSERT_FALSE(DecodeImage(cut));
      SeekableMemoryReader in(cut);
      auto fitted = DecodeImageFitted(in, DecodeHint{}, fit);
      ASSERT_FALSE(fitted);
      EXPECT_THAT(fitted.error().message(), ::testing::StartsWith("error decoding image: "));
    }
  }
  SeekableMemoryReader in(ReadFile(Path("strips1.jpg")));
  auto nothing = DecodeImageFitted(in, DecodeHint{}, [](int, int) { return std::pair{0, 10}; });
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "invalid target size 0x10");
}

// Encodes `stored` (8-bit RGB) as HEIC through libheif, with a container turn
// for `irot_orientation` (1 for none) and an EXIF block saying `exif_orientation`.
std::vector<std::uint8_t> EncodeHeic(const vips::VImage& stored, heif_orientation irot_orientation,
                                     int exif_orientation) {
  auto rgb = Rgb(stored);
  heif_image* img = nullptr;
  heif_image_create(stored.width(), stored.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, stored.width(), stored.height(), 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // Copied row by row because libheif may pad its rows: the plane advances by stride, the packed
  // source by width x 3 bytes, which is 48 for a 16-pixel row.
  for (int y = 0; y < stored.height(); ++y) {
    std::memcpy(plane + y * stride, rgb.data() + y * stored.width() * 3, stored.width() * 3);
  }
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder);
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // Writes the turn into the container without moving any pixels, so the stored picture must
  // already be turned the opposite way.
  options->image_orientation = irot_orientation;
  heif_image_handle* handle = nullptr;
  heif_context_encode_image(ctx, img, encoder, options, &handle);
  // A big-endian TIFF block with one entry: Orientation (SHORT).
  const std::uint8_t exif[] = {'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
                               0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(exif_orientation),
                               0,    0,    0, 0,  0, 0};
  // The EXIF block is attached to an encoded image, so this needs the handle from
  // heif_context_encode_image and has to come before the context is written out.
  heif_context_add_exif_metadata(ctx, handle, exif, sizeof(exif));
  struct Out {
    std::vector<std::uint8_t> bytes;
  } out;
  // The lambda captures nothing because libheif takes a plain function pointer; the destination
  // comes through the user pointer. Bytes are appended, so output arriving in several calls still
  // ends up in order.
  heif_writer writer{1, [](heif_context*, const void* data, size_t size, void* user) {
                       auto* o = static_cast<Out*>(user);
                       o->bytes.insert(o->bytes.end(), static_cast<const std::uint8_t*>(data),
                                       static_cast<const std::uint8_t*>(data) + size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                     }};
  heif_context_write(ctx, &writer, &out);
  heif_image_handle_release(handle);
  heif_encoding_options_free(options);
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);
  return out.bytes;
}

TEST_F(ImagingTest, HeicWithOrientationSixTurnsExactlyOnce) {
  MakeOrientationFixtures();
  const vips::VImage pattern = Pattern();
  // This is the pattern turned by -90 degrees, 16 x 32 pixels and untagged, so the orientation
  // comes entirely from what EncodeHeic adds.
  const vips::VImage stored = vips::VImage::new_from_file(Path("stored6.png").c_str());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  // The second case catches a turn applied twice, once for the container and once for EXIF. The
  // third shows that the container's turn counts even when EXIF says upright.
  const Case cases[] = {
      {"EXIF orientation only (heif-enc)", ReadFile(Path("exif6.heic"))},
      {"container turn and the same EXIF orientation", EncodeHeic(stored, heif_orientation_rotate_90_cw, 6)},
      {"container turn, EXIF says upright", EncodeHeic(stored, heif_orientation_rotate_90_cw, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.data.empty());
    auto decoded = DecodeImage(c.data);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->format, ImageFormat::kHeif);
    // A missed or doubled turn leaves the picture 16 x 32, and MeanDifference then returns its
    // huge value for unequal sizes, so this check covers the size as well.
    EXPECT_LE(MeanDifference(decoded->image, pattern), 12);
    auto header = ProbeImage(c.data);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 32);
    EXPECT_EQ(header->height, 16);
  }
}

// Sets the 4-byte big-endian value at `at`.
void PutBE32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) {
  // The highest byte goes first, with shifts of 24, 16, 8 and 0. The value 60000 (0x0000EA60) is
  // stored as 00 00 EA 60.
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST_F(ImagingTest, TruncatedAndCorruptInputsFail) {
  auto missing = DecodeImageFile(*dir_ / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(utils::Is(missing.error(), utils::kErrNotFound));

  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases = {{"empty", {}}, {"text", {'h', 'e', 'l', 'l', 'o'}}};
  // Noise does not compress, so every cut falls into pixel data.
  RunTool("convert -size 128x64 xc:gray -seed 7 +noise Random " + Path("noise.png"));
  const std::string noise = Path("noise.png");
  RunTool("convert " + noise + " -quality 90 " + Path("noise.jpg"));
  RunTool("convert " + noise + " " + Path("noise.gif"));
  RunTool("convert " + noise + " " + Path("noise.bmp"));
  RunTool("convert " + noise + " -compress none " + Path("noise.tif"));
  RunTool("cwebp -quiet -q 90 " + noise + " -o " + Path("noise.webp"));
  RunTool("heif-enc -q 90 -o " + Path("noise.heic") + " " + Path("noise.jpg"));
  RunTool("heif-enc -A -q 90 -o " + Path("noise.avif") + " " + Path("noise.jpg"));
  for (const char* file : {"noise.jpg", "noise.png", "noise.gif", "noise.bmp", "noise.tif", "noise.webp",
                           "noise.heic", "noise.avif"}) {
    auto good = ReadFile(Path(file));
    // The intact file must decode first, so that a failure after the cut is due to the cut and not
    // to a missing codec or a bad fixture.
    ASSERT_TRUE(DecodeImage(good)) << file;
    for (double keep : {0.1, 0.5, 0.9}) {
      auto cut = good;
      cut.resize(static_cast<std::size_t>(static_cast<double>(good.size()) * keep));
      cases.push_back({fmt::format("{} cut to {}%", file, keep * 100), cut});
    }
  }
  {
    auto png = ReadFile(Path("noise.png"));
    png[png.size() / 2] ^= 0xFF;  // inside IDAT: its checksum no longer matches
    cases.push_back({"png with a broken chunk", png});
  }
  {
    // A JPEG whose frame header claims more lines than its data holds.
    auto jpg = ReadFile(Path("pattern.jpg"));
    // The search starts after the two-byte start marker and looks for FF C0, the baseline frame
    // header. Marker, length and precision take five bytes, so the height is at i + 5 and i + 6;
    // changing its high byte turns 0x0010 into 0x0410. The loop bound keeps these offsets inside
    // the file.
    for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
      if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
        jpg[i + 5] = 0x04;  // height 1024 instead of 16
        break;
      }
    }
    cases.push_back({"jpeg with a frame taller than its data", jpg});
  }
  {
    auto tif = ReadFile(Path("pattern.tif"));
    // The first 8 bytes stay as they are, so the file is still recognised as a TIFF and the
    // failure comes from reading its contents. The min keeps the fill inside a file shorter than
    // 64 bytes.
    std::fill(tif.begin() + 8, tif.begin() + std::min<std::size_t>(tif.size(), 64), 0xEE);
    cases.push_back({"tiff with a broken directory", tif});
  }
  {
    // Formats outside the list are refused even when libvips could read them.
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
    cases.push_back({"svg", std::vector<std::uint8_t>(svg.begin(), svg.end())});
    std::string ppm = "P3\n1 1\n255\n0 0 0\n";
    cases.push_back({"ppm", std::vector<std::uint8_t>(ppm.begin(), ppm.end())});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeImage(c.data);
    EXPECT_FALSE(decoded);
  }
}

// Workers decode at once; a broken picture on one thread must neither pass on
// its own thread nor spoil a good one on another.
TEST_F(ImagingTest, ConcurrentDecodesKeepTheirOwnOutcome) {
  RunTool("convert -size 256x128 xc:gray -seed 3 +noise Random -quality 90 " + Path("big.jpg"));
  const auto good = ReadFile(Path("big.jpg"));
  auto cut = good;
  cut.resize(good.size() * 3 / 4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread alternates between broken and good data, and neighbouring threads start with
        // opposite ones, so broken and good decodes overlap in time.
        const bool broken = (t + i) % 2 == 0;
        auto decoded = DecodeImage(broken ? cut : good);
        // Counts both kinds of wrong outcome: a broken picture that decoded and a good one that
        // failed. The counter is atomic because eight threads may raise it at once.
        if (decoded.has_value() == broken) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ImagingTest, RefusesPicturesAboveThePixelLimit) {
  // Headers that claim 60000 x 60000 pixels; nothing that large is decoded.
  auto jpg = ReadFile(Path("pattern.jpg"));
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
      // In the frame header the height is at offsets 5 and 6 and the width at 7 and 8, high byte
      // first; 0xEA60 is 60000. The claimed 3.6 billion pixels are far above kMaxDecodePixels.
      jpg[i + 5] = 0xEA, jpg[i + 6] = 0x60, jpg[i + 7] = 0xEA, jpg[i + 8] = 0x60;
      break;
    }
  }
  auto png = ReadFile(Path("pattern.png"));
  // A PNG starts with 8 signature bytes, then the length and type of the IHDR chunk at 4 bytes
  // each, which puts the width at 16 and the height at 20.
  PutBE32(png, 16, 60000);
  PutBE32(png, 20, 60000);
  // The checksum at 29 covers the 4-byte chunk type and the 13 bytes of header data, 17 bytes from
  // offset 12. Without a matching one the file could be refused as corrupt and the size limit
  // would not be tested.
  PutBE32(png, 29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  for (const auto& data : {jpg, png}) {
    auto decoded = DecodeImage(data);
    ASSERT_FALSE(decoded);
    EXPECT_THAT(decoded.error().message(), HasSubstr("image too large: 60000x60000"));
    EXPECT_FALSE(ProbeImage(data));
    // Shrinking on load would fit it in the limit; the limit is the whole picture's.
    auto shrunk = DecodeImage(data, DecodeHint{250, 250});
    ASSERT_FALSE(shrunk);
    EXPECT_THAT(shrunk.error().message(), HasSubstr("image too large: 60000x60000"));
  }
}

TEST_F(ImagingTest, ShrinkOnLoadKeepsWhatTheHintNeeds) {
  RunTool("convert -size 1024x768 gradient:red-blue -quality 90 " + Path("wide.jpg"));
  RunTool("convert -size 768x1024 gradient:red-blue -quality 90 " + Path("tall.jpg"));
  RunTool("convert -size 1001x751 gradient:red-blue -quality 90 " + Path("odd.jpg"));
  RunTool("convert -size 250x188 gradient:red-blue -quality 90 " + Path("small.jpg"));
  RunTool("convert -size 500x375 gradient:red-blue " + Path("wide.png"));
  // The largest factor that keeps both edges wins. For 1024 x 768 and 480/360, half gives 512 x
  // 384, which is enough, and a quarter gives 256 x 192, which is not. For 250 x 188 and 63/47 a
  // quarter would be 62 x 47, one short on the long edge, so the factor is 2.
  struct Case {
    std::string file;
    DecodeHint hint;
    int shrink;
    int width, height;  // of the decoded pixels
  } cases[] = {
      {"wide.jpg", {480, 360}, 2, 512, 384},
      {"tall.jpg", {480, 360}, 2, 384, 512},
      {"wide.jpg", {480, 385}, 1, 1024, 768},  // 384 would be one short
      {"wide.jpg", {64, 64}, 8, 128, 96},
      {"wide.jpg", {250, 0}, 4, 256, 192},
      {"wide.jpg", {0, 0}, 1, 1024, 768},        // nothing asked: whole
      {"odd.jpg", {500, 375}, 2, 500, 375},      // the loader rounds down
      {"small.jpg", {480, 360}, 1, 250, 188},    // below the needs: never smaller
      {"small.jpg", {63, 47}, 2, 125, 94},
      {"wide.png", {64, 64}, 1, 500, 375},  // only JPEG shrinks on load
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}/{}", c.file, c.hint.min_long_edge, c.hint.min_short_edge));
    const auto data = ReadFile(Path(c.file));
    auto decoded = DecodeImage(data, c.hint);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->shrink, c.shrink);
    EXPECT_EQ(decoded->image.width(), c.width);
    EXPECT_EQ(decoded->image.height(), c.height);
    auto header = ProbeImage(data);
    ASSERT_TRUE(header);
    // Width and height describe the whole displayed picture whatever the shrink, so they must
    // agree with the probe while the decoded image itself may be smaller.
    EXPECT_EQ(decoded->width, header->width);
    EXPECT_EQ(decoded->height, header->height);
  }

  // A damaged JPEG stays an error when it is shrunk.
  auto cut = ReadFile(Path("wide.jpg"));
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(DecodeImage(cut, DecodeHint{250, 250}));
}

TEST_F(ImagingTest, ShrunkDecodeIsTurnedUprightOnce) {
  // The pattern, stored turned for orientation 6: 512 x 1024 stored, 1024 x
  // 512 displayed.
  RunTool("convert " + Path("pattern.png") + " -filter point -resize 1024x512! -rotate -90 -quality 95 " +
          Path("big6.jpg"));
  RunTool("exiftool -q -overwrite_original -Orientation#=6 " + Path("big6.jpg"));
  const auto data = ReadFile(Path("big6.jpg"));
  // Half of 1024 x 512 is 512 x 256, which keeps both edges of the hint; a quarter would leave a
  // long edge of 256, below 480.
  auto shrunk = DecodeImage(data, DecodeHint{480, 250});
  ASSERT_TRUE(shrunk) << shrunk.error().message();
  EXPECT_EQ(shrunk->shrink, 2);
  EXPECT_EQ(shrunk->orientation, 6);
  EXPECT_EQ(shrunk->width, 1024);
  EXPECT_EQ(shrunk->height, 512);
  ASSERT_EQ(shrunk->image.width(), 512);
  ASSERT_EQ(shrunk->image.height(), 256);
  EXPECT_EQ(shrunk->image.get_typeof(VIPS_META_ORIENTATION), 0);
  // The stored picture was enlarged with hard block edges, the reference is enlarged with a smooth
  // kernel. The two differ along the block borders, which the tolerance allows for along with the
  // JPEG loss.
  auto pattern = Resize(Pattern(), 512, 256, Kernel::kBicubic);
  ASSERT_TRUE(pattern);
  EXPECT_LT(MeanDifference(shrunk->image, *pattern), 4.0);
}

TEST_F(ImagingTest, TransformsMapPixelsAsNamed) {
  // A 3 x 2 image with distinct values: [0 1 2; 3 4 5].
  const double values[] = {0, 1, 2, 3, 4, 5};
  // new_from_memory refers to the caller's array without copying it, and copy_memory then gives
  // the image pixels of its own. The const_cast is there because the call takes a non-const
  // pointer.
  vips::VImage image =
      vips::VImage::new_from_memory(const_cast<double*>(values), sizeof(values), 3, 2, 1, VIPS_FORMAT_DOUBLE)
          .copy_memory();
  auto pixels = [](const vips::VImage& x) {
    std::vector<int> out;
    for (int y = 0; y < x.height(); ++y) {
      for (int c = 0; c < x.width(); ++c) out.push_back(static_cast<int>(x.getpoint(c, y)[0]));
    }
    return out;
  };
  struct Case {
    const char* name;
    Result<vips::VImage> (*f)(const vips::VImage&);
    std::vector<int> want;
  };
  // The expected values read the result row by row. Turning [0 1 2; 3 4 5] clockwise gives the 2 x
  // 3 image [3 0; 4 1; 5 2]: the left column, read from the bottom up, becomes the top row.
  const Case cases[] = {
      {"flip horizontal", FlipHorizontal, {2, 1, 0, 5, 4, 3}},
      {"flip vertical", FlipVertical, {3, 4, 5, 0, 1, 2}},
      {"rotate 90", Rotate90, {3, 0, 4, 1, 5, 2}},
      {"rotate 180", Rotate180, {5, 4, 3, 2, 1, 0}},
      {"rotate 270", Rotate270, {2, 5, 1, 4, 0, 3}},
      {"transpose", Transpose, {0, 3, 1, 4, 2, 5}},
      {"transverse", Transverse, {5, 2, 4, 1, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.f(image);
    ASSERT_TRUE(out);
    EXPECT_EQ(pixels(*out), c.want);
  }
}

TEST_F(ImagingTest, ResizesToExactSizes) {
  const vips::VImage pattern = Pattern();
  struct Case {
    int width, height;
    Kernel kernel;
  };
  for (const Case& c :
       {Case{16, 8, Kernel::kLanczos3}, Case{7, 3, Kernel::kLanczos3}, Case{1, 1, Kernel::kBicubic},
        Case{33, 17, Kernel::kBicubic}, Case{64, 32, Kernel::kLanczos3}}) {
    auto out = Resize(pattern, c.width, c.height, c.kernel);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->width(), c.width);
    EXPECT_EQ(out->height(), c.height);
  }
  // Halving keeps the blocks where they were.
  auto half = Resize(pattern, 16, 8);
  ASSERT_TRUE(half);
  // At half size the red block covers columns and rows 0 to 3, so pixel (1, 1) lies inside it,
  // away from the green and white neighbours that the resampling kernel mixes in at the edges.
  auto red = half->getpoint(1, 1);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
  EXPECT_FALSE(Resize(pattern, 0, 10));
  EXPECT_FALSE(Resize(pattern, 10, -1));
}

TEST_F(ImagingTest, SmartCropFindsTheBusyPart) {
  // A wide grey picture with one saturated patch near its right edge.
  RunTool("convert -size 300x100 xc:gray50 -fill red -draw 'circle 260,50 280,50' " + Path("busy.png"));
  auto decoded = DecodeImageFile(Path("busy.png"));
  ASSERT_TRUE(decoded);
  auto crop = SmartCrop(decoded->image, 1, 1);
  ASSERT_TRUE(crop) << crop.error().message();
  EXPECT_EQ(crop->width(), 100);
  EXPECT_EQ(crop->height(), 100);
  // The patch sits inside the crop: the red band's mean is far above the grey's.
  const double red_mean = crop->extract_band(0).avg();
  const double green_mean = crop->extract_band(1).avg();
  // Grey pixels have equal red and green and add nothing to the difference. The whole disc covers
  // about 1257 of the crop's 10,000 pixels at a difference of 255, which gives a mean of about 32;
  // a crop without the patch gives 0.
  EXPECT_GT(red_mean - green_mean, 20);
  EXPECT_FALSE(SmartCrop(decoded->image, 0, 1));
}

TEST_F(ImagingTest, EncodesWebPAndJpegThatDecodeBack) {
  const vips::VImage pattern = Pattern();
  // The outer two values lie outside 0 to 100 and must be clamped, not refused. JPEG differs:
  // quality 0 is an error there, as checked further down.
  for (float quality : {-5.0f, 85.0f, 150.0f}) {
    auto webp = EncodeWebP(pattern, quality);
    ASSERT_TRUE(webp) << webp.error().message();
    // An assertion, not an expectation, because substr throws when its start lies beyond the end
    // of the string.
    ASSERT_GT(webp->size(), 12u);
    EXPECT_EQ(webp->substr(0, 4), "RIFF");
    EXPECT_EQ(webp->substr(8, 4), "WEBP");
    EXPECT_EQ(webp->substr(12, 4), "VP8 ");  // lossy, not "VP8L"
    auto back = DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(webp->data()), webp->size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->image.width(), 32);
    // At the lowest quality the loss is too large for a useful tolerance, so the pixels are
    // compared just for the two higher settings.
    if (quality >= 85) EXPECT_LE(MeanDifference(back->image, pattern), 12);
  }
  // Alpha survives WebP; JPEG flattens it.
  vips::VImage transparent = pattern.bandjoin_const({0.0}).copy_memory();
  auto webp = EncodeWebP(transparent, 85);
  ASSERT_TRUE(webp);
  auto back = DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(webp->data()), webp->size()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->image.has_alpha());

  auto jpeg = EncodeJpeg(transparent, 75);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  auto decoded = DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->format, ImageFormat::kJpeg);
  EXPECT_EQ(decoded->image.bands(), 3);
  EXPECT_FALSE(EncodeJpeg(pattern, 0));

  // A rotated picture encodes upright, with nothing telling a viewer to turn it again.
  MakeOrientationFixtures();
  auto turned = DecodeImageFile(Path("orient6.jpg"));
  ASSERT_TRUE(turned);
  auto again = EncodeJpeg(turned->image, 90);
  ASSERT_TRUE(again);
  auto header = ProbeImage(std::span(reinterpret_cast<const std::uint8_t*>(again->data()), again->size()));
  ASSERT_TRUE(header);
  // The pixels were already turned while decoding. An orientation of 6 left in the new file would
  // make a viewer turn them a second time, and the displayed width would then be 16.
  EXPECT_EQ(header->orientation, 1);
  EXPECT_EQ(header->width, 32);
}

}  // namespace
}  // namespace vantorelm::media
