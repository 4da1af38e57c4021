// Human-readable texts for byte sizes, durations and coordinates.
//
// Every byte size the program shows (storage use, upload progress, file sizes,
// upload logs) goes through `FormatBytes`. Stateless, safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantorelm::utils {

// Below 10 "%d B"; otherwise the count scaled to the largest unit base^e not
// above it, to one decimal (halves upward), written "%.1f %s" below 10 and
// "%.0f %s" from 10 on. Counts beyond the last unit stay in the last unit.
std::string humanBytes(int64_t count, std::span<const std::string_view> units, double base);

// humanBytes with "B", "kB", "MB", "GB", "TB", "PB", "EB" and base 1024:
// 1023 gives "1023 B", 1536 "1.5 kB", 1048575 "1024 kB".
std::string FormatBytes(int64_t count);

// Seconds truncated to whole seconds as "1h0m0s", "1m30s", "45s", "0s".
std::string FormatDuration(float seconds);

// Degrees, minutes and seconds of both coordinates without a separator:
// (48.2082, 16.3738) gives 48°12'29.52"N16°22'25.68"E.
std::string FormatLatLong(double latitude, double longitude);

}  // namespace vantorelm::utils
