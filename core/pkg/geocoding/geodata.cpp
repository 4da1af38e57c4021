/*
 * Converts between the geocoding structs and their protocol buffer messages, for cells, for names
 * in one language and for names in several. Each Decode parses the bytes into a message and copies
 * it field by field into plain structs, so the results don't depend on the message; each Encode
 * goes the other way. The name codecs share one pair of helpers, as a file of several languages
 * holds one such name list per language code.
 */
#include "core/pkg/geocoding/geodata.h"

#include <cstdint>

#include "core/pkg/protobuf/location.pb.h"
#include "core/pkg/protobuf/name.pb.h"

namespace vantorelm::geocoding {

namespace {

// The accessor is long_ because protobuf adds an underscore to a field name that is a C++ keyword.
Point FromPb(const pb::Point& p) { return Point{p.lat(), p.long_()}; }

void ToPb(const Point& p, pb::Point* out) {
  out->set_lat(p.Lat);
  out->set_long_(p.Long);
}

// Keeps the order of the message and any repeated ids, since the result is a list of pairs and not
// a map.
IdNamesList FromPb(const pb::LanguageValues& values) {
  IdNamesList out;
  out.reserve(values.values_size());
  for (const auto& v : values.values()) {
    out.emplace_back(v.key(), std::vector<std::string>(v.values().begin(), v.values().end()));
  }
  return out;
}

// Appends to `out` and does not clear it, so callers pass a fresh message.
void ToPb(const IdNamesList& names, pb::LanguageValues* out) {
  for (const auto& [id, list] : names) {
    auto* v = out->add_values();
    v->set_key(id);
    for (const auto& name : list) v->add_values(name);
  }
}

// Protocol buffers take sizes as int; files are far below that, but a caller
// may hand anything.
template <typename Message>
bool Parse(Message& m, std::string_view bytes) {
  // A larger size would not survive the cast to int below, so it is refused as unparsable.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  return m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

template <typename Message>
utils::Result<std::string> Serialize(const Message& m) {
  std::string out;
  if (!m.SerializeToString(&out)) return utils::Unexpected(utils::NewError("could not encode geodata"));
  return out;
}

}  // namespace

// Bytes that don't parse give an error and no partial cell. The reserve calls only save
// reallocation; the loops keep regions, rings, points and places in the order of the message.
utils::Result<GeoHashData> LocationCodec::Decode(std::string_view bytes) const {
  pb::GeoHashData m;
  if (!Parse(m, bytes)) {
    return utils::Unexpected(utils::NewError("could not decode geohash data"));
  }
  GeoHashData out;
  out.RegionShapes.reserve(m.regionshapes_size());
  for (const auto& s : m.regionshapes()) {
    RegionShape shape;
    shape.RegionID = s.regionid();
    shape.CountryID = s.countryid();
    // Reading a submessage that is absent gives protobuf's default instance, so a shape without a
    // box gets default coordinates here and not an error.
    shape.BoundingBox = Rect{FromPb(s.boundingbox().southwest()), FromPb(s.boundingbox().northeast())};
    for (const auto& g : s.geometry()) {
      Polygon poly;
      for (const auto& ring : g.rings()) {
        // The ring is filled in place through this reference, which holds until the next
        // emplace_back on poly.Points; by then the ring is complete.
        std::vector<Point>& points = poly.Points.emplace_back();
        points.reserve(ring.points_size());
        for (const auto& p : ring.points()) points.push_back(FromPb(p));
      }
      shape.Geometry.push_back(std::move(poly));
    }
    out.RegionShapes.push_back(std::move(shape));
  }
  out.Cities.reserve(m.cities_size());
  for (const auto& c : m.cities()) {
    Location loc;
    loc.CenterPoint = FromPb(c.centerpoint());
    loc.LocationID = c.locationid();
    loc.RegionID = c.regionid();
    // Switching on the int lets a category value this code doesn't know fall into the default and
    // become kCategoryOther, so the place is kept.
    switch (static_cast<int>(c.category())) {
      case pb::CITY: loc.Category = kCategoryCity; break;
      case pb::CITY_DISTRICT: loc.Category = kCategoryCityDistrict; break;
      default: loc.Category = kCategoryOther; break;
    }
    out.Cities.push_back(loc);
  }
  return out;
}

// Builds the message through pointers returned by the add_ and mutable_ calls. The message owns
// those parts, so nothing here is freed by hand.
utils::Result<std::string> LocationCodec::Encode(const GeoHashData& data) const {
  pb::GeoHashData m;
  for (const auto& s : data.RegionShapes) {
    auto* shape = m.add_regionshapes();
    shape->set_regionid(s.RegionID);
    if (!s.CountryID.empty()) shape->set_countryid(s.CountryID);
    // The mutable_ calls create the box and its corners on first use, so each encoded shape has a
    // box, even one whose coordinates are all zero.
    ToPb(s.BoundingBox.SouthWest, shape->mutable_boundingbox()->mutable_southwest());
    ToPb(s.BoundingBox.NorthEast, shape->mutable_boundingbox()->mutable_northeast());
    for (const auto& poly : s.Geometry) {
      auto* g = shape->add_geometry();
      for (const auto& ring : poly.Points) {
        auto* r = g->add_rings();
        for (const auto& p : ring) ToPb(p, r->add_points());
      }
    }
  }
  for (const auto& c : data.Cities) {
    auto* loc = m.add_cities();
    ToPb(c.CenterPoint, loc->mutable_centerpoint());
    loc->set_locationid(c.LocationID);
    loc->set_regionid(c.RegionID);
    loc->set_category(c.Category == kCategoryCityDistrict ? pb::CITY_DISTRICT : pb::CITY);
  }
  return Serialize(m);
}

utils::Result<IdNamesList> NameCodec::Decode(std::string_view bytes) const {
  pb::LanguageValues m;
  if (!Parse(m, bytes)) {
    return utils::Unexpected(utils::NewError("could not decode geo names data"));
  }
  return FromPb(m);
}

utils::Result<std::string> NameCodec::Encode(const IdNamesList& names) const {
  pb::LanguageValues m;
  ToPb(names, &m);
  return Serialize(m);
}

utils::Result<MultiLangNames> MultiLangCodec::Decode(std::string_view bytes) const {
  pb::MultiLanguageValues m;
  if (!Parse(m, bytes)) {
    return utils::Unexpected(utils::NewError("could not decode native geo names data"));
  }
  MultiLangNames out;
  // The map holds one list per language code, and the empty code is a key like the others.
  for (const auto& [lang, values] : m.values()) out[lang] = FromPb(values);
  return out;
}

utils::Result<std::string> MultiLangCodec::Encode(const MultiLangNames& names) const {
  pb::MultiLanguageValues m;
  // Indexing the protobuf map inserts an empty entry that ToPb then fills, so a language with no
  // names still gets its key in the output.
  for (const auto& [lang, list] : names) ToPb(list, &(*m.mutable_values())[lang]);
  return Serialize(m);
}

}  // namespace vantorelm::geocoding
