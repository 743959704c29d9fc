#include "app/upgrade_cleanup.h"

#include "core/log.h"

namespace tess {

bool removeUpgradeLeftover(const std::filesystem::path& file, const CleanupOptions& opts) {
  for (int i = 0; i < opts.attempts; ++i) {
    std::error_code ec;
    bool removed = std::filesystem::remove(file, ec);
    if (!ec) {
      if (!removed) return false;  // nothing was left behind
      logLine("已清理升级残留 " + file.filename().string());
      return true;
    }
    if (i + 1 < opts.attempts) opts.delay(opts.pause);
  }
  return false;
}

int removeImportLeftovers(const std::filesystem::path& dataDir, std::chrono::seconds minAge) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dataDir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".import-", 0) != 0 || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    auto changed = e.last_write_time(ec);
    if (ec || now - changed < minAge) continue;
    bool onlyCopy = false;
    for (const fs::directory_entry& inner : fs::directory_iterator(e.path(), ec)) {
      const std::string in = inner.path().filename().string();
      if (in.rfind(".live-", 0) == 0 && !fs::exists(dataDir / in.substr(6))) onlyCopy = true;
    }
    if (onlyCopy) {
      logLine("导入残留 " + name + " 中有数据目录缺少的文件夹，已保留");
      continue;
    }
    if (fs::remove_all(e.path(), ec) != static_cast<std::uintmax_t>(-1) && !ec) {
      logLine("已清理导入残留 " + name);
      ++removed;
    }
  }
  return removed;
}

}  // namespace tess
