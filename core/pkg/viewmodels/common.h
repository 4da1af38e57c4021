// Small types shared by the view models.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantorelm::viewmodels {

// The translation of a key (the key itself when no table has it).
using TranslateFunc = std::function<std::string(std::string_view)>;

// A 64-bit count in a 32-bit snapshot field: clamped, never wrapped.
inline int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace vantorelm::viewmodels
