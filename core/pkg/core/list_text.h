// Texts the facade's operations take apart: lists joined with the list
// separator "|||" and decimal ids. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::core {

inline constexpr std::string_view kListSeparator = "|||";

// Every part between separators, empty ones included ("" gives one empty part).
std::vector<std::string> SplitList(std::string_view text);

// A whole signed 64-bit decimal number; otherwise `parsing "<text>": invalid
// syntax` (or `value out of range`).
utils::Result<int64_t> ParseInt64(std::string_view text);

}  // namespace vantorelm::core
