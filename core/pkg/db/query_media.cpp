// Named queries on the table media.
#include "core/pkg/db/query.h"

namespace vantorelm::db {

namespace {

// Moves all media rows in one state to another, one way: the first placeholder is the new state,
// the second the old. Rows already in the new state stay there.
constexpr NamedQuery<void, SwapNotUploadedBackupStateParams> kSwapNotUploadedBackupState{
    "-- name: SwapNotUploadedBackupState :exec\n"
    "UPDATE media SET state = ? WHERE state = ?\n"};

}  // namespace

std::vector<QueryInfo> MediaQueries() { return {Describe(kSwapNotUploadedBackupState)}; }

Error Queries::SwapNotUploadedBackupState(const ContextPtr& ctx, const SwapNotUploadedBackupStateParams& arg) const {
  return exec(ctx, kSwapNotUploadedBackupState, arg);
}

}  // namespace vantorelm::db
