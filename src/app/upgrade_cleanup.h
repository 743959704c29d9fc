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

}  // namespace tess
