/*
 * Picks one time for an item from a given time, a name, a date text or a clock. A name runs
 * through regular expressions in a fixed order; range checks decide whether a match stands or the
 * next pattern gets its turn. Times from names come out at offset zero, which the last step reads
 * as "no zone known" and replaces with the caller's offset, keeping the wall clock. The overloads
 * without a Clock pass SystemClock() to those that take one. The shared state is the compiled
 * pattern list, built on first use and constant afterwards.
 */
#include "core/pkg/utils/timeutil.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <map>
#include <string>

namespace vantorelm::utils {

namespace {

struct Range {
  int low;
  int high;
};

struct NamePattern {
  std::unique_ptr<RE2> re;
  Range year;
  bool two_digit_year;
  bool has_time;
};

// The order is part of the result, since the first pattern that yields a time wins. The full stamp
// must come before the bare date, or "2023-04-15_10-20-30-X.jpg" could lose its time.
// Initialisation of the static local is thread-safe.
const std::vector<NamePattern>& Patterns() {
  static const std::vector<NamePattern> patterns = [] {
    std::vector<NamePattern> p;
    p.push_back({std::make_unique<RE2>(R"((?P<year>\d\d\d\d)[-_]?(?P<month>\d\d)[-_]?(?P<day>\d\d)[-_\s]?)"
                                       R"((?P<hour>\d\d)[-_]?(?P<minutes>\d\d)[-_]?(?P<seconds>\d\d))"),
                 {1901, 2099}, false, true});
    p.push_back({std::make_unique<RE2>(R"((?P<year>\d\d\d\d)[-_]?(?P<month>\d\d)[-_]?(?P<day>\d\d))"
                                       R"((?:[-_][A-Z]|\.jpg|\.png|\.mp4|\.mov))"),
                 {1901, 2099}, false, false});
    p.push_back({std::make_unique<RE2>(R"((?P<day>\d\d)\.(?P<month>\d\d)\.(?P<year>\d\d)[-_\s]*(?:um|at)?[-_\s]*)"
                                       R"((?P<hour>\d\d)\.(?P<minutes>\d\d)(?:\.(?P<seconds>\d\d))?)"),
                 {0, 99}, true, true});
    return p;
  }();
  return patterns;
}

// The named group's decimal value; `fallback` when the group did not take part.
int Group(const NamePattern& p, const std::vector<re2::StringPiece>& groups, const char* name, int fallback) {
  auto it = p.re->NamedCapturingGroups().find(name);
  if (it == p.re->NamedCapturingGroups().end()) return fallback;
  // The number found indexes `groups` directly, because slot 0 holds the whole match. That is why
  // TryPattern allocates one slot more than there are groups.
  const re2::StringPiece& g = groups[static_cast<size_t>(it->second)];
  if (g.data() == nullptr) return fallback;
  int v = 0;
  // The patterns let just two or four ASCII digits through, so the conversion can neither fail nor
  // overflow.
  std::from_chars(g.data(), g.data() + g.size(), v);
  return v;
}

bool In(int v, Range r) { return v >= r.low && v <= r.high; }

std::optional<Time> TryPattern(const NamePattern& p, std::string_view name) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(p.re->NumberOfCapturingGroups()) + 1);
  if (!p.re->Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, groups.data(),
                   static_cast<int>(groups.size()))) {
    return std::nullopt;
  }
  int year = Group(p, groups, "year", -1);
  int month = Group(p, groups, "month", -1);
  int day = Group(p, groups, "day", -1);
  int hour = Group(p, groups, "hour", 0);
  int minutes = Group(p, groups, "minutes", 0);
  int seconds = Group(p, groups, "seconds", 0);
  if (!In(year, p.year) || !In(month, {1, 12}) || !In(day, {1, 31}) || !In(hour, {0, 23}) ||
      !In(minutes, {0, 59}) || !In(seconds, {0, 59})) {
    return std::nullopt;
  }
  // Must follow the range check, which expects 0 to 99 here: 49 becomes 2049 and 50 becomes 1950.
  if (p.two_digit_year) year += year < 50 ? 2000 : 1900;
  return Time::Date(year, month, day, hour, minutes, seconds, 0, 0);
}

}  // namespace

std::optional<Time> ExtractTimeFromName(std::string_view name) {
  for (const NamePattern& p : Patterns()) {
    if (auto t = TryPattern(p, name)) return t;
  }
  return std::nullopt;
}

bool IsValidTimestamp(const Time& t) { return !t.IsZero() && t.Year() >= 1900; }

Time FixTimeZoneForGivenTime(const Time& t, int offset_minutes) {
  if (t.OffsetSeconds() != 0) return t;
  return SetTimeZoneForGivenTime(t, offset_minutes);
}

Time SetTimeZoneForGivenTime(const Time& t, int offset_minutes) {
  // Reads the fields at the time's present offset, so relabelling moves the instant unless the
  // offset stays the same.
  CivilTime c = t.Civil();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, offset_minutes * 60);
}

Time GetCurrentTime(int offset_minutes) { return GetCurrentTime(offset_minutes, SystemClock()); }

Time GetCurrentTime(int offset_minutes, const Clock& clock) { return clock.Now().In(offset_minutes * 60); }

Time EnforceTimestamp(const Time& t, std::string_view date_text, std::string_view name, int offset_minutes) {
  return EnforceTimestamp(t, date_text, name, offset_minutes, SystemClock());
}

Time EnforceTimestamp(const Time& t, std::string_view date_text, std::string_view name, int offset_minutes,
                      const Clock& clock) {
  Time picked;
  if (IsValidTimestamp(t)) {
    picked = t;
  } else if (auto from_name = ExtractTimeFromName(name)) {
    picked = *from_name;
  } else if (date_text.empty()) {
    picked = clock.Now();  // the system clock reads in the machine's zone
  } else if (auto parsed = Time::ParseRFC3339(date_text); parsed && IsValidTimestamp(*parsed)) {
    picked = *parsed;
  } else {
    picked = GetCurrentTime(offset_minutes, clock);
  }
  return FixTimeZoneForGivenTime(picked, offset_minutes);
}

}  // namespace vantorelm::utils
