#include "core/pkg/api/paging.h"

#include <fmt/format.h>

#include "core/pkg/api/api.h"

namespace vantorelm::api {

std::string PageRequest::ToQuery() const {
  // The cursor is the service's own text: escaped, a "&" or "+" in it can't
  // add a parameter or turn into a blank on the way back.
  return fmt::format("?cursor={}&sortField={}&sortDirection={}&count={}", EscapeQueryComponent(Cursor),
                     EscapeQueryComponent(SortField), EscapeQueryComponent(SortDirection), Count);
}

}  // namespace vantorelm::api
