#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tess {

/// Cuts an argument line into arguments: blanks and tabs separate, double or single quotes
/// group (no escapes inside; touching pieces join), two quotes make an empty argument. Bytes
/// that are not UTF-8 become U+FFFD. An unclosed quote fails with "参数引号不闭合".
Result<std::vector<std::string>> splitArgs(std::string_view text);

}  // namespace tess
