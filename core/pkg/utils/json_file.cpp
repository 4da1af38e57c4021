#include "core/pkg/utils/json_file.h"

#include <cerrno>

#include "core/pkg/utils/os.h"

namespace vantorelm::utils::internal {

Result<nlohmann::json> ReadJsonValue(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(ErrnoError("open", path, errno != 0 ? errno : EIO));
  nlohmann::json value;
  try {
    // The stream form reads one value and stops after it.
    in >> value;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("decode {}: {}", path.string(), e.what()));
  }
  return value;
}

}  // namespace vantorelm::utils::internal
