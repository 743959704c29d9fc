/*
 * Writes and reads the JSON record form on top of nlohmann's ordered JSON. `dumpJson` walks a
 * value recursively, escaping strings byte by byte and checking UTF-8 sequences with `utf8SeqLen`,
 * so output text is always valid UTF-8. `parseJson` first refuses over-deep text with the cheap
 * `jsonShapeBreak` scan, replaces invalid UTF-8 bytes, then parses. The `readField` overloads look
 * keys up case-insensitively through `findKey`, leave the output alone for absent or null keys,
 * and report a wrong kind with the value's kind and, for numbers, its value.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace tess {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
// Overlong forms, surrogates and code points past U+10FFFF count as invalid, so each of
// their bytes is replaced on its own.
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, so C0 80
  // gives 0.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && cont(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// ASCII bytes are escaped or copied one at a time; other bytes are copied as whole valid sequences
// or replaced one byte at a time.
void writeString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          // Kept out of the raw text so a record can be pasted into a page safely.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = utf8SeqLen(s, i);
    if (len == 0) {
      // Only the bad byte is consumed, so a truncated sequence E2 80 at the end of the text gives
      // two escapes.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char c3 = static_cast<unsigned char>(s[i + 2]);
      if (c3 == 0xA8 || c3 == 0xA9) {
        out += c3 == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        continue;
      }
    }
    out.append(s.substr(i, len));
    i += len;
  }
  out.push_back('"');
}

// Without a precision, `to_chars` gives the shortest text that reads back, so 1.5 gives "1.5".
// Values from 1e-6 up to below 1e21 are written in fixed form, and others in scientific form, so
// 1e21 gives "1e+21".
void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Single-digit exponents are written without the padding zero ("1e-7", not "1e-07").
    size_t n = s.size();
    // 1e-7 comes out as "1e-07" and loses its zero. Positive exponents here are at least 21 and
    // negative ones below -9 already have two digits, so only this case needs the trim.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

// In compact style no line breaks or indent are written at all.
void newline(std::string& out, JsonStyle style, int depth) {
  if (style != JsonStyle::Indented) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Recursion goes one level per nesting of arrays and objects. Discarded and binary values are
// written as null, and empty containers stay "[]" or "{}" on one line even when indented.
void writeValue(std::string& out, const Json& v, JsonStyle style, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        // The comma goes before the line break, so each line of an indented list ends with its
        // comma.
        if (!first) out.push_back(',');
        first = false;
        newline(out, style, depth + 1);
        writeValue(out, item, style, depth + 1);
      }
      newline(out, style, depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, style, depth + 1);
        writeString(out, it.key());
        out.push_back(':');
        // Indented style puts a blank after the colon; compact style writes none.
        if (style == JsonStyle::Indented) out.push_back(' ');
        writeValue(out, it.value(), style, depth + 1);
      }
      newline(out, style, depth);
      out.push_back('}');
      break;
    }
  }
}

// All three number types share the name "number"; null, discarded and binary values all read as
// "null".
std::string kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// Only numbers show their value, so 3.5 read into an int64 key "n" gives "json: cannot unmarshal
// number 3.5 into field n of type int64".
Error wrongKind(const Json& v, std::string_view key, std::string_view want) {
  std::string shown = kindName(v);
  if (v.is_number()) shown += " " + dumpJson(v);
  return Error("json: cannot unmarshal " + shown + " into field " + std::string(key) + " of type " +
               std::string(want));
}

// Replaces each byte that is not part of valid UTF-8 with U+FFFD, as the record form does.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  // Each replaced byte grows from one to three bytes, so the reserve leaves a little room beyond
  // the input size.
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = utf8SeqLen(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

// Depth starts at 0, so indented output begins at column 0 and nested lines indent two blanks per
// level.
std::string dumpJson(const Json& value, JsonStyle style) {
  std::string out;
  writeValue(out, value, style, 0);
  return out;
}

// Brackets and separators inside strings do not count. Only the part up to the first syntax
// error matters to the parser, and up to there the depth counted here is the parser's own.
size_t jsonShapeBreak(std::string_view text, size_t maxDepth, size_t maxValues) {
  // `values` starts at 1 for the top-level value itself, before any separator is seen.
  size_t depth = 0, values = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return i;
        break;
      case ']':
      case '}':
        // A stray closer never drives the depth below zero; the parser rejects it on its own.
        if (depth > 0) --depth;
        break;
      case ',':
      case ':':
        // Each separator adds a value: an element, or an object member's key and value.
        if (++values > maxValues) return i;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

Result<Json> parseJson(std::string_view text) {
  // With `maxValues` at npos only depth is limited. Text of 513 "[" fails at offset 512, reported
  // as byte 513.
  if (size_t at = jsonShapeBreak(text, kMaxJsonDepth, std::string_view::npos);
      at != std::string_view::npos)
    return Error("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at byte " +
                 std::to_string(at + 1));
  // Stray bytes inside strings become U+FFFD instead of failing the whole file.
  std::string fixed;
  // `fixed` must live as long as `text` points into it; valid text is parsed in place without a
  // copy.
  if (!validUtf8(text)) {
    fixed = sanitizeUtf8(text);
    text = fixed;
  }
  // A failed parse without exceptions gives a discarded value rather than throwing.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  // Parse again with exceptions on, only to get the parser's message.
  try {
    // The error is only read from the exception; if this second parse does not throw, the generic
    // message below is returned.
    Json again = Json::parse(text.begin(), text.end());
    (void)again;
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (auto p = msg.find("] "); p != std::string::npos && msg.rfind("[json.exception", 0) == 0)
      msg = msg.substr(p + 2);
    return Error(msg);
  }
  return Error("invalid JSON");
}

bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8SeqLen(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Like findKey, but a key holding null is returned too.
const Json* findRaw(const Json& obj, std::string_view key) {
  // The exact key is tried first with the object's own lookup; otherwise the first key that
  // matches without regard to case, in insertion order, wins.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) {
    found = &*it;
  } else {
    for (auto i = obj.begin(); i != obj.end(); ++i) {
      if (equalsNoCase(i.key(), key)) {
        found = &i.value();
        break;
      }
    }
  }
  return found;
}

}  // namespace

const Json* findKey(const Json& obj, std::string_view key) {
  const Json* found = findRaw(obj, key);
  // A key holding null is treated the same as an absent key.
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

Status readField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongKind(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Status readField(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) return {};
  // nlohmann counts unsigned numbers as integers too, so signed values are taken here and unsigned
  // ones below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  // Unsigned values up to INT64_MAX fit; 9223372036854775808 falls through to the error.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // Floating-point numbers are refused even when whole, so 1.0 is an error.
  return wrongKind(*v, key, "int64");
}

Status readField(const Json& obj, std::string_view key, int& out) {
  // `wide` starts at `out`, so an absent or null key passes the range check and leaves `out`
  // unchanged. `v` is fetched only for the error text, which is reached only when the key held a
  // number.
  int64_t wide = out;
  const Json* v = findKey(obj, key);
  TESS_TRY(readField(obj, key, wide));
  // 3000000000 fits an int64 but not an int, so it fails with its value shown.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return wrongKind(*v, key, "int");
  out = static_cast<int>(wide);
  return {};
}

Status readField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongKind(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status readField(const Json& obj, std::string_view key, Time& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongKind(*v, key, "time");
  auto t = Time::parseRFC3339(v->get_ref<const std::string&>());
  // The message shows the quoted text and the key name.
  if (!t) return Error("parsing time " + dumpJson(*v) + " of field " + std::string(key) + ": not RFC 3339");
  out = *t;
  return {};
}

Status readField(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) {
    // Null reads as an empty list; absent leaves the field alone.
    if (findRaw(obj, key) != nullptr) out.clear();
    return {};
  }
  if (!v->is_array()) return wrongKind(*v, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    // A null element reads as an empty string; any other non-string element fails, with the
    // element's own kind in the message.
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return wrongKind(item, key, "string");
    list.push_back(item.get<std::string>());
  }
  // The list is built apart and moved in only at the end, so a failure midway leaves `out` as it
  // was.
  out = std::move(list);
  return {};
}

Status readField(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = findKey(obj, key);
  if (v == nullptr) return {};
  if (!v->is_object()) return wrongKind(*v, key, "map[string]string");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      // A null member value is stored as an empty string.
      m[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return wrongKind(it.value(), key, "string");
    m[it.key()] = it.value().get<std::string>();
  }
  // As with the list reader, `out` changes only when every member was read.
  out = std::move(m);
  return {};
}

Json stringList(const std::vector<std::string>& list, bool everSet) {
  // An empty list that was set is written as [], and one never set as null.
  if (list.empty() && !everSet) return Json(nullptr);
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

}  // namespace tess
