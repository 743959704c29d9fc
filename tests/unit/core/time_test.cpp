/*
 * Checks Time's RFC 3339 text in the local zone chosen through TZ and its parsing back, the zero
 * time's place in ordering, compactDuration's text, roundDuration's rounding and logStamp's local
 * date and time.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <set>

namespace tess {
namespace {

// tzset makes the C library read the new TZ before the next conversion; the zone stays set for the
// tests that follow.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(TimeFormat, LocalZoneWithTrailingZerosDropped) {
  struct Case {
    const char* tz;
    int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {"Asia/Shanghai", 1738339199'123456700LL, "2025-01-31T23:59:59.1234567+08:00"},
      {"Asia/Shanghai", 1738339199'000000000LL, "2025-01-31T23:59:59+08:00"},
      {"Asia/Shanghai", 1738339199'500000000LL, "2025-01-31T23:59:59.5+08:00"},
      {"Asia/Shanghai", 1738339199'000000001LL, "2025-01-31T23:59:59.000000001+08:00"},
      {"UTC", 1738339199'120000000LL, "2025-01-31T15:59:59.12Z"},
      {"America/New_York", 1738339199'000000000LL, "2025-01-31T10:59:59-05:00"},
      {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
      {"UTC", -1'500000000LL, "1969-12-31T23:59:58.5Z"},
  };
  // Each text must parse back to the exact nanoseconds, so dropping trailing zeros loses nothing:
  // 1738339199'120000000 prints as ".12".
  for (const auto& c : cases) {
    setZone(c.tz);
    Time t = Time::fromUnixNano(c.ns);
    EXPECT_EQ(t.rfc3339(), c.text) << c.tz;
    auto back = Time::parseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->unixNano(), c.ns) << c.text;
  }
  // A default Time is the zero time and prints as year 1 in UTC.
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
}

TEST(TimeParse, AcceptsAnyOffsetAndRejectsNonsense) {
  setZone("Asia/Shanghai");
  auto t = Time::parseRFC3339("2025-01-31T15:59:59.1234567891Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unixNano(), 1738339199'123456789LL);  // digits past nanoseconds are dropped
  EXPECT_EQ(Time::parseRFC3339("2025-01-31T10:59:59-05:00")->unixNano(), 1738339199'000000000LL);

  // These four parse to the zero time rather than failing, even the year-1 text with an offset and
  // the one with junk after the year.
  for (const char* zero : {"", "0001-01-01T00:00:00Z", "0001-01-01T08:05:43+08:05", "0001garbage"}) {
    auto z = Time::parseRFC3339(zero);
    ASSERT_TRUE(z.has_value()) << zero;
    EXPECT_TRUE(z->isZero()) << zero;
  }
  // Refused: no time or no offset, a day or month past the calendar, hour 24, a space for T, a dot
  // with no digits, an offset without its colon, text after the offset, year 9999 and plain words.
  for (const char* bad : {"2025-01-31", "2025-01-31T23:59:59", "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z",
                          "2025-01-31T24:00:00Z", "2025-01-31 23:59:59Z", "2025-01-31T23:59:59.Z",
                          "2025-01-31T23:59:59+0800", "2025-01-31T23:59:59Zjunk", "9999-01-01T00:00:00Z",
                          "yesterday"}) {
    EXPECT_FALSE(Time::parseRFC3339(bad).has_value()) << bad;
  }
  // 2024 is a leap year, so 29 February parses while 30 February is refused above.
  EXPECT_TRUE(Time::parseRFC3339("2024-02-29T00:00:00Z").has_value());
}

TEST(TimeOrder, ZeroSortsFirst) {
  Time zero, one = Time::fromUnixNano(1);
  EXPECT_TRUE(zero.isZero());
  EXPECT_FALSE(Time::fromUnixNano(0).isZero());
  EXPECT_LT(zero, one);
  EXPECT_NE(zero, Time::fromUnixNano(0));
  EXPECT_GT(Time::now(), Time::fromUnixSeconds(1738339199));
}

// Equal times are exactly those that order as equivalent, the zero time and the 1970 epoch
// (whose nanosecond count reads the same) included; the zero time comes before all set ones.
TEST(TimeOrder, EqualityAndOrderAgree) {
  const Time times[] = {Time(), Time::fromUnixSeconds(-86'400), Time::fromUnixNano(-1),
                        Time::fromUnixNano(0), Time::fromUnixNano(1), Time::fromUnixSeconds(1)};
  for (size_t i = 0; i < std::size(times); ++i) {
    for (size_t j = 0; j < std::size(times); ++j) {
      const Time& a = times[i];
      const Time& b = times[j];
      EXPECT_EQ(a == b, (a <=> b) == 0) << i << " vs " << j;
      // times is listed in ascending order, so a < b must equal i < j for every pair.
      EXPECT_EQ(a < b, i < j) << i << " vs " << j;
    }
  }
  // The set keeps both because the zero time orders before the epoch.
  std::set<Time> kept{Time(), Time::fromUnixNano(0)};
  EXPECT_EQ(kept.size(), 2u);
}

TEST(Duration, CompactForm) {
  constexpr int64_t ms = 1'000'000, s = 1000 * ms;
  struct Case {
    int64_t ns;
    const char* text;
  };
  // Below a second the unit steps from ns to the UTF-8 micro sign to ms; from a minute up, each
  // smaller unit is written even when zero, as in "10m0s" and "2h0m3s".
  const Case cases[] = {
      {0, "0s"},
      {153 * ms, "153ms"},
      {1500 * ms, "1.5s"},
      {2034 * ms, "2.034s"},
      {45 * s, "45s"},
      {65 * s, "1m5s"},
      {62500 * ms, "1m2.5s"},
      {600 * s, "10m0s"},
      {7203 * s, "2h0m3s"},
      {1500000, "1.5ms"},
      {1500, "1.5\xC2\xB5s"},
      {999, "999ns"},
      {-1500 * ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactDuration(c.ns), c.text) << c.ns;
}

TEST(Duration, RoundHalvesAwayFromZero) {
  constexpr int64_t ms = 1'000'000, s = 1000 * ms;
  // Rounds to the nearest multiple of the second argument: 1499 ms goes to 1 s and 1500 ms to 2 s.
  EXPECT_EQ(roundDuration(1499 * ms, s), s);
  EXPECT_EQ(roundDuration(1500 * ms, s), 2 * s);
  EXPECT_EQ(roundDuration(-1500 * ms, s), -2 * s);
  EXPECT_EQ(roundDuration(153'499'999, ms), 153 * ms);
  EXPECT_EQ(roundDuration(499'999, ms), 0);
  EXPECT_EQ(compactDuration(roundDuration(500'000, ms)), "1ms");
  EXPECT_EQ(compactDuration(roundDuration(64'600 * ms, s)), "1m5s");
  // Near the int64 limits the result saturates at INT64_MAX or INT64_MIN, and a unit of zero
  // returns the value unchanged.
  EXPECT_EQ(roundDuration(INT64_MAX - 1, s), INT64_MAX);
  EXPECT_EQ(roundDuration(INT64_MIN + 1, s), INT64_MIN);
  EXPECT_EQ(roundDuration(7, 0), 7);
}

TEST(LogStamp, LocalDateAndTime) {
  setZone("Asia/Shanghai");
  // The stamp drops the fraction, so .999 of a second still shows 23:59:59.
  EXPECT_EQ(logStamp(Time::fromUnixNano(1738339199'999000000LL)), "2025/01/31 23:59:59");
  setZone("UTC");
  EXPECT_EQ(logStamp(Time::fromUnixSeconds(1738339199)), "2025/01/31 15:59:59");
}

}  // namespace
}  // namespace tess
