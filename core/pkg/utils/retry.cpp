/*
 * Both forms share one loop that keeps just the newest error, so when no attempt succeeds the
 * causes of earlier failures are dropped.
 */
#include "core/pkg/utils/retry.h"

#include <chrono>

namespace vantorelm::utils {

Error Retry(const std::function<Error()>& op, int n) { return Retry(op, n, ThreadSleeper()); }

Error Retry(const std::function<Error()>& op, int n, const Sleeper& sleep) {
  Error last;
  for (int i = 0; i < n; ++i) {
    last = op();
    if (!last) return {};
    if (i >= 2) sleep(std::chrono::milliseconds(100) * i);
  }
  return last;
}

}  // namespace vantorelm::utils
