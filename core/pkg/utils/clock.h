// Clocks that components take instead of asking the system directly, so tests
// can fix the time.
//
// `Clock` gives wall-clock times (view models); `MonotonicNow` is the source of
// elapsed time (timing wrappers). Implementations here are safe for concurrent
// use.
#pragma once

#include <chrono>
#include <functional>

#include "core/pkg/utils/datetime.h"

namespace vantorelm::utils {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's wall clock, in the local offset.
class SystemClock : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

// A source of monotonic instants; the default reads std::chrono::steady_clock.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
MonotonicNow SteadyNow();

// Pauses the calling thread; the default is std::this_thread::sleep_for.
using Sleeper = std::function<void(Duration)>;
Sleeper ThreadSleeper();

}  // namespace vantorelm::utils
