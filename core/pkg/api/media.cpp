/*
 * Turns a medium's second count into an instant by offsetting the epoch.
 */
#include "core/pkg/api/media.h"

#include <chrono>

#include "core/pkg/api/server_id.h"

namespace vantorelm::api {

utils::Time Media::GetTimeStamp() const { return ServiceEpoch().Add(std::chrono::seconds(Timestamp)); }

}  // namespace vantorelm::api
