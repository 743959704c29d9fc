/*
 * Handles percent-decoding, segment escaping and path cleaning for request URLs. unescapePath and
 * unescapeQuery share one decoder that differs only in how it reads "+". cleanPath uses the path
 * decoder to judge each segment but keeps the segment's raw text.
 */
#include "http/url.h"

#include <vector>

namespace tess::http {
namespace {

// Any character that is not a hex digit gives -1, which the decoder treats as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" needs two characters after it, so "%4" or a trailing "%" gives nothing, while "%41"
      // gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

// Every byte outside the kept set becomes uppercase %XX, "/" included, so "a b/c" becomes
// "a%20b%2Fc" and stays one segment.
std::string escapeSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> cleanPath(std::string_view rawPath) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // The "<=" lets the segment after the final "/" be read; the empty segments that "//" or the
  // ends produce are dropped.
  while (pos <= rawPath.size()) {
    size_t slash = rawPath.find('/', pos);
    if (slash == std::string_view::npos) slash = rawPath.size();
    std::string_view seg = rawPath.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty()) continue;
    auto decoded = unescapePath(seg);
    if (!decoded) return std::nullopt;
    if (*decoded == ".") continue;
    if (*decoded == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" cleans to "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    // The segment keeps its escaped text, and only its decoded value decides what happens to it:
    // "/a/./b/../c/" cleans to "/a/c/".
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  // This also covers an empty raw path, returning "/" before rawPath.back() is read.
  if (out.empty()) return std::string("/");
  // A final "/" names a folder and survives cleaning.
  if (rawPath.back() == '/') out += '/';
  return out;
}

}  // namespace tess::http
