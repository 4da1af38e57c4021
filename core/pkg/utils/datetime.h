// A point in time that keeps the UTC offset it was read or made with.
//
// The library's time columns, the metadata codec and the service's records all
// carry times whose offset matters ("2024-01-02T03:04:05+02:00" must read back
// as that instant *and* that offset). `Time` stores the instant as Unix seconds
// plus nanoseconds and the offset in seconds east of UTC. The default value is
// the zero time, 0001-01-01 00:00:00 UTC, which `IsZero` recognises. Comparison
// operators compare instants only. A plain value, safe to copy between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/utils/error.h"

namespace vantorelm::utils {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
};

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800LL;

  Time() = default;

  static Time Now();  // the current instant in the local offset
  static Time Unix(int64_t seconds, int64_t nanos = 0, int offset_seconds = 0);
  static Time UnixMilli(int64_t ms, int offset_seconds = 0);
  static Time UnixMicro(int64_t us, int offset_seconds = 0);
  // The instant named by a civil time read in `offset_seconds`. Out-of-range
  // fields are normalised (month 13 is January of the next year, and so on).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int64_t nanos,
                   int offset_seconds);
  static Time FromSystem(std::chrono::system_clock::time_point tp, int offset_seconds = 0);

  int64_t UnixSeconds() const { return seconds_; }
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;  // overflows outside the years 1678..2262
  int Nanosecond() const { return nanos_; }
  int OffsetSeconds() const { return offset_; }
  bool IsZero() const { return seconds_ == kZeroUnix && nanos_ == 0; }

  // The same instant seen at another offset.
  Time In(int offset_seconds) const;
  Time UTC() const { return In(0); }
  // The same instant at the offset the local zone had at that instant.
  Time Local() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  std::chrono::system_clock::time_point ToSystem() const;

  // Civil fields at the kept offset.
  CivilTime Civil() const;
  int Year() const { return Civil().year; }
  int Month() const { return Civil().month; }
  int Day() const { return Civil().day; }
  int Hour() const { return Civil().hour; }
  int Minute() const { return Civil().minute; }
  int Second() const { return Civil().second; }
  int Weekday() const;  // 0 Sunday .. 6 Saturday
  int YearDay() const;  // 1..366

  // "2006-01-02T15:04:05Z07:00" (no fraction).
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros,
  // left out when zero.
  std::string FormatRFC3339Nano() const;
  // Both forms above, with any fraction length, "Z" or "±hh:mm". Fails with
  // `parsing time "<text>": <reason>`.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool Equal(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t seconds_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// The local zone's offset east of UTC at the given instant (seconds).
int LocalOffsetAt(int64_t unix_seconds);

// Go's duration text: "850ms", "1.503s", "2m3.5s", "1h0m2s", "1.5µs", "0s".
std::string FormatGoDuration(Duration d);

}  // namespace vantorelm::utils
