/*
 * Checks photo metadata, keyword, date and text-cutting functions, mostly against image files that
 * convert, exiftool and a Python script write while the tests run, so these tools must be
 * installed. One table describes tagged photos together with the record expected of each; the
 * suite setup turns its rows into files once, and later tests find those files again by row.
 * FileSource hands the originals to the extraction, while a stub platform supplies what a phone or
 * desktop would. The keyword tests build their own files in private directories and also measure
 * how many bytes are read.
 */
#include "core/pkg/photo/exif.h"

#include "core/pkg/photo/fifo_swap_test.h"
#include "core/pkg/photo/fixtures_for_test.h"
#include "core/pkg/photo/stub_platform_for_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/platform/readers.h"

namespace vantorelm::photo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::RunTool;
using testing::StubPlatform;
using testing::TempDir;

// Originals from disk through the platform's file reader.
class FileSource : public OriginalSource {
 public:
  // Public so that a test can set the platform's name and dimensions before the call and read its
  // call counter afterwards.
  StubPlatform platform;
  utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
    auto r = platform::NewPathReadCloserSizer(path);
    // The error passes on unchanged, so a caller can still recognise its kind; the missing-file
    // test relies on this when it looks for kErrNotFound.
    if (!r) return utils::Unexpected(r.error());
    return std::unique_ptr<media::ReadCloserWithSize>(std::move(*r));
  }
  platform::Platform& GetPlatform() override { return platform; }
  // Uses the error_code form of file_size, so a missing file comes back as an error result and not
  // as an exception.
  utils::Result<int64_t> GetOriginalSize(const std::string& path) override {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    if (ec) return utils::Unexpected(utils::NewError("no size"));
    return static_cast<int64_t>(n);
  }
};

// One tagged photo and its expected record. The name becomes part of the file's name, so it must
// be unique: copy_file throws when the target already exists.
struct MetaCase {
  std::string name;
  // Each entry becomes one line of an argument file, so no shell sees it: spaces need no quotes,
  // and the blanks around a value reach exiftool.
  std::vector<std::string> tags;  // exiftool arguments
  std::string platform_name = "iOS";
  std::string time;  // RFC 3339 of the capture time; empty: not checked
  // Always checked: leaving it empty demands that the record has no position.
  std::optional<api::GpsCoordinates> gps;
  // Checked only when set. A default-constructed value still demands that a photo record exists.
  std::optional<api::PhotoMetaData> photo;
  int64_t width = 0, height = 0;
  // Always compared, so a row that leaves it empty demands a record without a description.
  std::optional<std::string> description;
};

// One byte below kMaxDescriptionBytes. The table appends a two-byte character, which takes bytes
// 2000 and 2001; a cut at 2000 would split it, so the whole character goes and exactly these 1999
// bytes remain.
const std::string kLong(1999, 'a');

