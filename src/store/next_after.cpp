#include "store/next_after.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>

namespace tess {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDay = 86'400;

// The local zone's offset from UTC, in seconds, at `t`.
long offsetAt(int64_t t) { return localFields(t).offset; }

// One part of "HH:MM" as a decimal number; text that can't be read counts as 0.
int readPart(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)end;
  return ec == std::errc() ? v : 0;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time localWallTime(int year, int month, int day, int hour, int minute) {
  std::tm wall{};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = hour;
  wall.tm_min = minute;
  // The wall clock read as if it were UTC; the real instant is that minus the offset in force.
  const int64_t asUTC = unixFromUTCFields(wall);
  // Offset changes are at least days apart, so the offsets a day either side are the only
  // ones that can be in force at this wall time.
  const long before = offsetAt(asUTC - kDay);
  const long after = offsetAt(asUTC + kDay);
  int64_t best = 0;
  bool found = false;
  for (long off : {before, after}) {
    int64_t t = asUTC - off;
    if (offsetAt(t) != off) continue;
    if (!found || t < best) best = t;
    found = true;
  }
  // Inside a gap neither offset fits: read the time with the offset from before the change,
  // which lands as far past the change as the wall time is past its start.
  if (!found) best = asUTC - before;
  return Time::fromUnixSeconds(best);
}

Time nextAfter(Time from, const Schedule& sched) {
  if (!sched.enabled) return Time();
  if (sched.mode == "daily") {
    std::string_view at = sched.at;
    size_t colon = at.find(':');
    int hour = readPart(at.substr(0, colon));
    int minute = colon == std::string_view::npos ? 0 : readPart(at.substr(colon + 1));
    const std::tm today = localFields(floorDiv(from.unixNano(), kSecond)).tm;
    Time t = localWallTime(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday, hour, minute);
    if (t > from) return t;
    return localWallTime(today.tm_year + 1900, today.tm_mon + 1, today.tm_mday + 1, hour, minute);
  }
  // A stored `every` can be anything: saturate rather than wrap around.
  int64_t step = 0;
  int64_t next = 0;
  if (__builtin_mul_overflow(sched.every, 60 * kSecond, &step) ||
      __builtin_add_overflow(from.unixNano(), step, &next))
    next =
        sched.every > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return Time::fromUnixNano(next);
}

}  // namespace tess
