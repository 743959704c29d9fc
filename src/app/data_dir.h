#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "platform/user_dirs.h"

namespace tess {

/// Where the data directory may go when the flag leaves it open; tests replace the checks.
struct DataDirPlaces {
  /// Whether the folder holding the executable may keep the folder "data".
  std::function<bool(const std::filesystem::path&)> writable = programFolderWritable;
  /// The user's own data folder, used when it may not.
  std::function<Result<std::filesystem::path>()> userDir = userDataDir;
};

/// Settles the data directory: the `data` flag, or the folder "data" beside the executable
/// when it is empty, or the user's own data folder when that folder cannot be written (an
/// installed package; logged); made absolute against the working directory. The error text
/// is the whole operator message ("定位 exe 目录失败: …" or "解析数据目录失败: …").
Result<std::filesystem::path> resolveDataDir(
    const std::string& flag, const std::function<Result<std::filesystem::path>()>& exePath,
    const DataDirPlaces& places = {});

}  // namespace tess
