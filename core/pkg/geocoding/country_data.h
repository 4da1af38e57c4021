// The country table of the place-name lookup: for each two-letter ISO 3166-1
// code, the languages spoken there (in GeoNames' order, regions cut off) and
// the country's GeoNames id, which keys the country's names in the names
// files. Built once from an embedded text (see make_country_table.py);
// read-only afterwards and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::geocoding {

struct CountryDatum {
  std::vector<std::string> langs;  // "de-AT" stored as "de"; one empty code for a country without languages
  int64_t geoNamesId = 0;
};

using CountryData = std::unordered_map<std::string, CountryDatum>;

// Parses records of exactly three tab-separated fields (code, languages
// separated by ",", decimal id), one a line, lines ending in CR LF or LF.
// A malformed record fails naming its line.
utils::Result<CountryData> ParseCountryData(std::string_view text);

// The embedded table, parsed.
utils::Result<CountryData> GetCountryData();

namespace internal {
extern const std::string_view kCountryTable;
}  // namespace internal

}  // namespace vantorelm::geocoding
