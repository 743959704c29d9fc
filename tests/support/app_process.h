#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

/// A loopback port that was free a moment ago (bound to 0, read, released).
int freeLoopbackPort();

/// The built executable (TESS_EXE, or a copy of it at `exe`) running with `args`, its standard
/// output and error going to files, and its per-user key below `home` (never the real
/// user's). Killed when the object goes away if it still runs.
class AppProcess {
 public:
  AppProcess(const std::vector<std::string>& args, const std::filesystem::path& home,
             const std::filesystem::path& exe = TESS_EXE);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends `sig` to the process.
  void signal(int sig);
  /// Waits up to `limit` for the process to end; its exit status, or -1 when it was killed
  /// by a signal, or nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  /// What it wrote to standard output / standard error so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path outFile_, errFile_;
};

}  // namespace tess::test
