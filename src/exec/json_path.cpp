/*
 * Reads values out of JSON by dotted paths and renders JSON values as text. jsonPath parses a body
 * and hands it to jsonPathIn, which walks the path one element at a time: object members are
 * matched by exact name and array elements by a position read with leadingInt. jsonText builds its
 * text recursively through appendText, which formats every number with shortestNumber.
 */
#include "exec/json_path.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tess {
namespace {

// An array position as a scanner of decimal integers reads it: leading white space, an
// optional sign, digits; whatever follows the digits is ignored. Nothing for "x1", "", "-"
// or a number that does not fit.
std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  // The sign is consumed either way; only a minus flips the result.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t digits = i;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  // No digits right after the optional sign, as in "x1", "" or "-".
  if (digits == i) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data() + i, s.data() + digits, v);
  if (r.ec != std::errc()) return std::nullopt;
  if (neg) {
    // The magnitude may reach 2^63, one past INT64_MAX, so "-9223372036854775808" still fits; 0 -
    // v negates in unsigned arithmetic.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

void appendText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Every JSON number counts as a double, so 1000000 and 1e6 have one text form.
      out += shortestNumber(v.get<double>());
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ' ';
        first = false;
        appendText(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string_view, const Json*>> members;
      // Members are collected and sorted by key so the text does not depend on the order the
      // object stores them in.
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ' ';
        first = false;
        out.append(key);
        out += ':';
        appendText(out, *value);
      }
      out += ']';
      break;
    }
    default:
      // Null, and any other kind, prints as "<nil>".
      out += "<nil>";
  }
}

}  // namespace

std::optional<Json> jsonPath(std::string_view body, std::string_view path) {
  Result<Json> doc = parseJson(body);
  if (!doc.ok()) return std::nullopt;
  const Json* found = jsonPathIn(*doc, path);
  if (found == nullptr) return std::nullopt;
  // The value is copied out because the parsed document is local to this call.
  return *found;
}

const Json* jsonPathIn(const Json& root, std::string_view path) {
  const Json* cur = &root;
  size_t start = 0;
  for (;;) {
    // "items.0.id" splits into "items", "0" and "id"; an empty path or a trailing dot gives an
    // empty element, looked up as the member "" at an object.
    size_t dot = path.find('.', start);
    std::string_view elem =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->is_object()) {
      auto it = cur->find(std::string(elem));
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      std::optional<int64_t> pos = leadingInt(elem);
      // Negative or past-the-end positions lead nowhere; "1x" reads as position 1, since text
      // after the digits is ignored.
      if (!pos || *pos < 0 || static_cast<uint64_t>(*pos) >= cur->size()) return nullptr;
      cur = &(*cur)[static_cast<size_t>(*pos)];
    } else {
      // A string, number, boolean or null cannot be descended into while path elements remain.
      return nullptr;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

std::string jsonText(const Json& value) {
  std::string out;
  appendText(out, value);
  return out;
}

std::string shortestNumber(double d) {
  char buf[64];
  // The shortest digits that read back, in exponent form, tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  // 1234567.0 gives "1.234567e+06", exponent 6, returned as is; 0.5 gives "5e-01", exponent -1, so
  // the fixed form "0.5" is used.
  int exp = std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp > 5) return s;  // to_chars already writes "e+06", "e-05", "e+100"
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace tess
