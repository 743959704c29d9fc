/*
 * Deletes a leftover file, retrying on errors with a pause between attempts.
 */
#include "app/upgrade_cleanup.h"

#include "core/log.h"

namespace tess {

bool removeUpgradeLeftover(const std::filesystem::path& file, const CleanupOptions& opts) {
  for (int i = 0; i < opts.attempts; ++i) {
    std::error_code ec;
    bool removed = std::filesystem::remove(file, ec);
    if (!ec) {
      // A missing file gives false with no error, so it is neither retried nor logged.
      if (!removed) return false;  // nothing was left behind
      logLine("已清理升级残留 " + file.filename().string());
      return true;
    }
    if (i + 1 < opts.attempts) opts.delay(opts.pause);
  }
  return false;
}

}  // namespace tess
