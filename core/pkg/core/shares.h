// The link format of shares and the keys a share password yields.
//
// A share link is the service's link to the share (its last path segment the
// share id in decimal), "#" and the share password. Everyone who holds the
// link derives from the password, stretched over the one share salt every
// client uses, the access key (sent to the service as proof of the password)
// and the share index key (which seals the album's collection key inside the
// share and never leaves the client). The facade's share operations in
// shares.cpp build on these. Stateless, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/crypto/crypto.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::core {

inline constexpr const char* kErrOffline = "common.offline";
inline constexpr const char* kErrInvalidParams = "common.invalid_params";

struct ShareLinkParts {
  uint64_t share_id = 0;  // 0 when the last path segment is not a decimal number
  std::string password;   // the fragment, escapes decoded
};

// Splits a share link. A text that is no URL fails with the parser's error; a
// path without a "/" fails with "invalid URL structure, could not find
// shareId"; an empty fragment with "password not found in URL".
utils::Result<ShareLinkParts> ExtractURLParts(std::string_view link);

// The link's host followed by its path: no scheme, query or fragment, so it
// never shows the password.
utils::Result<std::string> LinkDisplayOf(std::string_view service_link);

// The access key and share index key of `password`. Fewer than 1,000,000
// iterations fail with "insufficient iteration count" before any work.
utils::Result<crypto::ShareKeys> getShareKeys(std::string_view password, uint64_t iterations);

}  // namespace vantorelm::core
