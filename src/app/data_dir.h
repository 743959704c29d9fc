#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"

namespace tess {

/// Settles the data directory: the `data` flag, or the folder "data" beside the executable
/// when it is empty; made absolute against the working directory. The error text is the
/// whole operator message ("定位 exe 目录失败: …" or "解析数据目录失败: …").
Result<std::filesystem::path> resolveDataDir(
    const std::string& flag, const std::function<Result<std::filesystem::path>()>& exePath);

}  // namespace tess
