/*
 * Checks the detail panel at two levels. The `MetadataPanelTest` cases build metadata records in
 * memory, pass them through the conversion and compare the finished texts, including rounding,
 * missing values, two locales and several UTC offsets. The `MetadataFacadeTest` case adds rows to
 * a library and asks the core for their panels, which shows the order of sources: stored metadata
 * first, then the local file, then nothing. The records share one instant, 1614861012, so the
 * expected dates and times differ only by offset and locale.
 */
#include "core/pkg/core/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/pkg/core/media_fixture_test.h"

namespace vantorelm::core::testing {
namespace {

api::MediaMetaData Photo(float aperture, float exposure, float focal, uint16_t iso) {
  api::MediaMetaData md;
  md.Name = "IMG_0001.JPG";
  md.FileSize = 1536;
  md.Width = 4032;
  md.Height = 3024;
  // Thursday 4 March 2021, 14:30:12 at UTC+02:00.
  md.Timestamp = utils::Time::Unix(1614861012, 0, 2 * 3600);
  md.Device = api::DeviceInfo{"Apple", "iPhone 12"};
  md.GpsCoords = api::GpsCoordinates{48.2082, 16.3738};
  // The fields are filled in the order ISO, exposure, focal length, aperture, which is not the
  // order of this helper's parameters.
  md.PhotoMetaData = api::PhotoMetaData{iso, exposure, focal, aperture};
  return md;
}

api::MediaMetaData Video(float fps, float seconds) {
  api::MediaMetaData md;
  md.MediaType = api::kMediaTypeVideo;
  // No offset is passed, and the panel test below expects such a time to read as "UTC+00:00".
  md.Timestamp = utils::Time::Unix(1614861012);
  // Duration comes before frame rate here, the reverse of the helper's parameters.
  md.VideoMetaData = api::VideoMetaData{seconds, fps, 0};
  return md;
}

TEST(MetadataPanelTest, CaptureDetails) {
  auto en = i18n::NewTranslations();
  // A record with both photo and video values; its zero focal length and ISO also check that these
  // parts drop out.
  api::MediaMetaData live = Photo(1.8f, 0.01f, 0, 0);
  live.VideoMetaData = api::VideoMetaData{3, 30, 0};
  api::MediaMetaData neither;
  struct Case {
    const char* name;
    api::MediaMetaData md;
    const char* want;
  };
  for (const Case& c : {
           Case{"every photo part", Photo(2.8f, 0.004f, 4.2f, 100), "ƒ/2.8 | 1/250 s | 4.2 mm | ISO 100"},
           Case{"no focal length", Photo(2.8f, 0.004f, 0, 100), "ƒ/2.8 | 1/250 s | ISO 100"},
           Case{"exposure only", Photo(0, 2, 0, 0), "2.0 s"},
           Case{"a live photo shows its photo details", live, "ƒ/1.8 | 1/100 s"},
           Case{"video frame rate and duration", Video(29.97f, 95.7f), "30.0 fps | 1m35s"},
           Case{"video under a second", Video(0, 0.5f), "0s"},
           Case{"video of 45 s", Video(25, 45), "25.0 fps | 45s"},
           Case{"video of an hour", Video(0, 3600), "1h0m0s"},
           Case{"video without values", Video(0, 0), ""},
           Case{"neither", neither, ""},
       }) {
    EXPECT_EQ(ConvertApiMetaData(c.md, *en).CaptureDetails, c.want) << c.name;
  }
}

TEST(MetadataPanelTest, ExposureTimes) {
  struct Case {
    float t;
    const char* want;
  };
  // The cases sit on the edges of the format. 1 is the first value written in seconds, 2.55f is
  // stored slightly below 2.55 and so prints as 2.5, and 0.4f has the reciprocal 2.5, which
  // `std::round` takes away from zero to 3.
  for (const Case& c : {Case{1, "1.0 s"}, Case{2, "2.0 s"}, Case{2.55f, "2.5 s"}, Case{0.3f, "1/3 s"},
                        Case{0.004f, "1/250 s"}, Case{1.0f / 3000, "1/3000 s"}, Case{0.4f, "1/3 s"},
                        Case{0.8f, "1/1 s"}}) {
    EXPECT_EQ(formatExposure(c.t), c.want) << c.t;
  }
}

TEST(MetadataPanelTest, TextsInEnglishAndGerman) {
  auto en = i18n::NewTranslations();
  auto de = i18n::NewTranslations();
  // Only the second translations object changes its locale, so the same record can be rendered in
  // both languages side by side.
  de->SetLocale("de_AT");
  const api::MediaMetaData md = Photo(2.8f, 0.004f, 4.2f, 100);
  const MediaMetaData e = ConvertApiMetaData(md, *en);
  EXPECT_EQ(e.Name, "IMG_0001.JPG");
  EXPECT_EQ(e.SizeBytes, 1536);
  EXPECT_EQ(e.SizeHuman, "1.5 kB");
  EXPECT_EQ(e.Dimensions, "4032x3024");
  EXPECT_EQ(e.Date, "03/04/2021");
  EXPECT_EQ(e.WeekDay, "Thursday");
  EXPECT_EQ(e.Time, "02:30:12 PM");
  EXPECT_EQ(e.TimeZone, "UTC+02:00");
  EXPECT_EQ(e.Camera, "Apple iPhone 12");
  ASSERT_TRUE(e.GPSCoordinates);
  EXPECT_DOUBLE_EQ(e.GPSCoordinates->Lat, 48.2082);
  EXPECT_DOUBLE_EQ(e.GPSCoordinates->Long, 16.3738);

  const MediaMetaData g = ConvertApiMetaData(md, *de);
  EXPECT_EQ(g.Date, "04.03.2021");
  EXPECT_EQ(g.WeekDay, "Donnerstag");
  EXPECT_EQ(g.Time, "14:30:12");
  EXPECT_EQ(g.TimeZone, "UTC+02:00");
  // Capture details do not pass through the translations, so they must be equal in both languages.
  EXPECT_EQ(g.CaptureDetails, e.CaptureDetails);

  // Read at the capture time's own offset, west of UTC and at UTC.
  api::MediaMetaData west = md;
  // The same instant, 12:30:12 UTC, moved back by five and a half hours gives 07:00:12 on the same
  // day.
  west.Timestamp = utils::Time::Unix(1614861012, 0, -(5 * 3600 + 30 * 60));
  const MediaMetaData w = ConvertApiMetaData(west, *en);
  EXPECT_EQ(w.TimeZone, "UTC-05:30");
  EXPECT_EQ(w.Date, "03/04/2021");
  EXPECT_EQ(w.Time, "07:00:12 AM");
  // A record with neither device, position nor dimensions: the camera text stays empty and the
  // position unset, but the dimensions still read "0x0".
  api::MediaMetaData bare;
  bare.Timestamp = utils::Time::Unix(1614861012);
  bare.FileSize = 9;
  const MediaMetaData b = ConvertApiMetaData(bare, *en);
  EXPECT_EQ(b.TimeZone, "UTC+00:00");
  EXPECT_EQ(b.Dimensions, "0x0");
  EXPECT_EQ(b.SizeHuman, "9 B");
  EXPECT_EQ(b.Camera, "");
  EXPECT_FALSE(b.GPSCoordinates);
  bare.FileSize = 15000;
  EXPECT_EQ(ConvertApiMetaData(bare, *en).SizeHuman, "15 kB");
}

using MetadataFacadeTest = MediaFacadeTest;

TEST_F(MetadataFacadeTest, StoredMetadataThenLocalFileThenNone) {
  // The blob is encoded from the same kind of record the conversion tests use, so the stored row
  // must give the same texts after a round trip through the database format.
  auto blob = db::EncodeMetaData(Photo(2.8f, 0.004f, 4.2f, 100));
  ASSERT_TRUE(blob) << blob.error().message();
  const int64_t stored = Add(0, "91", "", *blob);
  const std::string jpeg = MakeJpeg("panel.jpg");
  // The file's oldest time is its date added: Thursday 4 March 2021, 05:06:07 UTC.
  struct timespec times[2] = {{1614834367, 0}, {1614834367, 0}};
  // Sets access and modification time to one past instant. The change time cannot be set this way
  // and stays at the present, so the past instant is the oldest of them. It has to happen before
  // the panel is read.
  ASSERT_EQ(::utimensat(AT_FDCWD, jpeg.c_str(), times, 0), 0);
  const int64_t local = Add(0, "", jpeg);
  // The path names a file that is never created, so the platform lookup for this row has to fail.
  const int64_t vanished = Add(0, "", dir_ + "/photos/vanished.jpg");
  const int64_t no_source = Add(0, "92", "");

  auto s = core_->GetMetaData(stored);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "IMG_0001.JPG");
  EXPECT_EQ(s->CaptureDetails, "ƒ/2.8 | 1/250 s | 4.2 mm | ISO 100");

