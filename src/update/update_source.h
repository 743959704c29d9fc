#pragma once

#include <string>
#include <string_view>

namespace tess {

class Store;

/// The built-in update source, a setting of the build (TESS_UPDATE_SOURCE).
std::string builtinSource();

/// The update source in use: the configured `updateSource` without surrounding white space,
/// or the built-in source when that is empty.
std::string effectiveSource(const Store& store);

/// True when `address` (already trimmed) is an address whose scheme is http or https and
/// whose host is not empty, with no blanks or control characters in it.
bool isHttpAddress(std::string_view address);

}  // namespace tess
