// Which API base addresses the client may be pointed at from outside (a
// front end's endpoint override): the API key travels with every request, so
// plain HTTP is allowed only where it can't leave the machine.
#pragma once

#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::api {

// Accepts "https://<host>[:port][/path]" and "http://" of the same shape whose
// host is loopback ("localhost", 127.0.0.0/8, "[::1]"). Refuses other schemes,
// an empty or malformed host or port, user information before the host, a
// query or fragment, and white space or control characters.
utils::Error CheckBaseUrl(std::string_view url);

}  // namespace vantorelm::api
