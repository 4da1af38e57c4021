#include "core/pkg/db/repo.h"

namespace vantorelm::db {

Error Repo::SetPendingUpload(const ContextPtr& ctx, int64_t id, const OptText& remote_id, const OptBlob& key) {
  std::unique_lock lock(mutex_);
  auto sealed = SealKeyColumn(key);
  if (!sealed) return sealed.error();
  std::vector<Value> args;
  args.emplace_back(remote_id ? Value(*remote_id) : Value());
  args.emplace_back(*sealed ? Value(**sealed) : Value());
  args.emplace_back(Value(id));
  auto res = q_.ExecContext(ctx, "UPDATE media SET remote_id = ?, key = ? WHERE id = ? AND state = -5;", std::move(args));
  if (!res) return res.error();
  if (res->rows_affected != 1) {
    return utils::Errorf("expected 1 row got {} when storing pending upload", res->rows_affected);
  }
  return {};
}

}  // namespace vantorelm::db
