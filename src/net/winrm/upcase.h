#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess::winrm {

/// The upper-case form of one UTF-16 code unit by Unicode's simple (one-to-one) upper-case
/// mapping, independent of any locale; units without one, surrogates included, are unchanged.
uint16_t upcaseUnit(uint16_t unit);

/// UTF-16LE text with every code unit upper-cased by upcaseUnit; a trailing odd byte is kept.
std::string upcaseUtf16le(std::string_view utf16le);

}  // namespace tess::winrm
