// Geohash cells, distances, the polygon test and the choice of shape, city
// and district, checked against published values and hand-built shapes.
#include <gtest/gtest.h>

#include <cmath>

#include "core/pkg/geocoding/geo_fixture_test.h"
#include "core/pkg/geocoding/geohash.h"
#include "core/pkg/geocoding/resolver.h"

namespace vantorelm::geocoding {
namespace {

using testing::Square;

// The corner cases pin the clamped ends of both ranges. The point (0, 0) lies on the first
// dividing line of each axis and must take the upper half both times: the bits 11000 make 24,
// which is "s".
TEST(GeoHashTest, EncodesPublishedExamples) {
  struct Case {
    double lat, lng;
    int precision;
    const char* hash;
  };
  for (const Case& c : {Case{57.64911, 10.40744, 11, "u4pruydqqvj"}, Case{42.6, -5.6, 5, "ezs42"},
                        Case{52.52, 13.405, 2, "u3"}, Case{-90, -180, 2, "00"}, Case{90, 180, 2, "zz"},
                        Case{0, 0, 1, "s"}}) {
    EXPECT_EQ(EncodeGeoHash(c.lat, c.lng, c.precision), c.hash) << c.lat << "," << c.lng;
  }
}

TEST(GeoHashTest, BoundsOfACell) {
  auto box = GeoHashBounds("u3");
  ASSERT_TRUE(box);
  EXPECT_DOUBLE_EQ(box->MinLat, 50.625);
  EXPECT_DOUBLE_EQ(box->MaxLat, 56.25);
  EXPECT_DOUBLE_EQ(box->MinLong, 11.25);
  EXPECT_DOUBLE_EQ(box->MaxLong, 22.5);
  // The bad texts fail for different reasons: "a" and "/" are not in the alphabet, "U" is upper
  // case, and the last one has only valid characters but is thirteen long.
  for (const char* bad : {"", "u3a", "U3", "u/", "0123456789bcd"}) EXPECT_FALSE(GeoHashBounds(bad)) << bad;
}

TEST(GeoHashTest, NeighboursInTheirOrderAndAcrossTheDateLine) {
  // The one-character grid, north row first: b c f g u v y z / 8 9 d e s t w x
  // / 2 3 6 7 k m q r / 0 1 4 5 h j n p.
  struct Case {
    const char* cell;
    std::array<std::string, 8> n;  // N NE E SE S SW W NW
  };
  for (const Case& c : {Case{"s", {"u", "v", "t", "m", "k", "7", "e", "g"}},
                        // West of the date line wraps east; beyond the pole the row stays.
                        Case{"0", {"2", "3", "1", "1", "0", "p", "p", "r"}},
                        Case{"z", {"z", "b", "b", "8", "x", "w", "y", "y"}}}) {
    auto n = GeoHashNeighbors(c.cell);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.n) << c.cell;
  }
}

TEST(GeoHashTest, NumbersGiveTwoCharacterCells) {
  EXPECT_EQ(GeoHashOfNumber(0), "00");
  EXPECT_EQ(GeoHashOfNumber(1023), "zz");
  EXPECT_EQ(GeoHashOfNumber(768), "s0");
  // 5 * 32 + 3 is 163. The two halves differ, so swapped characters would show here, which "00"
  // and "zz" can't reveal.
  EXPECT_EQ(GeoHashOfNumber((5u << 5) | 3u), "53");
}

TEST(HaversineTest, KnownDistances) {
  EXPECT_NEAR(haversine({52.52f, 13.405f}, {48.8566f, 2.3522f}), 877.5, 2.0);  // Berlin - Paris
  // One degree along the equator, the figure the later tests use to turn kilometres into degrees.
  EXPECT_NEAR(haversine({0, 0}, {0, 1}), 111.19, 0.05);
  EXPECT_EQ(haversine({10, 10}, {10, 10}), 0.0);
}

TEST(ContainsTest, EvenOddWithVerticesOnTheRay) {
  const auto square = Square(0, 0, 2, 2);
  struct Case {
    Point p;
    bool inside;
  };
  for (const Case& c : {Case{{1, 1}, true}, Case{{3, 1}, false}, Case{{1, 3}, false}, Case{{-1, 1}, false},
                        // On a vertex's longitude: tested as if a little east of it.
                        Case{{1, 0}, true}, Case{{1, 2}, false}}) {
    EXPECT_EQ(Contains(square, c.p), c.inside) << c.p.Lat << "," << c.p.Long;
  }
  // Two points enclose no area, so the ring holds nothing, not even a point on the line between
  // them.
  EXPECT_FALSE(Contains({{0, 0}, {1, 1}}, {0.5f, 0.5f}));
  // A triangle whose apex shares the point's longitude.
  const std::vector<Point> triangle = {{0, 0}, {2, 1}, {0, 2}};
  // Two sides meet at the apex, at latitude 2 and longitude 1. They must count as one crossing for
  // the point below it; counting both or neither would flip the even-odd result.
  EXPECT_TRUE(Contains(triangle, {0.5f, 1}));
  EXPECT_FALSE(Contains(triangle, {2.5f, 1}));
}

TEST(CellsForPointTest, CornersAndEdgesWithin10KmAddNeighbours) {
  // u3 spans 50.625..56.25 N, 11.25..22.5 E.
  auto cell_at = [](double lat, double lng) { return EncodeGeoHash(lat, lng, 2); };
  // The expected neighbours are found by encoding a point inside each cell, not by calling the
  // neighbour functions, so a mistake there can't hide itself in the expectation.
  const std::string own = "u3", north = cell_at(57, 15), south = cell_at(50, 15), west = cell_at(53, 10),
                    east = cell_at(53, 23), north_west = cell_at(57, 10), north_east = cell_at(57, 23);
  struct Case {
    Point p;
    std::vector<std::string> cells;
  };
  // Five kilometres as degrees of latitude, about 0.045. The eastern cases use degrees of
  // longitude directly: 0.05 at 53 N is about 3.3 km, also within the limit.
  const float five_km = 5.0f / 111.19f;
  for (const Case& c : {
           Case{{56.25f - five_km, 11.25f}, {own, north_west, west, north}},
           Case{{56.25f - five_km, 22.5f - 0.01f}, {own, north_east, north, east}},
           Case{{56.25f - five_km, 15}, {own, north}},
           Case{{50.625f + five_km, 15}, {own, south}},
           Case{{53, 22.5f - 0.05f}, {own, east}},
           Case{{53, 15}, {own}},
       }) {
    auto cells = geoHashesForPoint(c.p);
    ASSERT_TRUE(cells);
    // The order is compared too: the point's own cell comes first, and in the corner cases the
    // diagonal neighbour comes before the two beside it.
    EXPECT_EQ(*cells, c.cells) << c.p.Lat << "," << c.p.Long;
  }
}

// The bounding box has the same corners as the only ring, so a test that wants a box and a shape
// to disagree has to change one of them.
RegionShape SquareShape(int64_t id, float south, float west, float north, float east) {
  RegionShape s;
  s.RegionID = id;
  s.CountryID = "XX";
  s.BoundingBox = Rect{{south, west}, {north, east}};
  s.Geometry.push_back(Polygon{{Square(south, west, north, east)}});
  return s;
}

TEST(FindShapeTest, ContainingThenNearShapeUnder20Km) {
  const std::vector<RegionShape> shapes = {SquareShape(1, 10, 10, 10.5f, 10.5f), SquareShape(2, 20, 20, 21, 21)};
  const utils::Logger quiet(std::make_shared<testing::CaptureHandler>());
  // A degree of longitude shrinks with the cosine of the latitude, here 10 degrees: one kilometre
  // is about 0.0091 degrees. The two outside points lie level with the south-west corner of shape
  // 1, 15 and 25 km west of it, on either side of the 20 km limit.
  const float km = 1.0f / (111.19f * std::cos(10.0f * 3.1415927f / 180));
  struct Case {
    Point p;
    int64_t region;  // 0: none
  };
  for (const Case& c : {Case{{10.25f, 10.25f}, 1}, Case{{20.5f, 20.5f}, 2}, Case{{10, 10 - 15 * km}, 1},
                        Case{{10, 10 - 25 * km}, 0}}) {
    auto s = findShape(shapes, c.p, quiet);
    if (c.region == 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "no shape found");
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->RegionID, c.region);
    }
  }
}

