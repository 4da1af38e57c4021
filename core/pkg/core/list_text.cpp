/*
 * Splits joined lists and parses decimal ids, using only the text passed in. Splitting scans from
 * left to right and copies each part; parsing accepts a number only if it uses up the whole text.
 */
#include "core/pkg/core/list_text.h"

#include <charconv>


namespace vantorelm::core {

namespace {

// The text in double quotes, with quotes and backslashes escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const size_t sep = text.find(kListSeparator);
    // Without a separator `sep` is npos, so substr takes the whole rest as the last part. "a||||b"
    // gives "a" and "|b".
    parts.emplace_back(text.substr(0, sep));
    if (sep == std::string_view::npos) return parts;
    text.remove_prefix(sep + kListSeparator.size());
  }
}

utils::Result<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc::result_out_of_range) {
    return utils::Unexpected(utils::Errorf("parsing {}: value out of range", Quoted(text)));
  }
  // The pointer check refuses trailing characters: "12x" parses as 12 but stops before the end.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return utils::Unexpected(utils::Errorf("parsing {}: invalid syntax", Quoted(text)));
  }
  return v;
}

}  // namespace vantorelm::core
