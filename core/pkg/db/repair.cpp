#include "core/pkg/db/repair.h"

#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/protobuf/metadata.pb.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db::internal {

namespace {

// vantorelm_sort_order(ts, id): CalculateOrder of the time that reading `ts`
// gives and of `id`; NULL for a NULL `ts`. It lets SQLite pick the rows whose
// key is wrong without handing every row to the caller.
void SortOrderFunction(sqlite3_context* c, int, sqlite3_value** argv) {
  int type = sqlite3_value_type(argv[0]);
  if (type == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  sqlite3_result_int64(c, utils::CalculateOrder(TimeFromValue(argv[0], type), sqlite3_value_int64(argv[1])));
}

// Runs `write` in one transaction of its own on the pool (the migration's
// transaction holds only its bookkeeping row). A failing write ends the run
// with its failure, and the writes before it are committed all the same: each
// of them is a finished repair.
Error InOneTransaction(Repo& repo, const std::function<Error(const std::shared_ptr<TxState>&)>& write) {
  auto tx = TxState::Begin(repo.q().GetSQLDb());
  if (!tx) return tx.error();
  Error failed = write(*tx);
  if ((*tx)->done()) return failed;
  Error committed = (*tx)->Commit();
  return failed ? failed : committed;
}

struct SortKeyFix {
  int64_t id = 0;
  int64_t order = 0;
};

// Stores the computed key of every row that `candidates` selects (id and new
// key, in id order), in one transaction.
Error RecomputeSortOrders(Repo& repo, std::string_view candidates) {
  auto ctx = utils::Context::Background();
  return InOneTransaction(repo, [&](const std::shared_ptr<TxState>& tx) -> Error {
    int rc = sqlite3_create_function_v2(tx->conn()->handle(), "vantorelm_sort_order", 2,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                        SortOrderFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return tx->conn()->LastError(rc);
    TxRunner run(tx);
    std::vector<SortKeyFix> fixes;
    {
      auto rows = run.QueryContext(ctx, candidates, NoArgs());
      if (!rows) return rows.error();
      while (rows->Next()) {
        SortKeyFix f;
        if (Error e = rows->Scan(f.id, f.order)) return e;
        fixes.push_back(f);
      }
      if (Error e = rows->Err()) return e;
    }
    Queries q = repo.q().WithTx(tx);
    for (const SortKeyFix& f : fixes) {
      if (Error e = q.SetSortOrder(ctx, {f.order, f.id})) return e;
    }
    return {};
  });
}

}  // namespace

// Only keys whose id part is missing: the walk of the sort-key index finds
// them without reading the rows.
Error MigrateMissingSortOrder(Transaction&, Repo& repo) {
  return RecomputeSortOrders(repo,
                             "SELECT id, vantorelm_sort_order(ts, id) FROM media INDEXED BY idx_sort_order\n"
                             "WHERE (sort_order & 1073741823) = 0 AND ts IS NOT NULL\n"
                             "ORDER BY id\n");
}

Error BackfillSortOrder(Transaction&, Repo& repo) {
  return RecomputeSortOrders(repo,
                             "SELECT id, vantorelm_sort_order(ts, id) FROM media\n"
                             "WHERE ts IS NOT NULL AND vantorelm_sort_order(ts, id) != sort_order\n"
                             "ORDER BY id\n");
}

Error ExtractXxh3FromMetadata(Transaction&, Repo& repo) {
  auto ctx = utils::Context::Background();
  struct Found {
    int64_t id = 0;
    int64_t xxh3 = 0;
  };
  bool began = false;
  bool read_failed = false;
  Error e = InOneTransaction(repo, [&](const std::shared_ptr<TxState>& tx) -> Error {
    began = true;
    std::vector<Found> found;
    {
      // The id and the metadata of the rows the named query GetItemsWithoutXxh3
      // selects; nothing else of them is needed. Most rows are uploaded, so
      // the state index would only add a lookup of nearly every row: one pass
      // over the table checks the missing checksum first.
      auto rows = TxRunner(tx).QueryContext(ctx,
                                            "SELECT id, meta_data FROM media NOT INDEXED\n"
                                            "WHERE xxh3 IS NULL AND state IN (1, 2) AND meta_data IS NOT NULL\n"
                                            "ORDER BY id\n",
                                            NoArgs());
      if (!rows) {
        read_failed = true;
        return rows.error();
      }
      while (rows->Next()) {
        int64_t id = 0;
        Blob meta;
        if (Error e = rows->Scan(id, meta)) {
          read_failed = true;
          return e;
        }
        pb::MediaMetaData md;
        bool parsed = false;
        try {
          parsed = md.ParseFromArray(meta.data(), static_cast<int>(meta.size()));
        } catch (const std::exception&) {
          parsed = false;
        }
        if (!parsed) {
          repo.logger().Warn("failed to unmarshal metadata for item",
                             {{"id", id}, {"error", utils::NewError("cannot parse invalid wire-format data")}});
          continue;
        }
        if (!md.has_xxh3hash()) continue;
        // The checksum is kept as the signed number with the same 64 bits.
        found.push_back({id, static_cast<int64_t>(md.xxh3hash())});
      }
      if (Error e = rows->Err()) {
        read_failed = true;
        return e;
      }
    }
    Queries q = repo.q().WithTx(tx);
    for (const Found& f : found) {
      if (Error e = q.SetMediaXxh3(ctx, {f.xxh3, f.id})) {
        return utils::Errorf("failed to set xxh3 for item {}: {}", f.id, e);
      }
    }
    return {};
  });
  // A transaction that could not begin is a failed read as well.
  if (e && (read_failed || !began)) {
    return utils::Errorf("failed to get items without xxh3: {}", e);
  }
  return e;
}

}  // namespace vantorelm::db::internal