  auto l = core_->GetMetaData(local);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Name, "panel.jpg");
  // The expected size is read from the file itself, so the test does not depend on how many bytes
  // the JPEG helper writes.
  EXPECT_EQ(l->SizeBytes, static_cast<int64_t>(std::filesystem::file_size(jpeg)));
  EXPECT_EQ(l->Date, "03/04/2021");
  EXPECT_EQ(l->WeekDay, "Thursday");
  EXPECT_EQ(l->Time, "05:06:07 AM");
  EXPECT_EQ(l->TimeZone, "UTC+00:00");
  EXPECT_EQ(l->Dimensions, "");  // the desktop reports no dimensions
  EXPECT_FALSE(l->GPSCoordinates);
  EXPECT_EQ(l->CaptureDetails, "");

  EXPECT_FALSE(core_->GetMetaData(vanished));
  // The failed lookup for the vanished file is logged exactly once, though the caller only sees a
  // missing panel.
  EXPECT_EQ(Count(utils::kLevelError, "failed to fetch local item for metadata"), 1);
  EXPECT_FALSE(core_->GetMetaData(no_source));
  // An id without a row gives no panel either.
  EXPECT_FALSE(core_->GetMetaData(9999));
}

}  // namespace
}  // namespace vantorelm::core::testing
