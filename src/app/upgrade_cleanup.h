#pragma once

#include <chrono>
#include <filesystem>

#include "app/listen_loop.h"

namespace tess {

struct CleanupOptions {
  int attempts = 60;
  std::chrono::milliseconds pause{500};
  Delay delay = sleepFor;
};

/// Deletes `file`, the executable a self-update left behind, which may still be in use for a
/// moment: tries up to `attempts` times; logs "已清理升级残留 <name>" once it is gone, and
/// nothing when it did not exist or every attempt failed. Returns true when it deleted it.
bool removeUpgradeLeftover(const std::filesystem::path& file, const CleanupOptions& opts = {});

/// Deletes the ".import-…" staging folders an interrupted workspace import left in `dataDir`
/// once they are older than `minAge` (a younger one may belong to an import still running in
/// another process). A folder that still holds a live folder moved aside (".live-<name>")
/// whose place in the data directory is empty is kept and logged: it is the only copy left.
/// Returns how many folders it deleted.
int removeImportLeftovers(const std::filesystem::path& dataDir,
                          std::chrono::seconds minAge = std::chrono::hours(1));

}  // namespace tess
