// The service's record identifier.
//
// Every record the service knows (media, collections, shares, search labels,
// users, face clusters) carries a signed 64-bit identifier that the service
// assigns. A plain value type; safe to copy between threads.
#pragma once

#include <cstdint>

namespace vantorelm::api {

// Server identifier of a record; 0 means the service does not know it yet.
using ID = std::int64_t;

}  // namespace vantorelm::api
