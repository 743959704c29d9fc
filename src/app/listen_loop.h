#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/result.h"
#include "http/server.h"

namespace tess {

/// Pauses the calling thread; tests pass one that does not sleep.
using Delay = std::function<void(std::chrono::milliseconds)>;

/// The default Delay: sleeps.
void sleepFor(std::chrono::milliseconds d);

struct ListenLoopOptions {
  /// Attempts before giving up: a successor started by the self-update comes up while its
  /// predecessor still holds the port for a few seconds.
  int attempts = 41;
  std::chrono::milliseconds pause{500};
  Delay delay = sleepFor;
};

/// Serves `addr` on `server`, trying again after a pause when listening or serving fails.
/// Returns ok when the server was closed, or the last error once every attempt failed.
Status runListenLoop(http::Server& server, const std::string& addr,
                     const ListenLoopOptions& opts = {});

}  // namespace tess
