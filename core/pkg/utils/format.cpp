/*
 * Turns byte counts, durations and coordinates into display text. FormatBytes hands its unit table
 * and base to humanBytes, FormatLatLong runs one helper per axis, and FormatDuration leaves the
 * layout to FormatGoDuration.
 */
#include "core/pkg/utils/format.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>

#include "core/pkg/utils/datetime.h"

namespace vantorelm::utils {

std::string humanBytes(int64_t count, std::span<const std::string_view> units, double base) {
  // Negative counts also leave here, before the logarithm. The negated test rejects a NaN base as
  // well as base 1, whose logarithm of zero would be the divisor.
  if (count < 10 || units.empty() || !(base > 1)) return fmt::format("{} B", count);
  double c = static_cast<double>(count);
  double e = std::floor(std::log(c) / std::log(base));
  size_t index = static_cast<size_t>(e);
  if (index >= units.size()) {
    index = units.size() - 1;
    e = static_cast<double>(index);
  }
  // For 1536 and base 1024, e is 1 and 1.5 * 10 + 0.5 floors to 15, giving 1.5.
  double v = std::floor(c / std::pow(base, e) * 10 + 0.5) / 10;
  if (v < 10) return fmt::format("{:.1f} {}", v, units[index]);
  return fmt::format("{:.0f} {}", v, units[index]);
}

std::string FormatBytes(int64_t count) {
  static constexpr std::array<std::string_view, 7> kUnits = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return humanBytes(count, kUnits, 1024);
}

std::string FormatDuration(float seconds) {
  auto whole = static_cast<int64_t>(seconds);
  return FormatGoDuration(std::chrono::seconds(whole));
}

namespace {

std::string Coordinate(double value, char positive, char negative) {
  double a = std::fabs(value);
  double degrees = std::trunc(a);
  // 48.2082 leaves 0.2082 * 60 = 12.492, so 12 minutes and 0.492 * 60 = 29.52 seconds.
  double r = (a - degrees) * 60;
  double minutes = std::trunc(r);
  double seconds = (r - minutes) * 60;
  return fmt::format("{}°{}'{:.2f}\"{}", static_cast<int64_t>(degrees), static_cast<int64_t>(minutes), seconds,
                     value >= 0 ? positive : negative);
}

}  // namespace

std::string FormatLatLong(double latitude, double longitude) {
  return Coordinate(latitude, 'N', 'S') + Coordinate(longitude, 'E', 'W');
}

}  // namespace vantorelm::utils