// Builds the table afresh on each call. Other tests pick rows by position (0 and 10), so add new
// rows at the end or adjust those indexes.
std::vector<MetaCase> MetaCases() {
  // These differ on purpose from the real 64x48 pixels, so the expected size shows whether EXIF or
  // the platform supplied it. The "#=" form makes exiftool write the raw number.
  const std::vector<std::string> dims = {"-ExifIFD:ExifImageWidth#=4032", "-ExifIFD:ExifImageHeight#=3024"};
  // Takes the row's own tags by value and appends the EXIF dimensions. Rows that don't use it
  // carry no dimension tags.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), dims.begin(), dims.end());
    return extra;
  };
  const std::string dates = "-ModifyDate=2020:01:01 12:00:00|-DateTimeOriginal=2019:12:31 10:00:00";
  // Positions are degrees + minutes/60 + seconds/3600, negative for S and W: 151 12 36 E gives 151
  // + 0.2 + 0.01 = 151.21. Orientation 6 is a quarter turn, so 4032x3024 becomes 3024x4032, while
  // 3 is a half turn and keeps both sides. On "cli" the same orientation 6 must leave the
  // platform's 64x48 unswapped.
  std::vector<MetaCase> cases = {
      {.name = "east_of_utc",
       .tags = with({"-ModifyDate=2020:01:01 12:00:00", "-DateTimeOriginal=2019:12:31 10:00:00",
                     "-OffsetTimeOriginal=+02:00"}),
       .time = "2019-12-31T10:00:00+02:00", .width = 4032, .height = 3024},
      {.name = "west_of_utc_keeps_its_offset",
       .tags = with({"-ModifyDate=2020:01:01 12:00:00", "-DateTimeOriginal=2019:12:31 10:00:00",
                     "-OffsetTimeOriginal=-05:00"}),
       .time = "2019-12-31T10:00:00-05:00", .width = 4032, .height = 3024},
      {.name = "no_offset_reads_as_local_time",
       .tags = with({"-DateTimeOriginal=2019:12:31 10:00:00"}),
       .time = "2019-12-31T10:00:00+01:00", .width = 4032, .height = 3024},
      {.name = "zero_date_falls_back_to_file_name",
       .tags = with({"-DateTimeOriginal=0000:00:00 00:00:00"}),
       .time = "2021-03-04T05:06:07+01:00", .width = 4032, .height = 3024},
      {.name = "gps_south_east",
       .tags = with({"-GPSLatitude=33 52 0", "-GPSLatitudeRef=S", "-GPSLongitude=151 12 36", "-GPSLongitudeRef=E"}),
       .gps = api::GpsCoordinates{-33.866666666666667, 151.21}, .width = 4032, .height = 3024},
      {.name = "gps_north_west",
       .tags = with({"-GPSLatitude=40 42 46", "-GPSLatitudeRef=N", "-GPSLongitude=74 0 22", "-GPSLongitudeRef=W"}),
       .gps = api::GpsCoordinates{40 + 42 / 60.0 + 46 / 3600.0, -(74 + 22 / 3600.0)}, .width = 4032, .height = 3024},
      {.name = "gps_north_east",
       .tags = with({"-GPSLatitude=48 12 30", "-GPSLatitudeRef=N", "-GPSLongitude=16 22 21", "-GPSLongitudeRef=E"}),
       .gps = api::GpsCoordinates{48 + 12 / 60.0 + 30 / 3600.0, 16 + 22 / 60.0 + 21 / 3600.0}, .width = 4032,
       .height = 3024},
      {.name = "gps_south_west",
       .tags = with({"-GPSLatitude=22 54 30", "-GPSLatitudeRef=S", "-GPSLongitude=43 11 47", "-GPSLongitudeRef=W"}),
       .gps = api::GpsCoordinates{-(22 + 54 / 60.0 + 30 / 3600.0), -(43 + 11 / 60.0 + 47 / 3600.0)}, .width = 4032,
       .height = 3024},
      {.name = "missing_latitude_is_no_place",
       .tags = with({"-GPSLongitude=151 12 36", "-GPSLongitudeRef=E"}), .width = 4032, .height = 3024},
      {.name = "missing_longitude_is_no_place",
       .tags = with({"-GPSLatitude=33 52 0", "-GPSLatitudeRef=S"}), .width = 4032, .height = 3024},
      {.name = "rationals_and_iso",
       .tags = with({"-FNumber=2.8", "-ExposureTime=1/200", "-FocalLength=50", "-ISO=200", "-Make= Canon ",
                     "-Model=EOS R"}),
       .photo = api::PhotoMetaData{200, 0.005f, 50.0f, 2.8f}, .width = 4032, .height = 3024},
      {.name = "orientation_swaps_and_makes_a_photo_record",
       .tags = with({"-Orientation#=6"}), .photo = api::PhotoMetaData{}, .width = 3024, .height = 4032},
      {.name = "orientation_three_keeps",
       .tags = with({"-Orientation#=3"}), .photo = api::PhotoMetaData{}, .width = 4032, .height = 3024},
      {.name = "description_cut_at_a_character",
       .tags = with({"-ImageDescription=" + kLong + "\xC3\xA9tail"}), .width = 4032, .height = 3024,
       .description = kLong},
      {.name = "no_exif_asks_the_platform", .tags = {"-all="}, .width = 64, .height = 48},
      {.name = "desktop_platform_wins", .tags = with({"-Orientation#=6"}), .platform_name = "cli",
       .photo = api::PhotoMetaData{}, .width = 64, .height = 48},
  };
  (void)dates;
  return cases;
}

class ExtractPhotoMetaDataTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests share these files, so a test that
  // alters a photo must work on a copy.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path base = *dir_ / "base.jpg";
    RunTool("convert -size 64x48 xc:red '" + base.string() + "'");
    // One exiftool run tags every case's copy.
    std::ofstream args(*dir_ / "args.txt");
    for (const MetaCase& c : MetaCases()) {
      // The digits in the name are the fallback date: the row with a zero date expects 2021-03-04
      // 05:06:07 from them. Path() must build the same name.
      const fs::path p = *dir_ / ("IMG_20210304_050607_" + c.name + ".jpg");
      fs::copy_file(base, p);
      for (const auto& t : c.tags) args << t << "\n";
      // "-execute" ends one command inside the argument file; without it the tags of all rows
      // would pile up on all files. "-overwrite_original" stops exiftool from leaving a backup
      // beside each photo.
      args << "-overwrite_original\n" << p.string() << "\n-execute\n";
    }
    // Flushes the argument file before exiftool opens it; otherwise the last rows could still sit
    // in the stream's buffer.
    args.close();
    RunTool("exiftool -q -@ '" + (*dir_ / "args.txt").string() + "'");
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path Path(const MetaCase& c) { return *dir_ / ("IMG_20210304_050607_" + c.name + ".jpg"); }
  static TempDir* dir_;
};
// Stays null until the suite setup runs, so Path() must not be called before then, for instance
// from a static initializer.
TempDir* ExtractPhotoMetaDataTest::dir_ = nullptr;

TEST_F(ExtractPhotoMetaDataTest, TableOfTaggedPhotos) {
  for (const MetaCase& c : MetaCases()) {
    // Names the row in each failure message. A failed ASSERT below leaves the whole test, so later
    // rows are then not checked; a failed EXPECT goes on.
    SCOPED_TRACE(c.name);
    FileSource source;
    source.platform.name = c.platform_name;
    platform::LocalMediaItem item;
    item.LocalReference = Path(c).string();
    item.Name = Path(c).filename().string();
    auto md = ExtractPhotoMetaData(utils::Context::Background(), item, source);
    ASSERT_TRUE(md.has_value()) << md.error().message();
    EXPECT_EQ(md->Name, item.Name);
    EXPECT_EQ(md->FileSize, fs::file_size(Path(c)));
    EXPECT_EQ(md->Width, c.width);
    EXPECT_EQ(md->Height, c.height);
    // Comparing the text checks the offset too: 10:00+02:00 and 08:00Z are the same instant but
    // would differ here.
    if (!c.time.empty()) EXPECT_EQ(md->Timestamp.FormatRFC3339(), c.time);
    // Must be an ASSERT, since the lines below dereference the position. It also catches a
    // half-tagged photo that wrongly gets a place.
    ASSERT_EQ(md->GpsCoords.has_value(), c.gps.has_value());
    if (c.gps) {
      // The tolerance absorbs rounding between the table's arithmetic and the extraction's; a
      // billionth of a degree is about a tenth of a millimetre on the ground.
      EXPECT_NEAR(md->GpsCoords->Latitude, c.gps->Latitude, 1e-9);
      EXPECT_NEAR(md->GpsCoords->Longitude, c.gps->Longitude, 1e-9);
    }
    if (c.photo) {
      ASSERT_TRUE(md->PhotoMetaData.has_value());
      EXPECT_EQ(md->PhotoMetaData->IsoSpeed, c.photo->IsoSpeed);
      EXPECT_FLOAT_EQ(md->PhotoMetaData->Aperture, c.photo->Aperture);
      EXPECT_FLOAT_EQ(md->PhotoMetaData->ExposureTime, c.photo->ExposureTime);
      EXPECT_FLOAT_EQ(md->PhotoMetaData->FocalLength, c.photo->FocalLength);
    }
    EXPECT_EQ(md->Description, c.description);
  }
}

