/*
 * Parses comma-separated text into 64-bit ids, and joins texts with a separator. The parser
 * converts one part at a time through a file-local helper; the first bad part ends the parse and
 * drops the ids gathered so far.
 */
#include "core/pkg/utils/idlist.h"

#include <charconv>

namespace vantorelm::utils {

namespace {

Result<int64_t> ParseInt64(std::string_view part) {
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // One leading plus was stripped because std::from_chars takes none; without this check "+-5"
  // would read as -5.
  if (digits.empty() || digits.front() == '+' || (part.front() == '+' && digits.front() == '-')) {
    ec = std::errc::invalid_argument;
  }
  // Twenty nines alone are out of range; followed by "x", ptr stops short of the end and the part
  // is invalid syntax.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    return Unexpected(Errorf("parsing \"{}\": value out of range", part));
  }
  if (ec != std::errc() || ptr != end) return Unexpected(Errorf("parsing \"{}\": invalid syntax", part));
  return value;
}

}  // namespace

Result<std::vector<int64_t>> IDListFromString(std::string_view text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto id = ParseInt64(part);
    if (!id) return Unexpected(Errorf("could not parse id {}: {}", part, id.error()));
    ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

std::string Join(const std::vector<std::string>& elements, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(elements[i]);
  }
  return out;
}

}  // namespace vantorelm::utils
