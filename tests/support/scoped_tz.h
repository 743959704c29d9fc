#pragma once

#include <optional>
#include <string>

namespace tess::test {

/// Sets the process's local time zone (TZ) for one test and puts the previous one back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& zone);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

/// Seconds since 1970 of a UTC date and time, for building expected instants.
long long utcSeconds(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace tess::test
