/*
 * Turns a point into the ids of its region, country, city and district. Tag turns away media
 * without a position and passes the rest to Lookup, which reads the point's own cell, finds the
 * region there and then reads the neighbour cells close by, so that a city just across a cell
 * border can still win. The region narrows the choice of city, so the shape search has to come
 * first. Shapes and cities travel as raw pointers into the cells, which Lookup holds until the tag
 * is filled.
 */
#include "core/pkg/geocoding/resolver.h"

#include <cmath>
#include <limits>

#include "core/pkg/geocoding/geohash.h"

namespace vantorelm::geocoding {

namespace {

constexpr double kEarthRadiusKm = 6371;
constexpr double kNeighbourThresholdKm = 10;
constexpr double kNearShapeKm = 20;
// Up to this distance a district stays even when a city centre is closer.
constexpr double kDistrictKeepKm = 2;

std::string PointText(Point p) { return fmt::format("[{} {}]", p.Lat, p.Long); }

float Radians(float degrees) {
  constexpr float kPi = 3.1415927f;
  return degrees * (kPi / 180.0f);
}

// Tells whether a ray going due north from p meets the edge. The ends are sorted by longitude, so
// the edge's direction doesn't matter. p is a copy, so the nudge lasts for this edge alone. An
// edge along a meridian never counts: p lies beside it or is nudged past it.
bool EdgeCrosses(Point a, Point b, Point p) {
  const Point& s = a.Long <= b.Long ? a : b;
  const Point& e = a.Long <= b.Long ? b : a;
  // A ray through a vertex would count it twice (or never): nudge the point
  // east for this edge.
  while (p.Long == s.Long || p.Long == e.Long) {
    p.Long = std::nextafter(p.Long, std::numeric_limits<float>::infinity());
  }
  if (p.Long < s.Long || p.Long > e.Long) return false;
  if (s.Lat > e.Lat) {
    if (p.Lat > s.Lat) return false;
    if (p.Lat < e.Lat) return true;
  } else {
    if (p.Lat > e.Lat) return false;
    if (p.Lat < s.Lat) return true;
  }
  // Compares longitude gained per degree of latitude. For an edge from lat 0, long 0 to lat 10,
  // long 10, a point at lat 2, long 5 gives 5/2 >= 1 and lies below the edge, so the ray meets it;
  // at lat 8 it gives 5/8 < 1 and lies above.
  return (p.Long - s.Long) / (p.Lat - s.Lat) >= (e.Long - s.Long) / (e.Lat - s.Lat);
}

}  // namespace

double haversine(Point a, Point b) {
  const float lat1 = Radians(a.Lat), lat2 = Radians(b.Lat);
  const float long1 = Radians(a.Long), long2 = Radians(b.Long);
  const double dlat = static_cast<double>(lat2) - lat1;
  const double dlong = static_cast<double>(long2) - long1;
  // The sines are squared, so two points on either side of the 180 degree meridian get the short
  // way round. One degree of latitude along a meridian comes to about 111.2 km.
  const double h = std::pow(std::sin(dlat / 2), 2) +
                   std::cos(static_cast<double>(lat1)) * std::cos(static_cast<double>(lat2)) * std::pow(std::sin(dlong / 2), 2);
  return 2 * std::asin(std::sqrt(h)) * kEarthRadiusKm;
}

bool Contains(const std::vector<Point>& polygon, Point point) {
  const size_t n = polygon.size();
  if (n < 3) return false;
  // The edge from the last vertex back to the first. If the ring already repeats its first vertex,
  // this edge has no length and counts as no crossing, so open and closed rings both work.
  bool inside = EdgeCrosses(polygon[n - 1], polygon[0], point);
  for (size_t i = 1; i < n; ++i) {
    if (EdgeCrosses(polygon[i - 1], polygon[i], point)) inside = !inside;
  }
  return inside;
}

// The own cell must stay first, because Lookup splits the list there. Near a corner the diagonal
// cell comes second: its block of neighbours also holds the other cells of the list, which the
// masking retriever relies on when it centres a block on the first further cell.
utils::Result<std::vector<std::string>> geoHashesForPoint(Point point) {
  const std::string own = EncodeGeoHash(point.Lat, point.Long, kGeoHashPrecision);
  auto box = GeoHashBounds(own);
  if (!box) return utils::Unexpected(box.error());
  auto n = GeoHashNeighbors(own);
  if (!n) return utils::Unexpected(n.error());
  const auto& nb = *n;  // N, NE, E, SE, S, SW, W, NW
  const std::string &north = nb[0], &north_east = nb[1], &east = nb[2], &south_east = nb[3], &south = nb[4],
                    &south_west = nb[5], &west = nb[6], &north_west = nb[7];
  auto near = [&](double lat, double lng) {
    return haversine(point, Point{static_cast<float>(lat), static_cast<float>(lng)}) < kNeighbourThresholdKm;
  };
  const float lat = point.Lat, lng = point.Long;
  // Corners are tested before sides. A point 3 km from the north side and 4 km from the west side
  // is 5 km from the corner and gets all three neighbours; with the sides first it would get only
  // the north one.
  if (near(box->MaxLat, box->MinLong)) return std::vector<std::string>{own, north_west, west, north};
  if (near(box->MaxLat, box->MaxLong)) return std::vector<std::string>{own, north_east, north, east};
  if (near(box->MinLat, box->MinLong)) return std::vector<std::string>{own, south_west, west, south};
  if (near(box->MinLat, box->MaxLong)) return std::vector<std::string>{own, south_east, south, east};
  if (near(box->MaxLat, lng)) return std::vector<std::string>{own, north};
  if (near(box->MinLat, lng)) return std::vector<std::string>{own, south};
  if (near(lat, box->MinLong)) return std::vector<std::string>{own, west};
  if (near(lat, box->MaxLong)) return std::vector<std::string>{own, east};
  return std::vector<std::string>{own};
}

// The result points into `shapes`, which must outlive it. When several shapes hold the point, the
// first in the list wins.
utils::Result<const RegionShape*> findShape(const std::vector<RegionShape>& shapes, Point point,
                                            const utils::Logger& logger) {
  for (const RegionShape& shape : shapes) {
    const Rect& box = shape.BoundingBox;
    if (!(box.SouthWest.Lat <= point.Lat && point.Lat <= box.NorthEast.Lat && box.SouthWest.Long <= point.Long &&
          point.Long <= box.NorthEast.Long)) {
      continue;
    }
    for (const Polygon& polygon : shape.Geometry) {
      std::vector<Point> joined;
      for (const auto& ring : polygon.Points) joined.insert(joined.end(), ring.begin(), ring.end());
      if (Contains(joined, point)) return &shape;
    }
  }
  logger.Info("No shape found for point, searching nearest shape...", {{"point", PointText(point)}});
  const RegionShape* best = nullptr;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const RegionShape& shape : shapes) {
    for (const Polygon& polygon : shape.Geometry) {
      // front() below needs at least one ring.
      if (polygon.Points.empty()) continue;
      for (const Point& vertex : polygon.Points.front()) {
        double d = haversine(point, vertex);
        if (d < best_distance) {
          best_distance = d;
          best = &shape;
        }
      }
    }
  }
  if (best && best_distance < kNearShapeKm) {
    logger.Info("Found close shape for point",
                {{"point", PointText(point)}, {"shape", best->RegionID}, {"distance", best_distance}});
    return best;
  }
  return utils::Unexpected(utils::NewError("no shape found"));
}

