// Markdown documents brought in as files: the title comes from the first top-level heading.
#include <cstdint>

#include "core/ids.h"
#include "core/json.h"
#include "store/store.h"
#include "transfer/script_package.h"

namespace tess {
namespace {

// The code point of the UTF-8 sequence at `s[i]` and its length; length 0 when invalid.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  uint32_t cp;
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
  if (i + len > s.size()) {
    len = 0;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool isSpace(uint32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The byte length of the white space at the end of `s`.
size_t trailingSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len = 0;
    uint32_t cp = decodeAt(s, start, len);
    if (len != end - start || !isSpace(cp)) break;
    end = start;
  }
  return s.size() - end;
}

std::string docTitle(std::string_view text, const std::string& fileName) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, nl));
    if (line.starts_with("# ")) return std::string(trimSpace(line.substr(2)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  size_t dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 0;
    uint32_t cp = decodeAt(text, i, len);
    if (len == 0 || !isSpace(cp)) break;
    i += len;
  }
  text.remove_prefix(i);
  text.remove_suffix(trailingSpace(text));
  return text;
}

ImportOutcome<Doc> ImportDoc(Store& store, std::string_view body, const std::string& name) {
  using Outcome = ImportOutcome<Doc>;
  if (!validUtf8(body)) return Outcome::fail(400, "文件不是合法 UTF-8");
  std::string fileName = lastElement(name);
  std::string lower = fileName;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower.ends_with(".md") && !lower.ends_with(".markdown"))
    return Outcome::fail(400, "请导入 .md / .markdown 文档");
  std::string title = docTitle(body, fileName);
  if (title.empty()) return Outcome::fail(400, "无法确定文档标题");

  Doc d;
  d.id = newID("doc");
  d.file = d.id + ".md";
  d.title = title;
  d.custom = true;
  if (Status st = store.UpsertDoc(d.id, d.title, d.file, d.custom, std::string(body)); !st)
    return Outcome::fail(500, st.error().message);
  Outcome ok;
  ok.record = d;
  return ok;
}

}  // namespace tess
