// The page request and page result of the service's sync endpoints.
//
// A sync endpoint answers one page of records changed since a cursor; the caller
// sends the page's `nextCursor` back while `hasNext` is true. Cursors are the
// service's own texts; they go back percent-encoded, so the service reads them
// exactly as it gave them. Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/pkg/api/json_fields.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::api {

using SortDirection = std::string;
inline const SortDirection kSortAscending = "asc";

struct PageRequest {
  std::string Cursor;
  std::int32_t Count = 0;
  std::string SortField;
  api::SortDirection SortDirection;

  // "?cursor=%s&sortField=%s&sortDirection=%s&count=%d", each text
  // percent-encoded (unreserved characters stay as they are).
  std::string ToQuery() const;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("cursor", r.Cursor, kOmitEmpty);
    io.Field("count", r.Count);
    io.Field("sortField", r.SortField, kOmitEmpty);
    io.Field("sortDirection", r.SortDirection, kOmitEmpty);
  }
};

template <class T>
struct PageResult {
  std::string NextCursor;
  bool HasNext = false;
  std::vector<T> Result;
  utils::Time QueryTime;

  template <class IO, class Self>
  static void Fields(IO& io, Self& r) {
    io.Field("nextCursor", r.NextCursor);
    io.Field("hasNext", r.HasNext);
    io.Field("result", r.Result);
    io.Field("queryTime", r.QueryTime);
  }
};

}  // namespace vantorelm::api
