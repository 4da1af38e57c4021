/*
 * Turns points into geohash cells, and cells back into bounds, by halving a longitude and a
 * latitude range in turn, five halvings to a character. Neighbours combine the two: a cell is
 * decoded, its centre is moved by one cell size and the new point is encoded at the same length.
 * Malformed text is rejected when the bounds are read, and the neighbour and block functions pass
 * that error on.
 */
#include "core/pkg/geocoding/geohash.h"

#include <algorithm>
#include <cmath>

namespace vantorelm::geocoding {

namespace {

int AlphabetIndex(char c) {
  auto pos = kGeoHashAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

double WrapLongitude(double lng) {
  if (lng >= -180 && lng <= 180) return lng;
  double w = std::fmod(lng + 180, 360);
  // std::fmod keeps the sign of its first argument, so a longitude west of the range needs one
  // more turn: -190 gives -10, then 350, and 170 is returned.
  if (w < 0) w += 360;
  return w - 180;
}

}  // namespace

std::string EncodeGeoHash(double lat, double lng, int precision) {
  precision = std::clamp(precision, 1, 12);
  lat = std::clamp(lat, -90.0, 90.0);
  lng = WrapLongitude(lng);
  double lat_lo = -90, lat_hi = 90, lng_lo = -180, lng_hi = 180;
  std::string out;
  out.reserve(precision);
  bool even = true;  // longitude first
  int bits = 0, value = 0;
  while (static_cast<int>(out.size()) < precision) {
    double& lo = even ? lng_lo : lat_lo;
    double& hi = even ? lng_hi : lat_hi;
    double x = even ? lng : lat;
    double mid = (lo + hi) / 2;
    value <<= 1;
    // A point on the dividing line goes to the upper half, so an edge between two cells belongs to
    // the northern or eastern one.
    if (x >= mid) {
      value |= 1;
      lo = mid;
    } else {
      hi = mid;
    }
    // The turn carries over between characters: five is odd, so the second character starts with a
    // latitude bit. GeoHashBounds has to alternate in the same way.
    even = !even;
    if (++bits == 5) {
      out.push_back(kGeoHashAlphabet[value]);
      bits = 0;
      value = 0;
    }
  }
  return out;
}

bool IsGeoHash(std::string_view hash) {
  if (hash.empty() || hash.size() > 12) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) { return AlphabetIndex(c) >= 0; });
}

utils::Result<GeoHashBox> GeoHashBounds(std::string_view hash) {
  if (!IsGeoHash(hash)) return utils::Unexpected(utils::NewError("invalid geohash"));
  GeoHashBox box{-90, 90, -180, 180};
  bool even = true;
  for (char c : hash) {
    int v = AlphabetIndex(c);
    for (int bit = 4; bit >= 0; --bit) {
      bool set = (v >> bit) & 1;
      double& lo = even ? box.MinLong : box.MinLat;
      double& hi = even ? box.MaxLong : box.MaxLat;
      double mid = (lo + hi) / 2;
      (set ? lo : hi) = mid;
      even = !even;
    }
  }
  return box;
}

utils::Result<std::string> GeoHashNeighbor(std::string_view hash, Direction direction) {
  auto box = GeoHashBounds(hash);
  if (!box) return utils::Unexpected(box.error());
  const double height = box->MaxLat - box->MinLat;
  const double width = box->MaxLong - box->MinLong;
  double lat = (box->MinLat + box->MaxLat) / 2;
  double lng = (box->MinLong + box->MaxLong) / 2;
  int dlat = 0, dlng = 0;
  switch (direction) {
    case Direction::kNorth: dlat = 1; break;
    case Direction::kNorthEast: dlat = 1; dlng = 1; break;
    case Direction::kEast: dlng = 1; break;
    case Direction::kSouthEast: dlat = -1; dlng = 1; break;
    case Direction::kSouth: dlat = -1; break;
    case Direction::kSouthWest: dlat = -1; dlng = -1; break;
    case Direction::kWest: dlng = -1; break;
    case Direction::kNorthWest: dlat = 1; dlng = -1; break;
  }
  lat += dlat * height;
  // Beyond a pole the row stays where it is.
  if (lat > 90 || lat < -90) lat -= dlat * height;
  // The column moves even where the row could not: north-east of "z" is "b". West of "0" the
  // centre goes from -157.5 to -202.5, which wraps to 157.5 in "p".
  lng = WrapLongitude(lng + dlng * width);
  return EncodeGeoHash(lat, lng, static_cast<int>(hash.size()));
}

utils::Result<std::array<std::string, 8>> GeoHashNeighbors(std::string_view hash) {
  std::array<std::string, 8> out;
  constexpr std::array<Direction, 8> kOrder = {Direction::kNorth, Direction::kNorthEast, Direction::kEast,
                                               Direction::kSouthEast, Direction::kSouth, Direction::kSouthWest,
                                               Direction::kWest, Direction::kNorthWest};
  for (size_t i = 0; i < kOrder.size(); ++i) {
    auto n = GeoHashNeighbor(hash, kOrder[i]);
    if (!n) return utils::Unexpected(n.error());
    out[i] = std::move(*n);
  }
  return out;
}

// Entries can repeat beside a pole: "z" is its own northern neighbour, so its block holds it
// twice.
utils::Result<std::array<std::string, 9>> GeoHashBlock(std::string_view hash) {
  auto n = GeoHashNeighbors(hash);
  if (!n) return utils::Unexpected(n.error());
  std::array<std::string, 9> out;
  out[0] = std::string(hash);
  std::copy(n->begin(), n->end(), out.begin() + 1);
  return out;
}

std::string GeoHashOfNumber(uint32_t n) {
  std::string out;
  // 768 is 24 * 32, which gives "s0". Bits above the lowest ten are dropped, so 1024 gives "00"
  // again.
  out.push_back(kGeoHashAlphabet[(n >> 5) & 31]);
  out.push_back(kGeoHashAlphabet[n & 31]);
  return out;
}

}  // namespace vantorelm::geocoding
