#include "core/pkg/db/models.h"

#include <fmt/format.h>

namespace vantorelm::db {

std::string Medium::String() const {
  if (!RemoteID) return fmt::format("id: {}, remoteId: nil, name: {}", ID, FileName);
  return fmt::format("id: {}, remoteId: {}, name: {}", ID, *RemoteID, FileName);
}

}  // namespace vantorelm::db
