// Lists of ids and texts as one text. Stateless, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// Splits at every "," and reads each part, untrimmed, as a signed 64-bit
// decimal. Fails with "could not parse id <part>: <reason>" at the first part
// that is not one; the empty text is one empty part and fails.
Result<std::vector<int64_t>> IDListFromString(std::string_view text);

// The elements joined by `separator` ("" for none).
std::string Join(const std::vector<std::string>& elements, std::string_view separator);

}  // namespace vantorelm::utils
