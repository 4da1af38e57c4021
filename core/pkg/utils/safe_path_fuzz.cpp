// Joining a base folder with a relative path from outside (archive entries,
// server data): whatever the text, an accepted join stays inside the base.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/pkg/utils/safe_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path kBase = "/work/base";
  std::string_view relative(reinterpret_cast<const char*>(data), size);
  auto joined = vantorelm::utils::SafeJoin(kBase, relative);
  if (!joined) return 0;
  fs::path inside = joined->lexically_relative(kBase);
  if (inside.empty() || joined->is_relative()) __builtin_trap();
  for (const auto& part : inside) {
    if (part == "..") __builtin_trap();
  }
  // Only the base itself is "."; anything else names a path below it.
  if (inside != "." && *inside.begin() == ".") __builtin_trap();
  if (joined->string().find('\0') != std::string::npos) __builtin_trap();
  return 0;
}
