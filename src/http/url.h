#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tess::http {

/// Decodes %XX escapes of a path segment ("+" stays "+"); nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view s);

/// Decodes a query component: %XX escapes and "+" as a blank; nothing when malformed.
std::optional<std::string> unescapeQuery(std::string_view s);

/// Escapes a text for use as one path segment (keeps unreserved characters and sub-delims).
std::string escapeSegment(std::string_view s);

/// The canonical form of a raw (escaped) request path: "." and ".." segments resolved, doubled
/// slashes folded, a leading "/" added and a final "/" kept. Segments are judged by their
/// decoded value, so "%2e%2e" counts as "..". Nothing when an escape is malformed.
std::optional<std::string> cleanPath(std::string_view rawPath);

}  // namespace tess::http
