// Timing wrappers: run an operation, log how long it took.
//
// The core facade times its operations with these. Each logs "⏱️ started" at
// debug level with `name`; then a failure at error level ("⏱️ ❌ failed" with
// `name`, `err`, `duration`), a run of more than 200 whole milliseconds at warn
// level ("finished slowly") and any other run at debug level ("⏱️ ✅ finished").
// `duration` is the elapsed time in the standard duration text ("850ms").
// Failures and values pass through unchanged. Run on the caller's thread; the
// clock is injectable for tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/error.h"
#include "core/pkg/utils/slog.h"

namespace vantorelm::utils {

// Runs longer than this many whole milliseconds count as slow.
inline constexpr int64_t kSlowThresholdMillis = 200;

namespace internal {

enum class SlowStyle { kPlain, kTurtle };

// Logs "⏱️ started" and returns the start instant.
std::chrono::steady_clock::time_point LogStarted(const Logger& logger, std::string_view name,
                                                 const MonotonicNow& now);
// Logs the end line for a run that began at `start`.
void LogFinished(const Logger& logger, std::string_view name, const MonotonicNow& now,
                 std::chrono::steady_clock::time_point start, const Error& err, SlowStyle style);

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

}  // namespace internal

// Times an operation that only fails.
template <typename F>
Error MeasureDurationE(const Logger& logger, std::string_view name, F&& op, const MonotonicNow& now = SteadyNow()) {
  auto start = internal::LogStarted(logger, name, now);
  Error err = std::forward<F>(op)();
  internal::LogFinished(logger, name, now, start, err, internal::SlowStyle::kPlain);
  return err;
}

// Times an operation that yields a value and a failure. The operation returns
// either std::pair<T, Error> (both are passed on, the value also on failure) or
// Result<T> (passed on as it is).
template <typename F>
auto MeasureDurationV(const Logger& logger, std::string_view name, F&& op, const MonotonicNow& now = SteadyNow())
    -> std::invoke_result_t<F> {
  auto start = internal::LogStarted(logger, name, now);
  auto out = std::forward<F>(op)();
  Error err;
  if constexpr (internal::IsResult<decltype(out)>::value) {
    err = ErrorOf(out);
  } else {
    err = out.second;
  }
  internal::LogFinished(logger, name, now, start, err, internal::SlowStyle::kTurtle);
  return out;
}

// Times an operation that yields an optional record or a failure; on failure
// only the failure is returned.
template <typename F>
auto MeasureDurationR(const Logger& logger, std::string_view name, F&& op, const MonotonicNow& now = SteadyNow())
    -> std::invoke_result_t<F> {
  static_assert(internal::IsResult<std::invoke_result_t<F>>::value, "MeasureDurationR needs a Result");
  auto start = internal::LogStarted(logger, name, now);
  auto out = std::forward<F>(op)();
  internal::LogFinished(logger, name, now, start, ErrorOf(out), internal::SlowStyle::kTurtle);
  return out;
}

}  // namespace vantorelm::utils
