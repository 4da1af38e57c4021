// Sort keys of media items.
//
// A media item's key holds its capture time in whole seconds since the service
// epoch (1900-01-01T00:00:00Z) above bit 30 and its local row id in the low 30
// bits, so media lists sort by time to the second and, within one second, by
// row id. Used by the repository and the data-repair migrations. Stateless,
// safe for concurrent use.
#pragma once

#include <cstdint>

#include "core/pkg/utils/datetime.h"

namespace vantorelm::utils {

// Unix seconds of the service epoch 1900-01-01T00:00:00Z.
inline constexpr int64_t kServiceEpochUnix = -2208988800LL;

// The service epoch as a time.
Time ServiceEpoch();

// (seconds since the epoch, truncated toward zero) << 30 | low. The elapsed
// time is held at the int64 nanosecond range (about 292 years either side).
// `low` is not masked: a value of 2^30 or more overlaps the seconds.
int64_t CalculateOrder(const Time& t, int64_t low);

// True when the key's low 30 bits (the row-id part) are zero.
bool IsPrimaryKeyZero(int64_t key);

}  // namespace vantorelm::utils
