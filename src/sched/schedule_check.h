#pragma once

#include <string_view>

#include "core/result.h"
#include "store/records.h"

namespace tess {

class Store;

/// Checks a schedule before it is saved, disabled ones too: the script, then the target (which
/// `localOS` names for "local"), then the timing rule. The error is the first failing check's
/// message for the operator.
Status validateSchedule(const Store& store, const Schedule& sched, std::string_view localOS);

/// True when `at` is a daily time "HH:MM" from 00:00 to 23:59.
bool validDailyTime(std::string_view at);

/// The longest interval: one week, in minutes.
inline constexpr int64_t kMaxEveryMinutes = 10080;

}  // namespace tess
