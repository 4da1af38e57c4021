/*
 * Converts identifiers between integer and text, and cuts the creation time and node number out of
 * their bits.
 */
#include "core/pkg/api/server_id.h"

#include <cstdint>

#include "core/pkg/api/json_fields.h"

namespace vantorelm::api {

const utils::Time& ServiceEpoch() {
  static const utils::Time epoch = utils::Time::Date(1900, 1, 1, 0, 0, 0, 0, 0);
  return epoch;
}

std::string MarshalIdJson(ID id) { return "\"" + std::to_string(id) + "\""; }

utils::Result<ID> UnmarshalIdJson(std::string_view json) {
  auto parsed = ParseFirstJsonValue(json);
  if (!parsed) return utils::Unexpected(utils::Errorf("invalid ID: {}", parsed.error()));
  return ReadIdJson(*parsed);
}

// The cast matters only for negative values: -1 gives "18446744073709551615" here but "-1" inside
// MarshalIdJson's quotes.
std::string IdString(ID id) { return std::to_string(static_cast<std::uint64_t>(id)); }

std::optional<std::string> IdStringPtr(ID id) { return IdString(id); }

utils::Time IdTime(ID id) {
  // Shifting out 8 node and 11 sequence bits leaves milliseconds: 524288000 >> 19 is 1000, one
  // second past the epoch.
  return ServiceEpoch().Add(std::chrono::milliseconds(id >> 19)).UTC();
}

int IdNode(ID id) { return static_cast<int>((id >> 11) & 0xFF); }

}  // namespace vantorelm::api
