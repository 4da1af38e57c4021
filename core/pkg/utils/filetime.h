// File times as the folder scan uses them: a file counts as changed when the
// latest of its creation, last-write and status-change times is after the
// last scan, and its date added is the earlier of creation and last write.
//
// Read through the OS layer (`Os::FileAttributeTimes`); when that query fails,
// the plain status query's modification time stands in for both. Stateless,
// safe for concurrent use.
#pragma once

#include <filesystem>

#include "core/pkg/utils/datetime.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/os.h"

namespace vantorelm::utils {

// The latest of creation, last-write and status-change time, in UTC (the
// last-write time on a tie or when the others are not recorded). The
// status-change time makes a file copied in with an old last-write time
// (cp -p, rsync -a, unzip) count as changed.
Result<Time> MostRecentUpdate(const std::filesystem::path& path, const Os& os = DefaultOs());

// The earlier of creation and last-write time, in UTC (the last-write time on a
// tie or when the creation time is not recorded).
Result<Time> OldestTime(const std::filesystem::path& path, const Os& os = DefaultOs());

}  // namespace vantorelm::utils
