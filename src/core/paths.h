#pragma once

#include <string>
#include <string_view>

namespace tess {

/// Confines a relative path taken from a record or a request to its folder. Both "/" and "\"
/// count as separators; the result uses "/". A path that is absolute (leading separator, drive
/// letter and colon, two leading separators) or holds ".." anywhere is cut to its base name;
/// "." segments and repeated separators are dropped. Empty when no usable name remains
/// ("", ".", "..", "/") or when the path holds a control character: callers treat that as
/// an invalid path.
std::string cleanRel(std::string_view rel);

/// True when `s` holds a control character (U+0000 to U+001F or U+007F). The file system
/// cuts a name at a NUL, so such a name would reach a different file than the one checked.
bool hasControlChar(std::string_view s);

/// The last element of `path` with "/" and "\" as separators, trailing separators ignored;
/// empty when `path` holds no element.
std::string baseName(std::string_view path);

/// True when a record id taken from a request can be stored: not "." or ".." (a URL path
/// element that the router folds away, so the record could never be reached again) and
/// holding no control character. Separators are allowed: such ids travel percent-encoded.
bool isUsableId(std::string_view id);

/// True when `id` can be used as one file or folder name: not empty, not "." or "..", and
/// holding no "/", "\" or control character. Dots inside a name ("notes..v2.md") are fine.
bool isPlainSegment(std::string_view id);

}  // namespace tess
