// Media time stamps: dates found in file names and the choice of an item's
// time and zone.
//
// The media platform fixes each item's time with `EnforceTimestamp` (metadata
// time, then a date in the file name, then the date added, then now), and a
// time without a zone offset is read as local wall-clock time at the device's
// offset. "Local" zones here are fixed offsets in minutes east of UTC. The
// file-name patterns are compiled once; all functions are safe for concurrent
// use.
#pragma once

#include <optional>
#include <string_view>

#include "core/pkg/utils/clock.h"
#include "core/pkg/utils/datetime.h"

namespace vantorelm::utils {

// The first of three patterns whose leftmost match has every number in range,
// as a UTC time with zero nanoseconds:
//   1. yyyy[-_]mm[-_]dd[-_ ]hh[-_]mm[-_]ss ("IMG_20230415_143012.jpg")
//   2. yyyy[-_]mm[-_]dd followed by -X/_X (X an upper-case letter) or one of
//      .jpg .png .mp4 .mov, at 00:00:00 ("IMG-20230415-WA0001.jpg")
//   3. dd.mm.yy [um|at] hh.mm[.ss], years below 50 in 2000+ ("05.04.23 um 14.30.12")
// A day beyond its month's end carries over (April 31 is May 1).
std::optional<Time> ExtractTimeFromName(std::string_view name);

// Set (not the zero time) and in the year 1900 or later, at its own offset.
bool IsValidTimestamp(const Time& t);

// `t` unchanged when its offset is not zero; otherwise SetTimeZoneForGivenTime.
Time FixTimeZoneForGivenTime(const Time& t, int offset_minutes);

// The same calendar date and wall-clock time, now at the given offset: 12:00
// UTC with 120 minutes gives 12:00+02:00 (10:00 UTC).
Time SetTimeZoneForGivenTime(const Time& t, int offset_minutes);

// Now, seen at the given offset.
Time GetCurrentTime(int offset_minutes);
Time GetCurrentTime(int offset_minutes, const Clock& clock);

// A media item's time: `t` when valid; else a date in `name`; else now in the
// local zone when `date_text` is empty; else `date_text` (RFC 3339) when it
// parses and is valid; else now at the offset. The pick then goes through
// FixTimeZoneForGivenTime. Never fails.
Time EnforceTimestamp(const Time& t, std::string_view date_text, std::string_view name, int offset_minutes);
Time EnforceTimestamp(const Time& t, std::string_view date_text, std::string_view name, int offset_minutes,
                      const Clock& clock);

}  // namespace vantorelm::utils