TEST(FindShapeTest, RingsAreJoinedSoAHoleIsOutside) {
  RegionShape ring = SquareShape(1, 0, 0, 10, 10);
  ring.Geometry[0].Points.push_back(Square(4, 4, 6, 6));  // a hole
  RegionShape inner = SquareShape(2, 4.5f, 4.5f, 5.5f, 5.5f);
  const utils::Logger quiet(std::make_shared<testing::CaptureHandler>());
  // The ring comes first, so a test of its outer border alone would return region 1 for (5, 5).
  // Joined with the hole, the border is crossed an even number of times and the search goes on to
  // region 2.
  const std::vector<RegionShape> shapes = {ring, inner};
  auto in_ring = findShape(shapes, {2, 2}, quiet);
  ASSERT_TRUE(in_ring);
  EXPECT_EQ((*in_ring)->RegionID, 1);
  // In the hole: the ring's shape does not hold it, the next one does.
  auto in_hole = findShape(shapes, {5, 5}, quiet);
  ASSERT_TRUE(in_hole);
  EXPECT_EQ((*in_hole)->RegionID, 2);
}

// A district farther out than the city is dropped at 3 km but kept at 1.5 km, so the limit for
// "near" lies between the two. At 3 km it stays only because the city is 4 km away.
TEST(FindCityTest, DistrictKeptOnlyWhenNearOrNearerThanTheCity) {
  const Point p{50, 10};
  const float km = 1.0f / 111.19f;  // northward
  // Points are placed due north, where a kilometre is the same number of degrees at any latitude,
  // so no cosine is needed.
  auto at = [&](float dist_km) { return Point{p.Lat + dist_km * km, p.Long}; };
  struct Case {
    float district_km, city_km;
    bool kept;
  };
  for (const Case& c : {Case{3, 1, false}, Case{3, 4, true}, Case{1.5f, 1, true}, Case{1.5f, 0.5f, true}}) {
    Location district{at(c.district_km), 20, 7, kCategoryCityDistrict};
    Location city{at(c.city_km), 10, 7, kCategoryCity};
    CityMatch m = findCity({&district, &city}, 7, p);
    ASSERT_TRUE(m.city);
    EXPECT_EQ(m.city->LocationID, 10);
    EXPECT_EQ(m.district != nullptr, c.kept) << c.district_km << " km / city " << c.city_km << " km";
  }
}

