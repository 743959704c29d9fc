#pragma once

#include <filesystem>

#include "core/result.h"

namespace tess {

/// The current user's own folder for this program's data: $XDG_DATA_HOME/tessaline or
/// ~/.local/share/tessaline on Linux, %LOCALAPPDATA%\Tessaline on Windows. Not created here.
Result<std::filesystem::path> userDataDir();

/// True when the program may keep its data beside itself in `exeDir`: the folder (or its
/// "data" folder, when that exists) can be written by this user, and it is not a folder that
/// the system's package manager owns (/usr, /bin, /sbin on Linux), where even root should
/// not leave files behind. A folder that does not exist counts as writable.
bool programFolderWritable(const std::filesystem::path& exeDir);

}  // namespace tess
