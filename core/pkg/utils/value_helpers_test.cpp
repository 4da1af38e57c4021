#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/pkg/utils/build.h"
#include "core/pkg/utils/embeddings.h"
#include "core/pkg/utils/format.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::utils {
namespace {

TEST(FormatBytesTest, Examples) {
  struct Case {
    int64_t count;
    const char* want;
  };
  for (const Case& c : std::initializer_list<Case>{{0, "0 B"},
                                                   {9, "9 B"},
                                                   {10, "10 B"},
                                                   {512, "512 B"},
                                                   {1023, "1023 B"},
                                                   {1024, "1.0 kB"},
                                                   {1536, "1.5 kB"},
                                                   {10240, "10 kB"},
                                                   {1048575, "1024 kB"},
                                                   {1048576, "1.0 MB"},
                                                   {5LL << 30, "5.0 GB"},
                                                   {INT64_MAX, "8.0 EB"},
                                                   {-5, "-5 B"}}) {
    EXPECT_EQ(FormatBytes(c.count), c.want) << c.count;
  }
}

TEST(FormatBytesTest, WholeValuesRoundHalfToEven) {
  // 10.5 kB rounds to even (10), 11.5 kB to 12: "%.0f" semantics.
  EXPECT_EQ(FormatBytes(10752), "10 kB");
  EXPECT_EQ(FormatBytes(11776), "12 kB");
}

TEST(FormatBytesTest, CountBeyondUnitsStaysInLastUnit) {
  std::array<std::string_view, 2> units = {"B", "kB"};
  EXPECT_EQ(humanBytes(5 * 1024 * 1024, units, 1024), "5120 kB");
  EXPECT_EQ(humanBytes(20000, units, 1000), "20 kB");
}

TEST(FormatDurationTest, Examples) {
  EXPECT_EQ(FormatDuration(90), "1m30s");
  EXPECT_EQ(FormatDuration(3600), "1h0m0s");
  EXPECT_EQ(FormatDuration(45), "45s");
  EXPECT_EQ(FormatDuration(0), "0s");
  EXPECT_EQ(FormatDuration(59.9f), "59s");
}

TEST(FormatLatLongTest, Examples) {
  EXPECT_EQ(FormatLatLong(48.2082, 16.3738), "48°12'29.52\"N16°22'25.68\"E");
  EXPECT_EQ(FormatLatLong(0, 0), "0°0'0.00\"N0°0'0.00\"E");
  EXPECT_EQ(FormatLatLong(-33.8688, -151.2093), "33°52'7.68\"S151°12'33.48\"W");
  // Seconds are rounded only when printed.
  EXPECT_EQ(FormatLatLong(10 + 59.0 / 60 + 59.996 / 3600, 0).substr(0, 13), "10°59'60.00\"");
}

TEST(CalculateOrderTest, KeysFromTheServiceEpoch) {
  Time epoch = Time::Date(1900, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(CalculateOrder(epoch.Add(std::chrono::seconds(1)), 5), (int64_t{1} << 30) + 5);
  EXPECT_LT(CalculateOrder(epoch.Add(-std::chrono::seconds(1)), 0), 0);
  // Within one second only the low value differs.
  Time t = Time::Date(2023, 4, 15, 14, 30, 12, 100, 0);
  Time u = Time::Date(2023, 4, 15, 14, 30, 12, 900000000, 0);
  EXPECT_EQ(CalculateOrder(t, 7) - CalculateOrder(u, 3), 4);
  // The seconds go through a double, as in the keys already stored: this close
  // to the next second the sum rounds up before it is truncated.
  Time edge = Time::Date(2023, 4, 15, 14, 30, 12, 999999999, 0);
  EXPECT_EQ(CalculateOrder(edge, 0), CalculateOrder(Time::Date(2023, 4, 15, 14, 30, 13, 0, 0), 0));
  // The offset does not matter, only the instant.
  EXPECT_EQ(CalculateOrder(t, 1), CalculateOrder(t.In(7200), 1));
}

TEST(CalculateOrderTest, ElapsedTimeIsHeldAtTheNanosecondRange) {
  // Beyond about 292 years the elapsed time saturates instead of wrapping, so
  // all such times share one key (no undefined overflow on the way).
  EXPECT_EQ(CalculateOrder(Time::Date(2500, 1, 1, 0, 0, 0, 0, 0), 0),
            CalculateOrder(Time::Date(2900, 1, 1, 0, 0, 0, 0, 0), 0));
  EXPECT_EQ(CalculateOrder(Time::Date(1300, 1, 1, 0, 0, 0, 0, 0), 0),
            CalculateOrder(Time::Date(1000, 1, 1, 0, 0, 0, 0, 0), 0));
}

TEST(CalculateOrderTest, PrimaryKeyZero) {
  EXPECT_TRUE(IsPrimaryKeyZero(int64_t{123} << 30));
  EXPECT_FALSE(IsPrimaryKeyZero((int64_t{123} << 30) | 1));
  EXPECT_TRUE(IsPrimaryKeyZero(0));
}

TEST(EmbeddingsTest, DeserializeFloat32) {
  std::array<float, 2> values = {1.5f, -2.25f};
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), values.data(), 8);  // the host is little-endian
  bytes.push_back('\x7f');                      // a stray ninth byte is ignored
  auto out = DeserializeFloat32(bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<float>{1.5f, -2.25f}));
  auto empty = DeserializeFloat32(std::string_view());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Explicit little-endian layout: 1.0f is 00 00 80 3f.
  std::array<uint8_t, 4> one = {0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(DeserializeFloat32(std::span<const uint8_t>(one))->at(0), 1.0f);
}