TEST_F(ExtractPhotoMetaDataTest, DeviceIsTrimmedAndOtherPlatformsKeepExifDimensions) {
  const MetaCase c = MetaCases()[10];  // rationals_and_iso
  FileSource source;
  platform::LocalMediaItem item{.LocalReference = Path(c).string(), .Name = "x/y.jpg"};
  auto md = ExtractPhotoMetaData(utils::Context::Background(), item, source);
  ASSERT_TRUE(md.has_value());
  ASSERT_TRUE(md->Device.has_value());
  EXPECT_EQ(md->Device->Maker, "Canon");
  EXPECT_EQ(md->Device->Model, "EOS R");
  // The record keeps only the last component of the item's name, here "x/y.jpg".
  EXPECT_EQ(md->Name, "y.jpg");
  // With dimensions in the EXIF data, a platform that is not a desktop must not even be asked for
  // its own.
  EXPECT_EQ(source.platform.dims_calls, 0);
}

// A plain file is read where its metadata lies: a TIFF whose directory comes
// after 75 MB of pixels still gives its camera.
TEST_F(ExtractPhotoMetaDataTest, PlainFilesAreReadWhereTheirMetadataLies) {
  TempDir dir;
  const fs::path tif = dir / "large.tif";
  const fs::path script = dir / "tiff.py";
  // A 5000 x 5000 RGB TIFF written the way many writers do: pixels first,
  // the directory (with the camera's make and model) after them.
  std::ofstream(script) << R"(import struct, sys
w = h = 5000
data = 3 * w * h
make, model = b"Hasselblad\0", b"X2D 100C\0"
ifd_at = 8 + data
tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 2),
        (271, 2, len(make), None), (272, 2, len(model), None), (273, 4, 1, 8), (274, 3, 1, 6),
        (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, data)]
extra_at = ifd_at + 2 + 12 * len(tags) + 4
with open(sys.argv[1], "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", ifd_at))
    f.write(bytes(data))
    f.write(struct.pack("<H", len(tags)))
    extra = b""
    for tag, typ, count, value in tags:
        if value is None:
            value = extra_at + len(extra)
            extra += make if tag == 271 else model
            f.write(struct.pack("<HHII", tag, typ, count, value))
        elif typ == 3:
            f.write(struct.pack("<HHIHH", tag, typ, count, value, 0))
        else:
            f.write(struct.pack("<HHII", tag, typ, count, value))
    f.write(struct.pack("<I", 0) + extra)
)";
  // The script's stream was a temporary that closed at the end of its statement, so the file is
  // complete here. The directory starts at byte 75,000,008 (8 header bytes plus 3 * 5000 * 5000);
  // its 12 entries make it 150 bytes long, so the make lies 150 bytes after its start and the
  // model, behind the make's 11 bytes, at 161.
  RunTool("python3 " + script.string() + " " + tif.string());
  // Guards the test itself: 75,000,000 bytes of pixels exceed the 67,108,864 of the scan limit, so
  // a reader that stopped at the limit would never reach the directory.
  ASSERT_GT(fs::file_size(tif), kMaxExifScanBytes);
  FileSource source;
  platform::LocalMediaItem item{.LocalReference = tif.string(), .Name = "large.tif"};
  auto md = ExtractPhotoMetaData(utils::Context::Background(), item, source);
  ASSERT_TRUE(md.has_value()) << md.error().message();
  ASSERT_TRUE(md->Device.has_value());
  EXPECT_EQ(md->Device->Maker, "Hasselblad");
  EXPECT_EQ(md->Device->Model, "X2D 100C");
  ASSERT_TRUE(md->PhotoMetaData.has_value());  // the orientation was read
}

