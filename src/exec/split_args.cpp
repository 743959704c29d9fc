/*
 * Splits an argument line into words at spaces and tabs. Single or double quotes group text,
 * blanks included, into the current word. Each byte that does not begin valid UTF-8 is replaced by
 * U+FFFD.
 */
#include "exec/split_args.h"

#include <cstdint>

namespace tess {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8Len(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are refused, since they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

Result<std::vector<std::string>> splitArgs(std::string_view text) {
  std::vector<std::string> args;
  std::string cur;
  bool started = false;
  char quote = 0;
  while (!text.empty()) {
    size_t n = utf8Len(text);
    // A bad byte is replaced and skipped on its own, so the next byte is read afresh.
    std::string_view ch = n ? text.substr(0, n) : kReplacement;
    text.remove_prefix(n ? n : 1);
    if (quote) {
      // Only the opening mark closes the quote; the other mark is kept as text.
      if (ch.size() == 1 && ch[0] == quote)
        quote = 0;
      else
        cur.append(ch);
      continue;
    }
    if (ch == " " || ch == "\t") {
      if (started) {
        args.push_back(std::move(cur));
        cur.clear();
        started = false;
      }
    } else if (ch == "\"" || ch == "'") {
      // Quotes join onto the word, so a"b c" gives ab c, and "" alone still yields an empty
      // argument.
      quote = ch[0];
      started = true;
    } else {
      cur.append(ch);
      started = true;
    }
  }
  if (quote) return Error("参数引号不闭合");
  if (started) args.push_back(std::move(cur));
  return args;
}

}  // namespace tess
