#include "core/pkg/db/repair.h"

#include "core/pkg/db/connection.h"
#include "core/pkg/db/repo.h"
#include "core/pkg/protobuf/metadata.pb.h"
#include "core/pkg/utils/order.h"

namespace vantorelm::db::internal {

namespace {

// Stores CalculateOrder(ts, id) for every row that `needs` picks; the first
// failing write ends the run, earlier writes stay.
template <typename Needs>
Error RecomputeSortOrders(Repo& repo, Needs needs) {
  auto ctx = utils::Context::Background();
  auto rows = repo.q().GetMediaIdAndSortOrder(ctx);
  if (!rows) return rows.error();
  for (const GetMediaIdAndSortOrderRow& row : *rows) {
    if (!row.Ts) continue;
    int64_t order = utils::CalculateOrder(*row.Ts, row.ID);
    if (!needs(row, order)) continue;
    if (Error e = repo.q().SetSortOrder(ctx, {order, row.ID})) return e;
  }
  return {};
}

}  // namespace

Error MigrateMissingSortOrder(Transaction&, Repo& repo) {
  return RecomputeSortOrders(
      repo, [](const GetMediaIdAndSortOrderRow& row, int64_t) { return utils::IsPrimaryKeyZero(row.SortOrder); });
}

Error BackfillSortOrder(Transaction&, Repo& repo) {
  return RecomputeSortOrders(repo,
                             [](const GetMediaIdAndSortOrderRow& row, int64_t order) { return order != row.SortOrder; });
}

Error ExtractXxh3FromMetadata(Transaction&, Repo& repo) {
  auto ctx = utils::Context::Background();
  auto rows = repo.q().GetItemsWithoutXxh3(ctx);
  if (!rows) return utils::Errorf("failed to get items without xxh3: {}", rows.error());
  for (const GetItemsWithoutXxh3Row& row : *rows) {
    pb::MediaMetaData md;
    const uint8_t* data = row.MetaData ? row.MetaData->data() : nullptr;
    int size = row.MetaData ? static_cast<int>(row.MetaData->size()) : 0;
    bool parsed = false;
    try {
      parsed = md.ParseFromArray(data, size);
    } catch (const std::exception&) {
      parsed = false;
    }
    if (!parsed) {
      repo.logger().Warn("failed to unmarshal metadata for item",
                         {{"id", row.ID}, {"error", utils::NewError("cannot parse invalid wire-format data")}});
      continue;
    }
    if (!md.has_xxh3hash()) continue;
    // The checksum is kept as the signed number with the same 64 bits.
    int64_t xxh3 = static_cast<int64_t>(md.xxh3hash());
    if (Error e = repo.q().SetMediaXxh3(ctx, {xxh3, row.ID})) {
      return utils::Errorf("failed to set xxh3 for item {}: {}", row.ID, e);
    }
  }
  return {};
}

}  // namespace vantorelm::db::internal
