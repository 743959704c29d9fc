#pragma once

#include <string>
#include <string_view>

namespace tess {

// Text helpers. Letter case and white space are ASCII rules unless a name says otherwise:
// the bytes of other UTF-8 characters are never changed, trimmed or folded, so a name or a
// message in Chinese passes through as it came.

/// True for blank, tab, line feed, vertical tab, form feed and carriage return.
bool isAsciiSpace(char c);

/// `text` without the ASCII white space at either end.
std::string_view trimSpace(std::string_view text);

/// `text` without Unicode white space at either end: the ASCII set plus U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. For text a person
/// typed, where an ideographic space counts as blank too; stops at bytes that are not UTF-8.
std::string_view trimUnicodeSpace(std::string_view text);

/// `text` with A to Z written as a to z.
std::string lowerAscii(std::string_view text);

/// `text` with a to z written as A to Z.
std::string upperAscii(std::string_view text);

/// True when `a` and `b` are the same text once A to Z and a to z count as equal.
bool equalsNoCase(std::string_view a, std::string_view b);

/// True when `text` begins with `prefix`, letter case aside.
bool startsWithNoCase(std::string_view text, std::string_view prefix);

/// True when `text` ends with `suffix`, letter case aside.
bool endsWithNoCase(std::string_view text, std::string_view suffix);

/// True when `word` stands somewhere in `text`, letter case aside.
bool containsNoCase(std::string_view text, std::string_view word);

}  // namespace tess
