/*
 * Turns untrusted path text into names that stay inside one folder. cleanRel rejects control
 * characters first, sends absolute or ".."-holding paths through baseName, and rebuilds every
 * other path one segment at a time; the id checks reuse the same tests.
 */
#include "core/paths.h"

namespace tess {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hasDrive(std::string_view p) { return p.size() >= 2 && isLetter(p[0]) && p[1] == ':'; }

}  // namespace

std::string baseName(std::string_view path) {
  // The drive goes first, so "C:" alone yields an empty name, and "C:a\b\" becomes "a\b" and then
  // "b".
  if (hasDrive(path)) path.remove_prefix(2);
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

bool hasControlChar(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string cleanRel(std::string_view rel) {
  if (hasControlChar(rel)) return "";
  // A drive-relative form such as "C:x" counts as absolute too: no drive belongs in a relative path.
  bool absolute = (!rel.empty() && isSep(rel[0])) || hasDrive(rel);
  // The test matches ".." anywhere, so "a/notes..v2.md" is cut to "notes..v2.md".
  if (absolute || rel.find("..") != std::string_view::npos) {
    std::string base = baseName(rel);
    // The base of ".." or "a/.." is ".." again, which would name the parent folder.
    if (base == "." || base == "..") return "";
    return base;
  }
  std::string out;
  size_t i = 0;
  // Example: "a//./b" gives the segments "a", "", "." and "b", and the result "a/b". After the
  // last segment i passes the end, which ends the loop.
  while (i < rel.size()) {
    size_t j = i;
    while (j < rel.size() && !isSep(rel[j])) ++j;
    std::string_view seg = rel.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out.append(seg);
    }
    i = j + 1;
  }
  return out;
}

bool isUsableId(std::string_view id) { return id != "." && id != ".." && !hasControlChar(id); }

bool isPlainSegment(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || hasControlChar(id)) return false;
  for (char c : id)
    if (isSep(c)) return false;
  return true;
}

}  // namespace tess
