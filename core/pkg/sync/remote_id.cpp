/*
 * Reads stored id text as an unsigned 64-bit number and reinterprets its bits as the signed id.
 */
#include "core/pkg/sync/remote_id.h"

#include <bit>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace vantorelm::sync {

utils::Result<api::ID> ParseRemoteId(const std::string& text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return utils::Unexpected(utils::NewError(fmt::format("invalid remote id \"{}\"", text)));
  }
  // Values above the signed range come out negative: 18446744073709551615 becomes -1.
  return std::bit_cast<api::ID>(value);
}

}  // namespace vantorelm::sync
