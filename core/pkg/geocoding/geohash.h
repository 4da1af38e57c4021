// Geohash cells: the published base-32 encoding (longitude and latitude bits
// interleaved, longitude first), cell bounds and the eight neighbours. The
// geodata files are cut into cells of two characters. Pure functions, safe
// for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::geocoding {

inline constexpr std::string_view kGeoHashAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
// The cell size of the geodata files.
inline constexpr int kGeoHashPrecision = 2;

struct GeoHashBox {
  double MinLat = 0, MaxLat = 0, MinLong = 0, MaxLong = 0;
};

// The neighbour list's order.
enum class Direction { kNorth, kNorthEast, kEast, kSouthEast, kSouth, kSouthWest, kWest, kNorthWest };

// `precision` characters (1 to 12) of the cell holding the point. Latitudes
// are clamped to [-90, 90] and longitudes wrapped into [-180, 180]; the upper
// bounds fall into the last cell.
std::string EncodeGeoHash(double lat, double lng, int precision = kGeoHashPrecision);

// Whether `hash` is 1 to 12 characters of the geohash alphabet (lower case).
bool IsGeoHash(std::string_view hash);

// The cell's bounds; fails on text that is no geohash.
utils::Result<GeoHashBox> GeoHashBounds(std::string_view hash);

// The cell of the same size beside `hash`. Longitudes wrap at the date line;
// beyond a pole there is no cell, so the cell itself comes back.
utils::Result<std::string> GeoHashNeighbor(std::string_view hash, Direction direction);

// North, north-east, east, south-east, south, south-west, west, north-west.
utils::Result<std::array<std::string, 8>> GeoHashNeighbors(std::string_view hash);

// The cell itself followed by its eight neighbours.
utils::Result<std::array<std::string, 9>> GeoHashBlock(std::string_view hash);

// The two-character cell of a number from 0 to 1023: bits 5 to 9 give the
// first character, bits 0 to 4 the second.
std::string GeoHashOfNumber(uint32_t n);

}  // namespace vantorelm::geocoding