CityMatch findCity(const std::vector<const Location*>& candidates, int64_t region, Point point) {
  bool any_in_region = false;
  for (const Location* c : candidates) {
    if (c->RegionID == region) {
      any_in_region = true;
      break;
    }
  }
  CityMatch match;
  double city_distance = std::numeric_limits<double>::infinity();
  double district_distance = std::numeric_limits<double>::infinity();
  for (const Location* c : candidates) {
    // With region 7 and a candidate in it, those of region 9 are skipped and those of region 0
    // stay; with no candidate in region 7, all of them compete.
    if (any_in_region && c->RegionID != region && c->RegionID != 0) continue;
    const double d = haversine(point, c->CenterPoint);
    if (c->Category == kCategoryCityDistrict) {
      if (d < district_distance) {
        district_distance = d;
        match.district = c;
      }
    } else if (d < city_distance) {
      city_distance = d;
      match.city = c;
    }
  }
  // A district at 3 km is dropped when the city is at 1 km and kept when the city is at 5 km.
  // Without a city, city_distance is still infinite, so the district stays.
  if (match.district && district_distance > kDistrictKeepKm && district_distance > city_distance) {
    match.district = nullptr;
  }
  return match;
}

utils::Result<LocationTag> GeoResolver::Lookup(const utils::ContextPtr& ctx, Point point) {
  auto cells = geoHashesForPoint(point);
  if (!cells) return utils::Unexpected(cells.error());
  LocationTag tag;
  tag.GeoHash = cells->front();
  logger_.Debug("Looking up geohash", {{"geohash", tag.GeoHash}, {"point", PointText(point)}});
  const std::vector<std::string> further(cells->begin() + 1, cells->end());
  // Naming the further cells lets a masking retriever choose a block that covers them too, so the
  // reads in the loop below can normally be answered from its cache.
  auto own = retriever_.GetGeoHashData(ctx, tag.GeoHash, further);
  if (!own) return utils::Unexpected(own.error());
  auto shape = findShape((*own)->RegionShapes, point, logger_);
  // Not a failure of the look-up: RegionID stays 0 and the cities are still searched.
  if (!shape) {
    logger_.Warn("No shape found for point", {{"point", PointText(point)}});
  } else {
    tag.RegionID = (*shape)->RegionID;
    if (!(*shape)->CountryID.empty()) tag.CountryID = (*shape)->CountryID;
  }
  // The further cells' data stay alive while their cities are candidates.
  std::vector<GeoHashDataPtr> held{*own};
  std::vector<const Location*> candidates;
  for (const Location& c : (*own)->Cities) candidates.push_back(&c);
  for (const std::string& cell : further) {
    auto data = retriever_.GetGeoHashData(ctx, cell);
    if (!data) return utils::Unexpected(data.error());
    held.push_back(*data);
    for (const Location& c : (*data)->Cities) candidates.push_back(&c);
  }
  CityMatch match = findCity(candidates, tag.RegionID, point);
  if (match.district) tag.CityDistrictID = match.district->LocationID;
  if (match.city) {
    tag.CityID = match.city->LocationID;
    // The nearest city may lie in a neighbour cell, so its own cell replaces the point's.
    tag.GeoHash = EncodeGeoHash(match.city->CenterPoint.Lat, match.city->CenterPoint.Long, kGeoHashPrecision);
  }
  return tag;
}

bool HasPosition(const api::MediaMetaData& metadata) {
  return metadata.GpsCoords && !(metadata.GpsCoords->Latitude == 0 && metadata.GpsCoords->Longitude == 0);
}

utils::Result<LocationTag> GeoTaggerService::Tag(const utils::ContextPtr& ctx, const api::MediaMetaData& metadata) {
  // Must come first: the lines below dereference GpsCoords.
  if (!HasPosition(metadata)) return utils::Unexpected(utils::NewError("no GPS coordinates for medium"));
  Point p{static_cast<float>(metadata.GpsCoords->Latitude), static_cast<float>(metadata.GpsCoords->Longitude)};
  return resolver_->Lookup(ctx, p);
}

}  // namespace vantorelm::geocoding