TEST(EmbeddingsTest, DistanceAndNormalisation) {
  std::vector<float> a = {1, 2, 3};
  std::vector<float> b = {4, 6, 3, 100};  // longer b: only a's indexes count
  EXPECT_DOUBLE_EQ(SquaredEuclideanDistance(a, b), 25.0);
  EXPECT_DOUBLE_EQ(SquaredEuclideanDistance(b, a), 25.0);  // shorter b: stops there

  std::vector<float> v = {3, 4};
  NormalizeVector(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);

  std::vector<float> zero = ZeroVector(4);
  EXPECT_EQ(zero, std::vector<float>(4, 0.0f));
  NormalizeVector(zero);  // no NaNs from a zero norm
  EXPECT_EQ(zero, std::vector<float>(4, 0.0f));
}

TEST(BuildInfoTest, ReportsThisBuild) {
  BuildInfo info = GetBuildInfo();
  EXPECT_EQ(info.OperatingSystem, "linux");
  EXPECT_EQ(info.Architecture, "amd64");
  // A checkout (a clean clone too) names its short revision as version and
  // commit, with the revision's time; a build from a tarball has none of them.
  EXPECT_EQ(info.Version, info.Commit);
  if (info.Commit == "UNKNOWN") {
    EXPECT_EQ(info.BuildTime, "UNKNOWN");
  } else {
    EXPECT_TRUE(RE2::FullMatch(info.Commit, "[0-9a-f]{7}")) << info.Commit;
    EXPECT_TRUE(RE2::FullMatch(info.BuildTime, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) << info.BuildTime;
  }
  EXPECT_EQ(info.ToolchainVersion.rfind("g++ ", 0), 0u) << info.ToolchainVersion;
  EXPECT_EQ(info.String(), "os: linux, arch: amd64, version: " + info.Version + ", commit: " + info.Commit +
                               ", built on: " + info.BuildTime + ", with g++ version: " + info.ToolchainVersion);
}

TEST(BuildInfoTest, ProcessValueCanBeReplaced) {
  BuildInfo original = ProcessBuildInfo();
  EXPECT_EQ(original.String(), GetBuildInfo().String());
  BuildInfo replaced = original;
  replaced.Version = "9.9.9";
  SetProcessBuildInfo(replaced);
  EXPECT_EQ(ProcessBuildInfo().Version, "9.9.9");
  SetProcessBuildInfo(original);
}

}  // namespace
}  // namespace vantorelm::utils
