#include <gtest/gtest.h>

#include "core/pkg/utils/timeutil.h"

namespace vantorelm::utils {
namespace {

class FixedClock : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }

 private:
  Time t_;
};

// `want` is RFC 3339 in UTC, or "" when no time should be found.
void ExpectExtracted(const char* name, const char* want) {
  auto t = ExtractTimeFromName(name);
  if (*want == '\0') {
    EXPECT_FALSE(t) << name << " gave " << t->FormatRFC3339();
    return;
  }
  ASSERT_TRUE(t) << name;
  EXPECT_EQ(t->FormatRFC3339(), want) << name;
  EXPECT_EQ(t->OffsetSeconds(), 0) << name;
}

TEST(ExtractTimeFromNameTest, Patterns) {
  struct Case {
    const char* name;
    const char* want;  // RFC 3339 in UTC, or "" for none
  };
  for (const Case& c : std::vector<Case>{
           // pattern 1: full time stamp, separators optional
           {"IMG_20230415_143012.jpg", "2023-04-15T14:30:12Z"},
           {"PXL_2023-04-15 14-30-12.mp4", "2023-04-15T14:30:12Z"},
           {"20230415143012", "2023-04-15T14:30:12Z"},
           // pattern 2: a date followed by -X/_X or a lower-case extension
           {"IMG-20230415-WA0001.jpg", "2023-04-15T00:00:00Z"},
           {"2023_04_15.png", "2023-04-15T00:00:00Z"},
           {"20230415.mov", "2023-04-15T00:00:00Z"},
           {"20230415.JPG", ""},  // upper-case extension: no pattern-2 match
           {"20230415-wa.jpg", ""},
           // pattern 3: dd.mm.yy [um|at] hh.mm[.ss]
           {"Foto 05.04.23 um 14.30.12.jpg", "2023-04-05T14:30:12Z"},
           {"05.04.23 at 14.30", "2023-04-05T14:30:00Z"},
           {"05.04.99_14.30.12", "1999-04-05T14:30:12Z"},
           {"05.04.49 14.30", "2049-04-05T14:30:00Z"},
           {"05.04.50 14.30", "1950-04-05T14:30:00Z"},
           // day beyond the month's end carries over
           {"IMG_20230431_101010.jpg", "2023-05-01T10:10:10Z"},
           {"nothing here.jpg", ""},
           {"\xff\xfeIMG_20230415_143012.jpg", "2023-04-15T14:30:12Z"},  // bytes that are not UTF-8
           {"", ""},
       }) {
    ExpectExtracted(c.name, c.want);
  }
}

TEST(ExtractTimeFromNameTest, RangeChecksMoveOnToTheNextPattern) {
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           // leftmost pattern-1 match in range wins over a later date
           {"20230415_143012 copy of 20200101-X.jpg", "2023-04-15T14:30:12Z"},
           // month 13 in pattern 1: pattern 2 is tried ...
           {"20231315_143012 20220102-X", "2022-01-02T00:00:00Z"},
           // ... and then pattern 3
           {"20231315_143012 01.02.03 10.11.12", "2003-02-01T10:11:12Z"},
           // a later in-range match of the same pattern is not looked for
           {"20231315_143012_20220102_030405", ""},
           // hour 24, minute 60, second 60, year 1900 and 2100 are out of range
           {"IMG_20230415_243012.jpg", ""},
           {"IMG_20230415_146012.jpg", ""},
           {"IMG_20230415_143060.jpg", ""},
           {"IMG_19001231_120000.jpg", ""},
           {"IMG_21000101_120000.jpg", ""},
           {"IMG_19010101_000000.jpg", "1901-01-01T00:00:00Z"},
           {"IMG_20990101_235959.jpg", "2099-01-01T23:59:59Z"},
           {"IMG_20230400_120000.jpg", ""},  // day 0
           {"32.01.23 10.00", ""},
           {"01.13.23 10.00", ""},
           {"01.01.23 10.60", ""},
       }) {
    ExpectExtracted(c.name, c.want);
  }
}

