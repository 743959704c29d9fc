#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "core/result.h"
#include "platform/utf8_paths.h"

namespace tess {

/// The error of filesystem operation `what` on `p`: the operation, the path and the reason.
inline Error fsError(const std::string& what, const std::filesystem::path& p, const std::error_code& ec) {
  return Error(what + " " + utf8FromPath(p) + ": " + ec.message(), ec.value());
}

}  // namespace tess
