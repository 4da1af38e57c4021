/*
 * Pins down the visible behaviour of the platform package's value types and helpers: classifying
 * file names, formatting video metadata, bounds handling in the lists, encoding of strings and
 * floats, and file hashing. Every test builds its own input and compares it with literal results,
 * so the tests share no state and can run in any order. Only the hashing test touches the disk, in
 * a directory that it creates and removes itself. The report layout, the patterns and the list
 * separator are compared as exact text, so a change of format fails here.
 */
#include "core/pkg/platform/platform.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/pkg/platform/formats.h"
#include "core/pkg/platform/protobuf.h"

namespace vantorelm::platform {
namespace {

// Only the final extension decides: "photo.jpg.txt" is unknown despite its ".jpg", while ".heic"
// counts as a photo with nothing before the dot.
TEST(MediaTypeTest, ClassifiesByExtensionInAnyCase) {
  struct Case {
    const char* name;
    int64_t want;
  } cases[] = {
      {"IMG_0001.JPG", kTypePhoto},   {"clip.MOV", kTypeVideo},      {"scan.Tif", kTypePhoto},
      {"a.webm", kTypeVideo},         {"backup.zip", kTypeUnknown},  {"photo.jpg.txt", kTypeUnknown},
      {"README", kTypeUnknown},       {".heic", kTypePhoto},         {"/x/y.z/Movie.MkV", kTypeVideo},
      {"archive.zip/a/b.png", kTypePhoto}, {"", kTypeUnknown},
      // Any name the file system allows counts by its extension.
      {"a.jpeg\n.mp4", kTypeVideo}, {"new\nline.jpg", kTypePhoto}, {"bad\xff\xfe.JPG", kTypePhoto},
      {"photo.jpg\n", kTypeUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.name), c.want) << c.name;
}

TEST(MediaTypeTest, ExpressionsFollowTheExtensionLists) {
  // The patterns are compared as text, so even reordering the extensions needs the same edit here.
  EXPECT_EQ(PhotoExpression().pattern(),
            "^.*\\.(jpg|jpeg|png|gif|heic|webp|heif|heifs|heics|avci|avcs|hif|tiff|tif)$");
  EXPECT_EQ(VideoExpression().pattern(), "^.*\\.(mp4|mov|avi|3gp|mpg|mpeg|webm|mkv)$");
}

TEST(VideoMetaDataTest, CorrectedSizeExchangesForEveryRotationButZeroAnd180) {
  VideoMetaData v;
  v.Width = 1920;
  v.Height = 1080;
  for (int64_t r : {0, 180}) {
    v.Rotation = r;
    EXPECT_EQ(v.GetCorrectedWidth(), 1920) << r;
    EXPECT_EQ(v.GetCorrectedHeight(), 1080) << r;
  }
  // 45 is not a quarter turn and still exchanges the sides.
  for (int64_t r : {90, 270, -90, 45}) {
    v.Rotation = r;
    EXPECT_EQ(v.GetCorrectedWidth(), 1080) << r;
    EXPECT_EQ(v.GetCorrectedHeight(), 1920) << r;
  }
}

TEST(VideoMetaDataTest, StringLayout) {
  VideoMetaData v;
  // The quotes and the line break must come out escaped, which keeps the name on one line of the
  // report.
  v.Name = "my \"clip\"\n.mp4";
  v.Width = 160;
  v.Height = 120;
  // The double nearest to 1.005 lies slightly below it, so two decimals give 1.00 and not 1.01.
  v.DurationInSeconds = 1.005;
  v.Size = 12345;
  v.Timestamp = "2023-04-15T14:30:12Z";
  v.BitsPerSecond = 98765;
  v.Rotation = 90;
  v.Fps = 29.97002997;
  EXPECT_EQ(v.String(),
            "VideoMetaData {\n"
            "  Name: \"my \\\"clip\\\"\\n.mp4\"\n"
            "  Width: 160\n"
            "  Height: 120\n"
            "  DurationInSeconds: 1.00\n"
            "  Size: 12345 bytes\n"
            "  GpsCoordinates: nil\n"
            "  DeviceInfo: nil\n"
            "  Timestamp: 2023-04-15T14:30:12Z\n"
            "  Codec: \n"
            "  BitsPerSecond: 98765\n"
            "  Rotation: 90°\n"
            "  Fps: 29.97\n"
            "}");
  v.GpsCoordinates = GPSCoordinates{48.2082, 16.3738};
  v.DeviceInfo = DeviceInfo{"iPhone 12", "Apple"};
  std::string s = v.String();
  EXPECT_NE(s.find("  GpsCoordinates: lat=48.208200, long=16.373800\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  DeviceInfo: Model: iPhone 12, Maker: Apple\n"), std::string::npos) << s;
}

TEST(VideoMetaDataTest, NameQuotingKeepsUtf8AndEscapesBrokenBytes) {
  VideoMetaData v;
  // 0x01 is a control character and 0xff never occurs in valid UTF-8, so both turn into \x escapes
  // while the umlaut stays readable.
  v.Name = "Übung\x01\xff.mp4";
  EXPECT_NE(v.String().find("  Name: \"Übung\\x01\\xff.mp4\"\n"), std::string::npos) << v.String();
}

TEST(ListsTest, IntegerListGetOutsideIsZero) {
  IntegerList l = NewIntegerList({640, 640, 3});
  EXPECT_EQ(l.Size(), 3);
  EXPECT_EQ(l.Get(0), 640);
  EXPECT_EQ(l.Get(2), 3);
  EXPECT_EQ(l.Get(-1), 0);
  EXPECT_EQ(l.Get(3), 0);
}

TEST(ListsTest, ResizeSettingListGetIsAReference) {
  ResizeSettingList l{{{250, 250, 85, "a.webp"}, {1920, 1080, 85, "b.webp"}}};
  ASSERT_NE(l.Get(1), nullptr);
  // The write must reach the stored element, which shows that Get does not hand out a copy.
  l.Get(1)->Quality = 70;
  EXPECT_EQ(l.Items[1].Quality, 70);
  EXPECT_EQ(l.Get(2), nullptr);
  EXPECT_EQ(l.Get(-1), nullptr);
}

TEST(StringSliceTest, JoinAndSplit) {
  EXPECT_EQ(EncodeStringSlice({"a b", "c"}), "a b|||c");
  // An empty list and a list holding one empty string both encode to "", so decoding "" cannot
  // tell them apart and yields one empty string.
  EXPECT_EQ(EncodeStringSlice({}), "");
  EXPECT_EQ(DecodeStringSlice(""), std::vector<std::string>{""});
  EXPECT_EQ(DecodeStringSlice("Camera|||WhatsApp Images"), (std::vector<std::string>{"Camera", "WhatsApp Images"}));
  // Six bars are two separators with an empty text between them; a single bar is too short to
  // separate and stays in the text.
  EXPECT_EQ(DecodeStringSlice("a||||||b|"), (std::vector<std::string>{"a", "", "b|"}));
}

TEST(FloatsArrayTest, RoundTripAndEmpty) {
  auto empty = EncodeFloatsArray({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto rows = DecodeFloatsArray(*empty);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // The empty middle row must survive the round trip, and the floats are compared without a
  // tolerance.
  std::vector<std::vector<float>> in = {{1.5f, -2.25f, 3e-7f}, {}, {42.0f}};
  auto enc = EncodeFloatsArray(in);
  ASSERT_TRUE(enc);
  auto dec = DecodeFloatsArray(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, in);

  auto bad = DecodeFloatsArray(ByteString{0x0a, 0x05, 0x01});
  EXPECT_FALSE(bad);
}

TEST(LocalMediaItemTest, Sha1OfFileAndMissingFile) {
  // mkdtemp overwrites the trailing X characters in place, so dir may be taken from tmpl only
  // after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lmi-sha1-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  // The destructor also runs when an ASSERT leaves the test early, and the error_code overload
  // keeps a failed removal from throwing.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is hashed.
  std::ofstream(dir / "abc.txt") << "abc";
  LocalMediaItem item;
  item.LocalReference = (dir / "abc.txt").string();
  auto sum = item.Sha1();
  ASSERT_TRUE(sum) << sum.error().message();
  // Must stop the test on a wrong length, because index 19 is read below.
  ASSERT_EQ(sum->size(), 20u);
  EXPECT_EQ((*sum)[0], 0xa9);  // SHA-1("abc") = a9993e36...
  EXPECT_EQ((*sum)[19], 0x9d);
  item.LocalReference = (dir / "missing").string();
  EXPECT_FALSE(item.Sha1());
}

}  // namespace
}  // namespace vantorelm::platform