TEST(TimeZoneTest, SetAndFix) {
  Time noon = Time::Date(2024, 6, 1, 12, 0, 0, 123, 0);
  Time local = SetTimeZoneForGivenTime(noon, 120);
  EXPECT_EQ(local.FormatRFC3339Nano(), "2024-06-01T12:00:00.000000123+02:00");
  EXPECT_EQ(local.UTC().Hour(), 10);
  EXPECT_EQ(FixTimeZoneForGivenTime(noon, 120), local);
  Time zoned = noon.In(-5 * 3600);
  EXPECT_EQ(FixTimeZoneForGivenTime(zoned, 120).FormatRFC3339(), zoned.FormatRFC3339());
  // A negative offset moves the instant the other way.
  EXPECT_EQ(SetTimeZoneForGivenTime(noon, -90).FormatRFC3339(), "2024-06-01T12:00:00-01:30");
}

TEST(TimeZoneTest, ValidTimestamps) {
  EXPECT_FALSE(IsValidTimestamp(Time()));
  EXPECT_FALSE(IsValidTimestamp(Time::Date(1899, 12, 31, 23, 59, 59, 0, 0)));
  EXPECT_TRUE(IsValidTimestamp(Time::Date(1900, 1, 1, 0, 0, 0, 0, 0)));
  // The year counts at the time's own offset.
  EXPECT_TRUE(IsValidTimestamp(Time::Date(1899, 12, 31, 23, 0, 0, 0, 0).In(3600)));
}

TEST(EnforceTimestampTest, PicksInOrder) {
  FixedClock clock(Time::Date(2024, 3, 3, 8, 0, 0, 0, 3600));
  Time exif = Time::Date(2020, 1, 1, 10, 0, 0, 0, 7200);
  Time exif_utc = Time::Date(2020, 1, 1, 10, 0, 0, 0, 0);
  struct Case {
    Time t;
    const char* date_text;
    const char* name;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           // 1. a valid time, kept as it is when it has an offset ...
           {exif, "", "IMG_20230415_143012.jpg", "2020-01-01T10:00:00+02:00"},
           // ... and read as local wall-clock time when it is UTC
           {exif_utc, "", "", "2020-01-01T10:00:00+01:30"},
           // 2. the name's date, read as local wall-clock time
           {Time(), "2021-01-01T00:00:00Z", "IMG_20230415_143012.jpg", "2023-04-15T14:30:12+01:30"},
           // 3. empty date text: now, in the machine's zone (fixed clock: +01:00)
           {Time(), "", "holiday.jpg", "2024-03-03T08:00:00+01:00"},
           // 4. the date text when it parses and is valid
           {Time(), "2021-05-06T07:08:09.5+03:00", "holiday.jpg", "2021-05-06T07:08:09+03:00"},
           {Time(), "2021-05-06T07:08:09Z", "holiday.jpg", "2021-05-06T07:08:09+01:30"},
           // 5. otherwise now at the given offset
           {Time(), "1899-12-31T00:00:00Z", "holiday.jpg", "2024-03-03T08:30:00+01:30"},
           {Time(), "not a date", "holiday.jpg", "2024-03-03T08:30:00+01:30"},
           {Time::Date(1850, 1, 1, 0, 0, 0, 0, 0), "garbage", "x", "2024-03-03T08:30:00+01:30"},
       }) {
    EXPECT_EQ(EnforceTimestamp(c.t, c.date_text, c.name, 90, clock).FormatRFC3339(), c.want)
        << c.date_text << " " << c.name;
  }
}

TEST(EnforceTimestampTest, RealClockGivesNow) {
  Time before = Time::Now();
  Time t = EnforceTimestamp(Time(), "", "no date.jpg", 60);
  Time after = Time::Now();
  // The instant is now, unless the machine's zone is UTC: then its wall clock
  // is relabelled at +01:00 and the instant moves by an hour.
  Time instant = before.OffsetSeconds() == 0 ? t.Add(std::chrono::hours(1)) : t;
  EXPECT_GE(instant, before);
  EXPECT_LE(instant, after);
  EXPECT_EQ(GetCurrentTime(-300).OffsetSeconds(), -300 * 60);
}

}  // namespace
}  // namespace vantorelm::utils
