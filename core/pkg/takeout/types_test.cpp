/*
 * Pins down the decoding of sidecars and album files and the recognition of album file names,
 * using literal JSON held in memory. The sidecar rules run as a table in which each row gives an
 * input and the expected record, and a second test covers the time zone and the size limit. The
 * album tests check exact spelling and which faults are tolerated.
 */
#include "core/pkg/takeout/types.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantorelm::takeout {
namespace {

// One row of the table. When `ok` is false, only the failure is checked and the fields after it
// are placeholders.
struct SidecarCase {
  std::string name;
  std::string json;
  bool ok;
  int64_t unix_seconds;  // INT64_MIN: no time
  std::optional<api::GpsCoordinates> gps;
  std::optional<std::string> description;
  bool liked;
};

TEST(GetMetadataFromJsonTest, ReadsTimePositionCaptionAndFavourite) {
  // Stands for "no time", since 0 is itself a valid timestamp.
  constexpr int64_t kNone = INT64_MIN;
  const std::string caption(3000, 'c');
  // 1999 ASCII bytes then a two-byte letter that would straddle the cut.
  const std::string straddling = std::string(1999, 'd') + "\xC3\xA4" + "tail";
  // Several rows carry a decoy: the timestamps "1" and "2" and the "geoData" position of 1, 1
  // would show up in the result if the order of keys or the choice of member changed.
  const SidecarCase cases[] = {
      {"photo taken time first", R"({"photoTakenTime":{"timestamp":"1600000000"},"creationTime":{"timestamp":"1"}})",
       true, 1600000000, std::nullopt, std::nullopt, false},
      {"creation time second", R"({"creationTime":{"timestamp":"1500000000"},"date":{"timestamp":"2"}})", true,
       1500000000, std::nullopt, std::nullopt, false},
      {"date third", R"({"date":{"timestamp":"1400000000"}})", true, 1400000000, std::nullopt, std::nullopt, false},
      {"no time", R"({"title":"x"})", true, kNone, std::nullopt, std::nullopt, false},
      {"non-numeric timestamp", R"({"photoTakenTime":{"timestamp":"soon"}})", false, 0, std::nullopt, std::nullopt,
       false},
      {"zero position kept", R"({"geoDataExif":{"latitude":0,"longitude":0,"altitude":3}})", true, kNone,
       api::GpsCoordinates{0, 0}, std::nullopt, false},
      {"position", R"({"geoDataExif":{"latitude":48.2,"longitude":-16.5},"geoData":{"latitude":1,"longitude":1}})",
       true, kNone, api::GpsCoordinates{48.2, -16.5}, std::nullopt, false},
      {"caption cut", R"({"description":")" + caption + R"("})", true, kNone, std::nullopt, std::string(2000, 'c'),
       false},
      {"caption cut before a character", R"({"description":")" + straddling + R"("})", true, kNone, std::nullopt,
       std::string(1999, 'd'), false},
      {"empty caption", R"({"description":""})", true, kNone, std::nullopt, std::nullopt, false},
      {"favourite", R"({"favorited":true})", true, kNone, std::nullopt, std::nullopt, true},
      {"wrapped", R"({"albumData":{"photoTakenTime":{"timestamp":"1600000000"},"favorited":true}})", true, 1600000000,
       std::nullopt, std::nullopt, true},
      {"key case ignored", R"({"PhotoTakenTime":{"Timestamp":"1600000000"}})", true, 1600000000, std::nullopt,
       std::nullopt, false},
      {"not json", "{nope", false, 0, std::nullopt, std::nullopt, false},
      {"not an object", "[1,2]", false, 0, std::nullopt, std::nullopt, false},
  };
  for (const SidecarCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh item per row is needed because decoding never clears Liked; a shared one would carry
    // the like of "favourite" into the rows after it.
    platform::LocalMediaItem item;
    std::istringstream in(c.json);
    auto md = GetMetadataFromJson(item, in);
    // Must be an ASSERT, as the lines below dereference the result. It also ends the whole table
    // at the first row whose outcome is wrong.
    ASSERT_EQ(md.has_value(), c.ok) << (md ? "" : md.error().message());
    if (!c.ok) continue;
    if (c.unix_seconds == kNone) {
      EXPECT_TRUE(md->Timestamp.IsZero());
    } else {
      EXPECT_EQ(md->Timestamp.UnixSeconds(), c.unix_seconds);
    }
    // Compares optionals, so a position of 0, 0 differs from no position at all; "zero position
    // kept" rests on that.
    EXPECT_EQ(md->GpsCoords, c.gps);
    // Likewise, an empty caption must give no description rather than an empty string.
    EXPECT_EQ(md->Description, c.description);
    EXPECT_EQ(item.Liked, c.liked);
  }
}

TEST(GetMetadataFromJsonTest, CaptureTimeIsUtcAndOversizedSidecarIsRefused) {
  platform::LocalMediaItem item;
  std::istringstream in(R"({"photoTakenTime":{"timestamp":"1600000000"}})");
  auto md = GetMetadataFromJson(item, in);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Timestamp.FormatRFC3339(), "2020-09-13T12:26:40Z");

