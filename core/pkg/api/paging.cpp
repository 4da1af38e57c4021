#include "core/pkg/api/paging.h"

#include <fmt/format.h>

namespace vantorelm::api {

std::string PageRequest::ToQuery() const {
  return fmt::format("?cursor={}&sortField={}&sortDirection={}&count={}", Cursor, SortField, SortDirection, Count);
}

}  // namespace vantorelm::api
