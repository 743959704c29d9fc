#pragma once

#include <compare>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

/// A point in time with nanosecond precision, or the zero time (never set).
/// The zero time is written "0001-01-01T00:00:00Z"; any text starting with "0001" reads as zero.
class Time {
 public:
  Time() = default;
  static Time now();
  static Time fromUnixNano(int64_t ns);
  static Time fromUnixSeconds(int64_t s) { return fromUnixNano(s * 1'000'000'000LL); }

  bool isZero() const { return !ns_.has_value(); }
  /// Nanoseconds since 1970-01-01 UTC; 0 for the zero time.
  int64_t unixNano() const { return ns_.value_or(0); }
  int64_t unixMilli() const { return unixNano() / 1'000'000; }

  /// RFC 3339 in the local zone, fractional seconds up to nanoseconds with trailing zeros dropped
  /// ("2025-01-31T23:59:59.1234567+08:00", "Z" when the local offset is 0); the zero time as above.
  std::string rfc3339() const;
  /// Parses RFC 3339 text with any offset; "0001…" and "" give the zero time.
  static std::optional<Time> parseRFC3339(std::string_view text);

  // The zero time stands for year 1 (as it is written), so it equals only itself and comes
  // before every set time, 1970 and earlier ones included: equality and order agree.
  friend bool operator==(const Time&, const Time&) = default;
  friend std::strong_ordering operator<=>(const Time&, const Time&) = default;

 private:
  std::optional<int64_t> ns_;
};

/// The compact duration form of run output: "153ms", "1.5s", "1m5s", "1h2m3s"; below a second
/// the largest of ms, µs and ns that fits ("1.5ms"), "0s" for zero. Round first with roundDuration.
std::string compactDuration(int64_t nanos);

/// `nanos` rounded to a multiple of `unit` (halves away from zero), saturating at the int64 limits.
int64_t roundDuration(int64_t nanos, int64_t unit);

/// The local wall-clock fields of an instant (tm_year counts from 1900, tm_mon from 0) and
/// the zone's offset east of UTC in force then, in seconds.
struct LocalFields {
  std::tm tm{};
  long offset = 0;
};
LocalFields localFields(int64_t unixSeconds);

/// The UTC fields of an instant.
std::tm utcFields(int64_t unixSeconds);

/// The instant that `fields` name when read as UTC. Fields past their range carry over into
/// the next larger one (day 32 of January is the 1st of February); tm_wday, tm_yday and
/// tm_isdst are ignored.
int64_t unixFromUTCFields(const std::tm& fields);

/// Local date and time as the log writes it: "2025/01/31 23:59:59".
std::string logStamp(Time t);

}  // namespace tess
