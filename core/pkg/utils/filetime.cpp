/*
 * Picks one timestamp for a path out of those the OS layer reports. Both public functions go
 * through one helper and differ only in the Pick they pass.
 */
#include "core/pkg/utils/filetime.h"

namespace vantorelm::utils {

namespace {

enum class Pick { kLater, kEarlier };

Result<Time> PickFileTime(const std::filesystem::path& path, const Os& os, Pick pick) {
  auto times = os.FileAttributeTimes(path);
  if (!times) return os.ModificationTime(path);
  const Time& written = times->last_write;
  if (pick == Pick::kLater) {
    Time latest = written;
    if (times->created && times->created->After(latest)) latest = *times->created;
    if (times->status_change && times->status_change->After(latest)) latest = *times->status_change;
    return latest;
  }
  // The status-change time plays no part here: created 12:00, written 10:00 and changed 09:00
  // gives 10:00.
  if (!times->created) return written;
  const Time& created = *times->created;
  return created.Before(written) ? created : written;
}

}  // namespace

Result<Time> MostRecentUpdate(const std::filesystem::path& path, const Os& os) {
  return PickFileTime(path, os, Pick::kLater);
}

Result<Time> OldestTime(const std::filesystem::path& path, const Os& os) {
  return PickFileTime(path, os, Pick::kEarlier);
}

}  // namespace vantorelm::utils
