#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tess {

/// How `selfUpdate` replaces and restarts the program.
struct SelfUpdateOptions {
  /// The flags the successor gets after "-open=false": the address, data directory and tray
  /// mode this process was started with, so that it comes back where this one was.
  std::vector<std::string> restartArgs;
  /// The running executable; empty means the platform's answer (exePath).
  std::function<Result<std::filesystem::path>()> exePath;
  /// Ends this process once the successor runs (the shell's exit operation); empty means
  /// ending it at once with status 0.
  std::function<void()> exit;
  /// The pause before the swap, so that the apply's answer reaches the browser first.
  std::chrono::milliseconds answerDelay{500};
  /// How long the successor must keep running before this process gives way to it: one that
  /// ends at once (a broken release) is caught and the old executable is put back.
  std::chrono::milliseconds startCheck{1500};
};

/// Puts the verified executable `file` of release `version` in place of the running one (which
/// becomes its path + ".old"), starts it with "-open=false" and the restart flags, and ends
/// this process through `exit`. Every failure before the successor is running is logged and
/// puts the old executable back; the program then goes on. Returns that failure (the log
/// already has it), or ok after `exit` returned.
Status selfUpdate(const std::filesystem::path& file, const std::string& version,
                  const SelfUpdateOptions& opts);

/// What the update endpoints share for the life of the API: the restart settings and the
/// one apply that may run at a time.
class UpdateState {
 public:
  /// Restart settings; the shell fills `restartArgs`, tests may point `exePath` elsewhere.
  SelfUpdateOptions restart;

  /// Claims the right to apply an update; false while another apply holds it.
  bool tryBeginApply() { return !applying_.exchange(true); }
  /// Gives the right back.
  void endApply() { applying_ = false; }

 private:
  std::atomic<bool> applying_{false};
};

}  // namespace tess
