#pragma once

#include "core/time.h"
#include "store/records.h"

namespace tess {

/// The next time `sched` is due after `from`, in the machine's local zone: the zero time when
/// it is disabled; for "daily" the first `at` wall-clock time strictly after `from` (today or
/// the next calendar day); for any other mode `from` plus `every` minutes.
Time nextAfter(Time from, const Schedule& sched);

/// The instant at which the local wall clock shows year-month-day hour:minute:00. Fields out of
/// range carry over (day 32 is the 1st of the next month). A time that the clock skips (a
/// daylight-saving gap) moves on by the gap; one it shows twice gives the earlier instant.
Time localWallTime(int year, int month, int day, int hour, int minute);

}  // namespace tess
