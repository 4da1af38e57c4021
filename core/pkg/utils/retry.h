// Retrying an operation a fixed number of times with growing pauses.
//
// Used by the upload steps. After failed attempt i (counting from 0) the loop
// pauses i × 100 ms when i is 2 or more, also after the last attempt; the
// first two failures are retried at once. n = 3: attempt, attempt, attempt,
// 200 ms, failure; n = 5 pauses 0, 0, 200, 300, 400 ms. Runs on the caller's
// thread.
#pragma once

#include <functional>

#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

// Success at the first attempt that succeeds; otherwise the last failure. n of
// 0 or less returns success without calling `op`.
Error Retry(const std::function<Error()>& op, int n);
// The same with the pauses taken by `sleep` (tests record them).
Error Retry(const std::function<Error()>& op, int n, const Sleeper& sleep);

}  // namespace vantorelm::utils
