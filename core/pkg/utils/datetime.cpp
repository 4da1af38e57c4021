/*
 * Stores an instant as whole seconds plus nanoseconds and turns it into calendar fields and text
 * at a UTC offset. The factories funnel into `Unix`, which brings the nanoseconds into
 * 0..999,999,999; comparison, `Civil` and the formatters rely on that range. Reading goes from
 * text through `ParseRFC3339` and `Date` to `DaysFromCivil`, and writing goes back from `Civil`
 * through `CivilFromDays`. The offset is added only when fields are computed, so changing it never
 * moves the instant.
 */
#include "core/pkg/utils/datetime.h"

#include <ctime>

namespace vantorelm::utils {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where C++ division rounds towards zero. For -1 / 1000 the
// quotient 0 becomes -1, leaving a remainder of 999, so times before 1970 still get a non-negative
// fraction. `b` must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void AppendOffset(std::string& out, int offset) {
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off so that the divisions work on a non-negative number: -19800 gives 5
  // hours and 30 minutes, printed as "-05:30".
  int abs = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs / 60) % 60);
}

}  // namespace

// Counts years from March, which puts the leap day last and lets one formula give the day of the
// year for each month. For 1970-01-01 the year becomes 1969, with era 4, `yoe` 369, `doy` 306 and
// `doe` 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years, which keeps `yoe` in 0..399
  // and its cast to unsigned valid.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, since a plain division would run into the next
  // year too early. Day 0 has `doe` 135080, and (135080 - 92 + 3 - 0) / 365 gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher.
  y += m <= 2;
}

int LocalOffsetAt(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // When the conversion fails the offset is 0, so callers such as `Local` then show UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

Time Time::Now() {
  Time t = FromSystem(std::chrono::system_clock::now());
  return t.Local();
}

Time Time::Unix(int64_t seconds, int64_t nanos, int offset_seconds) {
  Time t;
  // Carries whole seconds out of `nanos`, also for negative input: -1 ns takes one second and
  // leaves 999,999,999. Both lines use the original `nanos`, so the seconds must be adjusted
  // first.
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::UnixMilli(int64_t ms, int offset_seconds) {
  return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1'000'000, offset_seconds);
}

Time Time::UnixMicro(int64_t us, int offset_seconds) {
  return Unix(FloorDiv(us, 1'000'000), (us - FloorDiv(us, 1'000'000) * 1'000'000) * 1000, offset_seconds);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int64_t nanos,
                int offset_seconds) {
  // Normalise the month first, then let day/seconds arithmetic carry the rest.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Floor division also handles months below 1: month 0 gives -1 here, so it becomes December of
  // the previous year.
  int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  // The fields are a wall clock reading, so the offset is subtracted to reach UTC: 03:04:05 at
  // +02:00 is 01:04:05 UTC.
  int64_t secs = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second -
                 offset_seconds;
  return Unix(secs, nanos, offset_seconds);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, int offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns, offset_seconds);
}

int64_t Time::UnixMilli() const { return seconds_ * 1000 + nanos_ / 1'000'000; }
int64_t Time::UnixMicro() const { return seconds_ * 1'000'000 + nanos_ / 1000; }
int64_t Time::UnixNano() const { return seconds_ * kNanosPerSecond + nanos_; }

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(seconds_)); }

// Keeps the offset as it is, even when the result falls where the local zone would use another
// one; call `Local` to look it up again.
Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  return Unix(seconds_ + FloorDiv(ns, kNanosPerSecond),
              nanos_ + (ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond), offset_);
}

// The difference must fit in 64-bit nanoseconds, about 292 years either way.
Duration Time::Sub(const Time& earlier) const {
  return Duration((seconds_ - earlier.seconds_) * kNanosPerSecond + (nanos_ - earlier.nanos_));
}

// Goes through `UnixNano`, so its year range applies here too; the zero time lies outside it.
std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

CivilTime Time::Civil() const {
  int64_t local = seconds_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  CivilTime c;
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos_;
  return c;
}

// The remainder takes the sign of the day count, so early dates need the extra 7: day -5 gives -1,
// which becomes 6, a Saturday.
int Time::Weekday() const {
  int64_t days = FloorDiv(seconds_ + offset_, 86400);
  // 1970-01-01 was a Thursday (4).
  int64_t w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

int Time::YearDay() const {
  CivilTime c = Civil();
  return static_cast<int>(DaysFromCivil(c.year, c.month, c.day) - DaysFromCivil(c.year, 1, 1) + 1);
}

std::string Time::FormatRFC3339() const {
  CivilTime c = Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  AppendOffset(out, offset_);
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  CivilTime c = Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nanos_ != 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns is "005000000" and ends up as
    // ".005".
    std::string frac = fmt::format("{:09d}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  AppendOffset(out, offset_);
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Unexpected(NewError(fmt::format("parsing time \"{}\": {}", text, why)));
  };
  size_t pos = 0;
  // Reads exactly `n` digits. `pos` and `out` change only on success, so `out` may be used only
  // after a true result.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char ch = text[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto expect = [&](char ch) {
    if (pos < text.size() && text[pos] == ch) {
      ++pos;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, s;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d)) return fail("bad date");
  if (!(expect('T') || expect('t'))) return fail("missing T");
  if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, s)) return fail("bad clock");
  int64_t nanos = 0;
  if (expect('.')) {
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, because `scale` has reached 0 by then. For
      // ".12" the sum is 100,000,000 + 20,000,000.
      if (scale > 0) {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return fail("empty fraction");
  }
  int offset = 0;
  if (expect('Z') || expect('z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail("bad offset");
    if (oh > 23 || om > 59) return fail("offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("missing zone");
  }
  if (pos != text.size()) return fail("extra text");
  // Ranges are checked here because `Date` would quietly carry them over, turning 2023-02-29 into
  // 1 March. The month comes first since it indexes `kDays`.
  if (mo < 1 || mo > 12) return fail("month out of range");
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max_day = (mo == 2 && !leap) ? 28 : kDays[mo - 1];
  if (d < 1 || d > max_day) return fail("day out of range");
  if (h > 23 || mi > 59 || s > 59) return fail("clock out of range");
  return Date(y, mo, d, h, mi, s, nanos, offset);
}

std::string FormatGoDuration(Duration d) {
  // Mirrors the standard duration notation: largest unit first, trailing
  // zeros of fractions dropped.
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Adding 1 before negating avoids overflow for the smallest 64-bit value, which has no positive
  // counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  auto frac = [](uint64_t value, int prec) {
    // value with `prec` decimal digits as fraction, trailing zeros dropped.
    std::string digits;
    bool print = false;
    std::string out;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(value % 10);
      print = print || digit != 0;
      // Digits come off the low end, so each goes in front; zeros are skipped until the first
      // nonzero digit. 1,503,000,000 with nine places gives 1 and ".503".
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (print) out = "." + digits;
    return std::pair<uint64_t, std::string>(value, out);
  };
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [whole, f] = frac(u, prec);
    out = std::to_string(whole) + f + unit;
  } else {
    auto [secs, f] = frac(u, 9);
    // Builds the text from the right, adding larger units in front. 3602 s gives "2s", then
    // "0m2s", then "1h0m2s": zero minutes stay once there are hours.
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

}  // namespace vantorelm::utils
