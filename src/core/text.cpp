/*
 * Provides ASCII case folding and comparisons, plus trimming that understands UTF-8.
 * trimUnicodeSpace decodes forward with decodeAt and stops at the first non-space or malformed
 * sequence. trailingUnicodeSpace then walks backward one sequence at a time. Every
 * case-insensitive comparison goes through sameLetter, which folds only A to Z, so the bytes of
 * multi-byte characters compare exactly.
 */
#include "core/text.h"

#include <algorithm>
#include <cstdint>

namespace tess {
namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLetter(char a, char b) { return foldAscii(a) == foldAscii(b); }

// The code point of the UTF-8 sequence at `s[i]` and its length in `len`; `len` is 0 when
// no complete sequence starts there.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  uint32_t cp;
  // The lead byte gives the length and its payload bits. For U+3000 (E3 80 80), E3 masks to 3,
  // then (3<<6)|0 is 0xC0, then (0xC0<<6)|0 is 0x3000.
  if ((c & 0xE0) == 0xC0) {
    cp = c & 0x1F, len = 2;
  } else if ((c & 0xF0) == 0xE0) {
    cp = c & 0x0F, len = 3;
  } else if ((c & 0xF8) == 0xF0) {
    cp = c & 0x07, len = 4;
  } else {
    len = 0;
    return 0;
  }
  // A sequence cut off by the end of the text gives len 0, which stops the forward trim.
  if (i + len > s.size()) {
    len = 0;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 0;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

bool isUnicodeSpace(uint32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The byte length of the Unicode white space at the end of `s`.
size_t trailingUnicodeSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    // For "a" followed by E3 80 80, end is 4. start moves back over the two continuation bytes and
    // stops at 1. The three bytes decode to U+3000, so end becomes 1, and then "a" ends the loop.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len = 0;
    uint32_t cp = decodeAt(s, start, len);
    // A stray continuation byte, or a lead byte whose sequence is longer than what remains, fails
    // this length check. The trim stops there rather than cut a character apart.
    if (len != end - start || !isUnicodeSpace(cp)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    uint32_t cp = decodeAt(text, i, len);
    if (len == 0 || !isUnicodeSpace(cp)) break;
    i += len;
  }
  text.remove_prefix(i);
  // This runs on the text already trimmed at the front. When the whole text was space it is empty
  // here and nothing more is removed.
  text.remove_suffix(trailingUnicodeSpace(text));
  return text;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = foldAscii(c);
  return out;
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false when the lengths differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameLetter);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  // The size check keeps text.size() - suffix.size() from wrapping, which would make substr throw
  // std::out_of_range.
  return text.size() >= suffix.size() &&
         equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool containsNoCase(std::string_view text, std::string_view word) {
  // std::search finds an empty word at the start, except in an empty text.
  if (word.empty()) return true;
  return std::search(text.begin(), text.end(), word.begin(), word.end(), sameLetter) != text.end();
}

}  // namespace tess