// The file opened and checked is the one whose EXIF is read, whatever its
// name points at by then.
TEST_F(ExtractPhotoMetaDataTest, TheFileThatWasCheckedIsRead) {
  // Replaces the file under its name between opening and reading, so an extraction that opened the
  // path a second time would not get the photo.
  class SwappingSource : public FileSource {
   public:
    utils::Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& path) override {
      auto r = FileSource::GetOriginalReader(path);
      // Must come before the swap, because it looks the size up by name; afterwards the name no
      // longer leads to the photo.
      size = FileSource::GetOriginalSize(path);
      photo::testing::SwapInFifo(path);
      return r;
    }
    // Ignores the path and returns the size noted while opening, or 0 if no reader was asked for
    // yet.
    utils::Result<int64_t> GetOriginalSize(const std::string&) override { return size; }
    utils::Result<int64_t> size = 0;
  };
  const MetaCase c = MetaCases().front();
  const fs::path photo = *dir_ / "swapped.jpg";
  // A copy, so the swap leaves the suite's shared photo intact for the comparison below and for
  // other tests.
  fs::copy_file(Path(c), photo);
  SwappingSource source;
  platform::LocalMediaItem item;
  item.LocalReference = photo.string();
  // Opening a FIFO for reading can block until a writer appears, so the call goes through
  // CallBounded and not directly.
  auto swapped = photo::testing::CallBounded(
      photo.string(), [&] { return ExtractPhotoMetaData(utils::Context::Background(), item, source); });
  FileSource plain;
  item.LocalReference = Path(c).string();
  auto want = ExtractPhotoMetaData(utils::Context::Background(), item, plain);
  ASSERT_TRUE(swapped) << swapped.error().message();
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(swapped->Width, want->Width);
  EXPECT_EQ(swapped->Height, want->Height);
  // "swapped.jpg" holds no date, so the times agree only if the capture time really came from the
  // EXIF data of the opened file.
  EXPECT_EQ(swapped->Timestamp.FormatRFC3339(), want->Timestamp.FormatRFC3339());
  EXPECT_EQ(swapped->Device, want->Device);
  EXPECT_EQ(swapped->GpsCoords.has_value(), want->GpsCoords.has_value());
}

TEST_F(ExtractPhotoMetaDataTest, FailuresOfTheSourceAndPlatform) {
  const MetaCase c = MetaCases()[0];
  platform::LocalMediaItem item{.LocalReference = Path(c).string(), .Name = "a.jpg"};
  {
    FileSource source;
    source.platform.name = "desktop";
    // The photo has EXIF dimensions, yet a desktop asks its platform anyway, and a failure there
    // fails the extraction instead of falling back to EXIF.
    source.platform.dims = utils::Unexpected(utils::NewError("probe broke"));
    auto md = ExtractPhotoMetaData(utils::Context::Background(), item, source);
    ASSERT_FALSE(md.has_value());
    EXPECT_EQ(md.error().message(), "could not get image dimensions from platform: probe broke");
  }
  {
    FileSource source;
    source.platform.name = "desktop";
    source.platform.dims = platform::Dimensions{0, 0};  // keeps the EXIF values
    auto md = ExtractPhotoMetaData(utils::Context::Background(), item, source);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->Width, 4032);
  }
  {
    FileSource source;
    platform::LocalMediaItem missing{.LocalReference = (*dir_ / "missing.jpg").string(), .Name = "missing.jpg"};
    auto md = ExtractPhotoMetaData(utils::Context::Background(), missing, source);
    ASSERT_FALSE(md.has_value());
    EXPECT_THAT(md.error().message(), HasSubstr("failed to get original media reader: "));
    // The message gained a prefix, but the cause must stay recognisable through it, so callers can
    // tell a missing original from other failures.
    EXPECT_TRUE(utils::Is(md.error(), utils::kErrNotFound));
  }
}

