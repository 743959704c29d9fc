// The calendar helpers the schedules, the backup names, the HTTP date and the WebDAV listing
// share; they must agree with the C library's own UTC conversion on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/time.h"

namespace tess {
namespace {

std::tm fields(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

TEST(TimeFields, UtcFieldsAndBackAcrossEras) {
  struct Case {
    int64_t secs;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 4, 0},
      {-1, 1969, 12, 31, 23, 59, 59, 3, 364},
      {951782400, 2000, 2, 29, 0, 0, 0, 2, 59},
      {1738339199, 2025, 1, 31, 15, 59, 59, 5, 30},
      {4102444800, 2100, 1, 1, 0, 0, 0, 5, 0},
      {-2208988800, 1900, 1, 1, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    const std::tm tm = utcFields(c.secs);
    EXPECT_EQ(tm.tm_year + 1900, c.year);
    EXPECT_EQ(tm.tm_mon + 1, c.mon);
    EXPECT_EQ(tm.tm_mday, c.mday);
    EXPECT_EQ(tm.tm_hour, c.hour);
    EXPECT_EQ(tm.tm_min, c.min);
    EXPECT_EQ(tm.tm_sec, c.sec);
    EXPECT_EQ(tm.tm_wday, c.wday);
    EXPECT_EQ(tm.tm_yday, c.yday);
    EXPECT_EQ(unixFromUTCFields(tm), c.secs);
  }
}

TEST(TimeFields, FieldsPastTheirRangeCarryOver) {
  // The schedules ask for "tomorrow" as day + 1, which may be the 32nd of a month.
  EXPECT_EQ(unixFromUTCFields(fields(2025, 1, 32, 0, 0, 0)),
            unixFromUTCFields(fields(2025, 2, 1, 0, 0, 0)));
  EXPECT_EQ(unixFromUTCFields(fields(2024, 12, 31, 24, 0, 0)),
            unixFromUTCFields(fields(2025, 1, 1, 0, 0, 0)));
  EXPECT_EQ(unixFromUTCFields(fields(2025, 13, 1, 0, 0, 0)),
            unixFromUTCFields(fields(2026, 1, 1, 0, 0, 0)));
  EXPECT_EQ(unixFromUTCFields(fields(2025, 3, 0, 0, 0, 0)),
            unixFromUTCFields(fields(2025, 2, 28, 0, 0, 0)));
}

TEST(TimeFields, LocalFieldsMatchTheOffsetTheyReport) {
  // Whatever zone the machine is in, the wall clock minus the offset is the instant.
  for (int64_t t : {int64_t{0}, int64_t{1738339199}, int64_t{1751328000}}) {
    const LocalFields local = localFields(t);
    EXPECT_EQ(unixFromUTCFields(local.tm) - local.offset, t) << t;
  }
}

// Zones named by TZ and the C library's tm_gmtoff are POSIX; the Windows build reads its
// zone from the system, which the test above covers.
#ifndef _WIN32
TEST(TimeFields, LocalFieldsAgreeWithTheLibraryAcrossZoneChanges) {
  // Offsets are remembered per quarter hour: every instant around daylight-saving changes
  // (one of them by half an hour) must still read as the C library reads it, and another TZ
  // must be followed at once.
  const char* saved = std::getenv("TZ");
  std::string before = saved ? saved : "";
  struct Case {
    const char* tz;
    int64_t around;  // a change of the zone's offset
  } cases[] = {
      {"America/New_York", 1741503600},   // 2025-03-09 07:00 UTC
      {"Europe/London", 1761440400},      // 2025-10-26 01:00 UTC
      {"Australia/Lord_Howe", 1743865200},  // 2025-04-05 15:00 UTC, half an hour back
      {"Asia/Kathmandu", 1738339199},
      {"UTC", 1738339199},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reads what the first cached
    for (const Case& c : cases) {
      setenv("TZ", c.tz, 1);
      tzset();
      for (int64_t t = c.around - 7200; t <= c.around + 7200; t += 61) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm want{};
        ASSERT_NE(localtime_r(&tt, &want), nullptr);
        const LocalFields got = localFields(t);
        ASSERT_EQ(got.offset, want.tm_gmtoff) << c.tz << " " << t;
        ASSERT_EQ(got.tm.tm_hour, want.tm_hour) << c.tz << " " << t;
        ASSERT_EQ(got.tm.tm_min, want.tm_min) << c.tz << " " << t;
        ASSERT_EQ(got.tm.tm_mday, want.tm_mday) << c.tz << " " << t;
      }
    }
  }
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
#endif

}  // namespace
}  // namespace tess
