/*
 * Swaps the TZ variable and calls tzset after every change so the C library's local-time functions
 * follow it; an empty old_ means TZ was unset and is removed again.
 */
#include "support/scoped_tz.h"

#include <cstdlib>
#include <ctime>

namespace tess::test {

ScopedTZ::ScopedTZ(const std::string& zone) {
  if (const char* v = std::getenv("TZ")) old_ = v;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

ScopedTZ::~ScopedTZ() {
  if (old_)
    setenv("TZ", old_->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

long long utcSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0; timegm reads the fields as UTC whatever TZ
  // says.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

}  // namespace tess::test