// The parser is strict about form and calendar: 29 February passes in 2020 and fails in 2019, hour
// 24 fails, and so do a trailing space and dashes in the date. One digit is enough for the hour of
// the time but not for that of the offset. A zero offset prints as "Z".
TEST(ParseExifTime, Forms) {
  struct Case {
    std::string date, offset, want;  // empty want: fails
  } cases[] = {
      {"2019:12:31 10:00:00", "+02:00", "2019-12-31T10:00:00+02:00"},
      {"2019:12:31 9:05:01", "-05:30", "2019-12-31T09:05:01-05:30"},
      {"2020:02:29 00:00:00", "+00:00", "2020-02-29T00:00:00Z"},
      {"2019:02:29 00:00:00", "+00:00", ""},
      {"0000:00:00 00:00:00", "+00:00", ""},
      {"2019:12:31 24:00:00", "+00:00", ""},
      {"2019:12:31 10:00:00 ", "+00:00", ""},
      {"2019-12-31 10:00:00", "+00:00", ""},
      {"2019:12:31 10:00:00", "+2:00", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseExifTime(c.date, c.offset);
    if (c.want.empty()) {
      EXPECT_FALSE(t.has_value()) << c.date << " " << c.offset;
    } else {
      ASSERT_TRUE(t.has_value()) << c.date << ": " << t.error().message();
      EXPECT_EQ(t->FormatRFC3339(), c.want);
    }
  }
}

// A cut moves back to the start of the character it would split. In "a" plus a 4-byte emoji, 4
// bytes would hold only three quarters of the emoji, so just "a" is left; with 5 it fits whole.
TEST(CutAtCharacter, NeverSplitsACharacter) {
  EXPECT_EQ(CutAtCharacter("abc", 3), "abc");
  EXPECT_EQ(CutAtCharacter("abcd", 3), "abc");
  EXPECT_EQ(CutAtCharacter("ab\xC3\xA9", 3), "ab");          // é would be split
  EXPECT_EQ(CutAtCharacter("a\xF0\x9F\x99\x82z", 4), "a");    // a 4-byte emoji
  EXPECT_EQ(CutAtCharacter("a\xF0\x9F\x99\x82z", 5), "a\xF0\x9F\x99\x82");
}

TEST(ExtractPhotoTags, SubjectListAndKeywordText) {
  TempDir dir;
  const fs::path p = dir / "tags.jpg";
  RunTool("convert -size 8x8 xc:blue '" + p.string() + "'");
  // The two Subject arguments make a list of two entries, while the IPTC text is stored as a
  // single keyword with commas in it. The single quotes keep the blanks through the shell.
  RunTool("exiftool -q -overwrite_original '-XMP-dc:Subject= beach ' -XMP-dc:Subject=sunset "
          "'-IPTC:Keywords=beach, holiday,' '" + p.string() + "'");
  std::ifstream in(p, std::ios::binary);
  auto tags = ExtractPhotoTags(in, "jpg");
  ASSERT_TRUE(tags.has_value()) << tags.error().message();
  // The IPTC text comes first, split and trimmed; its trailing comma yields the empty third entry.
  // The XMP list follows, and its "beach" stays although the word was already found.
  EXPECT_THAT(*tags, ElementsAre("beach", "holiday", "", "beach", "sunset"));

  const fs::path plain = dir / "plain.png";
  RunTool("convert -size 8x8 xc:blue '" + plain.string() + "'");
  std::ifstream pin(plain, std::ios::binary);
  auto none = ExtractPhotoTags(pin, "png");
  // A readable format without keywords is a success with an empty list, unlike a format that has
  // no metadata reader.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A seekable stream over a file's bytes that counts what is handed out, in
// windows of 4 KiB as a file stream would.
class CountingBuf : public std::streambuf {
 public:
  explicit CountingBuf(std::string data) : data_(std::move(data)) {}
  // Counts whole windows, also when the reader takes a single byte of one, and counts a window
  // again when it is fetched again after a seek.
  std::size_t handed_out = 0;

 protected:
  // Exposes the next window directly inside data_ without copying and moves pos_ to its end, so
  // pos_ runs ahead of the reader by what is left in the window.
  int_type underflow() override {
    if (pos_ >= data_.size()) return traits_type::eof();
    const std::size_t n = std::min<std::size_t>(4096, data_.size() - pos_);
    char* p = data_.data() + pos_;
    setg(p, p, p + n);
    pos_ += n;
    handed_out += n;
    // The conversion matters: a plain char of 0xFF could turn into -1 and be taken for the end of
    // the file.
    return traits_type::to_int_type(*p);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    // The reader's true position: after one window of 4096 bytes of which 10 were taken, pos_ is
    // 4096, 4086 bytes are left, and the result is 10.
    const off_type now = static_cast<off_type>(pos_) - (egptr() - gptr());
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? now : off_type(data_.size());
    const off_type target = base + off;
    // Seeking exactly to the end is allowed, and the next read then reports the end. A refused
    // seek leaves position and window as they were.
    if (target < 0 || target > static_cast<off_type>(data_.size())) return pos_type(off_type(-1));
    pos_ = static_cast<std::size_t>(target);
    // Drops the window so that the next read goes through underflow and is counted. This also
    // happens when only the position is asked for, so the count can exceed the distinct bytes
    // read, never fall below them.
    setg(nullptr, nullptr, nullptr);
    return pos_type(target);
  }
  // The base class version simply fails, so without this override a seek to an absolute position
  // would put the stream in a failed state.
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  // The get area points into this string, so it must not change once reading has begun.
  std::string data_;
  std::size_t pos_ = 0;
};

// The keyword indexer runs over whole libraries of multi-megabyte photos: their
// tags sit in small blocks between or before the pixels, and only those blocks
// may be read, not the image data around them.
TEST(ExtractPhotoTags, ReadsOnlyTheMetadataOfALargePhoto) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string format;
    std::size_t most_of_size_in;  // at most size / this may be read
  };
  // A PNG's pixels come in many chunks: the chunk headers spread over the whole
  // file are read, the pixels between them are not.
  for (const Case& c : {Case{"big.jpg", "jpg", 20}, Case{"big.png", "png", 4}}) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    // Random noise at quality 100 hardly compresses, which makes the image data large beside the
    // few metadata bytes.
    RunTool("convert -size 1600x1600 xc: +noise Random -quality 100 '" + p.string() + "'");
    RunTool("exiftool -q -overwrite_original -XMP-dc:Subject=beach -XMP-dc:Subject=sunset '" + p.string() + "'");
    std::ifstream file(p, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Taken before the bytes are moved into the buffer; afterwards the string's size could no
    // longer be relied on.
    const std::size_t size = bytes.size();
    // Keeps the limits below meaningful: just above 4 MiB, a twentieth is about 51 windows of 4
    // KiB and a quarter is 256, so a handful of metadata reads fits and a full read cannot.
    ASSERT_GT(size, std::size_t{4} << 20);

    CountingBuf buf(std::move(bytes));
    std::istream in(&buf);
    auto tags = ExtractPhotoTags(in, c.format);
    ASSERT_TRUE(tags.has_value()) << tags.error().message();
    EXPECT_THAT(*tags, ElementsAre("beach", "sunset"));
    EXPECT_LT(buf.handed_out, size / c.most_of_size_in) << "of " << size << " bytes";
  }
}

