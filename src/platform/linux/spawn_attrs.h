#pragma once

#include <signal.h>
#include <spawn.h>

namespace tess {

/// Makes a child start with no blocked signals and the default action for the signals the
/// shell blocks (its signal watcher) or ignores (SIGPIPE), which a child would otherwise
/// inherit; `extraFlags` adds POSIX_SPAWN_SETPGROUP or POSIX_SPAWN_SETSID.
inline void resetChildSignals(posix_spawnattr_t& attr, short extraFlags) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(extraFlags | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
}

}  // namespace tess
