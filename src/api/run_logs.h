#pragma once

#include <filesystem>
#include <system_error>

namespace tess {

/// True when `p` is a regular file itself, not a link: only a log file itself is read, since a
/// link planted in the runs folder would hand out the file it points to.
inline bool isRegularLog(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

}  // namespace tess
