#pragma once

#include <filesystem>

#include "core/result.h"

namespace tess {

/// Sends the log to logs/app.log in `dataDir` (appended, created 0644, never truncated) and to
/// standard output. Creates logs/ (0755) and first moves an app.log left directly in `dataDir`
/// by earlier versions into it, replacing a file there; those two failures are ignored. When
/// the file cannot be opened the log stays where it was and the error is returned.
Status sendLogToDataDir(const std::filesystem::path& dataDir);

/// Writes out everything the log holds in buffers (before the process ends).
void flushLog();

}  // namespace tess
