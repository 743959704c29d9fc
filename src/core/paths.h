#pragma once

#include <string>
#include <string_view>

namespace tess {

/// Confines a relative path taken from a record or a request to its folder. Both "/" and "\"
/// count as separators; the result uses "/". A path that is absolute (leading separator, drive
/// letter and colon, two leading separators) or holds ".." anywhere is cut to its base name;
/// "." segments and repeated separators are dropped. Empty when no usable name remains
/// ("", ".", "..", "/"): callers treat that as an invalid path.
std::string cleanRel(std::string_view rel);

/// The last element of `path` with "/" and "\" as separators, trailing separators ignored;
/// empty when `path` holds no element.
std::string baseName(std::string_view path);

/// True when `id` can be used as one file or folder name: not empty, not ".", and holding no
/// "/", "\", ".." or NUL.
bool isPlainSegment(std::string_view id);

}  // namespace tess
