/*
 * Turns the text of named queries into descriptions and gathers those of each table group in one
 * list. ParseHeader splits a text's first line into name and kind, and aborts the process on a
 * malformed one. AllNamedQueries joins the group lists on its first call and hands out that same
 * vector afterwards.
 */
#include <cstdio>
#include <cstdlib>

#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace internal {

QueryInfo ParseHeader(std::string_view text) {
  constexpr std::string_view kPrefix = "-- name: ";
  auto fail = [&] {
    std::fprintf(stderr, "malformed named query: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  };
  auto nl = text.find('\n');
  if (!text.starts_with(kPrefix) || nl == std::string_view::npos || !text.ends_with('\n')) fail();
  // For "-- name: GetSetting :one" head is "GetSetting :one"; the blank at 10 splits it into
  // "GetSetting" and ":one".
  std::string_view head = text.substr(kPrefix.size(), nl - kPrefix.size());
  auto blank = head.find(' ');
  if (blank == std::string_view::npos) fail();
  std::string_view kind = head.substr(blank + 1);
  QueryInfo info{head.substr(0, blank), QueryKind::kExec, text, 0, 0, {}};
  if (kind == ":exec") {
    info.kind = QueryKind::kExec;
  } else if (kind == ":execrows") {
    info.kind = QueryKind::kExecRows;
  } else if (kind == ":one") {
    info.kind = QueryKind::kOne;
  } else if (kind == ":many") {
    info.kind = QueryKind::kMany;
  } else {
    fail();
  }
  return info;
}

}  // namespace internal

const std::vector<QueryInfo>& AllNamedQueries() {
  static const std::vector<QueryInfo> all = [] {
    std::vector<QueryInfo> out;
    for (auto group : {SettingsQueries, SyncFolderQueries, CacheQueries, LogQueries, FaceClusterQueries,
                       MediaQueries, MediaReadQueries, MediaWriteQueries, CollectionQueries, SearchLabelQueries,
                       CollectionMediaQueries, PendingUploadQueries}) {
      auto part = group();
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }();
  return all;
}

// The returned object runs its statements through tx; this one keeps its own runner.
Queries Queries::WithTx(std::shared_ptr<TxState> tx) const { return Queries(std::make_shared<TxRunner>(std::move(tx))); }

}  // namespace vantorelm::db
