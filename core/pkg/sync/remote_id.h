// Server ids as the library stores them: the unsigned decimal text of the
// signed 64-bit id. Shared by the sync steps; pure functions.
#pragma once

#include <optional>
#include <string>

#include "core/pkg/api/id.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::sync {

// The id of a stored remote id; anything but whole unsigned decimal digits
// fails with "invalid remote id".
utils::Result<api::ID> ParseRemoteId(const std::string& text);

// The row of a lookup that may find none: absent for kErrNoRows, the failure
// for anything else.
template <class T>
utils::Result<std::optional<T>> OptionalRow(utils::Result<T> row) {
  if (row) return std::optional<T>(std::move(*row));
  if (utils::Is(row.error(), utils::kErrNoRows)) return std::optional<T>();
  return utils::Unexpected(row.error());
}

}  // namespace vantorelm::sync
