// What a failed login comes down to, for the facade's login entry points.
//
// Decided by the refused request's HTTP status (`api::RestClientError`) and
// the transport failure's kind (`utils::HttpTransportError`), wherever they
// sit in the cause chain, never by the error's text: that text carries the
// e-mail, addresses, ports and the server's answer, any of which may hold
// digits or words that look like another failure. Stateless, safe for
// concurrent use.
#pragma once

#include "core/pkg/utils/error.h"

namespace vantorelm::core {

enum class LoginRefusal {
  kSecondFactor,  // 403: a second-factor code is missing or wrong
  kRateLimit,     // 429
  kCredentials,   // 400, 401
  kServer,        // 500, 503
  kRefused,       // nothing listens at the server's address
  kNoRoute,       // host or network unreachable
  kOther,         // any other status or failure
};

LoginRefusal ClassifyLoginFailure(const utils::Error& err);

}  // namespace vantorelm::core
