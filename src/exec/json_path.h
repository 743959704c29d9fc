#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tess {

/// The value at a dotted `path` in the JSON text `body`, or nothing when the body is not JSON
/// (a body cut at its size cap included) or the path leads nowhere. Members are matched
/// exactly; at an array an element is read as a decimal position counted from 0 ("items.0.id").
std::optional<Json> jsonPath(std::string_view body, std::string_view path);

/// The value at `path` below an already decoded `root`, or null when the path leads nowhere;
/// for several paths into one body.
const Json* jsonPathIn(const Json& root, std::string_view path);

/// The text form of a JSON value used to compare and to save: strings as they are, "true",
/// "false", "<nil>" for null, numbers as the shortest double in plain or exponent form
/// ("200", "0.5", "1e+06", "1e-05"), arrays "[a b]", objects "map[k:v ...]" sorted by key.
std::string jsonText(const Json& value);

/// The shortest text that reads back as `d`: plain for decimal exponents -4 to 5, else
/// exponent form with a sign and at least two digits ("1.234567e+06").
std::string shortestNumber(double d);

}  // namespace tess
