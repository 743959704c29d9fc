#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tess {

/// Standard base64 (RFC 4648, "+/" and "=" padding).
std::string base64Encode(std::string_view bytes);

/// The bytes of standard base64 text with its padding; nothing for text that is not exactly
/// that (other characters, white space, a missing or misplaced "=", stray bits in the last
/// character).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tess
