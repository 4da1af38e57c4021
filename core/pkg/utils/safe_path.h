// Joining a trusted base folder with a relative path that comes from outside
// (archive entries, server data, user text).
//
// The join refuses absolute paths and paths whose ".." steps would leave the
// base folder, so an entry named "../../.bashrc" can't write outside the
// working folder. The check is lexical: it does not follow symbolic links that
// already exist inside the base. Stateless, safe for concurrent use.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// The cause of every refusal, for `Is(err, kErrUnsafePath)`.
extern const Error kErrUnsafePath;

// base / relative, lexically normalised. Fails with
// `unsafe path "<relative>": <reason>` for an empty text, an absolute path, a
// NUL byte, or ".." steps that climb above the base.
Result<std::filesystem::path> SafeJoin(const std::filesystem::path& base, std::string_view relative);

}  // namespace vantorelm::utils
