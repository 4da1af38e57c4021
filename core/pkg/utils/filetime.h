// File times as the folder scan uses them: a file counts as changed when the
// later of its creation and last-write times is after the last scan, and its
// date added is the earlier of the two.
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

// The later of creation and last-write time, in UTC (the last-write time on a
// tie or when the creation time is not recorded).
Result<Time> MostRecentUpdate(const std::filesystem::path& path, const Os& os = DefaultOs());

// The earlier of creation and last-write time, in UTC (the last-write time on a
// tie or when the creation time is not recorded).
Result<Time> OldestTime(const std::filesystem::path& path, const Os& os = DefaultOs());

}  // namespace vantorelm::utils
