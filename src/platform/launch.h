#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tess {

/// How a started program's window shows, where the platform has windows.
enum class LaunchWindow { Hidden, Normal };

/// A program that is started to run on its own: the successor after a self-update, or an
/// installer.
struct LaunchSpec {
  /// The program's full path.
  std::filesystem::path program;
  /// The arguments after the program's own name.
  std::vector<std::string> args;
  /// The working folder; empty keeps this process's.
  std::filesystem::path dir;
  LaunchWindow window = LaunchWindow::Hidden;
};

/// Starts `spec` without waiting for it. The process gets a session of its own (it outlives
/// this one and is not reached by signals sent to this one's group), no descriptor of this
/// process but its standard output and error, the null device as standard input, and no
/// blocked or ignored signals. Returns its process id.
Result<long> launchProcess(const LaunchSpec& spec);

/// Waits up to `limit` for a process started by `launchProcess` to end. How it ended
/// ("exit status 3"), or nothing while it still runs. A process that ended is reaped.
std::optional<std::string> waitLaunched(long pid, std::chrono::milliseconds limit);

/// Reaps a process started by `launchProcess`, on a thread of its own, once it ends, so that
/// it leaves nothing behind; the caller no longer waits for it.
void releaseLaunched(long pid);

/// Gives `file` the permissions a program needs to be started: read and execute for everyone,
/// write for its owner, like the executable it replaces (nothing to do on Windows).
Status makeExecutable(const std::filesystem::path& file);

/// The ending of executable file names on this platform: "" on Linux, ".exe" on Windows.
const char* executableSuffix();

}  // namespace tess
