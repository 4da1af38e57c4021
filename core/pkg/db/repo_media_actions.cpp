// The read-modify-write of one medium's flags and state for the facade's
// media actions (like, hide, trash, restore, delete).
#include "core/pkg/db/repo.h"

namespace vantorelm::db {

Result<MediumChange> Repo::ModifyMedium(const ContextPtr& ctx, int64_t id,
                                        const std::function<bool(Medium&)>& change) {
  std::unique_lock lock(mutex_);
  // Read and write in one transaction: a sync that stores the same row in
  // between can't be overwritten with the values read before it.
  return TxR<MediumChange>(ctx, q_, [&](Db& tx) -> Result<MediumChange> {
    MediumChange out;
    auto row = tx.FindMediaById(ctx, id);
    if (!row) {
      if (utils::Is(row.error(), utils::kErrNoRows)) return out;
      return utils::Unexpected(row.error());
    }
    out.found = true;
    out.row = std::move(*row);
    if (!change(out.row)) return out;
    out.row.Dirty = 1;
    out.row.UpdatedAt = Now();
    if (Error e = tx.UpdateMediaItem(ctx, {out.row.Version, out.row.Liked, out.row.Hidden, out.row.State,
                                           out.row.UpdatedAt, out.row.Dirty, out.row.ID})) {
      return utils::Unexpected(e);
    }
    out.changed = true;
    return out;
  });
}

}  // namespace vantorelm::db
