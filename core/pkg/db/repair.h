// The data repairs of the migration list: bodies that fix rows earlier versions
// stored incompletely (sort keys, XXH3 checksums). They run named queries on the
// repository's pooled handle, outside the migration's transaction, and send no
// SQL through the migration's runner; the migrator repeats them at every start,
// so each changes only rows that still need it. Start-up thread only.
#pragma once

#include "core/pkg/db/migrate.h"

namespace vantorelm::db::internal {

// Sets the sort key of rows whose key lacks its id part (low 30 bits zero) and
// that have a capture time.
Error MigrateMissingSortOrder(Transaction& tx, Repo& repo);
// Copies the XXH3 checksum out of the metadata of uploaded or trashed rows that
// have none; undecodable metadata is logged and skipped.
Error ExtractXxh3FromMetadata(Transaction& tx, Repo& repo);
// Recomputes every sort key from the capture time and id; rows without a
// capture time keep theirs.
Error BackfillSortOrder(Transaction& tx, Repo& repo);

}  // namespace vantorelm::db::internal
