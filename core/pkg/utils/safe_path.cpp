/*
 * Checks an untrusted relative path step by step before joining it to the base, and reports
 * refusals as errors caused by one shared sentinel.
 */
#include "core/pkg/utils/safe_path.h"

namespace vantorelm::utils {

const Error kErrUnsafePath = Error::Sentinel("unsafe path");

namespace {

Error Refuse(std::string_view relative, std::string_view reason) {
  return Error(fmt::format("unsafe path \"{}\": {}", relative, reason), kErrUnsafePath);
}

}  // namespace

Result<std::filesystem::path> SafeJoin(const std::filesystem::path& base, std::string_view relative) {
  if (relative.empty()) return Unexpected(Refuse(relative, "empty path"));
  if (relative.find('\0') != std::string_view::npos) return Unexpected(Refuse(relative, "contains a NUL byte"));
  std::filesystem::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_directory()) {
    return Unexpected(Refuse(relative, "absolute paths are not allowed"));
  }
  // Counts named folders below the base; it may touch zero but not go under it. "a/../b" runs 1,
  // 0, 1 and passes, "a/../../b" reaches -1 and is refused, though a later name would bring it
  // back to 0.
  int depth = 0;
  for (const auto& part : rel) {
    if (part == "..") {
      if (--depth < 0) return Unexpected(Refuse(relative, "leaves the base folder"));
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return (base / rel).lexically_normal();
}

}  // namespace vantorelm::utils