  // Well-formed JSON, so only its size can get it refused: the 16 bytes before the caption and the
  // 2 after it put it 18 bytes over kMaxJsonBytes.
  std::istringstream big(R"({"description":")" + std::string(kMaxJsonBytes, 'x') + R"("})");
  EXPECT_FALSE(GetMetadataFromJson(item, big));
}

TEST(AlbumInfoTest, SevenFileNamesAndTheirExactSpelling) {
  const std::vector<std::pair<std::string, size_t>> names = {
      {"metadata.json", 13},
      {"m\xC3\xA9t\xD0\xB0\xD0\xB4onn\xC3\xA9\x65s.json", 20},
      {"metadati.json", 13},
      {"metad\xC3\xA1ta.json", 14},
      {"Metadaten.json", 14},
      {"\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5.json", 25},
      {"\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB8.json", 23},
  };
  for (const auto& [name, length] : names) {
    // The byte count guards the escapes in this list: each accented Latin or Cyrillic letter takes
    // two bytes, so the first Cyrillic name has 10 letters and ".json", 25 bytes.
    EXPECT_EQ(name.size(), length) << name;
    EXPECT_TRUE(IsAlbumMetadataFileName(name)) << name;
  }
  // The French name with Latin a and d is not one of them.
  EXPECT_FALSE(IsAlbumMetadataFileName("m\xC3\xA9tadonn\xC3\xA9\x65s.json"));
  // Letter case is ignored for JSON keys but not for file names. The German name is listed with a
  // capital M only, so its lower-case form is refused too.
  EXPECT_FALSE(IsAlbumMetadataFileName("METADATA.json"));
  EXPECT_FALSE(IsAlbumMetadataFileName("metadaten.json"));
}

TEST(AlbumInfoTest, TitleAndCreationTime) {
  auto a = ParseAlbumInfo(R"({"title":"Summer","date":{"timestamp":"1600000000"},"access":"protected"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Name, "Summer");
  EXPECT_EQ(a->CreationTime.UnixSeconds(), 1600000000);
  // No date, a zero and a word that is no number all decode successfully and leave the creation
  // time zero. In a sidecar, the last of these would be an error.
  for (const char* zero : {R"({"title":"A"})", R"({"title":"A","date":{"timestamp":"0"}})",
                           R"({"title":"A","date":{"timestamp":"yesterday"}})"}) {
    auto z = ParseAlbumInfo(zero);
    ASSERT_TRUE(z) << zero;
    EXPECT_TRUE(z->CreationTime.IsZero()) << zero;
  }
  EXPECT_FALSE(ParseAlbumInfo("not json"));
  // A title of the wrong type fails the file; the number is not converted to text.
  EXPECT_FALSE(ParseAlbumInfo(R"({"title":7})"));
}

}  // namespace
}  // namespace vantorelm::takeout
