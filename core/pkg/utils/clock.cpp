/*
 * Wraps the steady clock and thread sleep as function values; zero or negative sleeps return
 * immediately.
 */
#include "core/pkg/utils/clock.h"

#include <thread>

namespace vantorelm::utils {

MonotonicNow SteadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

Sleeper ThreadSleeper() {
  return [](Duration d) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  };
}

}  // namespace vantorelm::utils
