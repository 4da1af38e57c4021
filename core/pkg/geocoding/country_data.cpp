/*
 * Turns the embedded country table into a map from country code to languages and GeoNames id.
 * Lines, fields and languages are all cut by the same splitter, and the first bad line stops the
 * parse with its number.
 */
#include "core/pkg/geocoding/country_data.h"

#include <charconv>

namespace vantorelm::geocoding {

namespace {

// Empty parts are kept, so "a,,b" gives three parts and an empty string gives one. The views point
// into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

utils::Result<CountryData> ParseCountryData(std::string_view text) {
  CountryData data;
  int line_no = 0;
  for (std::string_view line : Split(text, '\n')) {
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = Split(line, '\t');
    if (fields.size() != 3) {
      return utils::Unexpected(
          utils::NewError(fmt::format("line {}: expected 3 fields, got {}", line_no, fields.size())));
    }
    CountryDatum datum;
    for (std::string_view lang : Split(fields[1], ',')) {
      // Without a "-" find gives npos and substr keeps the whole code.
      datum.langs.emplace_back(lang.substr(0, lang.find('-')));
    }
    std::string_view id = fields[2];
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), datum.geoNamesId);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "12x".
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) {
      return utils::Unexpected(utils::NewError(fmt::format("line {}: invalid geoname id", line_no)));
    }
    // A repeated country code replaces the earlier record.
    data[std::string(fields[0])] = std::move(datum);
  }
  return data;
}

utils::Result<CountryData> GetCountryData() { return ParseCountryData(internal::kCountryTable); }

}  // namespace vantorelm::geocoding
