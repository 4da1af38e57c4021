// Paths given on the command line.
#include <filesystem>
#include <system_error>

#include "cli/cmd/root.h"

namespace vantorelm::cli {

utils::Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return utils::Unexpected(utils::NewError(ec.message()));
  return absolute.lexically_normal().string();
}

}  // namespace vantorelm::cli
