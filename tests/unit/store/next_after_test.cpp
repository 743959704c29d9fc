// Next due times of schedules: daily wall-clock times in the local zone, intervals as plain
// durations, also across daylight-saving changes.
#include "store/next_after.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_tz.h"

namespace tess {
namespace {

using test::ScopedTZ;
using test::utcSeconds;

constexpr int64_t kSec = 1'000'000'000;

Time utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return Time::fromUnixSeconds(utcSeconds(y, mo, d, h, mi, s));
}

Schedule daily(const std::string& at, bool enabled = true) {
  Schedule s;
  s.mode = "daily";
  s.at = at;
  s.enabled = enabled;
  return s;
}

Schedule interval(int64_t every, bool enabled = true) {
  Schedule s;
  s.mode = "interval";
  s.every = every;
  s.enabled = enabled;
  return s;
}

void requireZone(const char* zone) {
  ASSERT_TRUE(std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
      << zone << " is missing: install tzdata (scripts/setup.sh)";
}

TEST(NextAfter, DailyAtTheEdgeOfItsTime) {
  requireZone("Asia/Shanghai");
  ScopedTZ tz("Asia/Shanghai");  // UTC+8 all year
  struct Case {
    const char* what;
    std::string at;
    Time from;
    Time want;
  } cases[] = {
      {"30 s before: today", "02:00", utc(2026, 5, 9, 17, 59, 30), utc(2026, 5, 9, 18, 0)},
      {"exactly at it: tomorrow", "02:00", utc(2026, 5, 9, 18, 0), utc(2026, 5, 10, 18, 0)},
      {"1 ns after: tomorrow", "02:00", Time::fromUnixNano(utc(2026, 5, 9, 18, 0).unixNano() + 1),
       utc(2026, 5, 10, 18, 0)},
      {"1 ns before: today", "02:00", Time::fromUnixNano(utc(2026, 5, 9, 18, 0).unixNano() - 1),
       utc(2026, 5, 9, 18, 0)},
      {"late evening: next morning", "02:00", utc(2026, 5, 10, 15, 59, 59),
       utc(2026, 5, 10, 18, 0)},
      {"midnight from 23:59:30", "00:00", utc(2026, 5, 10, 15, 59, 30), utc(2026, 5, 10, 16, 0)},
      {"23:59 exactly: tomorrow", "23:59", utc(2026, 5, 10, 15, 59), utc(2026, 5, 11, 15, 59)},
      {"month end", "02:00", utc(2026, 1, 30, 19, 0), utc(2026, 1, 31, 18, 0)},
      {"year end", "02:00", utc(2026, 12, 30, 19, 0), utc(2026, 12, 31, 18, 0)},
      {"leap day", "02:00", utc(2028, 2, 28, 19, 0), utc(2028, 2, 29, 18, 0)},
      {"one-digit hour reads", "7:05", utc(2026, 5, 9, 20, 0), utc(2026, 5, 9, 23, 5)},
      {"unreadable hour counts as 0", "xx:30", utc(2026, 5, 9, 20, 0), utc(2026, 5, 10, 16, 30)},
      {"no minutes count as 0", "09", utc(2026, 5, 9, 20, 0), utc(2026, 5, 10, 1, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextAfter(c.from, daily(c.at)), c.want)
        << c.what << ": got " << nextAfter(c.from, daily(c.at)).rfc3339();
  }
  EXPECT_EQ(nextAfter(utc(2026, 5, 9, 17, 59, 30), daily("02:00")).rfc3339(),
            "2026-05-10T02:00:00+08:00");
}

TEST(NextAfter, IntervalCountsFromTheGivenMoment) {
  const Time from = Time::fromUnixNano(utc(2026, 5, 9, 17, 59, 30).unixNano() + 123);
  for (int64_t every : {1, 15, 10080}) {
    EXPECT_EQ(nextAfter(from, interval(every)).unixNano(), from.unixNano() + every * 60 * kSec)
        << every;
  }
  // A hand-edited file may hold anything: no wrap-around into the past.
  EXPECT_GT(nextAfter(from, interval(INT64_MAX / 2)), from);
}

TEST(NextAfter, DisabledHasNoNextTime) {
  const Time now = utc(2026, 5, 9, 12, 0);
  EXPECT_TRUE(nextAfter(now, daily("02:00", false)).isZero());
  EXPECT_TRUE(nextAfter(now, interval(5, false)).isZero());
  Schedule weekly = interval(5);
  weekly.mode = "weekly";  // any mode other than daily counts in minutes
  EXPECT_EQ(nextAfter(now, weekly).unixNano(), now.unixNano() + 5 * 60 * kSec);
}

// Daily times are wall-clock times on calendar days: the day of a daylight-saving change is
// 23 or 25 hours long. Intervals are plain durations and ignore the change.
TEST(NextAfter, DaylightSavingChanges) {
  requireZone("Europe/Berlin");
  ScopedTZ tz("Europe/Berlin");  // 2026-03-29 02:00 CET -> 03:00 CEST; 2026-10-25 03:00 -> 02:00
  struct Case {
    const char* what;
    Schedule sched;
    Time from;
    const char* want;
  } cases[] = {
      // Spring: the clock skips 02:00 to 03:00.
      {"daily across spring: 23 h", daily("08:00"), utc(2026, 3, 28, 7, 0),
       "2026-03-29T08:00:00+02:00"},
      {"daily time in the gap moves past it", daily("02:30"), utc(2026, 3, 28, 7, 0),
       "2026-03-29T03:30:00+02:00"},
      {"after the gap's run: the next day", daily("02:30"), utc(2026, 3, 29, 1, 30),
       "2026-03-30T02:30:00+02:00"},
      {"interval across spring: 24 h of time", interval(1440), utc(2026, 3, 28, 7, 0),
       "2026-03-29T09:00:00+02:00"},
      {"interval over the gap", interval(60), utc(2026, 3, 29, 0, 30), "2026-03-29T03:30:00+02:00"},
      // Autumn: the clock shows 02:00 to 03:00 twice.
      {"daily across autumn: 25 h", daily("08:00"), utc(2026, 10, 24, 6, 0),
       "2026-10-25T08:00:00+01:00"},
      {"repeated time: the first one", daily("02:30"), utc(2026, 10, 24, 6, 0),
       "2026-10-25T02:30:00+02:00"},
      {"no second run in the repeat", daily("02:30"), utc(2026, 10, 25, 0, 30),
       "2026-10-26T02:30:00+01:00"},
      {"interval inside the repeat", interval(60), utc(2026, 10, 25, 0, 30),
       "2026-10-25T02:30:00+01:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(nextAfter(c.from, c.sched).rfc3339(), c.want) << c.what;

  // The spring day is 23 hours long, the autumn day 25.
  EXPECT_EQ(nextAfter(utc(2026, 3, 28, 7, 0), daily("08:00")).unixNano() -
                utc(2026, 3, 28, 7, 0).unixNano(),
            23 * 3600 * kSec);
  EXPECT_EQ(nextAfter(utc(2026, 10, 24, 6, 0), daily("08:00")).unixNano() -
                utc(2026, 10, 24, 6, 0).unixNano(),
            25 * 3600 * kSec);
}

TEST(NextAfter, LocalWallTimeInAZoneBehindUTC) {
  requireZone("America/New_York");
  ScopedTZ tz("America/New_York");  // 2026-03-08 02:00 EST -> 03:00 EDT
  EXPECT_EQ(localWallTime(2026, 3, 8, 2, 30).rfc3339(), "2026-03-08T03:30:00-04:00");
  EXPECT_EQ(localWallTime(2026, 11, 1, 1, 30).rfc3339(), "2026-11-01T01:30:00-04:00");
  EXPECT_EQ(localWallTime(2026, 12, 32, 0, 0).rfc3339(), "2027-01-01T00:00:00-05:00");
}

}  // namespace
}  // namespace tess
