// The decoded forms of a geodata cell and of its place-name files, and the
// three codecs between them and the downloaded protocol-buffer files. The
// client only decodes; `Encode` is the field-by-field inverse (tests build
// cells with it). Codecs hold no state and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::geocoding {

struct Point {
  float Lat = 0;
  float Long = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  Point SouthWest;
  Point NorthEast;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Polygon {
  std::vector<std::vector<Point>> Points;  // rings
  friend bool operator==(const Polygon&, const Polygon&) = default;
};

struct RegionShape {
  int64_t RegionID = 0;
  std::string CountryID;  // ISO 3166-1 alpha-2; empty when the file gives none
  Rect BoundingBox;
  std::vector<Polygon> Geometry;
  friend bool operator==(const RegionShape&, const RegionShape&) = default;
};

inline constexpr int64_t kCategoryOther = 0;
inline constexpr int64_t kCategoryCity = 1;
inline constexpr int64_t kCategoryCityDistrict = 2;

struct Location {
  Point CenterPoint;
  int64_t LocationID = 0;
  int64_t RegionID = 0;  // 0 when unknown
  int64_t Category = kCategoryOther;
  friend bool operator==(const Location&, const Location&) = default;
};

struct GeoHashData {
  std::vector<RegionShape> RegionShapes;
  std::vector<Location> Cities;
  friend bool operator==(const GeoHashData&, const GeoHashData&) = default;
};

// One place's names in one language, in the order the results use.
using IdNames = std::pair<int64_t, std::vector<std::string>>;
using IdNamesList = std::vector<IdNames>;
// Language code to its places; "" holds the default names of a native file.
using MultiLangNames = std::map<std::string, IdNamesList>;

// "location.pb". A missing sub-message reads as zero coordinates; an unknown
// category reads as 0.
class LocationCodec {
 public:
  utils::Result<GeoHashData> Decode(std::string_view bytes) const;
  utils::Result<std::string> Encode(const GeoHashData& data) const;
};

// A language file, "values_<code>.pb"; its language field is ignored.
class NameCodec {
 public:
  utils::Result<IdNamesList> Decode(std::string_view bytes) const;
  utils::Result<std::string> Encode(const IdNamesList& names) const;
};

// The native names file, "values_native.pb".
class MultiLangCodec {
 public:
  utils::Result<MultiLangNames> Decode(std::string_view bytes) const;
  utils::Result<std::string> Encode(const MultiLangNames& names) const;
};

}  // namespace vantorelm::geocoding
