#pragma once

#include <cstring>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace tess {

/// The error of system call `op` on `path` that failed with errno `err`.
inline Error sysError(const char* op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err), err);
}

}  // namespace tess
