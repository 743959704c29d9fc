#pragma once

#include <string>
#include <vector>

namespace tess {

/// Runs the program: parses `argv` (argv[0] is the program), opens the store and the log,
/// builds the API and the HTTP server, starts the background tasks and serves until the exit
/// operation, the tray's "退出" or SIGINT/SIGTERM. Returns the exit status: 0 after a normal
/// end or -h, 2 for a bad command line, 1 after a fatal start-up failure (the listen loop's
/// failure ends the process itself with 1). Background tasks are not waited for, so the
/// caller ends the process without running destructors.
int runShell(const std::vector<std::string>& argv);

}  // namespace tess
