#pragma once

#include <chrono>
#include <stop_token>

namespace tess {

// Cancellation throughout the program is std::stop_source and std::stop_token: the owner of a
// piece of work requests the stop, the work tests its token, waits on it, or registers a
// std::stop_callback that aborts what it is blocked in (ends a process group, shuts a
// connection down). A callback registered after the stop runs at once; one that is running on
// another thread is waited for by the callback's destruction.

/// Waits until `stop` is requested or `timeout` passes; true when the stop was requested.
bool waitForStop(const std::stop_token& stop, std::chrono::milliseconds timeout);

}  // namespace tess
