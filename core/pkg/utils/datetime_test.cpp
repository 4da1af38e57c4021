/*
 * Pins down the conversions between instants, calendar fields and text, with the edge cases where
 * rounding or offsets matter. The tables hold expected seconds, offsets and strings as fixed
 * values, so an error shared by parser and formatter cannot cancel itself out.
 */
#include "core/pkg/utils/datetime.h"

#include <gtest/gtest.h>

namespace vantorelm::utils {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroTime) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(TimeTest, RoundTripKeepsOffsetAndInstant) {
  struct Case {
    const char* text;
    int64_t unix;
    int offset;
    const char* nano_form;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05+02:00", 1704157445, 7200, "2024-01-02T03:04:05+02:00"},
      {"2024-01-02T03:04:05Z", 1704164645, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.120000-05:30", 1704184445, -19800, "2024-01-02T03:04:05.12-05:30"},
      {"1900-01-01T00:00:00Z", -2208988800, 0, "1900-01-01T00:00:00Z"},
      {"2000-02-29T23:59:59.999999999+14:00", 951818399, 50400, "2000-02-29T23:59:59.999999999+14:00"},
  };
  for (const Case& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    // Stops the test on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
    EXPECT_EQ(t->FormatRFC3339Nano(), c.nano_form) << c.text;
  }
}

TEST(TimeTest, ParseRejectsBadText) {
  // The inputs fail at different checks: date digits, month, day, the T separator, the missing
  // zone, trailing text and the hour.
  for (const char* bad : {"", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00", "2024-01-01T00:00:00Zjunk", "2024-01-01T25:00:00Z"}) {
    auto t = Time::ParseRFC3339(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_NE(t.error().message().find("parsing time"), std::string::npos);
    }
  }
}

TEST(TimeTest, CivilFieldsFollowOffset) {
  Time t = Time::Unix(1704164645, 0, 0);  // 2024-01-02T03:04:05Z, a Tuesday
  EXPECT_EQ(t.Weekday(), 2);
  // Four hours before 03:04:05 is 23:04:05 on the previous day, so day, hour and weekday must all
  // move together.
  EXPECT_EQ(t.In(-4 * 3600).Day(), 1);
  EXPECT_EQ(t.In(-4 * 3600).Hour(), 23);
  EXPECT_EQ(t.In(-4 * 3600).Weekday(), 1);
  EXPECT_EQ(t.YearDay(), 2);
  EXPECT_EQ(Time::Date(2023, 13, 1, 0, 0, 0, 0, 0), Time::Date(2024, 1, 1, 0, 0, 0, 0, 0));
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0, 0).UnixSeconds(), Time::kZeroUnix);
}

TEST(TimeTest, ArithmeticAndNegativeMillis) {
  // Stored as second -1 plus 999,000,000 ns. Adding 1001 ms below makes the nanoseconds reach a
  // full second, which tests the carry: the result is second 1 with no fraction.
  Time t = Time::UnixMilli(-1);
  EXPECT_EQ(t.UnixSeconds(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'000'000);
  EXPECT_EQ(t.UnixMilli(), -1);
  Time u = t.Add(1001ms);
  EXPECT_EQ(u.UnixMilli(), 1000);
  EXPECT_EQ(u.Sub(t), 1001ms);
  EXPECT_TRUE(t.Before(u));
}

TEST(DurationTextTest, StandardNotation) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},         {1500ns, "1.5µs"},       {850ms, "850ms"},
      {1503ms, "1.503s"},   {123s + 500ms, "2m3.5s"}, {3602s, "1h0m2s"}, {-1500ms, "-1.5s"},
      {200ms + 900us, "200.9ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatGoDuration(c.d), c.text);
}

}  // namespace
}  // namespace vantorelm::utils
