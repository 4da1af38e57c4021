/*
 * Writes the start and end log lines around a timed run. The instant returned by LogStarted must
 * go to LogFinished together with the same clock, since the elapsed time is the difference of two
 * readings. A failure outranks slowness, so a slow failed run gets an error line and no warning.
 */
#include "core/pkg/utils/measure_time.h"

namespace vantorelm::utils::internal {

std::chrono::steady_clock::time_point LogStarted(const Logger& logger, std::string_view name,
                                                 const MonotonicNow& now) {
  auto start = now();
  logger.Debug("⏱️ started", {{"name", name}});
  return start;
}

void LogFinished(const Logger& logger, std::string_view name, const MonotonicNow& now,
                 std::chrono::steady_clock::time_point start, const Error& err, SlowStyle style) {
  Duration elapsed = std::chrono::duration_cast<Duration>(now() - start);
  std::string duration = FormatGoDuration(elapsed);
  if (err) {
    logger.Error("⏱️ ❌ failed", {{"name", name}, {"err", err}, {"duration", duration}});
    return;
  }
  // The cast drops the fraction: 200.9 ms counts as 200 and is not slow, 201 ms is.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() > kSlowThresholdMillis) {
    logger.Warn(style == SlowStyle::kTurtle ? "⏱️🐢 ✅ finished slowly" : "⏱️ ✅ finished slowly",
                {{"name", name}, {"duration", duration}});
    return;
  }
  logger.Debug("⏱️ ✅ finished", {{"name", name}, {"duration", duration}});
}

}  // namespace vantorelm::utils::internal
