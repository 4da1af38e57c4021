/*
 * Checks how ffprobe reports are decoded and converted, using handwritten JSON so that no tool has
 * to run. Most tests go through Convert, which decodes the text, fills in a default item,
 * converts, and returns the result together with the logged lines. A decoding failure and a
 * conversion failure look alike there, so the tests of malformed reports call DecodeFFMpegData
 * directly. Each call makes its own logger and runner, and nothing carries over between cases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "core/pkg/platform/ffmpeg.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::platform {
namespace {

// Records messages for later inspection. Log takes the lock, while Convert reads the lines without
// it once the conversion has returned.
class LinesLogger : public platform::Logger {
 public:
  void Log(int level, std::string_view text) override {
    std::lock_guard lock(mu);
    // The view is copied because it need not outlive the call.
    lines.emplace_back(level, std::string(text));
  }
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
};

struct Converted {
  utils::Result<VideoMetaData> meta;
  std::vector<std::pair<int, std::string>> log;
};

Converted Convert(std::string_view json, int64_t size = 1000, LocalMediaItem item = {}) {
  auto logger = std::make_shared<LinesLogger>();
  ToolRunner runner(logger, 0);
  auto data = DecodeFFMpegData(json);
  // A report that cannot be decoded ends here with an empty log.
  if (!data) return {utils::Unexpected(data.error()), {}};
  // Only blank fields are filled. The default date is what shows up as the timestamp when a report
  // carries no time of its own.
  if (item.Name.empty()) item.Name = "clip.mp4";
  if (item.DateAdded.empty()) item.DateAdded = "2020-01-02T03:04:05Z";
  auto meta = ConvertFFMpegDataToVideoMetaData(*data, item, size, runner);
  return {std::move(meta), logger->lines};
}

TEST(ProbeConversionTest, RotationSwapsOnlyForQuarterTurns) {
  struct Case {
    int rotation;
    // 270 describes the same orientation as -90 but must not swap, because the conversion compares
    // with 90 and -90 only.
    int64_t width, height;
  } cases[] = {{-90, 1080, 1920}, {90, 1080, 1920}, {180, 1920, 1080}, {270, 1920, 1080}, {0, 1920, 1080}};
  for (const auto& c : cases) {
    // Doubled braces are literal braces to fmt; the single pair takes the rotation.
    auto r = Convert(fmt::format(
        R"({{"streams":[{{"codec_type":"video","width":1920,"height":1080,"duration":"2.5","avg_frame_rate":"30000/1001",
            "bit_rate":"5000000","side_data_list":[{{"side_data_type":"Display Matrix","rotation":{}}}]}}]}})",
        c.rotation));
    ASSERT_TRUE(r.meta) << r.meta.error().message();
    EXPECT_EQ(r.meta->Width, c.width) << c.rotation;
    EXPECT_EQ(r.meta->Height, c.height) << c.rotation;
    // The turn is already expressed in the exchanged sides, so the field stays at 0.
    EXPECT_EQ(r.meta->Rotation, 0);
    EXPECT_EQ(r.meta->BitsPerSecond, 5000000);
    EXPECT_NEAR(r.meta->Fps, 29.97, 0.01);
    EXPECT_DOUBLE_EQ(r.meta->DurationInSeconds, 2.5);
  }
}

TEST(ProbeConversionTest, WithoutVideoStreamTheLongestOtherDurationAndTheItemsTime) {
  // The unreadable "x" counts as 0 and 3.0 is shorter than 4.2, so neither changes the duration
  // set by the first stream.
  auto r = Convert(R"({"streams":[{"codec_type":"audio","duration":"4.2"},{"codec_type":"data","duration":"x"},
                                   {"codec_type":"audio","duration":"3.0"}]})",
                   10'000'000);
  ASSERT_TRUE(r.meta) << r.meta.error().message();
  EXPECT_EQ(r.meta->Width, 0);
  EXPECT_EQ(r.meta->Height, 0);
  // Durations of streams other than video are parsed in single precision, so comparing with the
  // double 4.2 would fail.
  EXPECT_EQ(r.meta->DurationInSeconds, static_cast<double>(4.2f));
  // No bit rate: size * 8 / ceil(duration).
  EXPECT_EQ(r.meta->BitsPerSecond, 16'000'000);
  EXPECT_EQ(r.meta->Timestamp, "2020-01-02T03:04:05Z");
}

TEST(ProbeConversionTest, Locations) {
  // The rows cover the closing slash, which the pattern needs, and the order of the keys: a bad
  // "location" leaves the QuickTime position standing, a good one replaces it.
  struct Case {
    const char* tags;
    std::optional<GPSCoordinates> want;
    bool warned;
  } cases[] = {
      {R"({"location":"+48.2+016.3+171/"})", GPSCoordinates{48.2f, 16.3f}, false},
      {R"({"location":"+48.2+016.3+171"})", std::nullopt, true},
      {R"({"com.apple.quicktime.location.ISO6709":"-33.8688+151.2093/","location":"bad"})",
       GPSCoordinates{-33.8688f, 151.2093f}, true},
      {R"({"com.apple.quicktime.location.ISO6709":"+1+2/","location":"+3.5-4.5/"})", GPSCoordinates{3.5f, -4.5f},
       false},
  };
  for (const auto& c : cases) {
    auto r = Convert(fmt::format(R"({{"streams":[],"format":{{"tags":{}}}}})", c.tags));
    ASSERT_TRUE(r.meta) << c.tags << ": " << r.meta.error().message();
    EXPECT_EQ(r.meta->GpsCoordinates, c.want) << c.tags;
    // Looks at the first logged line only, which is enough since no row has more than one bad
    // location.
    bool warned = !r.log.empty() && r.log[0].first == utils::kLevelWarn &&
                  r.log[0].second.rfind("ignoring invalid iso6709 location tag: ", 0) == 0;
    EXPECT_EQ(warned, c.warned) << c.tags;
  }
  // "48.2.1" passes the pattern but is no number, so the conversion fails where a mismatch would
  // only warn.
  auto bad = Convert(R"({"format":{"tags":{"location":"+48.2.1+016.3/"}}})");
  EXPECT_FALSE(bad.meta);
}

// Covers both offset spellings, "+0200" through the compact parser and "+02:00" through the RFC
// 3339 fallback. The offset survives, fractions of a second disappear, and a container tag beats a
// stream tag.
TEST(ProbeConversionTest, CreationTimes) {
  struct Case {
    const char* stream_tags;
    const char* format_tags;
    const char* want;  // nullptr: the conversion fails
  } cases[] = {
      {R"({"creation_time":"2021-06-01T10:00:00.000000Z"})", "{}", "2021-06-01T10:00:00Z"},
      {"{}", R"({"com.apple.quicktime.creationdate":"2022-07-08T09:10:11+0200"})", "2022-07-08T09:10:11+02:00"},
      {"{}", R"({"com.apple.quicktime.creationdate":"2022-07-08T09:10:11.5-0130"})", "2022-07-08T09:10:11-01:30"},
      {"{}", R"({"com.apple.quicktime.creationdate":"2022-07-08T09:10:11+02:00"})", "2022-07-08T09:10:11+02:00"},
      {R"({"creation_time":"2021-06-01T10:00:00Z"})", R"({"creation_time":"2019-01-01T00:00:00Z"})",
       "2019-01-01T00:00:00Z"},
      {"{}", R"({"com.apple.quicktime.creationdate":"yesterday"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Convert(fmt::format(R"({{"streams":[{{"codec_type":"video","tags":{}}}],"format":{{"tags":{}}}}})",
                                 c.stream_tags, c.format_tags));
    if (c.want == nullptr) {
      EXPECT_FALSE(r.meta) << c.format_tags;
      continue;
    }
    ASSERT_TRUE(r.meta) << c.format_tags << ": " << r.meta.error().message();
    EXPECT_EQ(r.meta->Timestamp, c.want) << c.stream_tags << c.format_tags;
  }
}

TEST(ProbeConversionTest, CameraFromQuickTimeTags) {
  auto r = Convert(R"({"format":{"tags":{"com.apple.quicktime.make":"Apple","com.apple.quicktime.model":"iPhone 12"}}})");
  ASSERT_TRUE(r.meta);
  ASSERT_TRUE(r.meta->DeviceInfo);
  EXPECT_EQ(r.meta->DeviceInfo->Maker, "Apple");
  EXPECT_EQ(r.meta->DeviceInfo->Model, "iPhone 12");
  // Without either tag the device must stay unset, not become a pair of empty strings.
  auto none = Convert(R"({"format":{"tags":{}}})");
  EXPECT_FALSE(none.meta->DeviceInfo);
}

TEST(ProbeDecodeTest, MalformedReportsFailWithoutCrashing) {
  // Covers both ways to fail: values of the wrong type, which the reading helpers refuse, and text
  // that the JSON parser itself rejects.
  const char* bad[] = {
      R"({"streams":[{"bit_rate":128000}]})",
      R"({"streams":[{"bit_rate":"12.5"}]})",
      R"({"streams":[{"width":"160"}]})",
      R"({"streams":{"a":1}})",
      R"({"format":{"tags":{"a":1}}})",
      R"([1,2,3])",
      R"({"streams":[)",
      "",
      "\xff\xfe",
  };
  for (const char* json : bad) EXPECT_FALSE(DecodeFFMpegData(json)) << json;

  // "Streams" is found despite its capital letter, the null width counts as absent, and the
  // unknown "extra" is ignored.
  auto ok = DecodeFFMpegData(R"({"Streams":[{"index":3,"codec_type":"video","bit_rate":"42","width":null}],
                                 "format":{"nb_streams":1,"format_name":"mov,mp4"},"extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Streams.size(), 1u);
  EXPECT_EQ(ok->Streams[0].Index, 3);
  EXPECT_EQ(ok->Streams[0].BitRate, 42);
  EXPECT_EQ(ok->Format.FormatName, "mov,mp4");
}

TEST(ProbeDecodeTest, StreamFps) {
  Stream s;
  // The last three rates give 0 because they lack exactly one slash with an integer on each side.
  for (auto [rate, want] : {std::pair{"30000/1001", 30000.0 / 1001}, std::pair{"25/1", 25.0}, std::pair{"25", 0.0},
                            std::pair{"a/b", 0.0}, std::pair{"1/2/3", 0.0}}) {
    s.AvgFrameRate = rate;
    EXPECT_DOUBLE_EQ(s.GetFPS(), want) << rate;
  }
}

// All four texts parse as doubles, so the guards before the estimate have to stop them: "-5" and
// "nan" are not above 0, "inf" is not finite, and 1e300 exceeds the limit. The bit rate then stays
// 0.
TEST(ProbeConversionTest, DegenerateDurationsDoNotBreakTheBitRate) {
  for (const char* d : {"inf", "nan", "1e300", "-5"}) {
    auto r = Convert(fmt::format(R"({{"streams":[{{"codec_type":"video","duration":"{}"}}]}})", d));
    ASSERT_TRUE(r.meta) << d;
    EXPECT_GE(r.meta->BitsPerSecond, 0) << d;
  }
}

}  // namespace
}  // namespace vantorelm::platform