// A TIFF is parsed from one block that its directories point anywhere into;
// from a plain file it is mapped, not read into memory.
TEST(ExtractPhotoTags, PlainFilesByName) {
  TempDir dir;
  for (const std::string name : {"tags.tif", "tags.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / name;
    RunTool("convert -size 64x64 xc:blue -compress none '" + p.string() + "'");
    RunTool("exiftool -q -overwrite_original -XMP-dc:Subject=beach '-IPTC:Keywords=holiday' '" + p.string() + "'");
    auto tags = ExtractPhotoTagsFile(p, "");
    ASSERT_TRUE(tags.has_value()) << tags.error().message();
    // Here it only matters that both sources are found, so their order is left open.
    EXPECT_THAT(*tags, ::testing::UnorderedElementsAre("beach", "holiday"));
  }
  // A missing file must come back as an error result and not as an empty list, which would look
  // like a photo without keywords.
  EXPECT_FALSE(ExtractPhotoTagsFile(dir / "missing.jpg", "jpg").has_value());
}

TEST(ExtractPhotoTags, GifHasNoMetadataReader) {
  TempDir dir;
  const fs::path p = dir / "a.gif";
  RunTool("convert -size 8x8 xc:blue '" + p.string() + "'");
  std::ifstream in(p, std::ios::binary);
  auto tags = ExtractPhotoTags(in, "gif");
  ASSERT_FALSE(tags.has_value());
  // The caller gets the name of the format in the message, so the exact text is checked.
  EXPECT_EQ(tags.error().message(), "unsupported image format: gif");
}

}  // namespace
}  // namespace vantorelm::photo
