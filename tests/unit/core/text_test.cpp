#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tess {
namespace {

// A string literal with embedded NULs kept.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

TEST(Text, TrimsAsciiOrUnicodeWhiteSpace) {
  struct Case {
    std::string in, ascii, unicode;  // the text, then trimSpace and trimUnicodeSpace of it
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {" \t\r\n\v\fa b\t\r\n\v\f ", "a b", "a b"},
      {"  中文  ", "中文", "中文"},
      // Unicode white space: ideographic, no-break, em, line separator, NEL, ogham, narrow
      // no-break and medium mathematical space. To the ASCII trim they are other text.
      {"\xE3\x80\x80中\xE3\x80\x80", "\xE3\x80\x80中\xE3\x80\x80", "中"},
      {"\t\xE3\x80\x80\n", "\xE3\x80\x80", ""},
      {"\xC2\xA0\xE2\x80\x83x y\xE2\x80\xA8\xC2\x85", "\xC2\xA0\xE2\x80\x83x y\xE2\x80\xA8\xC2\x85",
       "x y"},
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F", "x"},
      // Bytes that are not UTF-8 stay: a lone 0x85 (NEL in Latin-1), "\xC2 " (no no-break
      // space), an ideographic space cut short.
      {"\x85x\x85", "\x85x\x85", "\x85x\x85"},
      {"\xC2 x", "\xC2 x", "\xC2 x"},
      {"x \xE3\x80", "x \xE3\x80", "x \xE3\x80"},
      // A zero-width space sits beside the white space in the code chart but is none; NUL is
      // none either.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {bytes("\0 x \0"), bytes("\0 x \0"), bytes("\0 x \0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

TEST(Text, CaseMappingChangesOnlyAsciiLetters) {
  EXPECT_EQ(lowerAscii("AbZ-@[`{ Ä中"), "abz-@[`{ Ä中");
  EXPECT_EQ(upperAscii("aBz-@[`{ ä中"), "ABZ-@[`{ ä中");
  // Byte by byte over the whole range: a locale's tables would turn Latin-1 capitals inside
  // UTF-8 sequences into other bytes.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    const char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(lowerAscii(std::string(1, c)), std::string(1, lower)) << b;
    EXPECT_EQ(upperAscii(std::string(1, c)), std::string(1, upper)) << b;
  }
}

TEST(Text, ComparisonsIgnoreAsciiCaseOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal, starts, ends, contains;
  };
  // Each row asks: equal, a starts with b, a ends with b, a contains b.
  const Case cases[] = {
      {"", "", true, true, true, true},
      {"Content-Type", "content-TYPE", true, true, true, true},
      {"HTTPS://host", "https://", false, true, false, true},
      {"README.MD", ".md", false, false, true, true},
      {"Connection REFUSED by peer", "refused", false, false, false, true},
      {"abc", "", false, true, true, true},
      {"ab", "abc", false, false, false, false},
      // '[' and '{' differ by the case bit, as do '@' and '`': they are no letters.
      {"[", "{", false, false, false, false},
      {"@", "`", false, false, false, false},
      // Letters outside ASCII are compared as bytes.
      {"Ä", "ä", false, false, false, false},
      {"\xC4", "\xE4", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalsNoCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(startsWithNoCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
    EXPECT_EQ(endsWithNoCase(c.a, c.b), c.ends) << c.a << " / " << c.b;
    EXPECT_EQ(containsNoCase(c.a, c.b), c.contains) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tess
