#include "core/time.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace tess {

namespace {

constexpr int64_t kSecond = 1'000'000'000LL;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at text[pos].
bool digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

struct LocalParts {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
};

// The local zone's offset east of UTC at an instant, from the C library.
long libraryOffset(int64_t unixSeconds) {
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  {
    // Standard C++ only has std::localtime, whose result lives in one shared buffer; the lock
    // keeps this file's callers apart on every system (localtime_r and tm_gmtoff are POSIX).
    static std::mutex mu;
    std::lock_guard lock(mu);
    const std::tm* local = std::localtime(&t);
    if (!local) local = std::gmtime(&t);  // before 1970 the Windows C library gives up
    if (local) tm = *local;
  }
  // The offset is what the wall-clock fields say minus the instant they stand for.
  int64_t wall = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                               static_cast<unsigned>(tm.tm_mday)) *
                     86400 +
                 tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return static_cast<long>(wall - unixSeconds);
}

// The zone's offsets per quarter hour of UTC. The C library's localtime looks at the zone file
// on every call (a system call under a process-wide lock, 400 of them for one run list), while
// offsets change only at quarter hours in the zones of our time; a quarter is kept only when
// its first and last second agree. The cache is emptied once a minute, so that a change of
// the system's zone shows within a minute, and whenever TZ names another zone.
class OffsetCache {
 public:
  long offset(int64_t unixSeconds) {
    const int64_t quarter = floorDiv(unixSeconds, kQuarter);
    const size_t slot = static_cast<size_t>(quarter & (kSlots - 1));
    {
      std::lock_guard lock(mu_);
      refresh();
      if (slots_[slot].valid && slots_[slot].quarter == quarter) return slots_[slot].offset;
    }
    long first = libraryOffset(quarter * kQuarter);
    long last = libraryOffset(quarter * kQuarter + kQuarter - 1);
    if (first != last) return libraryOffset(unixSeconds);
    std::lock_guard lock(mu_);
    slots_[slot] = {quarter, first, true};
    return first;
  }

 private:
  static constexpr int64_t kQuarter = 900;
  static constexpr size_t kSlots = 1024;  // a power of two
  struct Slot {
    int64_t quarter = 0;
    long offset = 0;
    bool valid = false;
  };

  // With mu_ held: empties the cache once a minute and when TZ changed.
  void refresh() {
    auto now = std::chrono::steady_clock::now();
    const char* tz = std::getenv("TZ");
    std::string_view zone = tz ? tz : "\n";  // unset differs from every value
    if (now - cleared_ < std::chrono::minutes(1) && zone == zone_) return;
    for (auto& s : slots_) s.valid = false;
    cleared_ = now;
    zone_.assign(zone);
  }

  std::mutex mu_;
  Slot slots_[kSlots];
  std::chrono::steady_clock::time_point cleared_;
  std::string zone_ = "\n";
};

LocalParts localParts(int64_t unixSeconds) {
  static OffsetCache cache;
  LocalParts p;
  p.offset = cache.offset(unixSeconds);
  p.tm = utcFields(unixSeconds + p.offset);
  p.tm.tm_isdst = -1;  // not known here; nothing reads it
  return p;
}

}  // namespace

LocalFields localFields(int64_t unixSeconds) {
  LocalParts p = localParts(unixSeconds);
  return {p.tm, p.offset};
}

std::tm utcFields(int64_t unixSeconds) {
  const int64_t days = floorDiv(unixSeconds, 86400);
  const int64_t rest = unixSeconds - days * 86400;
  // The inverse of daysFromCivil (Howard Hinnant's civil_from_days).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  tm.tm_wday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - daysFromCivil(y, 1, 1));
  return tm;
}

int64_t unixFromUTCFields(const std::tm& f) {
  // Months carry into years first; days, hours, minutes and seconds are linear from there.
  const int64_t months = static_cast<int64_t>(f.tm_year) * 12 + f.tm_mon;
  const int64_t year = floorDiv(months, 12) + 1900;
  const unsigned month = static_cast<unsigned>(months - floorDiv(months, 12) * 12) + 1;
  const int64_t days = daysFromCivil(year, month, 1) + f.tm_mday - 1;
  return days * 86400 + static_cast<int64_t>(f.tm_hour) * 3600 +
         static_cast<int64_t>(f.tm_min) * 60 + f.tm_sec;
}

namespace {

// Writes the fraction u / 10^prec with trailing zeros (and the point, when nothing is left)
// dropped.
std::string fraction(uint64_t& u, int prec) {
  std::string digitsOut;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned d = static_cast<unsigned>(u % 10);
    print = print || d != 0;
    if (print) digitsOut.insert(digitsOut.begin(), static_cast<char>('0' + d));
    u /= 10;
  }
  if (print) digitsOut.insert(digitsOut.begin(), '.');
  return digitsOut;
}

}  // namespace

Time Time::now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return fromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

Time Time::fromUnixNano(int64_t ns) {
  Time t;
  t.ns_ = ns;
  return t;
}

std::string Time::rfc3339() const {
  if (isZero()) return "0001-01-01T00:00:00Z";
  int64_t ns = *ns_;
  int64_t secs = floorDiv(ns, kSecond);
  int64_t frac = ns - secs * kSecond;
  LocalParts p = localParts(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  if (p.offset == 0) {
    out += "Z";
  } else {
    long off = p.offset < 0 ? -p.offset : p.offset;
    // Offsets with seconds (historic local mean time) are written to the minute.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", p.offset < 0 ? '-' : '+', off / 3600,
                  (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::optional<Time> Time::parseRFC3339(std::string_view text) {
  if (text.empty() || text.substr(0, 4) == "0001") return Time();
  int year, mon, day, hour, min, sec;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mon) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, min) ||
      text[16] != ':' || !digits(text, 17, 2, sec))
    return std::nullopt;
  if (mon < 1 || mon > 12 || day < 1 || day > daysIn(year, mon) || hour > 23 || min > 59 ||
      sec > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past nanoseconds are dropped, not rounded.
      frac += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  constexpr int64_t kMaxSecs = INT64_MAX / kSecond - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return fromUnixNano(secs * kSecond + frac);
}

int64_t roundDuration(int64_t d, int64_t unit) {
  if (unit <= 0) return d;
  int64_t r = d % unit;
  auto lessThanHalf = [](int64_t x, int64_t y) {
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  if (d < 0) {
    r = -r;
    if (lessThanHalf(r, unit)) return d + r;
    // Wrapping arithmetic detects the overflow, as C++20 defines the conversion back.
    int64_t d1 = static_cast<int64_t>(static_cast<uint64_t>(d) - static_cast<uint64_t>(unit) +
                                      static_cast<uint64_t>(r));
    return d1 < d ? d1 : INT64_MIN;
  }
  if (lessThanHalf(r, unit)) return d - r;
  int64_t d1 = static_cast<int64_t>(static_cast<uint64_t>(d) + static_cast<uint64_t>(unit) -
                                    static_cast<uint64_t>(r));
  return d1 > d ? d1 : INT64_MAX;
}

std::string compactDuration(int64_t nanos) {
  bool neg = nanos < 0;
  uint64_t u =
      neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string logStamp(Time t) {
  int64_t secs = floorDiv(t.unixNano(), kSecond);
  LocalParts p = localParts(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  return buf;
}

}  // namespace tess