// The nearest candidate, about 0.1 km away, belongs to region 9 and must lose to those of region
// 7, although they are 2 to 6 km away.
TEST(FindCityTest, CitiesOfTheRegionAndOfNoRegionWin) {
  const Point p{50, 10};
  Location near_other{{50.001f, 10}, 1, 9, kCategoryCity};
  Location far_same{{50.05f, 10}, 2, 7, kCategoryCity};
  Location no_region{{50.03f, 10}, 3, 0, kCategoryCity};
  Location other_category{{50.02f, 10}, 4, 7, kCategoryOther};
  EXPECT_EQ(findCity({&near_other, &far_same}, 7, p).city->LocationID, 2);
  // A location without a region competes on equal terms with those of the region, and wins here
  // because 0.03 degrees is nearer than 0.05.
  EXPECT_EQ(findCity({&near_other, &far_same, &no_region}, 7, p).city->LocationID, 3);
  // The category doesn't rule a location out as the city: the one marked as other is nearest
  // within region 7 and is chosen.
  EXPECT_EQ(findCity({&near_other, &far_same, &other_category}, 7, p).city->LocationID, 4);
  // No city of the region among them: all count.
  EXPECT_EQ(findCity({&near_other, &far_same}, 5, p).city->LocationID, 1);
  EXPECT_EQ(findCity({}, 5, p).city, nullptr);
}

}  // namespace
}  // namespace vantorelm::geocoding
