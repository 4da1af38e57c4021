// The data repairs of the migration list: bodies that fix rows earlier versions
// stored incompletely (sort keys, XXH3 checksums). The migrator runs each once,
// when it applies it; each finds the rows that need it with one query and
// writes only those, all in one transaction of its own on the pool (outside the
// migration's transaction, not in the statement log); they send no SQL through
// the migration's runner. A failing write ends a repair with its failure and
// keeps the writes before it. Start-up thread only.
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
