#pragma once

#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tess {

/// Parses the first JSON value of `text`; whatever follows it is ignored. The error is the
/// parser's message.
Result<Json> parseFirstJson(std::string_view text);

}  // namespace tess
