#pragma once

#include <chrono>
#include <functional>

#include "app/listen_loop.h"
#include "core/time.h"
#include "store/records.h"

namespace tess {

class API;

/// Runs `tick` every `period` on a thread of its own for the life of the process; the first
/// call comes one period after the start.
void startTicker(std::chrono::milliseconds period, std::function<void()> tick,
                 Delay delay = sleepFor);

/// True when the start-up backup is due: backups on, an address set, and the last attempt
/// never made or more than 24 hours (strictly) before `now`.
bool cloudBackupDue(const CloudBackup& cloud, Time now);

// Start-up hooks: the shell calls each once, in this order, after the API is built. Each
// starts its work in the background and returns at once.

/// One automatic cloud backup when `cloudBackupDue` says so.
void startCloudBackup(API& api);
/// Probes every host once.
void startHostProbe(API& api);
/// The schedule ticker: every 15 seconds, the first 15 seconds after start.
void startScheduleTicker(API& api);

}  // namespace tess
