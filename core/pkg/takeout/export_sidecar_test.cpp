/*
 * Checks decoding through get<ExportSidecarRead>(), once with a well-formed sidecar and once with
 * a member of the wrong type, then the conversion of timestamps at or below zero.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pkg/takeout/export_sidecar.h"

namespace vantorelm::takeout {
namespace {

TEST(ExportSidecarTest, QuotedTimestampsDecodeAndOtherMembersSurviveAFailure) {
  // The unknown member "extra" must cause no error.
  auto good = nlohmann::json::parse(
      R"({"title":"x","creationTime":{"timestamp":"1700000000","formatted":"f"},)"
      R"("geoData":{"latitude":48.2,"longitude":16.3},"description":"hi","extra":1})")
      .get<ExportSidecarRead>();
  EXPECT_FALSE(good.Err);
  EXPECT_EQ(good.Item.CreationTime.Timestamp, 1700000000);
  EXPECT_EQ(good.Item.CreationTime.ToTime().UnixSeconds(), 1700000000);
  EXPECT_EQ(good.Item.GeoData.Latitude, 48.2);
  EXPECT_EQ(good.Item.Description.value_or(""), "hi");

  // The bare number sets Err and leaves the timestamp at 0, yet geoData, decoded after it, still
  // arrives and the null description stays unset.
  auto bare = nlohmann::json::parse(
      R"({"creationTime":{"timestamp":1700000000},"geoData":{"latitude":1.5,"longitude":2.5},"description":null})")
      .get<ExportSidecarRead>();
  EXPECT_TRUE(bare.Err);
  EXPECT_EQ(bare.Item.CreationTime.Timestamp, 0);
  EXPECT_EQ(bare.Item.GeoData.Longitude, 2.5);
  EXPECT_FALSE(bare.Item.Description);

  EXPECT_TRUE((ExportTimestampDisplay{0, ""}.ToTime().IsZero()));
  EXPECT_TRUE((ExportTimestampDisplay{-5, ""}.ToTime().IsZero()));
}

}  // namespace
}  // namespace vantorelm::takeout
